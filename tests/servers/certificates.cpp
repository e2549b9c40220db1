#include "servers/certificates.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/run.hpp"

namespace kv::test {
namespace {

void openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "test certificates: '%s' failed\n", command.c_str());
    std::abort();
  }
}

std::string quoted(const std::filesystem::path& path) {
  return shell_quote(path.string());
}

}  // namespace

Certificates::Certificates()
    : ca_file_(folder_ / "ca.pem"),
      cert_file_(folder_ / "server.pem"),
      key_file_(folder_ / "server.key") {
  const auto ca_key = folder_ / "ca.key";
  const auto request = folder_ / "server.csr";
  const auto extensions = folder_ / "server.ext";
  write_file(extensions,
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  openssl(
      "req -x509 " + ec_key + "-keyout " + quoted(ca_key) + " -out " + quoted(ca_file_) +
      " -days 2 -subj '/CN=Kestrine Vell Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  openssl("req " + ec_key + "-keyout " + quoted(key_file_) + " -out " + quoted(request) +
          " -subj /CN=127.0.0.1");
  openssl("x509 -req -in " + quoted(request) + " -CA " + quoted(ca_file_) + " -CAkey " +
          quoted(ca_key) + " -set_serial 1 -days 2 -out " + quoted(cert_file_) + " -extfile " +
          quoted(extensions));
}

Certificates::Certificates(const std::filesystem::path& folder)
    : ca_file_(folder / "ca.pem"),
      cert_file_(folder / "server.pem"),
      key_file_(folder / "server.key") {}
const Certificates& Certificates::shared() {
  static const Certificates certificates;
  return certificates;
}

}  // namespace kv::test
