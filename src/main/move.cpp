#include "main/move.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/guarded.hpp"
#include "base/json_nesting.hpp"
#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "install/disk_space.hpp"
#include "install/removal.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"
#include "main/pipeline.hpp"
#include "main/play.hpp"
#include "platform/copy.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The copy being made beside the new game folder, renamed into place once proven.
constexpr std::string_view kMoveStage = ".Kestrine Vell.moving";

struct Journal {
  fs::path from;
  fs::path to;
  std::optional<fs::path> stage;  // the copy in progress; none for a rename
};

Result<void> write_journal(const fs::path& data, const Journal& journal) {
  nlohmann::json out{{"from", journal.from.string()},
                     {"to", journal.to.string()},
                     {"stage", journal.stage ? nlohmann::json(journal.stage->string()) : nullptr}};
  try {
    return install::atomic_write(data / kMoveJournal, out.dump());
  } catch (const nlohmann::json::exception&) {
    return fail(Error::plain("path contains invalid UTF-8 characters")
                    .with(msg::invalid_installation_path));
  }
}

std::optional<Journal> read_journal(const fs::path& data) {
  auto bytes = platform::read_file(data / kMoveJournal, platform::kMaxSettingsFile,
                                   platform::FinalLink::refused);
  if (!bytes) return std::nullopt;
  auto in = parse_json(*bytes);
  if (!in.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<fs::path> {
    auto found = in.find(key);
    if (found == in.end() || !found->is_string()) return std::nullopt;
    fs::path path(found->get<std::string>());
    return path.is_absolute() ? std::optional(path) : std::nullopt;
  };
  auto from = text("from"), to = text("to");
  if (!from || !to) return std::nullopt;
  return Journal{*from, *to, text("stage")};
}

void drop_journal(const fs::path& data) {
  ::unlink((data / kMoveJournal).c_str());
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

Result<void> record_folder(const fs::path& settings, const fs::path& folder) {
  KV_TRY(std::string bytes, folder_setting_bytes(folder));
  return install::atomic_write(settings, bytes);
}

// The game is complete at its new place and the setting names it: what is left of ours
// at the old place goes, then the journal.
void finish(const fs::path& data, const Journal& journal, const release::Key& key,
            const Config& config) {
  if (present(journal.from) &&
      !install::remove_install(install::Install{journal.from, key, &config}))
    return;  // keep the journal: the next command tries again
  drop_journal(data);
}

// Entries of the game folder that a copy takes along: the record, the build it names
// and a partial download with its pause. Whatever else the player keeps there stays where it is.
std::vector<fs::path> game_entries(const install::Install& install, const release::Signed& record) {
  std::vector<fs::path> entries{install::kCurrentRecord, install.build(record).filename()};
  for (const char* name :
       {install::kPartialDownload, install::kPartialRelease, install::kPauseMarker})
    if (present(install.root / name)) entries.emplace_back(name);
  return entries;
}

class Mover {
 public:
  Mover(const LauncherContext& context, const Config& config, const ProgressSink& progress)
      : context_(context), config_(config), progress_(progress) {}

  Result<void> move(const release::Signed& record, const fs::path& target) {
    const fs::path data = context_.settings.parent_path();
    Journal journal{context_.install.root, target, std::nullopt};
    KV_CHECK(write_journal(data, journal));
    if (::rename(journal.from.c_str(), target.c_str()) == 0) return switch_to(data, journal);
    if (errno != EXDEV) {
      auto failed = Error::last_system("move " + journal.from.string() + " to " + target.string());
      drop_journal(data);
      return fail(std::move(failed).with(msg::cannot_move));
    }
    // Named in the journal before it exists, so no stop can leave it behind unnamed.
    journal.stage = target.parent_path() / kMoveStage;
    if (present(*journal.stage)) {
      drop_journal(data);
      return fail(Error::plain(journal.stage->string() + " is in the way").with(msg::cannot_move));
    }
    KV_CHECK(write_journal(data, journal));
    auto copied = copy(record, *journal.stage);
    if (copied) copied = context(rename_to(*journal.stage, target), msg::cannot_move);
    if (!copied) {
      std::error_code ignored;
      fs::remove_all(*journal.stage, ignored);
      drop_journal(data);
      return copied;
    }
    return switch_to(data, journal);
  }

 private:
  static Result<void> rename_to(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(Error::last_system("move " + from.string() + " to " + to.string()));
    return {};
  }

  // Copies the game into `stage` beside the target and proves the copy: byte for byte
  // the original, and a complete install of ours on its own.
  Result<void> copy(const release::Signed& record, const fs::path& stage) {
    const install::Install& old = context_.install;
    auto entries = game_entries(old, record);
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
      KV_TRY(std::uint64_t size, platform::content_size(old.root / entry));
      total += size;
    }
    std::uint64_t need = total + install::kDiskReserve;
    KV_CHECK(install::require_space(stage.parent_path(), need));
    auto copied = copy_entries(entries, stage, total);
    if (!copied) return fail(install::told_as_space(std::move(copied).error(), need));
    if (!install::complete_install(install::Install{stage, old.key, &config_}))
      return fail(Error::plain("the copy is not a complete install").with(msg::cannot_move));
    return {};
  }

  Result<void> copy_entries(const std::vector<fs::path>& entries, const fs::path& stage,
                            std::uint64_t total) {
    const install::Install& old = context_.install;
    if (::mkdir(stage.c_str(), 0777) != 0)
      return fail(Error::last_system("create " + stage.string()).with(msg::cannot_move));
    std::uint64_t base = 0;
    auto report = [&](std::uint64_t bytes) {
      if (progress_) progress_(Progress{"move", base + bytes, 2 * total, 0});
    };
    for (const auto& entry : entries) {
      KV_CHECK(
          context(platform::copy_tree(old.root / entry, stage / entry, report), msg::cannot_move));
      base += platform::content_size(old.root / entry).value_or(0);
    }
    for (const auto& entry : entries) {
      KV_CHECK(
          context(platform::same_tree(old.root / entry, stage / entry, report), msg::cannot_move));
      base += platform::content_size(old.root / entry).value_or(0);
    }
    return {};
  }

  // The new place holds the whole game: record it, then clear the old place.
  Result<void> switch_to(const fs::path& data, const Journal& journal) {
    KV_CHECK(record_folder(context_.settings, journal.to));
    finish(data, journal, context_.install.key, config_);
    return {};
  }

  const LauncherContext& context_;
  const Config& config_;
  const ProgressSink& progress_;
};

// Where the game would go, refused when it cannot: the same folder, a folder inside
// the game itself, or a folder that already holds anything.
Result<fs::path> move_target(const install::Install& install, const fs::path& parent) {
  if (!parent.is_absolute()) return fail(Error(msg::invalid_installation_path));
  KV_TRY(fs::path real_parent, platform::canonical(parent));
  fs::path target = real_parent / platform::kDefaultGameFolder;
  std::error_code ignored;
  fs::path real_root = fs::weakly_canonical(install.root, ignored);
  if (target == real_root) return fail(Error(msg::already_in_folder));
  auto inside =
      std::mismatch(real_root.begin(), real_root.end(), real_parent.begin(), real_parent.end());
  if (inside.first == real_root.end())
    return fail(Error::plain("the new folder lies inside the game folder").with(msg::cannot_move));
  if (present(target)) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(target, error)) || !fs::is_empty(target, error) ||
        error)
      return fail(Error(msg::folder_not_empty));
  }
  return target;
}

}  // namespace

