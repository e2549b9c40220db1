#pragma once
// Real processes for the window tests: an Xvfb display, a program on it, and the X
// tools that find its windows and look at the screen.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::test {

// A started child process, killed and reaped when it goes out of scope.
class Child {
 public:
  // `environment` entries replace or add to the current environment; an empty value
  // removes the variable.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
        const std::filesystem::path& output = "/dev/null") {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      auto equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment) {
      if (value.empty())
        merged.erase(key);
      else
        merged[key] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    std::vector<char*> env_pointers, arg_pointers;
    for (auto& text : env_text) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& text : args) arg_pointers.push_back(text.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: killed whole
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, arg_pointers[0], &actions, &attributes, arg_pointers.data(),
                     env_pointers.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The wait status once the child ended within `limit`, else nothing.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        ::kill(-pid_, SIGKILL);  // helpers it left behind (web processes)
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and returns its standard output.
inline std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t length = std::fread(buffer, 1, sizeof buffer, pipe))
      text.append(buffer, length);
    ::pclose(pipe);
  }
  return text;
}

// Polls `ready` until it holds or `limit` passes.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// An Xvfb server on a display number it picks itself (-displayfd), so parallel tests
// never collide.
class XDisplay {
 public:
  XDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::setpgid(0, 0);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N", empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A window's place and size on the screen, as xdotool reports them.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// The first visible window whose name matches `pattern` (xdotool matches in the C
// locale, so patterns stay ASCII).
inline std::string visible_window(const std::string& display, const std::string& pattern) {
  std::string id;
  eventually(
      [&] {
        auto found = output_of("DISPLAY=" + display + " xdotool search --onlyvisible --name '" +
                               pattern + "' 2>/dev/null");
        id = found.substr(0, found.find('\n'));
        return !id.empty();
      },
      std::chrono::seconds(60));  // a loaded machine starts a web view slowly
  return id;
}

inline Geometry geometry(const std::string& display, const std::string& window) {
  auto text = output_of("DISPLAY=" + display + " xdotool getwindowgeometry " + window);
  std::smatch match;
  Geometry out;
  if (std::regex_search(text, match, std::regex(R"(Position: (\d+),(\d+))"))) {
    out.x = std::stoi(match[1]);
    out.y = std::stoi(match[2]);
  }
  if (std::regex_search(text, match, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
    out.width = std::stoi(match[1]);
    out.height = std::stoi(match[2]);
  }
  return out;
}

}  // namespace kv::test
