#pragma once
// What kvl says about itself: the short usage printed beside every mistake, and the
// whole help (--help, -h, help) with every option, every command, the rate units and
// what each exit status means. The options' table is also what the parser accepts,
// so no option can go undescribed.

#include <span>
#include <string>
#include <string_view>

namespace kvl {

// The exit statuses, as the help explains them.
inline constexpr int kDone = 0;
inline constexpr int kRejected = 1;
inline constexpr int kUsage = 2;
inline constexpr int kPaused = 3;
inline constexpr int kFailed = 4;

// An option given before the command; every one takes a value.
struct OptionHelp {
  std::string_view name;   // "--data"
  std::string_view value;  // "DIR"
  std::string_view meaning;
};

std::span<const OptionHelp> options();

// The synopsis and the list of commands, then where the rest is told.
std::string usage();

// The usage, then every option and command with its meaning, RATE and the exit statuses.
std::string help();

}  // namespace kvl
