#include "download/source.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "base/messages.hpp"
#include "platform/files.hpp"

namespace kv::download {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

Error url_error(CURLUcode code, std::string_view url) {
  return Error::plain(std::string("not a URL: ") + std::string(url) + " (" +
                      curl_url_strerror(code) + ")");
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// Why a base that parses is not its own origin, for the operator: the origin alone,
// "https://" and the host in lower case, with a port only when it is not 443.
std::string broken_rule(std::string_view base, std::string_view origin) {
  if (base.size() == origin.size() + 1 && base.starts_with(origin) && base.ends_with('/'))
    return "ends with a slash; write it without one (" + std::string(origin) + ")";
  if (base.starts_with(origin) && base[origin.size()] == '/')
    return "has a path; the manifests and archives sit at the top of the server (" +
           std::string(origin) + ")";
  if (base.starts_with(origin) && base[origin.size()] == ':')
    return "writes out the default port 443; leave it out (" + std::string(origin) + ")";
  if (base.starts_with(origin))
    return "has a query or fragment; write the origin alone (" + std::string(origin) + ")";
  if (base.find('@') != std::string_view::npos)
    return "carries user information; write the origin alone (" + std::string(origin) + ")";
  if (std::ranges::any_of(base, [](unsigned char c) { return std::isupper(c); }))
    return "has capital letters; write the host in lower case (" + std::string(origin) + ")";
  return "is not written as its origin " + std::string(origin) +
         " (no default port 443, no path, no slash at the end)";
}

}  // namespace

Result<std::string> https_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail(Error::plain("libcurl: out of memory"));
  std::string text(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK)
    return fail(url_error(code, url).with(Notice(msg::https_required)));
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (scheme != "https")
    return fail(Error::plain("the download base " + text + " uses " + scheme.value_or("no scheme") +
                             ", not https")
                    .with(Notice(msg::https_required)));
  if (!host)
    return fail(Error::plain("the download base " + text + " names no host")
                    .with(Notice(msg::https_required)));
  std::ranges::transform(*host, host->begin(), [](unsigned char c) { return std::tolower(c); });
  std::string origin = "https://" + *host;
  if (auto port = url_part(parsed.get(), CURLUPART_PORT); port && *port != "443")
    origin += ":" + *port;
  return origin;
}

bool range_accepted(long status, const std::optional<std::string>& content_range,
                    std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  if (status == 206)
    return content_range == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(size);
  return status == 200 && first == 0 && last + 1 == size;
}

Result<void> Range::read_exact(std::span<char> into) {
  if (stop_.stop_requested()) return fail(Error::stopped());
  if (auto* local = std::get_if<Local>(&stream_)) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), local->remaining));
    KV_TRY(std::size_t count, local->file.read_at(local->position, into.first(want)));
    local->position += count;
    local->remaining -= count;
    if (count < into.size()) return fail(Error::plain("the archive ended early"));
    return {};
  }
  KV_TRY(std::size_t count, std::get<HttpStream>(stream_).read_full(into, stop_));
  if (count < into.size()) return fail(Error::plain("the response ended early"));
  return {};
}

double Range::round_trip() const {
  auto* stream = std::get_if<HttpStream>(&stream_);
  return stream ? stream->round_trip() : 0;
}

bool Range::finish() {
  auto* stream = std::get_if<HttpStream>(&stream_);
  if (!stream) return true;
  char extra = 0;
  auto count = stream->read_full(std::span(&extra, 1), stop_);
  return count && *count == 0;
}

Source::Source(std::variant<Remote, Local> where, const Config& config)
    : where_(std::move(where)),
      platform_(config.platform),
      default_base_(config.download_base),
      event_origin_(config.event_origin) {}

Result<Source> Source::configured(const Config& config) {
  return configured(config, HttpSettings::shipped());
}

Result<Source> Source::configured(const Config& config, HttpSettings settings) {
  if (!config.local_release_folder.empty())
    return Source(Local{config.local_release_folder}, config);
  return remote(config, config.download_base, std::move(settings));
}

Result<Source> Source::remote(const Config& config, std::string_view base, HttpSettings settings) {
  KV_TRY(std::string origin, https_origin(base));
  if (origin != base)
    return fail(
        Error::plain("the download base " + std::string(base) + " " + broken_rule(base, origin))
            .with(Notice(msg::https_required)));
  settings.extra_ca_file = config.extra_ca_file;
  KV_TRY(auto client, HttpClient::create(std::move(settings)));
  return Source(Remote{std::string(base), std::move(client)}, config);
}

Result<std::optional<std::string>> Source::fetch(std::string_view stem, Presence presence,
                                                 std::stop_token stop) const {
  const bool optional = presence == Presence::optional;
  std::string name = std::string(stem) + ".json";
  if (stop.stop_requested()) return fail(Error::stopped());
  if (auto* remote = std::get_if<Remote>(&where_))
    return fetch_remote(*remote, name, optional, std::move(stop));
  return fetch_local(std::get<Local>(where_), name, optional);
}

Result<std::string> Source::manifest(std::stop_token stop) const {
  KV_TRY(std::optional<std::string> bytes, fetch(platform_, Presence::required, std::move(stop)));
  if (!bytes) return fail(Error::plain("the game manifest is required"));  // fetch never does this
  return std::string(std::move(*bytes));
}

Result<std::optional<std::string>> Source::launcher_manifest() const {
  return fetch("launcher-" + platform_, Presence::optional);
}

