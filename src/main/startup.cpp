#include "main/startup.hpp"

#include <cstdio>

#include "app/embedded.hpp"
#include "shell/shell.hpp"

namespace kv {

int run_launcher(const Config& config) {
  // The application description and the page are compiled in (app/); nothing to load.
  // Without a usable key there is nothing to hand over to; the commands report the
  // missing key themselves, so the failure is not shown here.
  if (auto key = release::load_release_key(config.release_key)) {
    if (hand_over_to_newer_build(config, *key)) return 0;
  }
  auto status = shell::run(config, app::embedded_files());
  if (!status) {
    std::fprintf(stderr, "Could not start Kestrine Vell Launcher: %s\n",
                 status.error().describe().c_str());
    return 1;
  }
  return *status;
}

}  // namespace kv

// The launcher takes no arguments and reads no environment of its own.
int main() {
  return kv::run_launcher(kv::shipped_config());
}
