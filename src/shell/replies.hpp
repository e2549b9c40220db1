#pragma once
// The texts the shell sends back to the page. Every answer to an invoke travels as one
// JSON envelope, {"ok":true,"value":…} or {"ok":false,"error":…}, which the bridge
// script turns into the promise's value or rejection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/notice.hpp"

namespace kv::shell {

// Success with a JSON result; a text that is not JSON is refused instead, so the page
// never receives a broken reply.
std::string resolved(std::string_view result_json);
inline std::string resolved_null() {
  return resolved("null");
}
// The command failed: the page receives the Notice object {en, ru}.
std::string rejected(const Notice& notice);
// The shell refused the call: the page receives a plain string.
std::string refused(std::string_view text);

// JavaScript that hands a batch of messages (each one JSON text) to a channel, in order.
// Messages that are not JSON are left out.
std::string delivery_script(std::uint64_t channel, const std::vector<std::string>& messages);

}  // namespace kv::shell
