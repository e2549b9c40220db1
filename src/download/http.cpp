#include "download/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <sstream>

#include "base/messages.hpp"
#include "platform/files.hpp"

namespace kv::download {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's receive size; larger than its 16 KiB default so a fast loopback or LAN
// link is not bound by per-call overhead.
constexpr long kReceiveSize = 256 * 1024;
// Idle connections the pool keeps for the next request: more than a download opens.
constexpr long kMostConnections = 32;
// The fewest bytes a capped transfer reads at a time.
constexpr std::size_t kSmallestWindow = 16 * 1024;
// How long one wait for socket activity may last before the deadlines are checked.
constexpr long kPollMs = 50;

Result<void> global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return fail(Error::plain(std::string("libcurl: ") + curl_easy_strerror(code)));
  return {};
}

// The largest text libcurl takes through curl_easy_setopt (CURL_MAX_INPUT_LENGTH); a
// whole system store is some 200 KB.
constexpr std::uint64_t kMaxCaBundle = 8'000'000;

// A CA file is named by the build or the operator and may be a link; it must lead to a
// regular file.
Result<std::string> read_text_file(const std::string& path) {
  return context(platform::read_file(path, kMaxCaBundle, platform::FinalLink::followed),
                 "cannot read the CA file " + path);
}

// libcurl's own CA bundle (the system's store on Debian and in the macOS builds'
// Secure Transport fallback), followed by the extra file: setting CAINFO alone would
// replace the system's store instead of adding to it.
Result<std::string> ca_bundle(const std::string& extra_file) {
  std::string bundle;
  if (const char* system_bundle = curl_version_info(CURLVERSION_NOW)->cainfo) {
    if (auto text = read_text_file(system_bundle)) bundle = std::move(*text);
  }
  KV_TRY(auto extra, context(read_text_file(extra_file), Notice(msg::ca_file_unreadable)));
  bundle += "\n";
  bundle += extra;
  return bundle;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::string seconds(Milliseconds limit) {
  std::ostringstream text;
  text << static_cast<double>(limit.count()) / 1000.0 << " s";
  return text.str();
}

}  // namespace

// Connections and DNS answers shared by every transfer of one client.
struct Pool {
  HttpSettings settings;
  mutable RateLimit rate;  // every transfer's bytes together
  std::string ca_blob;     // empty: libcurl's default store only
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Pool(HttpSettings given) : settings(std::move(given)) {}
  ~Pool() { curl_share_cleanup(share); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[data].unlock();
  }
};

// One request and its response, driven by a private multi handle so that the reader
// decides when bytes move.
struct Transfer {
  std::shared_ptr<const Pool> pool;  // outlives the easy handle that uses its share
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> curl_error{};

  Clock::time_point started;
  Clock::time_point last_byte;
  long status = 0;
  bool head_complete = false;
  std::map<std::string, std::string> response_headers;  // lower-case names

  // The reader's span: body bytes go straight into it from libcurl's receive buffer.
  std::span<char> target;
  std::size_t landed = 0;  // bytes of `target` filled so far
  // What did not fit into the target: at most one receive, handed out first next time.
  std::string pending;
  std::size_t pending_start = 0;
  bool paused = false;
  bool finished = false;
  std::optional<Error> failure;

  explicit Transfer(std::shared_ptr<const Pool> owner) : pool(std::move(owner)) {}
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::size_t buffered() const { return pending.size() - pending_start; }

  std::size_t room() const { return target.size() - landed; }

