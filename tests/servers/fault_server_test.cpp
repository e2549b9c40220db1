// The fault server as the killed-client tests rely on it: a request that a client sent
// before it died, and that the server reads only after it finished the answer before,
// is recorded by the time wait_until_idle returns.
#include "servers/fault_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {
namespace {

constexpr std::string_view kBody = "0123456789";

// A TLS connection of its own, so the test can send two requests at once, as a client
// on a kept-alive connection may have them on the wire when it is killed.
class RawClient {
 public:
  explicit RawClient(int port) : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ssl_ = SSL_new(context_.get());
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Reads until `text` has come, or the connection ends.
  bool read_until(std::string_view text) {
    std::string seen;
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
      int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Gone as a killed process goes: no TLS goodbye, the socket just closes.
  void close() {
    if (ssl_) SSL_free(ssl_), ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_), fd_ = -1;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

int port_of(const FaultServer& server) {
  return std::stoi(server.base().substr(server.base().rfind(':') + 1));
}

TEST(FaultServerIdle, RecordsTheRequestsOfAGoneClientBeforeItReturns) {
  TempDir dir;
  write_file(dir / "file", std::string(kBody));
  FaultServer server(dir.path());
  // The answer pauses once its body is out: the client has it and leaves meanwhile.
  server.set_fault("/file", Fault::of(Fault::Kind::slow, kBody.size()));
  {
    RawClient client(port_of(server));
    ASSERT_TRUE(client.connected());
    const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(client.send(request + request));
    ASSERT_TRUE(client.read_until(kBody));
  }
  ASSERT_TRUE(server.wait_until_idle());
  EXPECT_EQ(server.requests_for("/file").size(), 2u) << "the second request came late";
}

TEST(FaultServerIdle, EndsAHoldingAnswerOfAGoneClient) {
  TempDir dir;
  write_file(dir / "file", std::string(kBody));
  FaultServer server(dir.path());
  server.set_fault("/file", Fault::of(Fault::Kind::no_head));
  {
    RawClient client(port_of(server));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  EXPECT_TRUE(server.wait_until_idle(std::chrono::seconds(30))) << "the hold outlived its client";
  EXPECT_EQ(server.requests_for("/file").size(), 1u);
}

}  // namespace
}  // namespace kv::test
