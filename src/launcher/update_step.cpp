// The self-update step of every automatic or manual check: confirm this build if it is
// the pending one, else look for a newer launcher, refuse downgrades and builds that
// already failed to take over, and hand over to the offered build.
#include "launcher/update_step.hpp"

#include "launcher/staging.hpp"
#include "launcher/updater.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"

namespace kv::launcher {
namespace {

// A lower build than the recorded one, or the same build number with other content,
// is never installed over the recorded build.
Result<void> guard_downgrade(const Updater& updater, const release::Release& offered) {
  auto current = updater.read(kCurrentReceipt);
  if (!current || !*current) return {};  // unreadable counts as absent
  const release::Release& recorded = **current;
  if (recorded.version > offered.version ||
      (recorded.version == offered.version && recorded.hash != offered.hash))
    return fail(Error::plain("Launcher downgrade or version conflict"));
  return {};
}

// A pending build that is offered again was started once and never confirmed itself;
// only the player's own check tries it again.
Result<void> guard_repeated_failure(const Updater& updater, const release::Release& offered) {
  auto pending = updater.read(kPendingReceipt);
  if (pending && *pending && (*pending)->hash == offered.hash)
    return fail(Error::plain("Previous launcher restart failed"));
  return {};
}

}  // namespace

Result<std::optional<std::filesystem::path>> self_update(const Config& config,
                                                         const StepRequest& request,
                                                         const std::filesystem::path& running) {
  if (request.source.is_local()) return std::nullopt;
  Updater updater = Updater::make(
      config, platform::DataFolder::of_settings(request.settings).launcher(), request.key);
  KV_TRY(bool confirmed, updater.confirm(running));
  if (confirmed) {
    if (request.on_confirmed) request.on_confirmed();
    return std::nullopt;  // a run that confirmed does not look further
  }

  KV_TRY(std::optional<std::string> document, request.source.launcher_manifest());
  if (!document) return std::nullopt;
  KV_TRY(release::Release offered, updater.verify(*document));
  if (offered.version <= updater.version) return std::nullopt;
  KV_CHECK(guard_downgrade(updater, offered));
  if (!request.manual) KV_CHECK(guard_repeated_failure(updater, offered));

  PackageProgress on_progress = request.on_progress
                                    ? request.on_progress
                                    : PackageProgress([](std::uint64_t, std::uint64_t) {});
  KV_TRY(std::filesystem::path started,
         stage_and_start(updater, request.source, offered, *document, on_progress));
  return started;
}

StepOutcome update_step(const Config& config, const StepRequest& request) {
  auto running = platform::executable_path();
  if (!running) return StepOutcome::failed;
  auto outcome = self_update(config, request, *running);
  if (!outcome) return StepOutcome::failed;
  return *outcome ? StepOutcome::started : StepOutcome::nothing_to_do;
}

}  // namespace kv::launcher
