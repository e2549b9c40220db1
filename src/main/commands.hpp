#pragma once
// The commands the page calls, as plain functions (the game tools are in
// game_tools.hpp). The window shell and the headless driver adapt them to their own
// world (main loop and worker threads, or a terminal); both run exactly this code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "base/error.hpp"
#include "main/stop.hpp"
#include "release/manifest.hpp"

namespace kv {

// What the shell lends every command: the per-user configuration folder, and a way
// to end the application (used after a self-update has started the new build).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The per-user configuration folder joined with the application identifier.
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  // Asks the application to end with `status` once the running command has replied.
  virtual void request_exit(int status) = 0;
  // Runs `task` on a thread of its own. The command does not wait for it, but the
  // handle does when it ends, so no host's process ends under a running task: exit()
  // tears down libraries (OpenSSL) that an install report may still be inside. The
  // task's own limits (the report's time limits) bound that wait. Background work is
  // best effort: when no thread can be had, the task is dropped, never the command.
  virtual void run_in_background(std::function<void()> task) {
    std::lock_guard lock(background_mutex_);
    try {
      background_.emplace_back(std::move(task));
    } catch (const std::system_error&) {
      // No thread to spare: the task is dropped, as its own failures would be.
    }
  }

 private:
  std::mutex background_mutex_;
  std::vector<std::jthread> background_;  // joined by the destructor
};

// What the folder dialog shows: its texts in the page's language and the folder it
// opens at.
struct FolderRequest {
  std::string title;
  std::string accept;
  std::string cancel;
  std::filesystem::path start;  // an existing folder, or empty: the platform's choice
};

// The texts of `title` and the buttons in Russian exactly when `lang` is "ru"; the dialog
// opens where the game folder lies, so Select alone keeps it (the nearest folder there
// that exists, for a game folder not made yet).
FolderRequest folder_request(Text title, std::string_view lang,
                             const std::filesystem::path& game_folder);

// The native choose-a-folder dialog. `done` receives the chosen folder, or nothing when
// the player cancelled; it may run later, on the thread that owns the dialog.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  virtual void choose(const FolderRequest& request,
                      std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The result of synchronize, serialised with its members in this order.
struct Status {
  std::string launcher;
  std::string path;
  bool local = false;
  std::optional<std::uint64_t> installed;
  std::optional<std::uint64_t> available;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::optional<Notice> error;
  // Bytes held in "download.partial": its release's blocks written whole, what Resume
  // would not fetch again (0: none).
  std::uint64_t partial = 0;
  // Free bytes the disk check requires for the offered release, its reserve included
  // (0 while no manifest has been verified).
  std::uint64_t needed = 0;
  // A game started from this folder runs (perhaps by a launcher since quit): the page
  // offers no tool that would change it.
  bool running = false;
  // The player's stop, as "pause", "cancel" or null: this call's work ended early because
  // it was asked to, or a download paused earlier (also by a launcher since quit) waits
  // for Resume. A pause carries the "Download paused" notice unless another error came
  // with it; a cancel carries no error of its own.
  StopReason stopped = StopReason::none;
  // The download speed cap in force, bytes per second (0: none): the page marks it so a
  // capped download never looks like a slow server.
  std::uint64_t cap = 0;
  // This run's launcher build was just installed by a self-update and has confirmed
  // itself at this check: the page tells which launcher build now runs.
  bool launcher_updated = false;
  // The player's choice to update the game by itself: off, a newer build is only offered
  // (`available` above `installed`, no error) until the player asks for it.
  bool auto_update = true;
  // Patch notes of the installed and of the available release; the member "notes" is
  // written only when either has some.
  std::optional<release::Notes> installed_notes;
  std::optional<release::Notes> available_notes;
  // Never serialised: the failure behind `error` in full (the server's answer, the
  // certificate check), for operators.
  std::string reason;
  // Never serialised: `error` tells that the check or the work broke (the server out of
  // reach or untrusted, a failed download or unpack), not of a decision taken on sound
  // facts (an older build offered, too little room, the game running, a pause) nor of
  // the launcher's own update, whose failure leaves the game's check standing.
  bool failed = false;
  bool fresh = false;  // never serialised: this call installed into an empty game folder

  std::string json() const;
};

// One progress message of synchronize.
struct Progress {
  std::string phase;  // "launcher", "download" or "extract"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  // Bytes per second fetched from the network and verified over the last few seconds,
  // all connections together (download phase only; 0 elsewhere and while too little has
  // been measured).
  std::uint64_t speed = 0;
  // Connections the download fetches over at the moment (download phase only; 0 while it
  // takes blocks from disk, and elsewhere).
  std::uint64_t connections = 0;
  // Seconds until the bytes still to fetch are in at `speed`, rounded up; absent (null)
  // until the speed has settled, and outside the download phase.
  std::optional<std::uint64_t> seconds_left;

  std::string json() const;
};

// Receives each serialised Progress, in order, on the worker thread. Must not block;
// a failed delivery is the sink's own business and never disturbs the work.
using ProgressSink = std::function<void(const Progress&)>;

struct SyncFlags {
  bool requested = false;
  bool manual = false;
  bool count_install = false;
};

// choose_folder: takes the lock, shows the dialog (titled in Russian exactly when
// `lang` is "ru"), stores the chosen folder joined with "Kestrine Vell". `reply` gets
// nothing on success or cancel, else the error to turn into the rejection Notice.
void choose_folder(const Config& config, AppHandle& app, FolderDialog& dialog,
                   const std::string& lang, std::function<void(Result<void>)> reply);

// synchronize: blocking; run it on a worker thread.
Result<Status> synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                           const ProgressSink& progress);
// The same, stopping early (paused or cancelled) once `stop` is requested.
Result<Status> synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                           const ProgressSink& progress, const StopControl& stop);

// play: blocking until the game has quit; run it on a worker thread.
Result<void> play(const Config& config, AppHandle& app);

// game_running: whether a game started from the configured game folder still runs, also
// one an earlier launcher started. Takes no lock and changes nothing, so the page may ask
// it every second while it shows the game running and learn at once when it has quit.
Result<bool> game_running(const Config& config, AppHandle& app);

// cancel: throws away a paused or interrupted download; the installed build stays.
// Takes the launcher lock like every command, so it is refused while the game runs or
// another command works. Blocking (file work); run it on a worker thread. A running
// synchronize is cancelled through its StopControl instead.
Result<void> cancel_download(const Config& config, AppHandle& app);

// The player's download speed cap in bytes per second (0: none), kept in the data
// folder's "settings.json". Neither takes the launcher lock: a download under way takes
// the new cap within a second, all of its connections together.
Result<void> set_speed_cap(const Config& config, AppHandle& app, std::uint64_t bytes_per_second);
Result<std::uint64_t> speed_cap(const Config& config, AppHandle& app);

// Whether checks update the game by themselves (on unless the player turned it off),
// kept in the data folder's "settings.json"; off, a check only offers a newer build.
// Neither takes the launcher lock: the choice counts from the next check.
Result<void> set_auto_update(const Config& config, AppHandle& app, bool on);
Result<bool> auto_update(const Config& config, AppHandle& app);

}  // namespace kv
