#pragma once
// The script the shell places into the page at document start: window.__KV__ with
// invoke, Channel and deliver, and nothing else of the shell.

#include <string_view>

namespace kv::shell {

// The name of the script message handler that carries every message of the page.
inline constexpr std::string_view kMessageHandler = "kv";

// The text of src/shell/bridge.js, compiled in.
std::string_view bridge_script();

}  // namespace kv::shell
