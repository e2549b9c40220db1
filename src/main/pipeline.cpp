#include "main/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/messages.hpp"
#include "download/blocks.hpp"
#include "install/staging.hpp"
#include "launcher/update_step.hpp"
#include "main/auto_update.hpp"
#include "main/cancel.hpp"
#include "main/cloned_partial.hpp"
#include "main/context.hpp"
#include "main/partial_release.hpp"
#include "main/play.hpp"
#include "main/speed.hpp"
#include "main/speed_cap.hpp"
#include "main/to_fetch.hpp"
#include "platform/clone.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "release/verify.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

using release::Signed;

Result<Signed> fetch_offer(const Config& config, const install::Install& install,
                           const download::Source& source, std::stop_token stop) {
  KV_TRY(std::string bytes, source.manifest(std::move(stop)));
  return release::verified_document(bytes, install.key, config.platform);
}

bool holds_partial_download(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

const release::Release* release_of(const std::optional<Signed>& record) {
  return record ? &record->release : nullptr;
}

bool paused(const install::Install& install) {
  std::error_code ignored;
  return fs::symlink_status(install.pause_marker(), ignored).type() == fs::file_type::regular;
}

// Steps after the offer is known; every failure becomes the status's error. A stop
// request ends them between steps, in the download, in the unpack (inside the entry it
// is writing; the whole download stays for the next attempt) and at the last point
// before anything is switched.
Result<void> install_offer(const install::Install& install, const download::Source& source,
                           const Signed& offer, const std::optional<Signed>& record, bool clones,
                           install::Retire retire, const ProgressSink& progress,
                           const StopControl& stop) {
  std::error_code error;
  fs::create_directories(install.root, error);
  if (error)
    return fail(Error::system(error.value(), "create " + install.root.string())
                    .with(msg::cannot_create_game_folder));
  if (auto refused = install_refusal(release_of(record), offer.release))
    return fail(Error::refused(std::move(*refused)));
  KV_CHECK(check_space(install, offer.release, record, clones));
  if (stop.requested()) return fail(Error::stopped());
  KV_TRY(release::HashState digest,
         fetch_archive(install, source, offer, record, progress, stop.token(),
                       clones ? KeptArchive::may_clone : KeptArchive::checked));
  if (stop.requested()) return fail(Error::stopped());
  return install::install_release(
      install, offer, record,
      [&](std::uint64_t done, std::uint64_t total) {
        progress(Progress{"extract", done, total, 0});
      },
      [&](const fs::path&) -> Result<void> {
        if (stop.requested()) return fail(Error::stopped());
        // The running game's build is never switched under it; the download stays whole
        // and the next check installs it.
        return refuse_while_running(install);
      },
      {.stop = stop.token(), .digest = &digest, .clones = clones, .retire = retire});
}

}  // namespace

std::uint64_t space_for(const install::Install& install, const release::Release& offered,
                        const std::optional<Signed>& record, bool clones) {
  return install::space_needed(offered.size,
                               install::unpacked_to_write(offered, release_of(record), clones),
                               archive_had(install, offered, record, clones));
}

std::uint64_t archive_had(const install::Install& install, const release::Release& offered,
                          const std::optional<Signed>& record, bool clones) {
  if (holds_partial_download(install.partial_download()))
    return partial_allocated(install.partial_download(), offered.size);
  return clones && record ? bytes_in_place(install, offered, *record) : 0;
}

Result<void> check_space(const install::Install& install, const release::Release& offered,
                         const std::optional<Signed>& record, bool clones) {
  return install::require_space(install.root, space_for(install, offered, record, clones));
}

// The page shows progress and speed, not single blocks: with small blocks a report per
// block costs more than the block, so a report waits for a megabyte more or a twentieth
// of a second.
constexpr download::ReportPace kDownloadReportPace{.bytes = 1 << 20,
                                                   .interval = std::chrono::milliseconds(50)};

