// The folder dialog's request: linked by the shell's stand-in commands too, so both
// show the dialog alike.

#include "base/messages.hpp"
#include "main/commands.hpp"

namespace kv {
namespace fs = std::filesystem;

FolderRequest folder_request(Text title, std::string_view lang, const fs::path& game_folder) {
  const bool russian = lang == "ru";
  auto pick = [russian](Text text) { return std::string(russian ? text.ru : text.en); };
  fs::path start = game_folder.parent_path();
  std::error_code error;
  while (!start.empty() && !fs::is_directory(start, error)) {
    if (start == start.root_path()) break;
    start = start.parent_path();
  }
  return FolderRequest{.title = pick(title),
                       .accept = pick(msg::folder_dialog_accept),
                       .cancel = pick(msg::folder_dialog_cancel),
                       .start = fs::is_directory(start, error) ? start : fs::path()};
}

}  // namespace kv
