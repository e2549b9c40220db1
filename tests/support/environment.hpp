#pragma once
// Sets (or, with nothing, removes) one environment variable for the life of a scope;
// the value of LSAN_OPTIONS that names a suppressions file.

#include <stdlib.h>

#include <optional>
#include <string>

namespace kv::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The sanitizers split their options at spaces, and the clone's folder may hold some:
// the file's path is quoted.
inline std::string leak_suppressions(const std::string& file) {
  return "suppressions=\"" + file + "\"";
}

}  // namespace kv::test
