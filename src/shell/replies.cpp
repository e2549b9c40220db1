#include "shell/replies.hpp"

#include <nlohmann/json.hpp>

namespace kv::shell {
namespace {

// Ordered: a result's members reach the page in the order the core wrote them
// (Status and Progress have a fixed order), not sorted by name.
using json = nlohmann::ordered_json;

std::string envelope(bool ok, json payload) {
  json out;
  out["ok"] = ok;
  out[ok ? "value" : "error"] = std::move(payload);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string resolved(std::string_view result_json) {
  json value = json::parse(result_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return refused("the command returned a result that is not JSON");
  return envelope(true, std::move(value));
}

std::string rejected(const Notice& notice) {
  return envelope(false, json::parse(notice.json()));
}

std::string refused(std::string_view text) {
  return envelope(false, std::string(text));
}

std::string delivery_script(std::uint64_t channel, const std::vector<std::string>& messages) {
  std::string script = "window.__KV__.deliver(" + std::to_string(channel) + ",[";
  bool first = true;
  for (const auto& message : messages) {
    // Re-serialised rather than pasted: whatever the text held, the script stays one call.
    json value = json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) continue;
    if (!first) script += ',';
    script += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    first = false;
  }
  script += "]);";
  return script;
}

}  // namespace kv::shell
