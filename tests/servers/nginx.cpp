#include "servers/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// Handed to posix_spawnp so that nginx inherits the test's environment.
extern char** environ;

namespace kv::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address and port are stored in network byte order, hence the conversions here and in
  // free_port().
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A port the kernel just handed out and took back: free unless someone races us,
// which the retry in the constructor covers.
int free_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the kernel to choose; getsockname then reads the choice back before the socket is
  // closed.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Tests only that a TCP connection opens; no TLS handshake or request is made, so it serves for
// both ports.
bool accepts(int port) {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

// A path as one parameter of nginx's configuration, whatever it holds: the temporary
// folder or the clone may have spaces or a ";" in their names.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string configuration(const std::filesystem::path& prefix, const std::filesystem::path& folder,
                          int port, int plain_port, const Certificates& certificates,
                          Nginx::Shape shape) {
  const bool host = shape == Nginx::Shape::host;
  // Workers of an nginx started by root would switch to "nobody" and could not read
  // the test's private folders; keep them as the user running the test.
  const passwd* self = ::getpwuid(::geteuid());
  std::string user = self ? std::string("user ") + self->pw_name + ";\n" : "";
  auto in_prefix = [&](const char* name) { return quoted(prefix / name); };
  return user + "daemon off;\n" + (host ? "worker_processes auto;\n" : "worker_processes 2;\n") +
         "pid " + in_prefix("nginx.pid") + ";\n" + "error_log " + in_prefix("error.log") +
         " warn;\n" +
         (host ? "events { worker_connections 1024; }\n" : "events { worker_connections 64; }\n") +
         "http {\n"
         "  log_format ranges '$request_method $uri $status $body_bytes_sent $http_range';\n"
         "  access_log " +
         in_prefix("access.log") + " ranges;\n" + "  client_body_temp_path " + in_prefix("body") +
         ";\n" + "  proxy_temp_path " + in_prefix("proxy") + ";\n" + "  fastcgi_temp_path " +
         in_prefix("fastcgi") + ";\n" + "  uwsgi_temp_path " + in_prefix("uwsgi") + ";\n" +
         "  scgi_temp_path " + in_prefix("scgi") + ";\n" +
         "  types { application/json json; application/zip zip; }\n"
         "  default_type application/octet-stream;\n"
         "  sendfile on;\n" +
         (host ? std::string("  tcp_nopush on;\n  keepalive_timeout 65;\n"
                             "  ssl_protocols TLSv1.3;\n"
                             "  ssl_session_cache shared:SSL:10m;\n")
               : std::string()) +
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         " ssl;\n"
         "    ssl_certificate " +
         quoted(certificates.cert_file()) +
         ";\n"
         "    ssl_certificate_key " +
         quoted(certificates.key_file()) +
         ";\n"
         "    root " +
         quoted(folder) +
         ";\n"
         "    location / { }\n"
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(plain_port) +
         ";\n"
         "    root " +
         quoted(folder) +
         ";\n"
         "    location / { }\n"
         "  }\n"
         "}\n";
}

}  // namespace

Nginx::Nginx(std::filesystem::path folder, Shape shape)
    : folder_(std::move(folder)), shape_(shape) {
  // Each attempt asks for fresh ports, so one lost to another process is not tried again on
  // purpose.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start(free_port(), free_port())) return;
  std::fprintf(stderr, "nginx did not start; see %s\n", (prefix_ / "error.log").c_str());
  std::abort();
}

bool Nginx::start(int port, int plain_port) {
  const auto config = prefix_ / "nginx.conf";
  // Written anew on each attempt because the ports are part of the text.
  write_file(config,
             configuration(prefix_.path(), folder_, port, plain_port, certificates_, shape_));
  std::string prefix = prefix_.path().string() + "/";
  std::string error_log = (prefix_ / "error.log").string();
  // -e sends errors from before the configuration is read to the same log that the constructor's
  // failure message names.
  std::vector<std::string> args = {"nginx", "-p", prefix, "-c", config.string(), "-e", error_log};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The full path is preferred because /usr/sbin is often absent from a user's PATH; the bare name
  // is searched for there.
  const char* program = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  // No child exists when the spawn fails, so there is nothing to kill or reap.
  if (::posix_spawnp(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ports are stored only once both listeners answer, so base() and plain_base() describe a
    // running server.
    if (accepts(port) && accepts(plain_port)) {
      port_ = port;
      plain_port_ = plain_port;
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // it gave up, e.g. the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Marks that no child is owned, so the destructor would not signal a process id that has been
  // given up.
  pid_ = -1;
  return false;
}

Nginx::~Nginx() {
  // The wait below ensures the master has exited before the members, the prefix folder among them,
  // are destroyed.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown: the master ends its workers, then itself
  ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}
std::string Nginx::plain_base() const {
  return "http://127.0.0.1:" + std::to_string(plain_port_);
}

}  // namespace kv::test
