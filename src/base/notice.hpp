#pragma once
// A message for the player, in both of the page's languages. The core never picks
// one: both texts travel to the page, which shows the one the player chose.

#include <string>
#include <string_view>

namespace kv {

class Error;

// A catalogue entry: both texts of a message, fixed at compile time (messages.hpp), and
// the entry's name as its key. The page picks what it offers by the key, so rewording a
// message never changes what the page does with it.
struct Text {
  std::string_view key;
  std::string_view en;
  std::string_view ru;
};

// Declares the catalogue entry `name`; the key is the name itself, so the two cannot
// drift apart.
// clang-format off
#define KV_TEXT(name, english, russian) inline constexpr ::kv::Text name{#name, english, russian}
// clang-format on

struct Notice {
  std::string en;
  std::string ru;
  std::string key;  // the catalogue entry's name

  Notice(std::string english, std::string russian, std::string key)
      : en(std::move(english)), ru(std::move(russian)), key(std::move(key)) {}
  // NOLINTNEXTLINE: catalogue entries convert freely
  Notice(Text text) : en(text.en), ru(text.ru), key(text.key) {}

  // The outermost notice in the error's chain, or the generic launcher notice built
  // from the outermost layer's own text. Never fails.
  static Notice from(const Error& error);

  // A catalogue entry with "{}" replaced by `value` in both texts.
  static Notice format(Text text, std::string_view value);

  // {"en":…,"ru":…,"key":…}, in that order.
  std::string json() const;

  // Where a single text is needed (logs, describe()): the English one.
  const std::string& display() const { return en; }

  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace kv
