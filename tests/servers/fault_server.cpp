#include "servers/fault_server.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace kv::test {
namespace {

using Kind = Fault::Kind;

// Longest a stalling answer holds its connection; tests with the real 30 s read
// limit need a little more than that.
constexpr auto kLongestStall = std::chrono::seconds(90);
// The pause of a slow answer: short beside every read limit of the client.
constexpr auto kSlowPause = std::chrono::milliseconds(100);

// Both ends are inclusive, as in the Range header: 0 to 99 is 100 bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=A-B" (the only form the launcher sends); anything else means the whole file.
std::optional<ByteRange> asked_range(const httplib::Request& request, std::uint64_t size) {
  std::string value = request.get_header_value("Range");
  unsigned long long first = 0, last = 0;
  char end = 0;
  // The trailing %c catches leftovers: "bytes=0-99" converts two values and passes,
  // "bytes=0-99,200-299" converts three and "bytes=5-" one, so both of those get the whole file.
  if (std::sscanf(value.c_str(), "bytes=%llu-%llu%c", &first, &last, &end) != 2)
    return std::nullopt;
  // A range that starts past the end also falls back to the whole file with 200, not to a 416.
  if (first > last || size == 0 || first >= size) return std::nullopt;
  // An end past the file is cut to its last byte: 900-2000 of 1000 bytes becomes 900-999.
  return ByteRange{first, std::min<std::uint64_t>(last, size - 1)};
}

std::string content_range(ByteRange range, const std::string& total) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + total;
}

// What the server answers for a file: status, Content-Range, body bytes, and where in
// the body it stops behaving.
struct Answer {
  int status = 200;
  std::optional<std::string> content_range;
  std::string body;
  // Offsets here count from the start of the body, not of the file; an unset one means the body is
  // sent without that disturbance.
  std::optional<std::uint64_t> stall_at;
  std::optional<std::uint64_t> drop_at;
  std::optional<std::uint64_t> pause_every;
};

Answer answer_for(const std::string& file, const std::optional<ByteRange>& asked,
                  const Fault& fault) {
  const std::string total = std::to_string(file.size());
  Answer answer;
  // An empty file has no last byte, so the range becomes 0-0 to avoid wrapping below zero, and
  // slice returns an empty body for it.
  ByteRange range = asked.value_or(ByteRange{0, file.empty() ? 0 : file.size() - 1});
  auto slice = [&](ByteRange part) {
    return file.empty() ? std::string() : file.substr(part.first, part.last - part.first + 1);
  };
  if (asked) {
    answer.status = 206;
    answer.content_range = content_range(range, total);
  }
  answer.body = slice(range);
  // Starts from the correct answer above and changes just the part the fault is about, so
  // everything else a client checks still holds.
  switch (fault.kind) {
    case Kind::whole_file:
      answer.status = 200;
      answer.content_range.reset();
      answer.body = file;
      break;
    case Kind::wrong_total:
      answer.content_range = content_range(range, std::to_string(file.size() + 1));
      break;
    case Kind::star_total:
      answer.content_range = content_range(range, "*");
      break;
    case Kind::other_range: {
      // Header and body move together, so they agree with each other but not with the request:
      // 0-99 of 1000 bytes becomes 1-100. At the file's end the last byte stays put and the body
      // is one byte shorter.
      ByteRange shifted{range.first + 1, std::min<std::uint64_t>(range.last + 1, file.size() - 1)};
      answer.content_range = content_range(shifted, total);
      answer.body = slice(shifted);
      break;
    }
    case Kind::longer_body:
      answer.body += std::string(fault.at, 'x');
      break;
    case Kind::stall:
      answer.stall_at = fault.at;
      break;
    case Kind::drop:
      answer.drop_at = fault.at;
      break;
    case Kind::corrupt:
      // XOR with a non-zero value always changes the byte and keeps the length, so only a check of
      // the content can notice. An offset past the body changes nothing.
      if (fault.at < answer.body.size()) answer.body[fault.at] ^= 0x5a;
      break;
    case Kind::slow:
      // Zero is left unset because the provider divides by this value.
      if (fault.at > 0) answer.pause_every = fault.at;
      break;
    // Kind::none lands here, as would the kinds that State::answer finishes before a file is read.
    default:
      break;
  }
  return answer;
}

