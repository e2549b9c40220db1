#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl tool when a test starts. Clients trust the CA
// through Config::extra_ca_file; nothing is installed system-wide.

#include <filesystem>

#include "support/temp_dir.hpp"

namespace kv::test {

class Certificates {
 public:
  // Aborts the test program when openssl fails: no test can run without them.
  Certificates();
  // The CA and server certificate already in `folder` (ca.pem, server.pem, server.key),
  // such as the build's test release folder that test launchers trust.
  explicit Certificates(const std::filesystem::path& folder);
  // One set for the whole test program: making them costs a noticeable part of a
  // second, and every server may present the same ones. Created on first use.
  static const Certificates& shared();

  const std::filesystem::path& ca_file() const { return ca_file_; }      // PEM, the CA only
  const std::filesystem::path& cert_file() const { return cert_file_; }  // PEM, the server's
  const std::filesystem::path& key_file() const { return key_file_; }    // PEM, unencrypted

 private:
  TempDir folder_;
  std::filesystem::path ca_file_, cert_file_, key_file_;
};

}  // namespace kv::test