void settle_interrupted_move(const fs::path& data, const release::Key& key, const Config& config) {
  if (!present(data / kMoveJournal)) return;
  auto journal = read_journal(data);
  if (!journal) return drop_journal(data);  // not ours to act on
  const fs::path settings = data / platform::kFolderSetting;
  auto stored =
      platform::read_file(settings, platform::kMaxSettingsFile, platform::FinalLink::refused);
  auto recorded = stored ? parse_folder_setting(*stored) : Result<fs::path>(fail(Error::plain("")));
  if (recorded && *recorded == journal->to) return finish(data, *journal, key, config);
  if (journal->stage && present(*journal->stage)) {
    // The copy never became the game: it goes, the game stays where it was.
    std::error_code ignored;
    fs::remove_all(*journal->stage, ignored);
    return drop_journal(data);
  }
  // The game reached its new place (a rename, or the proven copy renamed into place)
  // but the setting was not written yet.
  if (present(journal->to / install::kCurrentRecord) &&
      (journal->stage || !present(journal->from / install::kCurrentRecord))) {
    if (record_folder(settings, journal->to)) finish(data, *journal, key, config);
    return;
  }
  drop_journal(data);
}

namespace {

Result<void> run_move(const Config& config, AppHandle& app, const fs::path& parent,
                      const ProgressSink& progress) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(auto record, context.install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  KV_CHECK(refuse_while_running(context.install));
  KV_TRY(fs::path target, move_target(context.install, parent));
  return Mover(context, config, progress).move(*record, target);
}

}  // namespace

Result<void> move_game(const Config& config, AppHandle& app, const fs::path& parent,
                       const ProgressSink& progress) {
  return guarded([&] { return run_move(config, app, parent, progress); });
}

}  // namespace kv
