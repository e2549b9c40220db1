// Times install_release against the unpack tool alone on the same archive:
//   kv-install-bench ARCHIVE UNPACKED WORKDIR
// Both start from a warm page cache and a synced disk; the manifest is made and
// signed beforehand.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "install/staging.hpp"
#include "publish/publish.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int complain(const kv::Error& error) {
  std::fprintf(stderr, "kv-install-bench: %s\n", error.describe().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv-install-bench ARCHIVE UNPACKED WORKDIR\n");
    return 2;
  }
  fs::path archive = argv[1];
  std::uint64_t unpacked = std::stoull(argv[2]);
  fs::path work = argv[3];

  kv::Config config;
  config.platform = "macos-arm64";
  config.open_tool = "kv-open";

  auto secret = kv::publish::SecretKey::generate();
  auto release = kv::publish::describe_archive(archive, {.platform = "macos-arm64",
                                                         .version = 1,
                                                         .unpacked = unpacked,
                                                         .name = "ZizarovoDevi-Bench.zip"});
  if (!release) return complain(release.error());
  kv::release::Signed manifest{*release, secret.sign(*release)};

  // The tool alone.
  fs::remove_all(work);
  fs::create_directories(work / "tool");
  ::sync();  // neither run pays for the other's (or the setup's) write-back
  auto start = Clock::now();
  // The same command line that install_release runs.
  auto status = kv::platform::run({.program = "bsdtar",
                                   .args = {"-x", "--no-same-owner", "--no-same-permissions", "-f",
                                            archive.string(), "-C", (work / "tool").string()}});
  double tool = seconds_since(start);
  if (!status || !status->success()) return complain(kv::Error::plain("bsdtar failed"));
  fs::remove_all(work / "tool");

  // The whole install: checks, unpack, game test, switch, record.
  auto root = work / "root";
  fs::create_directories(root);
  fs::create_hard_link(archive, root / kv::install::kPartialDownload);
  kv::install::Install install{root, secret.public_key(), &config};
  ::sync();
  start = Clock::now();
  auto installed = kv::install::install_release(install, manifest, std::nullopt, {});
  double ours = seconds_since(start);
  if (!installed) return complain(installed.error());
  fs::remove_all(work);

  std::printf("bsdtar -x alone:   %.3f s\n", tool);
  std::printf("install_release:   %.3f s\n", ours);
  std::printf("ratio:             %.3f (goal <= 1.05)\n", ours / tool);
  return 0;
}
