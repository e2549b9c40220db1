// The launcher process: the release key, the hand-over to a newer launcher build, then
// the window with its commands. It composes the core with the shell, so it lives above
// both.

#include <cstdio>

#include "app/embedded.hpp"
#include "base/config.hpp"
#include "main/startup.hpp"
#include "release/verify.hpp"
#include "shell/shell.hpp"

namespace {

int run_launcher(const kv::Config& config) {
  // The application description and the page are compiled in (app/); nothing to load.
  // Without a usable key there is nothing to hand over to; the commands report the
  // missing key themselves, so the failure is not shown here.
  if (auto key = kv::release::load_release_key(config.release_key)) {
    if (kv::hand_over_to_newer_build(config, *key)) return 0;
  }
  auto status = kv::shell::run(config, kv::app::embedded_files());
  if (!status) {
    std::fprintf(stderr, "Could not start Kestrine Vell Launcher: %s\n",
                 status.error().describe().c_str());
    return 1;
  }
  return *status;
}

}  // namespace

// The launcher takes no arguments and reads no environment of its own.
int main() {
  return run_launcher(kv::shipped_config());
}
