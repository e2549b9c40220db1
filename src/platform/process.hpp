#pragma once
// Starting child processes. Children inherit the environment and the three standard
// streams; the launcher never redirects them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kv::platform {

struct Command {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // The child is killed when the thread that started it ends, which a kill of this
  // process does too: for a tool whose work is worthless, or harmful, once we are gone
  // (an unpack into a staging folder that the next run removes). Only for run() and
  // run_watched(), whose caller waits on that thread; on macOS the child is left to
  // end by itself.
  bool ends_with_caller = false;
  // A descriptor of ours (close-on-exec like all of them) that the child keeps open:
  // a lock it holds for as long as it runs, even after we are gone.
  std::optional<int> inherited_fd;
};

struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code when exited
  int signal = 0;      // signal number otherwise
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
};

// Starts the command and waits for it to end.
Result<ExitStatus> run(const Command& command);

// The same, calling `tick` every `every` while the command runs (and once more when it
// has ended), for following its work from outside. A request of `stop` kills the child
// at once (for a tool whose work is thrown away when it is stopped), waits for it and
// fails with an Error::stopped().
Result<ExitStatus> run_watched(const Command& command, std::chrono::milliseconds every,
                               const std::function<void()>& tick, std::stop_token stop = {});

// Names the calling thread (at most 15 characters), for profilers and debuggers.
void name_this_thread(const char* name);

// The cores this process may run on (at least 1): on Linux those of its affinity mask,
// which taskset or a container may narrow; elsewhere every core.
unsigned usable_cores();

// The process's umask. Linux tells it (/proc/self/status); elsewhere it can only be
// set to something and put back, and two threads doing that at once can leave the
// process with the 0 one of them set. So read it once, before threads of ours make
// files, and hand it to them.
mode_t process_umask();

// Starts the command and returns at once. The child is not ours to wait for: it
// outlives this process, and no zombie is left behind meanwhile.
Result<void> start_detached(const Command& command);

}  // namespace kv::platform