Result<std::optional<std::string>> Source::fetch_remote(const Remote& remote,
                                                        const std::string& name, bool optional,
                                                        std::stop_token stop) const {
  HttpRequest request{.url = remote.base + "/" + name,
                      .headers = {"Cache-Control: no-cache"},
                      .status_errors = false};
  auto response = remote.client.open(request, stop);
  if (!response) return fail(std::move(response).error().with(msg::cannot_check_updates));
  if (response->status() == 404 && optional) return std::nullopt;
  if (response->status() != 200) {
    return fail(
        Error::plain("HTTP status " + std::to_string(response->status()) + " for " + request.url)
            .with(msg::manifest_unavailable));
  }
  // Read whole in one go, so a stop request also ends a body that trickles in.
  std::string body(kManifestReadLimit, '\0');
  KV_TRY(std::size_t count,
         about(response->read_full(body, std::move(stop)), "read " + request.url));
  body.resize(count);
  return body;
}

Result<std::optional<std::string>> Source::fetch_local(const Local& local, const std::string& name,
                                                       bool optional) const {
  auto path = local.folder / name;
  if (optional) {
    std::error_code error;
    bool present = std::filesystem::exists(path, error);
    if (error) return fail(Error::system(error.value(), "look for " + path.string()));
    if (!present) return std::nullopt;
  }
  // The folder is the operator's: its files may be links, but must lead to regular ones.
  auto file = platform::open_regular(path, platform::FinalLink::followed);
  if (!file) return fail(std::move(file).error().with(msg::local_manifest_missing));
  std::string bytes(kManifestReadLimit, '\0');
  KV_TRY(std::size_t count, about(file->read_at(0, bytes), path.string()));
  bytes.resize(count);
  return bytes;
}

Result<Range> Source::range(const release::Release& release, std::uint64_t first,
                            std::uint64_t last, std::stop_token stop) const {
  if (auto* remote = std::get_if<Remote>(&where_))
    return range_remote(*remote, release, first, last, std::move(stop), false);
  return range_local(std::get<Local>(where_), release, first, last, std::move(stop));
}

Result<Range> Source::piece(const release::Release& release, std::uint64_t first,
                            std::uint64_t last, std::stop_token stop) const {
  if (auto* remote = std::get_if<Remote>(&where_))
    return range_remote(*remote, release, first, last, std::move(stop), first == 0);
  return range_local(std::get<Local>(where_), release, first, last, std::move(stop));
}

void Source::cap_speed(std::uint64_t bytes_per_second) const {
  if (auto* remote = std::get_if<Remote>(&where_)) remote->client.cap_speed(bytes_per_second);
}

std::size_t Source::connections() const {
  if (auto* remote = std::get_if<Remote>(&where_))
    return std::clamp<std::size_t>(remote->client.settings().connections, 1, 16);
  return 1;  // a local folder reads at the disk's pace through one handle
}

std::uint64_t Source::spread_below() const {
  if (auto* remote = std::get_if<Remote>(&where_)) return remote->client.settings().spread_below;
  return 0;
}

std::uint64_t Source::speed_cap() const {
  if (auto* remote = std::get_if<Remote>(&where_)) return remote->client.speed_cap();
  return 0;
}

void Source::tell_spread(std::size_t connections, std::uint64_t pace) const {
  use_connections(connections);
  auto* remote = std::get_if<Remote>(&where_);
  if (remote && remote->client.settings().on_spread)
    remote->client.settings().on_spread(connections, pace);
}

void Source::use_connections(std::size_t connections) const {
  in_use_->store(connections, std::memory_order_relaxed);
}

std::size_t Source::connections_in_use() const {
  return in_use_->load(std::memory_order_relaxed);
}

std::uint64_t Source::piece_bytes() const {
  if (auto* remote = std::get_if<Remote>(&where_))
    return std::max<std::uint64_t>(remote->client.settings().piece, 1);
  return UINT64_MAX;
}

Result<Range> Source::range_remote(const Remote& remote, const release::Release& release,
                                   std::uint64_t first, std::uint64_t last, std::stop_token stop,
                                   bool whole_ok) const {
  HttpRequest request{
      .url = remote.base + "/" + release.archive,
      .headers = {"Accept-Encoding: identity",
                  "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  auto response = remote.client.open(request, stop);
  if (!response) return fail(std::move(response).error().with(msg::cannot_download));
  const bool whole = whole_ok && response->status() == 200;
  if (!whole && !range_accepted(response->status(), response->header("Content-Range"), first, last,
                                release.size)) {
    return fail(Error::plain("status " + std::to_string(response->status()) + ", Content-Range " +
                             response->header("Content-Range").value_or("absent") + " for bytes " +
                             std::to_string(first) + "-" + std::to_string(last))
                    .with(msg::wrong_range));
  }
  Range range(std::move(*response), std::move(stop));
  range.whole_ = whole;
  return range;
}

Result<Range> Source::range_local(const Local& local, const release::Release& release,
                                  std::uint64_t first, std::uint64_t last,
                                  std::stop_token stop) const {
  auto file = platform::open_regular(local.folder / release.archive, platform::FinalLink::followed);
  if (!file) return fail(std::move(file).error().with(msg::local_archive_missing));
  return Range(Range::Local{std::move(*file), first, last - first + 1}, std::move(stop));
}

}  // namespace kv::download
