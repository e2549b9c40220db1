#pragma once
// The launcher's HTTPS client on libcurl. HTTPS only, the system's trust store, no
// redirects, and four time limits that libcurl has no fitting option for, so they are
// enforced here from time stamps. Responses are pull streams: the transfer runs only
// while the caller reads, and pauses when the caller is not keeping up, so memory
// stays bounded whatever the body's length. Body bytes land in the caller's buffer
// directly from libcurl's receive buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "download/rate.hpp"

namespace kv::download {

using Milliseconds = std::chrono::milliseconds;

struct HttpSettings {
  Milliseconds resolve{12'000};  // name resolution
  Milliseconds connect{12'000};  // TCP and TLS handshake, after resolution
  Milliseconds head{12'000};     // from the end of sending the request to the full response head
  Milliseconds read{30'000};     // longest wait for the next body byte
  std::string extra_ca_file;     // trusted besides the system's store; development only
  // A long run of an archive's blocks is fetched in pieces of about `piece` bytes over
  // up to `connections` connections at once (1: one request per run), as many as still
  // help (see Pacer). Not more than eight: the line holds 32 MiB in flight, whose room
  // eight connections fill already on a distant lossy path; sixteen passed the pacer's
  // judgement there (their first seconds, while the room fills, pay) but took a third
  // longer over the whole download, their pieces waiting behind the oldest one.
  std::size_t connections = 8;
  std::uint64_t piece = 3 << 20;
  // A run starts on one connection and adds more while each connection's pace, measured
  // from its first byte, says the line and not the disk holds it below this many bytes
  // per second; UINT64_MAX: all at once.
  std::uint64_t spread_below = 80'000'000;
  // Told each time a run changes its number of connections, with the pace per connection
  // that made it (benchmarks print it).
  std::function<void(std::size_t connections, std::uint64_t pace)> on_spread;

  // The limits every shipped launcher uses.
  static HttpSettings shipped() { return {}; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Responses with a status from 400 to 599 fail the request.
  bool status_errors = true;
  // A stop request ends the transfer at its next step, waiting for the head or reading
  // the body alike, with an Error::stopped(); a request stopped before it is opened is
  // never sent.
  std::stop_token stop;
};

struct Pool;
struct Transfer;

// The body of one response, read in pieces. Dropping it aborts the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  long status() const;
  // A response header by its name in any case; the last one when repeated.
  std::optional<std::string> header(std::string_view name) const;
  // About one round trip of the path, in seconds: the TCP handshake of a new connection,
  // else the wait from the request's last byte sent to the response's first byte.
  double round_trip() const;

  // Up to into.size() bytes; 0 at the end of the body.
  Result<std::size_t> read_some(std::span<char> into);
  // Fills `into` straight from the network, without a copy in between; returns fewer
  // bytes only at the end of the body. Fails when the transfer fails or `stop` is
  // requested first.
  Result<std::size_t> read_full(std::span<char> into, std::stop_token stop);
  // The body up to its end or `limit` bytes, whichever comes first.
  Result<std::string> read_up_to(std::size_t limit);

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// A handle on a shared connection pool: copies share connections and DNS answers, from
// any thread.
class HttpClient {
 public:
  static Result<HttpClient> create(HttpSettings settings);

  const HttpSettings& settings() const;
  // The most bytes per second all transfers of the pool take together, from now on, also
  // those under way; 0 lifts the cap.
  void cap_speed(std::uint64_t bytes_per_second) const;
  std::uint64_t speed_cap() const;
  // Sends the request and waits for the response head, or until `stop` is requested.
  Result<HttpStream> open(const HttpRequest& request, std::stop_token stop = {}) const;

 private:
  explicit HttpClient(std::shared_ptr<const Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<const Pool> pool_;
};

}  // namespace kv::download
