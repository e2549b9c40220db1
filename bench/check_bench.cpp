// What the manifest costs every check: a check with nothing to do opens a fresh HTTPS
// source, fetches the manifest whole and verifies its signature and values. Each SITE
// holds one manifest signed with KEY and is served by its own nginx over loopback; the
// sites' runs are interleaved round by round, and the median and minimum are printed.
//
//   kv-check-bench ROUNDS KEY SITE…

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/source.hpp"
#include "release/verify.hpp"
#include "servers/nginx.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv-check-bench: %s\n", what.c_str());
  std::exit(1);
}

const char* const kPlatform = "macos-arm64";

// One check's manifest part, in milliseconds.
double check_ms(const test::Nginx& nginx, const release::Key& key) {
  Config config;
  config.platform = kPlatform;
  config.download_base = nginx.base();
  config.extra_ca_file = nginx.ca_file().string();
  const auto started = std::chrono::steady_clock::now();
  auto source = download::Source::configured(config);
  if (!source) die("source: " + source.error().describe());
  auto document = source->manifest();
  if (!document) die("manifest: " + document.error().describe());
  auto verified = release::verified(*document, key, kPlatform);
  if (!verified) die("verify: " + verified.error().describe());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: kv-check-bench ROUNDS KEY SITE…");
  const int rounds = std::max(1, std::atoi(argv[1]));
  auto key = release::load_release_key(argv[2]);
  if (!key) die("key: " + key.error().describe());
  std::vector<fs::path> sites;
  std::vector<std::unique_ptr<test::Nginx>> servers;
  for (int i = 3; i < argc; ++i) {
    sites.push_back(fs::absolute(argv[i]));
    servers.push_back(std::make_unique<test::Nginx>(sites.back()));
  }
  std::vector<std::vector<double>> times(sites.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < sites.size(); ++i) times[i].push_back(check_ms(*servers[i], *key));
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::ranges::sort(times[i]);
    std::printf(
        "%s: manifest of %ju bytes, median %.1f ms, min %.1f ms, max %.1f ms (%d rounds)\n",
        sites[i].filename().c_str(),
        static_cast<std::uintmax_t>(fs::file_size(sites[i] / (std::string(kPlatform) + ".json"))),
        times[i][times[i].size() / 2], times[i].front(), times[i].back(), rounds);
  }
  return 0;
}