// Downloads the offered archive into "download.partial", reusing the unchanged blocks
// of the current build's cached archive and of a partial download of another release.
Result<release::HashState> fetch_archive(const install::Install& install,
                                         const download::Source& source, const Signed& offer,
                                         const std::optional<Signed>& record,
                                         const ProgressSink& progress, std::stop_token stop,
                                         KeptArchive kept) {
  supersede_other_release(install, offer);
  download::InPlace in_place;
  if (record && kept == KeptArchive::may_clone)
    in_place = start_from_installed(install, offer.release, *record);
  // Each source with the release whose blocks it holds; none: every block is fetched.
  std::vector<std::pair<Signed, platform::Descriptor>> opened;
  auto open_source = [&](const Signed& release, const fs::path& archive) {
    if (auto file = platform::open_regular(archive, platform::FinalLink::refused))
      opened.emplace_back(release, std::move(*file));
  };
  if (auto superseded = superseded_release(install))
    open_source(*superseded, install.root / install::kSupersededDownload);
  if (record) open_source(*record, install.build(*record) / install::kCachedArchive);
  std::vector<download::Previous> sources;
  std::vector<const release::Release*> held_elsewhere;
  for (const auto& [release, file] : opened) {
    sources.push_back({release.release, file});
    held_elsewhere.push_back(&release.release);
  }
  // A clone of the installed archive holds its common prefix; any other partial file is
  // this release's own download (made so above), its blocks written in any order.
  const std::uint64_t missing = bytes_to_fetch(offer.release, in_place.blocks, held_elsewhere);
  const std::uint64_t to_fetch =
      in_place.blocks > 0 ? missing
                          : missing - std::min(partial_held(install, offer.release), missing);
  const std::uint64_t total = offer.release.size;
  // Told at once, before the first block: a slow server must not leave the page showing
  // the check that came before.
  progress(Progress{"download", 0, total, 0, 0});
  download::VerifiedCount verified{0};
  SpeedMeter meter;
  meter.sample(0, SpeedMeter::Clock::now());
  KV_TRY(release::HashState digest,
         download::download_after(
             source, offer.release, install.partial_download(), sources,
             [&](std::uint64_t done, std::uint64_t fetched) {
               const std::uint64_t so_far = verified.load(std::memory_order_relaxed);
               const auto reading = meter.sample(so_far, SpeedMeter::Clock::now());
               Progress report{"download", done,          total,
                               fetched,    reading.speed, source.connections_in_use()};
               const std::uint64_t unfetched = to_fetch - std::min(so_far, to_fetch);
               report.seconds_left =
                   SpeedMeter::seconds_left(reading, std::min(unfetched, total - done));
               progress(report);
             },
             std::move(stop), in_place, &verified, kDownloadReportPace));
  drop_superseded(install);  // the partial is whole: nothing to take from it any more
  return digest;
}

SyncAction sync_action(const SyncFacts& facts, const release::Release& offered) {
  const release::Release* installed = facts.installed;
  if (installed && facts.startable && installed->version == offered.version &&
      installed->hash == offered.hash)
    return SyncAction::up_to_date;
  // An interrupted first download resumes on every check, asked or not.
  if (!facts.requested && !installed && !facts.partial_download) return SyncAction::offer;
  // A working build is replaced unasked only where the player lets checks do it; a
  // build that cannot start is mended all the same, there is nothing to play meanwhile.
  if (!facts.requested && installed && facts.startable && !facts.automatic)
    return SyncAction::offer;
  return SyncAction::install;
}

std::optional<Notice> install_refusal(const release::Release* installed,
                                      const release::Release& offered) {
  if (!installed) return std::nullopt;
  if (offered.version < installed->version) return Notice(msg::older_version_offered);
  if (offered.version == installed->version && offered.hash != installed->hash)
    return Notice(msg::build_number_in_use);
  return std::nullopt;  // equal version and hash: the installed build is damaged, reinstall it
}

Result<Status> sync_game(const Config& config, const install::Install& install,
                         const download::Source& source, bool requested,
                         const ProgressSink& progress, const StopControl& stop,
                         SyncChoices choices) {
  KV_TRY(std::optional<Signed> record, install.current());
  Status status{.launcher = config.version_marker(),
                .path = display_path(install.root),
                .local = source.is_local()};
  if (record && install.game(*record)) status.installed = record->release.version;
  status.running = game_running(install);
  if (record) status.installed_notes = record->release.notes;
  // Whatever failed once a stop was asked for, the stop is why: the player sees the
  // pause they asked for, not the interrupted transfer it caused.
  auto ended_early = [&] {
    return stopped(install, folder_on_cancel(record), status, stop.reason());
  };
  if (stop.requested()) return ended_early();

  auto offer = fetch_offer(config, install, source, stop.token());
  if (!offer) {
    if (stop.requested()) return ended_early();
    status.error = Notice::from(offer.error());
    status.reason = offer.error().describe();
    status.failed = true;
    return status;
  }
  const release::Release& offered = offer->release;
  status.available = offered.version;
  status.size = offered.size;
  status.unpacked = offered.unpacked;
  status.available_notes = offered.notes;
  // Probed once for the whole update: the probe makes and removes files, and every step
  // must count with the same answer.
  const bool clones = record && platform::clones_files(install.root);
  status.needed = space_for(install, offered, record, clones);

  // Only a check that would otherwise just offer needs to look for a partial download.
  bool partial = !requested && !record && holds_partial_download(install.partial_download());
  switch (sync_action({.installed = release_of(record),
                       .startable = status.installed.has_value(),
                       .requested = requested,
                       .partial_download = partial,
                       .automatic = choices.automatic},
                      offered)) {
    case SyncAction::up_to_date:
      return status;
    case SyncAction::offer:
      // An update the player started and paused stays paused where only they update.
      if (status.installed && paused(install)) status.error = Notice(msg::download_paused);
      return status;
    case SyncAction::install:
      break;
  }
  // A download the player paused waits for them; an interrupted one goes on.
  if (!requested && paused(install)) {
    status.error = Notice(msg::download_paused);
    return status;
  }
  ::unlink(install.pause_marker().c_str());  // the player asked: the pause is over

  if (auto installed =
          install_offer(install, source, *offer, record, clones, choices.retire, progress, stop);
      !installed) {
    if (stop.requested()) return ended_early();
    Error error = install::told_as_space(std::move(installed).error(),
                                         space_for(install, offered, record, clones));
    status.error = Notice::from(error);
    status.reason = error.describe();
    status.failed = !error.is_refused();
    return status;
  }
  ::unlink((install.root / install::kPartialRelease).c_str());  // its download is installed
  status.installed = offered.version;
  status.installed_notes = offered.notes;
  status.fresh = !record;
  return status;
}

