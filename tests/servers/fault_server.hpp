#pragma once
// An HTTPS server inside the test process (cpp-httplib with OpenSSL) that serves a
// folder with correct byte ranges, or misbehaves on purpose. Faults are chosen per
// path and may be changed while a test runs; every request is recorded.
//
//   kv::test::FaultServer server(folder);
//   config.download_base = server.base();         // "https://127.0.0.1:PORT"
//   config.extra_ca_file = server.ca_file().string();
//   server.set_fault("/macos-arm64.json", Fault::status(500));
//   … server.requests() …

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/certificates.hpp"

namespace kv::test {

struct Fault {
  enum class Kind {
    none,         // serve the file, ranges answered with 206 and the right Content-Range
    status,       // answer `status` with an empty body (404, 500, 204, …)
    redirect,     // 302 to the same path on another host
    whole_file,   // 200 and the whole file, whatever range was asked
    wrong_total,  // 206, right bytes, Content-Range total one too large
    star_total,   // 206, right bytes, Content-Range total "*"
    other_range,  // 206 for the asked range shifted by one byte (bytes and header)
    longer_body,  // the right head, then `at` more bytes than asked for
    no_head,      // read the request, then say nothing
    stall,        // the head and `at` body bytes, then nothing
    drop,         // the head and `at` body bytes, then close the connection
    corrupt,      // the right head and length, the byte at body offset `at` flipped
    endless,      // 200 with no length, then bytes without end (until the client leaves)
    slow,         // the right answer, pausing 100 ms after every `at` body bytes, so
                  // a window test can watch the progress of a real download
  };
  Kind kind = Kind::none;
  std::uint64_t at = 0;
  int code = 0;
  // Only requests for a range that starts at this offset get the fault; others are
  // served correctly.
  std::optional<std::uint64_t> from;
  // How many requests get the fault before the path is served correctly again; 0: all.
  int times = 0;

  static Fault with_status(int code) { return {Kind::status, 0, code}; }
  static Fault of(Kind kind, std::uint64_t at = 0) { return {kind, at, 0}; }
  // The same fault only for the range that starts at `first`, `count` times (0: always).
  Fault only_from(std::uint64_t first, int count = 0) const {
    Fault narrowed = *this;
    narrowed.from = first;
    narrowed.times = count;
    return narrowed;
  }
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remote_port = 0;  // tells connections apart
  // A header's value by its name in any case, or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

class FaultServer {
 public:
  // Serves the files of `folder` at "/<name>" to GET; answers POST to any path with 204.
  explicit FaultServer(std::filesystem::path folder);
  // The same on a fixed loopback port with existing certificates (see Certificates).
  FaultServer(std::filesystem::path folder, const std::filesystem::path& certificate_folder,
              int port);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string base() const;  // "https://127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const { return certificates_.ca_file(); }
  const std::filesystem::path& folder() const;

  // The one fault of `path` from now on.
  void set_fault(const std::string& path, Fault fault);
  // One more fault for `path`; a request gets the first that applies to it (see
  // Fault::only_from).
  void add_fault(const std::string& path, Fault fault);
  void clear_faults();

  std::vector<SeenRequest> requests() const;
  // The requests for one path ("/macos-arm64.json"), in the order they came.
  std::vector<SeenRequest> requests_for(std::string_view path) const;
  void clear_requests();

  // Waits until every connection the server has accepted, or has yet to accept, is
  // closed, and tells whether that came within `limit`. A client killed or paused mid-
  // download can leave a request the server reads and records only later (a request
  // sent on a connection whose answer was still being written); waiting here before
  // clearing keeps it out of the next run's requests. Call it once the clients are
  // gone: a live client's kept-alive connection stays open until the server's keep-
  // alive timeout. Holding answers (stall, no head) end at once, as nobody waits for
  // them any more.
  [[nodiscard]] bool wait_until_idle(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  struct State;
  std::optional<Certificates> given_;  // certificates from a folder, when one was named
  const Certificates& certificates_;
  std::unique_ptr<State> state_;
};

}  // namespace kv::test
