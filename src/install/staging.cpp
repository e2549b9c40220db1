#include "install/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "install/cache_record.hpp"
#include "install/disk_space.hpp"
#include "install/extract.hpp"
#include "install/file_stamps.hpp"
#include "install/game.hpp"
#include "install/removal.hpp"
#include "platform/clone.hpp"
#include "platform/files.hpp"
#include "platform/leftovers.hpp"
#include "platform/staging_folder.hpp"
#include "platform/stamp.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = "kv-stage-";
// The temporary files of atomic_write.
constexpr std::string_view kTemporaryPrefix = ".tmp";

Result<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(Error::last_system("create " + path.string()));
  return {};
}

Result<void> rename_to(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::last_system("move " + from.string() + " to " + to.string()));
  return {};
}

// A build folder of the same name is the current build being repaired, or the leftover
// of an install of this very release that stopped before its record was written: it
// may be replaced (true) only when its "release.json" verifies as the same release as
// signed. Its notes do not count: the release published again with edited notes, or
// served without them, is the same build, and the new record brings the notes it has.
Result<bool> replaces_build_folder(const Install& install, const fs::path& build,
                                   const release::Signed& manifest) {
  std::error_code error;
  auto status = fs::symlink_status(build, error);
  if (error && error.value() != ENOENT)
    return fail(Error::system(error.value(), "examine " + build.string()));
  if (status.type() == fs::file_type::not_found) return false;
  if (status.type() == fs::file_type::symlink) return fail(Error(msg::build_folder_in_use));
  KV_TRY(std::string existing, platform::read_file(build / kReleaseRecord, release::kMaxDocument,
                                                   platform::FinalLink::refused));
  auto stored = install.verify(existing);
  if (!stored || !release::same_signed_release(*stored, manifest))
    return fail(Error(msg::build_folder_in_use));
  return true;
}

// The release a download waiting in the game folder is to become: its kept record,
// when the download itself is there and the record verifies.
std::optional<release::Signed> waiting_release(const Install& install, const char* download,
                                               const char* release) {
  std::error_code ignored;
  if (fs::symlink_status(install.root / download, ignored).type() != fs::file_type::regular)
    return std::nullopt;
  auto bytes = platform::read_file(install.root / release, release::kMaxDocument,
                                   platform::FinalLink::refused);
  if (!bytes) return std::nullopt;
  auto verified = install.verify(*bytes);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

// Removes the previous build only when it proves to be the previous record's, marked
// for removal first (see remove_marked), or only marks it. Failures are ignored: the
// sweeps finish it.
void retire(const Install& install, const release::Signed& previous, Retire how) {
  auto old = install.build(previous);
  auto proven = proven_release(install, old);
  if (!proven || proven->release.hash != previous.release.hash) return;
  if (how == Retire::now)
    (void)remove_marked(install.root, old);
  else
    (void)mark_for_removal(install.root, old);
}

constexpr platform::Leftover kRetired[] = {{kRetiredPrefix, true}};

// Where the game folder clones, the check before the download could only estimate what
// the update writes; with the archive here it is exact: the files the installed build
// cannot give. Elsewhere the taken files are copies and the earlier check counted them.
Result<void> check_room_for_update(const Install& install, const zip::Archive& next,
                                   const zip::Archive& installed, bool clones) {
  if (!clones) return {};
  return require_space(install.root, bytes_to_write(next, installed) + kDiskReserve);
}

// The record of the stamps the unpack left, for the next update. Taken now, after
// every file was closed and proven, so that as many stamps as can be are settled.
// Not flushed, as the game files are not: a record cut short by a power failure does
// not read, and only costs the next update writing the files it would have taken.
// (Journalled file systems write a file's data before the size that shows it, so a
// file whose data was lost comes back shorter and is not taken by its stamp either.)
Result<void> write_stamps(const fs::path& build, const zip::Archive& archive,
                          const UnpackTally& tally) {
  // The files made last share the clock's current tick; a tick is a few milliseconds,
  // worth waiting for so that the next update can take every one of them.
  constexpr std::chrono::milliseconds kMostWait{20};
  auto latest = std::ranges::max_element(tally.stamps, {}, [](const EntryStamp& made) {
    return std::pair(made.stamp.changed_seconds, made.stamp.changed_nanoseconds);
  });
  if (latest != tally.stamps.end()) platform::wait_until_settled(latest->stamp, kMostWait);
  FileStamps stamps(archive.entries().size(), tally.stamps, platform::change_clock());
  auto path = build / kFileStamps;
  KV_TRY(auto file,
         platform::Descriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  return file.write_all(stamps.document(), "write " + path.string());
}

}  // namespace

std::optional<release::Signed> proven_release(const Install& install, const fs::path& folder) {
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory || error)
    return std::nullopt;
  auto record = platform::read_file(folder / kReleaseRecord, release::kMaxDocument,
                                    platform::FinalLink::refused);
  if (!record) return std::nullopt;
  auto verified = install.verify(*record);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

void remove_leftovers(const fs::path& root) {
  const platform::Leftover kinds[] = {
      {kStagingPrefix, true}, {kRetiredPrefix, true}, {kTemporaryPrefix, false}};
  platform::remove_leftovers(root, kinds);
}

bool holds_retired(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator listing(root, error); !error && listing != fs::directory_iterator();
       listing.increment(error))
    if (platform::drawn_name(listing->path().filename().string(), kRetiredPrefix)) return true;
  return false;
}

