#pragma once
// Errors are values: a chain of layers, innermost first. The bottom layer is what
// failed (a system call, a parser, a library); the layers above it are context added
// by callers that know what the failure means, each a plain text or a Notice.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/notice.hpp"

namespace kv {

class Error {
 public:
  struct Layer {
    std::string text;
    std::optional<Notice> notice;
  };

  // An error that is the notice itself.
  Error(Notice notice);  // NOLINT: a Notice is an error wherever one is expected
  Error(Text text) : Error(Notice(text)) {}  // NOLINT

  static Error plain(std::string text);
  // "what: strerror(code)", remembering the code for callers that branch on it.
  static Error system(int code, std::string_view what);
  // The current errno.
  static Error last_system(std::string_view what);
  // A refusal to take in more than the caller's bound (a file's or a ZIP entry's bytes).
  // Callers that answer it in their own words ("link target too long") tell it from
  // every other failure by is_over_limit(), never by its text.
  static Error over_limit(std::string text);
  // Work that ended because its stop was requested, not because anything failed:
  // "stopped on request", or the given notice in the player's words. Whoever sees
  // the result tells it from a failure by is_stopped(), never by its text.
  static Error stopped();
  static Error stopped(Notice notice);
  // A decision not to do the work, taken on sound facts: the server offers an older
  // build, the disk has too little room, the game is running. Nothing broke, and trying
  // again changes nothing until the facts do; whoever reports the outcome tells it from
  // a failure by is_refused(), never by its text.
  static Error refused(Notice notice);

  Error with(Notice notice) &&;
  Error with(std::string context) &&;
  // Names what the error is about ("…/download.partial: write: No space left on
  // device") in the outermost text itself, so the reason stays in the message a player
  // sees. A Notice on top stays as it is; the subject then becomes a layer beneath it.
  Error about(std::string_view subject) &&;

  // The text of the outermost layer alone.
  const std::string& message() const { return layers_.back().text; }
  // The whole chain, outermost first, joined with ": ".
  std::string describe() const;
  // The outermost Notice in the chain, if any.
  const Notice* notice() const;
  // The errno of a system error at the bottom of the chain, else 0.
  int code() const { return code_; }
  // Whether the bottom of the chain is an over_limit() refusal.
  bool is_over_limit() const { return kind_ == Kind::over_limit; }
  // Whether the bottom of the chain is a stopped() end.
  bool is_stopped() const { return kind_ == Kind::stopped; }
  // Whether the bottom of the chain is a refused() decision.
  bool is_refused() const { return kind_ == Kind::refused; }
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  enum class Kind { failure, over_limit, stopped, refused };
  Error(Layer bottom, int code) : layers_{std::move(bottom)}, code_(code) {}
  std::vector<Layer> layers_;
  int code_ = 0;
  Kind kind_ = Kind::failure;
};

// A result that cannot be dropped: std::expected as it is, marked [[nodiscard]] (the
// library's own type is not), so a call whose failure nobody looks at does not build.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> plain)  // NOLINT: and_then() and friends give the base
      : std::expected<T, Error>(std::move(plain)) {}
};

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// Adds context to a failed result and leaves a success untouched.
template <class T, class Context>
Result<T> context(Result<T> result, Context&& layer) {
  if (!result) return fail(std::move(result).error().with(std::forward<Context>(layer)));
  return result;
}

// Names the subject of a failed result's error (see Error::about).
template <class T>
Result<T> about(Result<T> result, std::string_view subject) {
  if (!result) return fail(std::move(result).error().about(subject));
  return result;
}

}  // namespace kv

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// KV_TRY(auto value, expression): on failure return the error, else bind the value.
#define KV_TRY(declaration, expression)                                    \
  auto KV_CONCAT(kv_result_, __LINE__) = (expression);                     \
  if (!KV_CONCAT(kv_result_, __LINE__))                                    \
    return ::kv::fail(std::move(KV_CONCAT(kv_result_, __LINE__)).error()); \
  declaration = std::move(*KV_CONCAT(kv_result_, __LINE__))

// KV_CHECK(expression): for results without a value.
#define KV_CHECK(expression)                            \
  do {                                                  \
    if (auto kv_checked = (expression); !kv_checked)    \
      return ::kv::fail(std::move(kv_checked).error()); \
  } while (false)
