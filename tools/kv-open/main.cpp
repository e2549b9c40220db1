// kv-open: the Linux stand-in for `/usr/bin/open -n -W APP --args ARG…`. Starts the
// bundle's CFBundleExecutable with the arguments after "--args", waits for it, and
// ends the way it ended: with its exit status, or killed by the same signal, so
// that the launcher reads the game's end exactly as it reads open's on macOS.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "install/game.hpp"
#include "platform/process.hpp"

namespace {

constexpr int kUsageError = 1;

int complain(const std::string& text) {
  std::fprintf(stderr, "kv-open: %s\n", text.c_str());
  return kUsageError;
}

// Dies of `signal` without a core file, as the game did (or its status if that fails).
int die_like(int signal) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "-n" || args[1] != "-W" ||
      (args.size() > 3 && args[3] != "--args"))
    return complain("usage: kv-open -n -W APP [--args ARG...]");
  std::filesystem::path bundle = args[2];

  auto name = kv::install::bundle_executable(bundle);
  if (!name) return complain(name.error().describe());
  auto program = bundle / "Contents" / "MacOS" / *name;
  if (name->find('/') != std::string::npos || !kv::install::executable_file(program))
    return complain("not an executable: " + program.string());

  kv::platform::Command command{.program = program.string()};
  if (args.size() > 4) command.args.assign(args.begin() + 4, args.end());
  auto status = kv::platform::run(command);
  if (!status) return complain(status.error().describe());
  if (!status->exited) return die_like(status->signal);
  return status->code;
}