  // Takes what the reader's span can hold and keeps the rest of this one receive;
  // with the span full and bytes already held, pauses, so memory stays bounded
  // however far the reader falls behind.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (transfer.room() == 0 && transfer.buffered() > 0) {
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.pool->rate.took(length);
    std::size_t taken = std::min(length, transfer.room());
    std::copy_n(data, taken, transfer.target.data() + transfer.landed);
    transfer.landed += taken;
    if (taken < length) {
      transfer.pending.assign(data + taken, length - taken);
      transfer.pending_start = 0;
    }
    transfer.last_byte = Clock::now();
    return length;
  }

  // Moves held bytes into the target; returns how many.
  std::size_t take_pending() {
    std::size_t count = std::min(room(), buffered());
    std::copy_n(pending.data() + pending_start, count, target.data() + landed);
    landed += count;
    pending_start += count;
    if (buffered() == 0) pending.clear(), pending_start = 0;
    return count;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  }

  void header_line(std::string_view line) {
    last_byte = Clock::now();
    if (line.starts_with("HTTP/")) {  // a new response head (after 1xx ones, too)
      response_headers.clear();
      auto space = line.find(' ');
      status = space == std::string_view::npos
                   ? 0
                   : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return;
    }
    if (trim(line).empty()) {
      head_complete = status >= 200;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response_headers[lower(trim(line.substr(0, colon)))] =
        std::string(trim(line.substr(colon + 1)));
  }

  curl_off_t elapsed_us(CURLINFO info) const {
    curl_off_t value = 0;
    curl_easy_getinfo(easy, info, &value);
    return value;
  }

  // Which phase the request is in, told by libcurl's own time stamps, and whether it
  // has been in it for too long.
  std::optional<Error> overdue(Clock::time_point now) const {
    const HttpSettings& limits = pool->settings;
    if (head_complete) {
      if (!paused && now - last_byte > limits.read)
        return Error::plain("no data received for " + seconds(limits.read));
      return std::nullopt;
    }
    auto since_start = [&](curl_off_t us) { return started + std::chrono::microseconds(us); };
    if (curl_off_t sent = elapsed_us(CURLINFO_PRETRANSFER_TIME_T); sent > 0) {
      if (now - since_start(sent) > limits.head)
        return Error::plain("no response within " + seconds(limits.head));
    } else if (curl_off_t resolved = std::max(elapsed_us(CURLINFO_NAMELOOKUP_TIME_T),
                                              elapsed_us(CURLINFO_CONNECT_TIME_T));
               resolved > 0) {
      if (now - since_start(resolved) > limits.connect)
        return Error::plain("connection not established within " + seconds(limits.connect));
    } else if (now - started > limits.resolve) {
      return Error::plain("name not resolved within " + seconds(limits.resolve));
    }
    return std::nullopt;
  }

  void finish(CURLcode code) {
    finished = true;
    if (code == CURLE_OK) return;
    std::string text = curl_easy_strerror(code);
    if (curl_error[0] != '\0') text += std::string(": ") + curl_error.data();
    failure = Error::plain(std::move(text));
  }

  // One step of the transfer: let libcurl move bytes, collect its verdict, enforce the
  // deadlines, and wait briefly for the socket when nothing arrived.
  void step() {
    if (paused && buffered() == 0) {
      paused = false;
      last_byte = Clock::now();  // time spent paused was the reader's, not the server's
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      finished = true;
      failure = Error::plain(std::string("libcurl: ") + curl_multi_strerror(code));
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE) finish(message->data.result);
    if (finished) return;
    if (auto late = overdue(Clock::now())) {
      finished = true;
      failure = std::move(*late);
      return;
    }
    // Waiting for the head, or for body bytes with room to land: sleep until the socket
    // stirs instead of spinning.
    if (buffered() == 0 && (room() > 0 || !head_complete))
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }

  // Steps until `into` holds `least` bytes (or all of it), the body ends, the transfer
  // fails or `stop` is requested; returns how many bytes landed. A stop request wakes
  // the poll at once instead of waiting out its period.
  Result<std::size_t> fill(std::span<char> into, std::size_t least, std::stop_token stop) {
    target = into;
    landed = 0;
    take_pending();
    // The read limit measures the server's silence while someone waits for it, not
    // the time the reader spent elsewhere.
    if (!paused) last_byte = Clock::now();
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    // Bytes held back by the window may remain after the transfer has finished.
    while (landed < least && (!finished || buffered() > 0) && !stop.stop_requested()) {
      RateLimit::Clock::duration held{};
      if (!pool->rate.wait(stop, held)) break;
      last_byte += held;  // time held back by the cap is not the server's silence
      // Under a cap the span opens an eighth of a second's bytes at a time, so a large
      // read does not land in one burst.
      if (std::uint64_t cap = pool->rate.cap(); cap > 0) {
        const std::size_t window = std::max<std::uint64_t>(kSmallestWindow, cap / 8);
        target = into.first(std::min(into.size(), landed + window));
        take_pending();
      } else if (target.size() < into.size()) {
        target = into;
        take_pending();
      }
      if (!finished) step();
    }
    std::size_t count = landed;
    target = {};
    landed = 0;
    if (count < least && stop.stop_requested()) return fail(Error::stopped());
    if (count < least && failure) return fail(*failure);
    return count;
  }

  Result<void> setup(const HttpRequest& request);
};

