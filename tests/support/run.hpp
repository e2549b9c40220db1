#pragma once
// Runs one of the project's programs (or a system tool) for a test and captures what
// it printed. Arguments are quoted for the shell, so any text can be passed.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kv::test {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool hung = false;  // run_within ended it at its limit
};

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The build folder the test was configured in (set by CTest).
inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline Ran run(const std::vector<std::string>& argv, const std::string& input = "") {
  TempDir scratch;
  std::string command;
  for (const auto& arg : argv) command += shell_quote(arg) + " ";
  write_file(scratch / "in", input);
  command += "<" + shell_quote(scratch / "in") + " >" + shell_quote(scratch / "out") + " 2>" +
             shell_quote(scratch / "err");
  int raw = std::system(command.c_str());
  Ran ran;
  ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  ran.out = read_file(scratch / "out");
  ran.err = read_file(scratch / "err");
  return ran;
}

}  // namespace kv::test

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace kv::test {

// Starts a program with its output sent to files; the caller waits for or kills it.
inline pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace kv::test

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::test {

// Runs a program as run() does, but ends it with SIGKILL once `limit` has passed, so a
// program that hangs fails its test instead of holding up the suite. The limit is
// meant to be generous: only a program that waits for something that never comes
// should meet it.
inline Ran run_within(std::chrono::seconds limit, const std::vector<std::string>& argv) {
  TempDir scratch;
  Ran ran;
  pid_t pid = start(argv, scratch / "out", scratch / "err");
  if (pid < 0) return ran;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // Waits without reaping, so the pid stays this child's until the kill below is sent.
  std::thread waiter([&] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, limit, [&] { return done; })) {
      ran.hung = true;
      ::kill(pid, SIGKILL);
    }
  }
  waiter.join();
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  ran.out = read_file(scratch / "out");
  ran.err = read_file(scratch / "err");
  return ran;
}

}  // namespace kv::test
