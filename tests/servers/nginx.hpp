#pragma once
// Real nginx (the Debian package) serving a folder over HTTPS on 127.0.0.1, for tests
// and benchmarks that need a production web server's answers. It runs in the
// foreground as a child of the test with its own prefix, configuration, pid file and
// logs in a temporary folder, and is stopped by the destructor.
//
//   kv::test::Nginx nginx(folder);
//   config.download_base = nginx.base();
//   config.extra_ca_file = nginx.ca_file().string();

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "servers/certificates.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

class Nginx {
 public:
  enum class Shape {
    test,  // two workers, nginx's default protocols: enough for the tests
    host,  // configured like a real download host: a worker per core, TLS 1.3 only,
           // sendfile with full packets, TLS session cache, long keep-alive
  };
  // Aborts when nginx cannot be started (not installed, no free port).
  explicit Nginx(std::filesystem::path folder, Shape shape = Shape::test);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string base() const;  // "https://127.0.0.1:PORT"
  // The same folder over plain HTTP, for peer tools in benchmarks that lack TLS
  // (zsync); the launcher never uses it.
  std::string plain_base() const;  // "http://127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const { return certificates_.ca_file(); }
  // The access log, one line per request: "METHOD PATH STATUS BYTES RANGE".
  std::filesystem::path access_log() const { return prefix_ / "access.log"; }

 private:
  bool start(int port, int plain_port);
  const Certificates& certificates_ = Certificates::shared();
  TempDir prefix_;
  std::filesystem::path folder_;
  Shape shape_;
  int port_ = 0;
  int plain_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kv::test