Result<void> Transfer::setup(const HttpRequest& request) {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (!multi || !easy) return fail(Error::plain("libcurl: out of memory"));
  // The pool's connections live in the shared cache, but each transfer's multi handle
  // bounds that cache by its own count (four per transfer by default): with several
  // connections at once, every finished one would be closed instead of kept.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMostConnections);
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  const HttpSettings& limits = pool->settings;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 keeps pausing a response a plain matter of not reading the socket.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Never wait for a hanging resolver thread when a transfer is given up.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // A backstop for the resolution and connection limits checked in overdue().
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limits.resolve + limits.connect).count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveSize);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  if (!pool->ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(pool->ca_blob.data()), pool->ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    headers = curl_slist_append(headers, "Content-Type:");  // an empty body has no type
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  started = last_byte = Clock::now();
  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK)
    return fail(Error::plain(std::string("libcurl: ") + curl_multi_strerror(code)));
  return {};
}

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  KV_CHECK(global_init());
  auto pool = std::make_shared<Pool>(std::move(settings));
  if (!pool->settings.extra_ca_file.empty()) {
    KV_TRY(pool->ca_blob, ca_bundle(pool->settings.extra_ca_file));
  }
  pool->share = curl_share_init();
  if (!pool->share) return fail(Error::plain("libcurl: out of memory"));
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  // TLS sessions are not shared: libcurl before 8.10 hands one OpenSSL session object to
  // handshakes on several threads at once, which OpenSSL does not allow (ThreadSanitizer
  // shows the race as soon as a download opens connections side by side). A TLS 1.3
  // handshake takes one round trip either way; only its certificate check is repeated.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS})
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, data);
  return HttpClient(std::move(pool));
}

const HttpSettings& HttpClient::settings() const {
  return pool_->settings;
}

void HttpClient::cap_speed(std::uint64_t bytes_per_second) const {
  pool_->rate.set(bytes_per_second);
}

std::uint64_t HttpClient::speed_cap() const {
  return pool_->rate.cap();
}

Result<HttpStream> HttpClient::open(const HttpRequest& request, std::stop_token stop) const {
  auto transfer = std::make_unique<Transfer>(pool_);
  KV_CHECK(transfer->setup(request));
  {
    std::stop_callback wake(stop, [&transfer] { curl_multi_wakeup(transfer->multi); });
    while (!transfer->head_complete && !transfer->finished && !stop.stop_requested())
      transfer->step();
  }
  if (!transfer->head_complete) {
    if (stop.stop_requested()) return fail(Error::stopped());
    if (transfer->failure)
      return fail(std::move(*transfer->failure).with(request.method + " " + request.url));
    return fail(Error::plain("no response to " + request.method + " " + request.url));
  }
  if (request.status_errors && transfer->status >= 400 && transfer->status <= 599)
    return fail(
        Error::plain("HTTP status " + std::to_string(transfer->status) + " for " + request.url));
  return HttpStream(std::move(transfer));
}

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

long HttpStream::status() const {
  return transfer_->status;
}

std::optional<std::string> HttpStream::header(std::string_view name) const {
  auto found = transfer_->response_headers.find(lower(name));
  if (found == transfer_->response_headers.end()) return std::nullopt;
  return found->second;
}

double HttpStream::round_trip() const {
  // A new connection's TCP handshake is one round trip exactly; a request's wait for its
  // answer adds the TLS handshake on a new one and the server's time on any.
  curl_off_t looked_up = 0, connected = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
  curl_easy_getinfo(transfer_->easy, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected > looked_up) return static_cast<double>(connected - looked_up) / 1e6;
  curl_off_t sent = 0, answered = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  curl_easy_getinfo(transfer_->easy, CURLINFO_STARTTRANSFER_TIME_T, &answered);
  return answered > sent ? static_cast<double>(answered - sent) / 1e6 : 0;
}

Result<std::size_t> HttpStream::read_some(std::span<char> into) {
  if (into.empty()) return 0;
  return transfer_->fill(into, 1, {});
}

Result<std::size_t> HttpStream::read_full(std::span<char> into, std::stop_token stop) {
  return transfer_->fill(into, into.size(), std::move(stop));
}

Result<std::string> HttpStream::read_up_to(std::size_t limit) {
  std::string body;
  std::array<char, 64 * 1024> piece{};
  while (body.size() < limit) {
    std::size_t want = std::min(piece.size(), limit - body.size());
    KV_TRY(std::size_t count, read_some(std::span(piece.data(), want)));
    if (count == 0) break;
    body.append(piece.data(), count);
  }
  return body;
}

}  // namespace kv::download