// The path of the request that wait_until_idle sends itself; never recorded.
constexpr std::string_view kIdleProbe = "/.idle-probe";

// The connections the server holds, from the moment one is accepted until it is closed.
class ConnectionCount {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void closed() {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    changed_.notify_all();
  }
  bool wait_for_none(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;
};

// httplib's thread pool, counting connections: the server hands each accepted
// connection to its task queue as one job that answers its requests and closes it.
class CountingPool : public httplib::TaskQueue {
 public:
  explicit CountingPool(ConnectionCount& count)
      : count_(count), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}

  void enqueue(std::function<void()> connection) override {
    count_.opened();
    pool_.enqueue([this, connection = std::move(connection)] {
      connection();
      count_.closed();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  ConnectionCount& count_;
  httplib::ThreadPool pool_;
};

}  // namespace

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

struct FaultServer::State {
  std::filesystem::path folder;
  httplib::SSLServer server;
  int port = 0;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::atomic<bool> settling{false};   // wait_until_idle runs: nobody waits for a hold
  std::atomic<bool> pool_made{false};  // every worker thread of the server exists
  ConnectionCount connections;

  // Guards faults and seen, which tests change and read while requests are being served.
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Fault>> faults;  // by path, the first that applies
  std::vector<SeenRequest> seen;

  State(std::filesystem::path served, const Certificates& certificates)
      : folder(std::move(served)),
        server(certificates.cert_file().c_str(), certificates.key_file().c_str()) {}

  // The fault this request gets: the first of its path's faults that applies to it. A
  // fault for a given number of requests counts this one.
  Fault fault_for(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    auto found = faults.find(request.path);
    if (found == faults.end()) return Fault{};
    unsigned long long first = 0;
    const bool ranged =
        std::sscanf(request.get_header_value("Range").c_str(), "bytes=%llu-", &first) == 1;
    auto& listed = found->second;
    for (auto fault = listed.begin(); fault != listed.end(); ++fault) {
      // A fault tied to an offset skips requests without a range and those starting elsewhere, so
      // a later entry in the list can still match.
      if (fault->from && (!ranged || first != *fault->from)) continue;
      // Copied before the count is touched, since erasing the entry would invalidate it. With
      // times at 2, the first request leaves 1 and the second removes the fault; 0 is never
      // counted down.
      Fault given = *fault;
      if (fault->times > 0 && --fault->times == 0) listed.erase(fault);
      return given;
    }
    return Fault{};
  }

  void record(const httplib::Request& request) {
    // Built before the lock is taken, so the mutex is held just for the append.
    SeenRequest seen_request{request.method, request.path, {}, request.body, request.remote_port};
    for (const auto& header : request.headers) seen_request.headers.insert(header);
    std::lock_guard lock(mutex);
    seen.push_back(std::move(seen_request));
  }

  // Holds the connection silent until the test ends or the stall limit passes.
  void hold() const {
    auto until = std::chrono::steady_clock::now() + kLongestStall;
    while (!stopping && !settling && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    if (request.path == kIdleProbe) {
      response.status = 204;
      return;
    }
    record(request);
    Fault fault = fault_for(request);
    if (request.method == "POST")
      fault = fault.kind == Kind::none ? Fault::with_status(204) : fault;
    switch (fault.kind) {
      case Kind::status:
        response.status = fault.code;
        return;
      case Kind::redirect:
        response.status = 302;
        response.set_header("Location", "https://localhost:1" + request.path);
        return;
      case Kind::endless:
        response.status = 200;
        response.set_chunked_content_provider(
            "application/json", [this](std::size_t, httplib::DataSink& sink) {
              static const std::string piece(64 * 1024, ' ');
              return !stopping && sink.write(piece.data(), piece.size());
            });
        return;
      case Kind::no_head:
        hold();
        response.status = 500;  // never seen by a client that has given up
        return;
      default:
        break;
    }
    std::ifstream in(folder / request.path.substr(1), std::ios::binary);
    if (request.path.find("..") != std::string::npos || !in) {
      response.status = 404;
      return;
    }
    std::string file(std::filesystem::file_size(folder / request.path.substr(1)), '\0');
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    auto shared =
        std::make_shared<Answer>(answer_for(file, asked_range(request, file.size()), fault));
    response.status = shared->status;
    if (shared->content_range) response.set_header("Content-Range", *shared->content_range);
    response.set_content_provider(
        shared->body.size(), "application/octet-stream",
        [this, shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::uint64_t limit = std::min<std::uint64_t>(
              shared->body.size(), std::min(shared->stall_at.value_or(UINT64_MAX),
                                            shared->drop_at.value_or(UINT64_MAX)));
          if (offset >= limit) {
            if (shared->stall_at) hold();
            return false;  // closes the connection
          }
          std::uint64_t part = std::min<std::uint64_t>(length, limit - offset);
          if (shared->pause_every)
            part = std::min(part, *shared->pause_every - offset % *shared->pause_every);
          sink.write(shared->body.data() + offset, part);
          if (shared->pause_every && (offset + part) % *shared->pause_every == 0)
            std::this_thread::sleep_for(kSlowPause);
          return true;
        });
  }
};

FaultServer::FaultServer(std::filesystem::path folder) : FaultServer(std::move(folder), {}, 0) {}

FaultServer::FaultServer(std::filesystem::path folder,
                         const std::filesystem::path& certificate_folder, int port)
    : given_(certificate_folder.empty()
                 ? std::nullopt
                 : std::optional<Certificates>(std::in_place, certificate_folder)),
      certificates_(given_ ? *given_ : Certificates::shared()),
      state_(std::make_unique<State>(std::move(folder), certificates_)) {
  State& state = *state_;
  if (!state.server.is_valid()) {
    std::fprintf(stderr, "fault server: the TLS setup failed\n");
    std::abort();
  }
  // Ranges are answered here, fault by fault; httplib's own range handling would
  // rewrite every answer into a correct one.
  state.server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&state](const httplib::Request& request, httplib::Response& response) {
    state.answer(request, response);
  };
  state.server.new_task_queue = [&state] {
    auto* pool = new CountingPool(state.connections);
    state.pool_made = true;
    return pool;
  };
  state.server.Get(".*", handler);
  state.server.Post(".*", handler);
  state.port = port == 0 ? state.server.bind_to_any_port("127.0.0.1")
                         : (state.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (state.port < 0) {
    std::fprintf(stderr, "fault server: port %d is taken\n", port);
    std::abort();
  }
  state.listener = std::thread([&state] { state.server.listen_after_bind(); });
  // Running, and with all its worker threads made: tests that count the process's threads
  // before and after a download must not see the server's own still arriving.
  while (!state.server.is_running() || !state.pool_made)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FaultServer::~FaultServer() {
  // Must come before the join: a handler inside hold() would otherwise keep the listener waiting
  // for up to the whole stall limit.
  state_->stopping = true;
  state_->server.stop();
  state_->listener.join();
}

std::string FaultServer::base() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}
const std::filesystem::path& FaultServer::folder() const {
  return state_->folder;
}

void FaultServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole list for the path, including faults added with add_fault.
  state_->faults[path] = {fault};
}

void FaultServer::add_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(state_->mutex);
  // Order matters: an earlier fault without an offset or a count matches every request and hides
  // the ones after it.
  state_->faults[path].push_back(fault);
}

void FaultServer::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

bool FaultServer::wait_until_idle(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  state_->settling = true;
  // The kernel hands connections to the server in the order they were made, so once
  // this probe is answered every earlier connection has been accepted and counted.
  bool probed = false;
  while (!probed && std::chrono::steady_clock::now() < deadline) {
    httplib::SSLClient probe("127.0.0.1", state_->port);
    probe.enable_server_certificate_verification(false);
    probe.set_read_timeout(limit);
    auto answered = probe.Get(std::string(kIdleProbe));
    probed = answered && answered->status == 204;
  }
  bool idle = probed && state_->connections.wait_for_none(deadline);
  state_->settling = false;
  return idle;
}

std::vector<SeenRequest> FaultServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can inspect it while new requests arrive.
  return state_->seen;
}

std::vector<SeenRequest> FaultServer::requests_for(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<SeenRequest> found;
  for (const auto& request : state_->seen)
    if (request.path == path) found.push_back(request);
  return found;
}

void FaultServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

}  // namespace kv::test
