#pragma once
// Where releases come from: the download server over HTTPS, or (in development
// builds) a local folder laid out the same way. Manifests come back as raw bytes;
// archives as byte ranges read in exact pieces.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/config.hpp"
#include "base/error.hpp"
#include "download/http.hpp"
#include "platform/descriptor.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::download {

// One byte more than a manifest may have, so an oversized one is reported as too
// large by verification instead of being cut to an acceptable size.
inline constexpr std::size_t kManifestReadLimit = release::kMaxDocument + 1;

// Whether a range response carries exactly the bytes first..last of an archive of
// `size` bytes: a 206 with that Content-Range, or a 200 with the whole archive.
bool range_accepted(long status, const std::optional<std::string>& content_range,
                    std::uint64_t first, std::uint64_t last, std::uint64_t size);

// The exact ASCII origin of an https URL, or the reason it is not one; used to accept
// only a download base written as a bare origin.
Result<std::string> https_origin(std::string_view url);

// An open byte range of an archive. Dropping it aborts the transfer.
class Range {
 public:
  // Fills `into` completely; fails when the stream fails or ends first, or when the
  // stop given to Source::range is requested (an Error::stopped()).
  Result<void> read_exact(std::span<char> into);
  // Lets the transfer see the end of the response once every asked byte is read, so its
  // connection goes back to the pool for the next request instead of being closed. True
  // when the response ended there.
  bool finish();
  // The server answered with the whole archive instead of the bytes asked for (only
  // Source::piece accepts that).
  bool whole() const { return whole_; }
  // About one round trip of the path, from the request to its answer's first byte (0 for
  // a local folder).
  double round_trip() const;

 private:
  friend class Source;
  struct Local {
    platform::Descriptor file;
    std::uint64_t position = 0;
    std::uint64_t remaining = 0;
    std::stop_token stop;
  };
  Range(HttpStream stream, std::stop_token stop)
      : stream_(std::move(stream)), stop_(std::move(stop)) {}
  Range(Local local, std::stop_token stop) : stream_(std::move(local)), stop_(std::move(stop)) {}
  std::variant<HttpStream, Local> stream_;
  std::stop_token stop_;
  bool whole_ = false;
};

// Whether a manifest may be absent from the source (the launcher's) or not (the game's).
enum class Presence { required, optional };

class Source {
 public:
  // The build's source: the local release folder when the configuration names one,
  // else the download server at the download base.
  static Result<Source> configured(const Config& config);
  static Result<Source> configured(const Config& config, HttpSettings settings);
  // A remote source on another base. Only one on the configuration's own download
  // base reports installations.
  static Result<Source> remote(const Config& config, std::string_view base, HttpSettings settings);

  bool is_local() const { return std::holds_alternative<Local>(where_); }

  // stem + ".json": the bytes (at most kManifestReadLimit), or nothing when the file
  // is absent and its presence optional. A request of `stop` ends the wait for the response and for
  // its body at once (a server that trickles must not hold the player up).
  Result<std::optional<std::string>> fetch(std::string_view stem, Presence presence,
                                           std::stop_token stop = {}) const;
  Result<std::string> manifest(std::stop_token stop = {}) const;
  Result<std::optional<std::string>> launcher_manifest() const;

  // The archive's bytes first..last (inclusive). A request of `stop` ends the wait
  // for the response and every later read of the range at once.
  Result<Range> range(const release::Release& release, std::uint64_t first, std::uint64_t last,
                      std::stop_token stop = {}) const;
  // The same for one piece of a longer run, where a server that ignores ranges may
  // answer the first piece with the whole archive: the range then says so (whole()).
  Result<Range> piece(const release::Release& release, std::uint64_t first, std::uint64_t last,
                      std::stop_token stop = {}) const;
  // The most bytes per second this source's transfers take together (also those of its
  // copies and those under way); 0 lifts the cap. A local folder is never capped.
  void cap_speed(std::uint64_t bytes_per_second) const;
  // How many connections a long run may use at once, and the bytes of each piece.
  std::size_t connections() const;
  std::uint64_t piece_bytes() const;
  // The pace below which a run adds connections (HttpSettings::spread_below), and the
  // speed cap in force (0: none).
  std::uint64_t spread_below() const;
  std::uint64_t speed_cap() const;
  // Tells HttpSettings::on_spread that a run now uses `connections`, and notes them as
  // in use.
  void tell_spread(std::size_t connections, std::uint64_t pace) const;
  // The connections the download fetches over now (0 while it fetches nothing), shared
  // by the copies of this source, for the progress the player sees.
  void use_connections(std::size_t connections) const;
  std::size_t connections_in_use() const;

  // Tells the event endpoint that the game was installed on this platform: one empty
  // POST, outcome ignored. Does nothing for a local source or another server.
  static void report_install(Source source);

 private:
  struct Remote {
    std::string base;
    HttpClient client;
  };
  struct Local {
    std::filesystem::path folder;
  };
  Source(std::variant<Remote, Local> where, const Config& config);

  Result<std::optional<std::string>> fetch_remote(const Remote& remote, const std::string& name,
                                                  bool optional, std::stop_token stop) const;
  Result<std::optional<std::string>> fetch_local(const Local& local, const std::string& name,
                                                 bool optional) const;
  Result<Range> range_remote(const Remote& remote, const release::Release& release,
                             std::uint64_t first, std::uint64_t last, std::stop_token stop,
                             bool whole_ok) const;
  Result<Range> range_local(const Local& local, const release::Release& release,
                            std::uint64_t first, std::uint64_t last, std::stop_token stop) const;

  std::variant<Remote, Local> where_;
  std::string platform_;
  std::string default_base_;  // the build's own download server
  std::string event_origin_;
  std::shared_ptr<std::atomic<std::size_t>> in_use_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kv::download
