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
