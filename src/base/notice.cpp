#include "base/notice.hpp"

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/messages.hpp"

namespace kv {
namespace {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

Notice Notice::from(const Error& error) {
  if (const Notice* notice = error.notice()) return *notice;
  return format(msg::launcher_error, error.message());
}

Notice Notice::format(Text text, std::string_view value) {
  return Notice(fill(text.en, value), fill(text.ru, value), std::string(text.key));
}

std::string Notice::json() const {
  nlohmann::ordered_json object;
  object["en"] = en;
  object["ru"] = ru;
  object["key"] = key;
  // Replacement keeps a notice built from a broken file name serialisable.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kv
