#pragma once
// An HTTPS server inside the test process (cpp-httplib with OpenSSL) that serves a
// folder with correct byte ranges, or misbehaves on purpose. Faults are chosen per
// path and may be changed while a test runs; every request is recorded.
//
//   kv::test::FaultServer server(folder);
//   config.download_base = server.base();         // "https://127.0.0.1:PORT"
//   config.extra_ca_file = server.ca_file().string();
//   server.set_fault("/macos-arm64.json", Fault::status(500));
//   … server.requests() …

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/certificates.hpp"

namespace kv::test {

struct Fault {
  enum class Kind {
    none,         // serve the file, ranges answered with 206 and the right Content-Range
    status,       // answer `status` with an empty body (404, 500, 204, …)
    redirect,     // 302 to the same path on another host
    whole_file,   // 200 and the whole file, whatever range was asked
    wrong_total,  // 206, right bytes, Content-Range total one too large
    star_total,   // 206, right bytes, Content-Range total "*"
    other_range,  // 206 for the asked range shifted by one byte (bytes and header)
    longer_body,  // the right head, then `at` more bytes than asked for
    no_head,      // read the request, then say nothing
    stall,        // the head and `at` body bytes, then nothing
    drop,         // the head and `at` body bytes, then close the connection
    corrupt,      // the right head and length, the byte at body offset `at` flipped
    endless,      // 200 with no length, then bytes without end (until the client leaves)
    slow,         // the right answer, pausing 100 ms after every `at` body bytes, so
                  // a window test can watch the progress of a real download
  };
  Kind kind = Kind::none;
  std::uint64_t at = 0;
  int code = 0;

  static Fault with_status(int code) { return {Kind::status, 0, code}; }
  static Fault of(Kind kind, std::uint64_t at = 0) { return {kind, at, 0}; }
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remote_port = 0;  // tells connections apart
  // A header's value by its name in any case, or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

class FaultServer {
 public:
  // Serves the files of `folder` at "/<name>" to GET; answers POST to any path with 204.
  explicit FaultServer(std::filesystem::path folder);
  // The same on a fixed loopback port with existing certificates (see Certificates).
  FaultServer(std::filesystem::path folder, const std::filesystem::path& certificate_folder,
              int port);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string base() const;  // "https://127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const { return certificates_.ca_file(); }
  const std::filesystem::path& folder() const;

  void set_fault(const std::string& path, Fault fault);
  void clear_faults();

  std::vector<SeenRequest> requests() const;
  // The requests for one path ("/macos-arm64.json"), in the order they came.
  std::vector<SeenRequest> requests_for(std::string_view path) const;
  void clear_requests();

 private:
  struct State;
  std::optional<Certificates> given_;  // certificates from a folder, when one was named
  const Certificates& certificates_;
  std::unique_ptr<State> state_;
};

}  // namespace kv::test
