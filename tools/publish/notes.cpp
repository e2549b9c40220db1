#include "publish/notes.hpp"

#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::publish {

Result<release::Notes> read_notes(const std::filesystem::path& file) {
  KV_TRY(std::string text,
         platform::read_file(file, release::kMaxDocument, platform::FinalLink::followed));
  auto json = parse_json(text);
  auto is_text = [&](const char* key) { return json.contains(key) && json[key].is_string(); };
  if (!json.is_object() || json.size() != 2 || !is_text("en") || !is_text("ru"))
    return fail(Error::plain(
        "patch notes must be one JSON object with exactly two texts, \"en\" and \"ru\": " +
        file.string()));
  release::Notes notes{json["en"].get<std::string>(), json["ru"].get<std::string>()};
  KV_CHECK(about(release::check_notes(notes), file.string()));
  return notes;
}

}  // namespace kv::publish
