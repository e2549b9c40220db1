// A stand-in for the core commands, linked into the shell's fixture app. It
// writes one JSON line per call to the file named by KV_FAKE_RECORD and answers in
// ways the fixture page can check:
//   choose_folder: lang "report:…" only records (the page's way to report results),
//                  "reject" fails with a Notice, anything else shows the folder dialog;
//   synchronize:   manual fails with a Notice; requested streams 40 progress messages;
//                  countInstall without requested asks the application to exit with 7;
//                  requested with countInstall in the scenario "report" starts a real
//                  install report in the background, to KV_FAKE_EVENT_ORIGIN;
//                  the status's path is KV_FAKE_SCENARIO, which tells the page what to do;
//   play:          succeeds, or keeps running for two minutes in the scenario "busy";
//   game_running:  records and answers false;
//   cancel:        records and succeeds;
//   speed_cap, set_speed_cap: keep the cap in memory, so the page reads back what it set;
//   set_auto_update: records and succeeds.
// The test app may read the environment; the real launcher never does.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/messages.hpp"
#include "download/source.hpp"
#include "main/commands.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"

namespace kv {
namespace {

using nlohmann::ordered_json;

// Each line also carries the wall-clock time in milliseconds (the window benchmark
// reads the first one as the moment the page had painted).
void record(ordered_json entry) {
  static std::mutex mutex;  // calls come from the main thread and from workers
  std::lock_guard lock(mutex);
  entry["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (const char* path = std::getenv("KV_FAKE_RECORD"))
    std::ofstream(path, std::ios::app) << entry.dump() << '\n';
}

std::string scenario() {
  const char* name = std::getenv("KV_FAKE_SCENARIO");
  return name ? name : "checks";
}

// The real report, as the pipeline starts it, to an endpoint the test names (one that
// never answers): the window must not end the process under it.
void report_in_background(const Config& config, AppHandle& app) {
  const char* origin = std::getenv("KV_FAKE_EVENT_ORIGIN");
  if (!origin) return;
  Config reporting = config;
  reporting.download_base = reporting.event_origin = origin;
  download::HttpSettings limits;
  limits.connect = std::chrono::seconds(5);
  auto source = download::Source::configured(reporting, limits);
  if (!source) return;
  app.run_in_background(
      [source = std::move(*source)]() mutable { download::Source::report_install(source); });
}

}  // namespace

void choose_folder(const Config&, AppHandle&, FolderDialog& dialog, const std::string& lang,
                   std::function<void(Result<void>)> reply) {
  record({{"command", "choose_folder"}, {"lang", lang}});
  if (lang.starts_with("report:")) return reply({});
  if (lang == "reject") return reply(fail(Error(msg::game_already_installed)));
  dialog.choose(folder_request(msg::folder_dialog_title, lang, std::filesystem::path()),
                [reply](std::optional<std::filesystem::path> folder) {
                  record({{"command", "chosen"},
                          {"folder", folder ? ordered_json(folder->string()) : ordered_json()}});
                  reply({});
                });
}

Result<Status> synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                           const ProgressSink& progress, const StopControl&) {
  auto dir = app.app_config_dir();
  record({{"command", "synchronize"},
          {"requested", flags.requested},
          {"manual", flags.manual},
          {"countInstall", flags.count_install},
          {"configDir", dir ? dir->string() : ""}});
  if (flags.manual) return fail(Error(msg::launcher_busy));
  Status status{.launcher = config.version_marker(), .path = scenario(), .available = 7};
  if (flags.count_install && !flags.requested) app.request_exit(7);
  if (flags.count_install && flags.requested && scenario() == "report")
    report_in_background(config, app);
  if (flags.requested) {
    for (std::uint64_t done = 1; done <= 40; ++done)
      progress(Progress{.phase = "download", .done = done, .total = 40, .downloaded = done});
    status.installed = 7;
  }
  return status;
}

Result<void> cancel_download(const Config&, AppHandle&) {
  record({{"command", "cancel"}});
  return {};
}

Result<void> play(const Config&, AppHandle&) {
  record({{"command", "play"}});
  // A game that keeps running, for the test that closes the window meanwhile.
  if (scenario() == "busy") std::this_thread::sleep_for(std::chrono::minutes(2));
  return {};
}

Result<bool> game_running(const Config&, AppHandle&) {
  record({{"command", "game_running"}});
  return false;
}

// The player's tools: each records its call and succeeds at once.
std::string files_json(const install::FileCheck&) {
  return R"({"intact":true,"files":[]})";
}

Result<install::FileCheck> verify_files(const Config&, AppHandle&, const ProgressSink& progress) {
  record({{"command", "verify_files"}});
  progress(Progress{.phase = "verify", .done = 1, .total = 1});
  return install::FileCheck{};
}

Result<void> repair_game(const Config&, AppHandle&, const ProgressSink&) {
  record({{"command", "repair_game"}});
  return {};
}

Result<void> uninstall_game(const Config&, AppHandle&) {
  record({{"command", "uninstall_game"}});
  return {};
}

// The speed cap, kept for the window's life: what the page set is what it reads back.
namespace {
std::atomic<std::uint64_t> cap_set{0};
}  // namespace

Result<std::uint64_t> speed_cap(const Config&, AppHandle&) {
  record({{"command", "speed_cap"}});
  return cap_set.load();
}

Result<void> set_speed_cap(const Config&, AppHandle&, std::uint64_t bytes_per_second) {
  record({{"command", "set_speed_cap"}, {"bytesPerSecond", bytes_per_second}});
  cap_set = bytes_per_second;
  return {};
}

Result<void> set_auto_update(const Config&, AppHandle&, bool on) {
  record({{"command", "set_auto_update"}, {"on", on}});
  return {};
}

// No game folder of its own: the folder dialog opens where the platform chooses.
Result<std::filesystem::path> configured_game_folder(const Config&, const AppHandle&) {
  return std::filesystem::path();
}

Result<void> move_game(const Config&, AppHandle&, const std::filesystem::path& parent,
                       const ProgressSink&) {
  record({{"command", "move_game"}, {"parent", parent.string()}});
  return {};
}

}  // namespace kv
