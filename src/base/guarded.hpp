#pragma once
// The one place where an exception becomes an error value: around a command's work.
// Nothing throws across a module, so a throw that reaches here means the work crashed;
// the player sees the generic launcher notice with its text.

#include <exception>

#include "base/error.hpp"

namespace kv {

// Runs `work`, which returns a Result, and returns its result or the crash as an error.
template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& crash) {
    return fail(Error::plain(crash.what()));
  } catch (...) {
    return fail(Error::plain("unknown failure"));
  }
}

}  // namespace kv