void remove_retired(const fs::path& root) {
  platform::remove_leftovers(root, kRetired);
}

void remove_orphaned_builds(const Install& install) {
  auto record = install.current();
  if (!record) return;
  std::vector<fs::path> in_use;
  if (*record) in_use.push_back(install.build(**record));
  for (auto [download, release] :
       {std::pair{kPartialDownload, kPartialRelease}, std::pair{kKeptDownload, kKeptRelease}})
    if (auto waiting = waiting_release(install, download, release))
      in_use.push_back(install.build(*waiting));
  std::error_code error;
  std::vector<fs::path> orphaned;
  for (fs::directory_iterator listing(install.root, error);
       !error && listing != fs::directory_iterator(); listing.increment(error)) {
    const fs::path& folder = listing->path();
    if (!folder.filename().string().starts_with(kBuildFolderPrefix) ||
        std::ranges::find(in_use, folder) != in_use.end())
      continue;
    auto proven = proven_release(install, folder);
    if (proven && install.build(*proven) == folder) orphaned.push_back(folder);
  }
  for (const auto& folder : orphaned) (void)remove_marked(install.root, folder);
}

Result<UnpackTally> unpack_and_prove(const fs::path& archive, const fs::path& game,
                                     std::uint64_t unpacked, const Config& config,
                                     const UnpackOptions& options) {
  KV_TRY(auto zip, zip::Archive::open_file(archive));
  return unpack_and_prove(zip, game, unpacked, config, options);
}

Result<UnpackTally> unpack_and_prove(zip::Archive& archive, const fs::path& game,
                                     std::uint64_t unpacked, const Config& config,
                                     const UnpackOptions& options) {
  KV_TRY(UnpackTally tally, extract_archive(archive, game, unpacked, options));
  KV_CHECK(context(game_command(game, config.open_tool), Notice(msg::incomplete_game_package)));
  return tally;
}

Result<void> install_release(const Install& install, const release::Signed& manifest,
                             const std::optional<release::Signed>& previous,
                             const ExtractProgress& on_extract, const BeforeSwitch& before_switch,
                             const InstallOptions& extras) {
  const std::uint64_t total = manifest.release.unpacked;
  if (on_extract) on_extract(0, total);
  // Removed with everything in it when the install leaves by any way but the switch.
  KV_TRY(platform::StagingFolder staging,
         platform::StagingFolder::create(install.root, kStagingPrefix));
  auto game = staging.path() / kGameFolder;
  KV_CHECK(make_folder(game));
  UnpackOptions options{.stop = extras.stop};
  if (on_extract) options.on_unpacked = [&](std::uint64_t done) { on_extract(done, total); };
  // The previous build's archive says which of its files the new build may take.
  std::optional<zip::Archive> installed;
  FileStamps installed_stamps;
  if (previous) {
    auto old = install.build(*previous);
    if (auto opened = zip::Archive::open_file(old / kCachedArchive)) {
      installed = std::move(*opened);
      installed_stamps = FileStamps::read(old / kFileStamps, installed->entries().size());
      options.installed = Installed{&*installed, old / kGameFolder, &installed_stamps};
    }
  }
  KV_TRY(auto next, zip::Archive::open_file(install.partial_download()));
  if (installed) {
    bool clones = extras.clones ? *extras.clones : platform::clones_files(install.root);
    KV_CHECK(check_room_for_update(install, next, *installed, clones));
  }
  KV_TRY(UnpackTally tally, unpack_and_prove(next, game, total, *install.config, options));
  KV_CHECK(write_stamps(staging.path(), next, tally));

  auto build = install.build(manifest);
  std::string record = release::canonical(manifest);
  KV_CHECK(atomic_write(staging.path() / kReleaseRecord, record));
  if (before_switch) KV_CHECK(before_switch(game));
  KV_TRY(bool replacing, replaces_build_folder(install, build, manifest));
  KV_CHECK(rename_to(install.partial_download(), staging.path() / kCachedArchive));
  // Stamped now that the verified download is "cache.zip" (the rename changed its
  // stamp). Only a shortcut for the next update: a failure costs it a read.
  if (extras.digest) (void)write_cache_record(staging.path(), manifest.release, *extras.digest);
  // A build folder being replaced is swapped with the staging folder in one step, so a
  // stop at any moment leaves a whole build under its name; the old one then sits in
  // the staging folder, which goes on the way out.
  if (replacing)
    KV_CHECK(staging.exchange_with(build));
  else
    KV_CHECK(staging.move_to(build));
  KV_CHECK(atomic_write(install.root / kCurrentRecord, record));
  if (previous && previous->release.version != manifest.release.version)
    retire(install, *previous, extras.retire);
  return {};
}

}  // namespace kv::install
