// kv-open: the Linux stand-in for `/usr/bin/open -n -W APP --args ARG…`. Starts the
// bundle's CFBundleExecutable with the arguments after "--args", waits for it, and
// ends the way it ended: with its exit status, or killed by the same signal, so
// that the launcher reads the game's end exactly as it reads open's on macOS.
//
// Like open, it never starts a second copy of an application that is running: it
// waits for the running one to quit instead, and then ends with status 0. The game
// holds a lock on its own executable file for as long as it runs (the locked file
// stays open in the game), so this holds even when the kv-open that started it, or
// the launcher above that, was killed meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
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

enum class Instance { first, ended, unknown };

// Takes the lock on `program` that the game inherits, or waits until the running
// copy that holds it has quit. `unknown` where no lock can be had (a file system
// without locks): the game is then started as if it were the first.
Instance take_instance_lock(const std::filesystem::path& program) {
  int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW);  // inherited, on purpose
  if (fd < 0) return Instance::unknown;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Instance::first;
  if (errno != EWOULDBLOCK) {
    ::close(fd);
    return Instance::unknown;
  }
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return locked == 0 ? Instance::ended : Instance::unknown;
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

  if (take_instance_lock(program) == Instance::ended) return 0;
  kv::platform::Command command{.program = program.string()};
  if (args.size() > 4) command.args.assign(args.begin() + 4, args.end());
  auto status = kv::platform::run(command);
  if (!status) return complain(status.error().describe());
  if (!status->exited) return die_like(status->signal);
  return status->code;
}
