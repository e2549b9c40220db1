/*
 * Listens on a loopback port chosen by the kernel and accepts connections on a background thread,
 * which keeps each descriptor without reading or writing. That thread alone touches the descriptor
 * list until the destructor has joined it, so the list needs no lock; other threads read the
 * atomic count instead.
 */
#include "servers/silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kv::test {

SilentServer::SilentServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("silent server");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // Accepted sockets stay open, unread, until the server ends; shutdown() of the
  // listener wakes the acceptor.
  acceptor_ = std::thread([this] {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept failure ends the thread, which is how the destructor's shutdown() lets join()
      // return.
      if (connection < 0) return;
      accepted_.push_back(connection);
      accepted_count_.fetch_add(1);
    }
  });
}

SilentServer::~SilentServer() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (int connection : accepted_) ::close(connection);
}

std::string SilentServer::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kv::test
