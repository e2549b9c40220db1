// Status and Progress as the page receives them: members in their fixed order, and
// text that is not valid UTF-8 replaced rather than thrown on. The shell's stand-in
// commands link this same file, so the page never sees two spellings of one message.

#include <nlohmann/json.hpp>

#include "main/commands.hpp"

namespace kv {
namespace {

using Json = nlohmann::ordered_json;

Json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json notes_json(const std::optional<release::Notes>& notes) {
  if (!notes) return Json(nullptr);
  Json json;
  json["en"] = notes->en;
  json["ru"] = notes->ru;
  return json;
}

Json stop_json(StopReason reason) {
  switch (reason) {
    case StopReason::pause:
      return "pause";
    case StopReason::cancel:
      return "cancel";
    case StopReason::none:
      break;
  }
  return nullptr;
}

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Status::json() const {
  Json json;
  json["launcher"] = launcher;
  json["path"] = path;
  json["local"] = local;
  json["installed"] = optional_number(installed);
  json["available"] = optional_number(available);
  json["size"] = size;
  json["unpacked"] = unpacked;
  json["error"] = error ? Json::parse(error->json()) : Json(nullptr);
  json["partial"] = partial;
  json["needed"] = needed;
  json["running"] = running;
  json["stopped"] = stop_json(stopped);
  json["cap"] = cap;
  json["launcherUpdated"] = launcher_updated;
  json["autoUpdate"] = auto_update;
  if (installed_notes || available_notes) {
    json["notes"]["installed"] = notes_json(installed_notes);
    json["notes"]["available"] = notes_json(available_notes);
  }
  return dump(json);
}

std::string Progress::json() const {
  Json json;
  json["phase"] = phase;
  json["done"] = done;
  json["total"] = total;
  json["downloaded"] = downloaded;
  json["speed"] = speed;
  json["connections"] = connections;
  json["seconds_left"] = optional_number(seconds_left);
  return dump(json);
}

}  // namespace kv
