#pragma once
// JSON read from a file, parsed into nlohmann's DOM without exceptions and with its
// nesting bounded. The parser keeps one bit per open level, but the DOM it builds
// spends some 70 bytes on each ("[[[[…" of 20 M brackets took 1.5 GB), and nothing in
// the library bounds the levels. The documents we read nest a few levels deep, so one
// deeper than kMostJsonDepth is refused before it is parsed.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kv {

inline constexpr std::size_t kMostJsonDepth = 64;

// Whether no array or object in `text` lies more than `depth` levels deep. Brackets
// inside strings do not count. Text that is no JSON at all may pass: the parser
// refuses it then.
bool json_nests_within(std::string_view text, std::size_t depth);

// nlohmann's parse(text, nullptr, false): the document, or a discarded value when the
// text is no JSON or nests deeper than kMostJsonDepth.
template <class Json = nlohmann::json>
Json parse_json(std::string_view text) {
  if (!json_nests_within(text, kMostJsonDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace kv
