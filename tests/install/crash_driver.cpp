// Runs one install_release in a process of its own, so that a test can kill it at
// any moment: crash_driver ROOT NEW.json PREVIOUS.json|- KEYHEX OPEN_TOOL
#include <cstdio>
#include <fstream>
#include <sstream>

#include "install/staging.hpp"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int complain(const kv::Error& error) {
  std::fprintf(stderr, "crash_driver: %s\n", error.describe().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: crash_driver ROOT NEW.json PREVIOUS.json|- KEYHEX OPEN_TOOL\n");
    return 2;
  }
  kv::Config config;
  config.platform = "macos-arm64";
  config.open_tool = argv[5];
  auto key = kv::release::load_release_key(argv[4]);
  if (!key) return complain(key.error());
  kv::install::Install install{argv[1], *key, &config};

  auto manifest = install.verify(read_all(argv[2]));
  if (!manifest) return complain(manifest.error());
  std::optional<kv::release::Signed> previous;
  if (std::string(argv[3]) != "-") {
    auto verified = install.verify(read_all(argv[3]));
    if (!verified) return complain(verified.error());
    previous = *verified;
  }
  auto installed = kv::install::install_release(install, *manifest, previous, {});
  if (!installed) return complain(installed.error());
  return 0;
}