Result<Status> run_synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                               const ProgressSink& progress, const StopControl& stop) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(download::Source source, download::Source::configured(config));
  const fs::path settings = platform::DataFolder::of_settings(context.settings).player_settings();
  auto speed_cap = cap_downloads(config, settings, source);

  std::optional<Notice> launcher_failure;
  bool launcher_confirmed = false;
  if (!flags.requested && !source.is_local()) {
    launcher::StepRequest request{.manual = flags.manual,
                                  .source = source,
                                  .key = context.install.key,
                                  .settings = context.settings,
                                  .on_progress =
                                      [&](std::uint64_t done, std::uint64_t total) {
                                        progress(Progress{"launcher", done, total, done});
                                      },
                                  .on_confirmed = [&] { launcher_confirmed = true; }};
    switch (launcher::update_step(config, request)) {
      case launcher::StepOutcome::started:
        app.request_exit(0);
        return Status{};
      case launcher::StepOutcome::failed:
        launcher_failure = Notice(msg::launcher_update_failed);
        break;
      case launcher::StepOutcome::nothing_to_do:
        break;
    }
  }

  // The previous build an update replaced is only marked for removal before the reply:
  // removing a whole game's files can take long, and the player's game is already
  // switched. Its files go on a thread of their own (a kill meanwhile leaves a marked
  // folder, which every later sweep removes). Unreadable, the automatic-update choice is
  // the default: on.
  const bool automatic = read_auto_update(settings).value_or(true);
  KV_TRY(Status status, sync_game(config, context.install, source, flags.requested, progress, stop,
                                  {.retire = install::Retire::marked, .automatic = automatic}));
  status.auto_update = automatic;
  if (install::holds_retired(context.install.root))
    app.run_in_background([root = context.install.root] { install::remove_retired(root); });
  // Decided under the lock: a cancel that came after the work's last look at it (the
  // work had ended, paused, failed or installed) still throws the download away here;
  // any later one no longer reaches this run and is a command of its own.
  if (stop.finish() == StopReason::cancel && status.stopped != StopReason::cancel) {
    auto record = context.install.current();
    auto folder = record && !*record ? GameFolder::remove_if_empty : GameFolder::keep;
    status = stopped(context.install, folder, std::move(status), StopReason::cancel);
  }
  status.launcher_updated = launcher_confirmed;
  // An unreadable cap is told when the player opens its editor; here it is none.
  status.cap = config.max_speed ? *config.max_speed : read_speed_cap(settings).value_or(0);
  // Measured last: the work may have grown, finished or thrown away the partial download.
  status.partial = partial_held(context.install);
  // A pause the player asked for is no failure: the launcher's own failure still shows
  // beside it (the status keeps the pause in `stopped`), where a cancel has nothing left
  // to tell.
  bool told_by_pause = status.stopped == StopReason::pause;
  if (launcher_failure && (!status.error || told_by_pause) && status.stopped != StopReason::cancel)
    status.error = std::move(launcher_failure);
  // Only a first installation the player asked for and allowed is counted; the report
  // owns its copy of the source and outlives this call.
  if (flags.requested && flags.count_install && status.fresh)
    app.run_in_background(
        [source]() mutable { download::Source::report_install(std::move(source)); });
  return status;
}

}  // namespace kv
