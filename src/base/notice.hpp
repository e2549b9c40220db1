#pragma once
// A message for the player, in both of the page's languages. The core never picks
// one: both texts travel to the page, which shows the one the player chose.

#include <string>
#include <string_view>

namespace kv {

class Error;

// A catalogue entry: both texts of a message, fixed at compile time (messages.hpp).
struct Text {
  std::string_view en;
  std::string_view ru;
};

struct Notice {
  std::string en;
  std::string ru;

  Notice(std::string english, std::string russian)
      : en(std::move(english)), ru(std::move(russian)) {}
  Notice(Text text) : en(text.en), ru(text.ru) {}  // NOLINT: catalogue entries convert freely

  // The outermost notice in the error's chain, or the generic launcher notice built
  // from the outermost layer's own text. Never fails.
  static Notice from(const Error& error);

  // A catalogue entry with "{}" replaced by `value` in both texts.
  static Notice format(Text text, std::string_view value);

  // {"en":…,"ru":…}, in that order.
  std::string json() const;

  // Where a single text is needed (logs, describe()): the English one.
  const std::string& display() const { return en; }

  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace kv
