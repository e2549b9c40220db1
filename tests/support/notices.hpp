#pragma once
// What a result tells the player: the notice of a failed result, compared whole (both
// texts) in tests, and the outcome text that tables of cases are written in.

#include <optional>
#include <ostream>
#include <string>

#include "base/error.hpp"

namespace kv {

// Failure output shows both texts instead of the object's bytes.
inline void PrintTo(const Notice& notice, std::ostream* out) {
  *out << "{" << notice.en << " | " << notice.ru << "}";
}

namespace test {

// The outermost notice of a failed result; nothing for a success or for a failure
// that carries none.
template <class T>
std::optional<Notice> notice_of(const Result<T>& result) {
  if (result || !result.error().notice()) return std::nullopt;
  return *result.error().notice();
}

// How a result ended, the way a table of cases spells it: "(success)", the English
// text of the outermost notice, or "" for a failure that carries no notice.
template <class T>
std::string outcome_of(const Result<T>& result) {
  if (result) return "(success)";
  const Notice* notice = result.error().notice();
  return notice ? notice->en : "";
}

inline std::string en(Text text) {
  return std::string(text.en);
}

}  // namespace test
}  // namespace kv
