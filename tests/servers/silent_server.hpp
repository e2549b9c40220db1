#pragma once
// A TCP listener on 127.0.0.1 that accepts connections and never sends a byte: a
// client stays stuck in its TLS handshake, which only a connection deadline ends.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base() const;  // "https://127.0.0.1:PORT"
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_count_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
  std::atomic<std::size_t> accepted_count_{0};
  std::thread acceptor_;
};

}  // namespace kv::test
