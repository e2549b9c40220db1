#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "platform/descriptor.hpp"

extern char** environ;

namespace kv::platform {
namespace {

std::string signal_name(int signal) {
#ifdef __APPLE__
  std::string name = signal < NSIG ? sys_signame[signal] : "";
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.empty() ? "UNKNOWN" : "SIG" + name;
#else
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "UNKNOWN";
#endif
}

// The errno a child wrote to the report pipe `fd` (taken over and closed here) when
// it could not start its program; nothing when the pipe closed without a report.
std::optional<int> reported_error(int fd) {
  Descriptor pipe(fd);
  int error = 0;
  auto got = pipe.read_all(std::span(reinterpret_cast<char*>(&error), sizeof error));
  if (!got || *got != sizeof error) return std::nullopt;
  return error;
}

std::vector<char*> argv_of(const Command& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> spawn(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
  if (command.inherited_fd)
    posix_spawn_file_actions_adddup2(&actions, *command.inherited_fd, *command.inherited_fd);
  auto argv = argv_of(command);
  pid_t pid = 0;
  int status =
      ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return fail(Error::system(status, "start " + command.program));
  return pid;
}

#ifdef __linux__
// fork and exec, with the parent-death signal set in the child before exec (spawn
// attributes cannot set it). A failed exec is reported through a close-on-exec pipe.
Result<pid_t> spawn_ending_with_caller(const Command& command) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::last_system("pipe"));
  auto argv = argv_of(command);
  const char* dir = command.working_dir ? command.working_dir->c_str() : nullptr;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int error = 0;
    // Our parent may already be gone by the time the signal is armed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (command.inherited_fd) ::fcntl(*command.inherited_fd, F_SETFD, 0);
    if (!dir || ::chdir(dir) == 0) ::execvp(argv[0], argv.data());
    error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(Error::system(fork_error, "start " + command.program));
  }
  auto error = reported_error(report[0]);
  if (!error) return pid;
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return fail(Error::system(*error, "start " + command.program));
}
#endif

// A child for run() and run_watched(), tied to the caller's thread when it asks.
Result<pid_t> start_child(const Command& command) {
#ifdef __linux__
  if (command.ends_with_caller) return spawn_ending_with_caller(command);
#endif
  return spawn(command);
}

Result<int> wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::last_system("wait for " + program));
  }
  return status;
}

#ifdef __linux__
// The "Umask:" line of /proc/self/status (Linux 4.7 and later), in octal.
std::optional<mode_t> reported_umask() {
  auto status = Descriptor::open("/proc/self/status", O_RDONLY);
  if (!status) return std::nullopt;
  std::array<char, 4096> buffer{};  // the line is among the first few of some 1,500 bytes
  auto got = status->read_all(buffer);
  if (!got) return std::nullopt;
  std::string_view text(buffer.data(), *got);
  constexpr std::string_view kKey = "\nUmask:";
  auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kKey.size());
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  mode_t mask = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
  if (error != std::errc() || end == text.data() || mask > 0777) return std::nullopt;
  return mask;
}
#endif

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFEXITED(status)) return {.exited = true, .code = WEXITSTATUS(status)};
  return {.exited = false,
          .signal = WTERMSIG(status),
          .core_dumped = static_cast<bool>(WCOREDUMP(status))};
}

Result<ExitStatus> run(const Command& command) {
  KV_TRY(pid_t pid, start_child(command));
  KV_TRY(int status, wait_for(pid, command.program));
  return ExitStatus::from_wait_status(status);
}

Result<ExitStatus> run_watched(const Command& command, std::chrono::milliseconds every,
                               const std::function<void()>& tick, std::stop_token stop) {
  KV_TRY(pid_t pid, start_child(command));
  // Waits between the checks end early when the stop is requested.
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  for (;;) {
    if (stop.stop_requested()) {
      ::kill(pid, SIGKILL);
      (void)wait_for(pid, command.program);  // reaped only: the stop is the answer
      return fail(Error::stopped());
    }
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) {
      int error = errno;
      (void)wait_for(pid, command.program);  // never leave the child behind
      return fail(Error::system(error, "wait for " + command.program));
    }
    if (tick) tick();
    if (ended == pid) return ExitStatus::from_wait_status(status);
    std::unique_lock lock(pause_mutex);
    pause.wait_for(lock, stop, every, [] { return false; });
  }
}

Result<void> start_detached(const Command& command) {
  // A short-lived middle process starts the real child and exits at once; the child
  // is then adopted by init and never becomes our zombie. The middle process reports
  // a failed start through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::last_system("pipe"));
  auto argv = argv_of(command);
  const char* dir = command.working_dir ? command.working_dir->c_str() : nullptr;
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(Error::system(error, "start " + command.program));
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t child = ::fork();
    if (child == 0) {
      if (dir && ::chdir(dir) != 0) {
        int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
      }
      ::execvp(argv[0], argv.data());
      int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      int error = errno;
      (void)!::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  (void)wait_for(middle, command.program);  // reaped only: the pipe tells how the start went
  if (auto error = reported_error(report[0]))
    return fail(Error::system(*error, "start " + command.program));
  return {};
}

unsigned usable_cores() {
#ifndef __APPLE__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
    return static_cast<unsigned>(CPU_COUNT(&mask));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

mode_t process_umask() {
#ifdef __linux__
  if (auto mask = reported_umask()) return *mask;
#endif
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void name_this_thread(const char* name) {
#ifdef __APPLE__
  ::pthread_setname_np(name);  // macOS names only the calling thread
#else
  ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace kv::platform
