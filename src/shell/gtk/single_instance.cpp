#include "shell/gtk/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace kv::shell::gtk {
namespace {

using namespace std::chrono_literals;

constexpr char kPresented = 'p';
constexpr char kLeaving = 'l';
// How long a newcomer waits for the running launcher's answer, and for a launcher on
// its way out to be gone. Both only matter when something is badly slow.
constexpr auto kAnswerWait = 10s;
constexpr auto kHandOverWait = 30s;

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// "\0kestrine-vell-launcher-" and the digest of the folder: abstract names have no
// length limit of a path and leave no file behind.
Address address_of(const std::filesystem::path& data_folder) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_folder.c_str(), -1);
  const std::string name = std::string("kestrine-vell-launcher-") + std::string(digest, 32);
  g_free(digest);
  Address out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

void set_timeout(int fd, std::chrono::milliseconds limit) {
  timeval value{static_cast<time_t>(limit.count() / 1000),
                static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Binds and listens; -1 with errno set when the name is taken or sockets fail.
int listen_on(const Address& where) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.address), where.length) == 0 &&
      ::listen(fd, 8) == 0)
    return fd;
  int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// Asks the holder of the name to show its window: its one-byte answer, or nothing.
std::optional<char> ask_holder(const Address& where, std::uint64_t build) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  set_timeout(fd, kAnswerWait);
  std::optional<char> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where.address), where.length) == 0 &&
      same_user(fd)) {
    const std::string request = std::to_string(build) + "\n";
    char reply = 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        ::recv(fd, &reply, 1, 0) == 1)
      answer = reply;
  }
  ::close(fd);
  return answer;
}

}  // namespace

SingleInstance SingleInstance::claim(const std::filesystem::path& data_folder,
                                     std::uint64_t build) {
  const Address where = address_of(data_folder);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    if (int fd = listen_on(where); fd >= 0) {
      SingleInstance claimed(Claim::ours, fd);
      claimed.build_ = build;
      return claimed;
    }
    if (errno != EADDRINUSE) return SingleInstance(Claim::unclaimed, -1);
    auto answer = ask_holder(where, build);
    if (answer == kPresented) return SingleInstance(Claim::presented, -1);
    // The holder is on its way out, or has just gone: try to take over.
    if (answer != kLeaving && answer.has_value()) return SingleInstance(Claim::unclaimed, -1);
    if (std::chrono::steady_clock::now() > deadline) return SingleInstance(Claim::unclaimed, -1);
    std::this_thread::sleep_for(100ms);
  }
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_),
      listener_(std::exchange(other.listener_, -1)),
      build_(other.build_),
      watch_(std::exchange(other.watch_, 0)),
      present_(std::move(other.present_)),
      leaving_(std::move(other.leaving_)) {}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (listener_ >= 0) ::close(listener_);
}

void SingleInstance::serve(std::function<void()> present, std::function<bool()> leaving) {
  if (listener_ < 0 || watch_) return;
  present_ = std::move(present);
  leaving_ = std::move(leaving);
  watch_ =
      g_unix_fd_add(listener_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_connection), this);
}

int SingleInstance::on_connection(int fd, unsigned, void* self) {
  int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) {
    static_cast<SingleInstance*>(self)->answer(connection);
    ::close(connection);
  }
  return G_SOURCE_CONTINUE;
}

void SingleInstance::answer(int connection) {
  if (!same_user(connection)) return;
  // The newcomer writes its request at once; a second is plenty even on a loaded machine.
  set_timeout(connection, 1s);
  std::string request;
  char c = 0;
  while (request.size() < 32 && ::recv(connection, &c, 1, 0) == 1 && c != '\n') request += c;
  const std::uint64_t newcomer = std::strtoull(request.c_str(), nullptr, 10);
  const bool hand_over = newcomer > build_ || (leaving_ && leaving_());
  if (!hand_over && present_) present_();
  const char reply = hand_over ? kLeaving : kPresented;
  (void)::send(connection, &reply, 1, MSG_NOSIGNAL);
}

}  // namespace kv::shell::gtk
