#include "publish/game_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "install/game.hpp"
#include "install/staging.hpp"
#include "install/zip.hpp"
#include "platform/files.hpp"
#include "platform/staging_folder.hpp"
#include "publish/archive_writer.hpp"
#include "publish/mapped_file.hpp"
#include "publish/plan.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"

namespace kv::publish {
namespace {

namespace fs = std::filesystem;

bool incomplete_game(const Error& error) {
  const Notice* notice = error.notice();
  return notice && notice->en == msg::incomplete_game_package.en;
}

// What every launcher would say, in the operator's terms: paths in the scratch unpack
// read as paths in the archive, and a bundle that cannot start comes with the rule.
Error refused(const Error& error, const fs::path& unpacked_in) {
  std::string said = error.describe();
  const std::string scratch = unpacked_in.string() + "/";
  for (auto at = said.find(scratch); at != std::string::npos; at = said.find(scratch, at))
    said.erase(at, scratch.size());
  if (incomplete_game(error)) said += ". " + std::string(kBundleRule);
  return Error::plain("refused: every launcher would refuse to install this archive, saying: " +
                      said);
}

// Launchers tell players that an executable without execute permission is not found,
// which would send the operator looking for a file that is there: the game's executable
// or its bridge, in the order game_command tries them, that lacks the permission.
std::optional<Error> not_executable(const fs::path& game) {
  auto found = install::find_game_bundle(game);
  if (!found) return std::nullopt;
  const fs::path macos = found->bundle / "Contents" / "MacOS";
  for (const fs::path& file : {found->executable, macos / "uebridge", found->home / "uebridge"})
    if (install::lacks_execute_permission(file))
      return Error::plain("refused: " + file.lexically_relative(game).string() +
                          " is not executable: give it execute permission (chmod +x) and "
                          "publish again; every launcher would refuse to install this archive "
                          "as an incomplete game package");
  return std::nullopt;
}

// A rename changes the folder's own entries, which flushing a file need not cover, so the folder
// itself is opened and flushed. O_DIRECTORY makes the open fail if the path is something else.
Result<void> flush_folder(const fs::path& folder) {
  KV_TRY(platform::Descriptor opened, platform::Descriptor::open(folder, O_RDONLY | O_DIRECTORY));
  if (::fsync(opened.get()) != 0) return fail(Error::last_system("flush " + folder.string()));
  return {};
}

// Published files are for the web server to read; records are private, files here not.
Result<void> make_readable(const fs::path& path) {
  // Called without options, fs::permissions replaces the whole mode, giving 0644: the owner
  // writes, others read, nobody executes.
  std::error_code error;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  error);
  if (error) return fail(Error::system(error.value(), "make " + path.string() + " readable"));
  return {};
}

// The archive of the previous release, when the output folder holds it as its manifest
// describes it: the file a new archive may grow from.
std::optional<fs::path> previous_archive(const fs::path& output, const release::Release& previous) {
  fs::path path = output / previous.archive;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) return std::nullopt;
  if (fs::file_size(path, error) != previous.size || error) return std::nullopt;
  return path;
}

std::string percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3g%%", share * 100);
  return text;
}

struct Staged {
  std::uint64_t unpacked = 0;
  ArchiveMaking making;
};

// The archive of the release in `scratch`: written from the folder (after the previous
// release's archive where that may be), or a copy of the ZIP.
Result<Staged> stage_archive(const GameRelease& request, const fs::path& staged,
                             const std::optional<release::Release>& previous) {
  std::error_code error;
  Staged made;
  if (fs::is_directory(request.source, error)) {
    WriteOptions options{.unreferenced_share = request.unreferenced_share};
    std::optional<fs::path> grow_from;
    if (previous && request.compact)
      made.making.fresh_because = "--compact asked for a fresh archive";
    else if (previous && request.block_size != kContentDefined)
      made.making.fresh_because = "fixed blocks are cut from the archive's start";
    else if (previous && !(grow_from = previous_archive(request.output, *previous)))
      made.making.fresh_because =
          "the output folder does not hold " + previous->archive + " as its manifest describes it";
    if (grow_from) options.previous = &*grow_from;
    KV_TRY(WrittenArchive written, write_app_archive(request.source, staged, options));
    made.unpacked = written.unpacked;
    made.making.appended = written.appended;
    made.making.prefix = written.prefix;
    made.making.unreferenced = written.unreferenced;
    made.making.kept_entries = written.kept_entries;
    if (grow_from && !written.appended)
      made.making.fresh_because = "appending would leave more than " +
                                  percent(request.unreferenced_share) +
                                  " of the archive unreferenced";
    return made;
  }
  if (!fs::is_regular_file(request.source, error))
    return fail(Error::plain(request.source.string() +
                             " is neither the game's .app folder nor a ZIP archive"));
  fs::copy_file(request.source, staged, error);
  if (error) return fail(Error::system(error.value(), "copy " + request.source.string()));
  if (previous) made.making.fresh_because = "a ready ZIP is published as it is";
  KV_TRY(made.unpacked, archive_unpacked(staged));
  return made;
}

// The release the output folder publishes now, when it is ours (verifies with the key).
std::optional<release::Release> published_release(const fs::path& manifest, const release::Key& key,
                                                  const std::string& platform) {
  auto bytes = platform::read_file(manifest, release::kMaxDocument, platform::FinalLink::followed);
  if (!bytes) return std::nullopt;
  auto current = release::verified(*bytes, key, platform);
  if (!current) return std::nullopt;
  return std::move(*current);
}

// A launcher installs only a higher build number than the one it has, and refuses one
// number with two contents: a release that would break either is refused here, against
// the manifest the output folder publishes now (when it is ours).
Result<void> check_succession(const fs::path& manifest,
                              const std::optional<release::Release>& current,
                              const release::Release& next) {
  if (!current) return {};
  if (current->version > next.version)
    return fail(Error::plain("refused: " + manifest.string() + " already offers build " +
                             std::to_string(current->version) +
                             "; launchers that have it would not go back to build " +
                             std::to_string(next.version) +
                             " (\"The server is offering an older version\"). Give a higher "
                             "--version."));
  if (current->version == next.version && current->hash != next.hash)
    return fail(Error::plain("refused: " + manifest.string() + " already offers build " +
                             std::to_string(next.version) +
                             " with other content; launchers that have it would say \"This "
                             "build number is already in use\". Give a higher --version."));
  return {};
}

// Reads back what was written, as a launcher will.
Result<void> check_written(const PublishedGame& published, const release::Key& key) {
  KV_TRY(std::string document, platform::read_file(published.manifest, release::kMaxDocument,
                                                   platform::FinalLink::refused));
  KV_TRY(release::Release read,
         context(release::verified(document, key, published.release.platform),
                 "the written manifest does not verify"));
  if (read != published.release)
    return fail(Error::plain("the written manifest differs from the signed release"));
  KV_TRY(MappedFile archive, MappedFile::open(published.archive));
  if (archive.bytes().size() != read.size || release::hash(archive.bytes()) != read.hash)
    return fail(Error::plain("the written archive " + published.archive.string() +
                             " differs from its manifest"));
  return {};
}

}  // namespace

// Adds up the sizes the entries announce, without unpacking anything. An entry with a data
// descriptor is refused before the sum is taken, and a sum beyond 64 bits comes back empty and is
// refused too.
Result<std::uint64_t> archive_unpacked(const fs::path& path) {
  KV_TRY(auto archive, install::zip::Archive::open_file(path));
  for (const auto& entry : archive.entries())
    if (entry.data_descriptor())
      return fail(Error::plain(
          "refused: ZIP entry " + entry.name +
          " keeps its sizes in a data descriptor after its data, so no launcher can check "
          "the archive's size before unpacking it (\"Incorrect ZIP size\"). Make the archive "
          "with Info-ZIP zip (not bsdtar or Finder), or give kvl-publish release the .app "
          "folder"));
  auto total = install::zip::announced_size(archive.entries());
  if (!total) return fail(Error::plain("refused: the entries' sizes add up to more than 64 bits"));
  return *total;
}

Result<void> check_game_archive(const fs::path& archive, std::uint64_t unpacked,
                                const fs::path& work, const Config& config) {
  KV_TRY(std::uint64_t total, archive_unpacked(archive));
  if (total != unpacked)
    return fail(Error::plain(
        "refused: the unpacked size is given as " + std::to_string(unpacked) +
        " bytes, but the archive's entries add up to " + std::to_string(total) +
        " (every launcher would refuse it after downloading it: \"Incorrect ZIP size\"). "
        "--unpacked is the sum of the entries' uncompressed sizes, as zipinfo -t reports "
        "it; kvl-publish release works it out itself"));
  KV_TRY(platform::StagingFolder scratch, platform::StagingFolder::create(work, ".unpack-"));
  auto game = scratch.path() / "game";
  std::error_code error;
  fs::create_directory(game, error);
  if (error) return fail(Error::system(error.value(), "create " + game.string()));
  auto proven = install::unpack_and_prove(archive, game, unpacked, config);
  if (!proven && incomplete_game(proven.error()))
    if (auto lacking = not_executable(game)) return fail(std::move(*lacking));
  if (!proven) return fail(refused(proven.error(), game));
  return {};
}

namespace {

Result<PublishedGame> publish_into(const Config& config, const SecretKey& key,
                                   const GameRelease& request) {
  std::string name = request.name.empty()
                         ? "ZizarovoDevi-" + std::to_string(request.version) + ".zip"
                         : request.name;
  if (!release::valid_archive_name(name))
    return fail(Error::plain("refused: the archive name " + name + " breaks the rule (" +
                             std::string(kNameRule) + "); launchers refuse it"));
  KV_TRY(platform::StagingFolder scratch,
         platform::StagingFolder::create(request.output, ".kvl-publish-"));
  const fs::path manifest = request.output / (config.platform + ".json");
  auto previous = published_release(manifest, key.public_key(), config.platform);
  fs::path staged = scratch.path() / name;
  KV_TRY(Staged made, stage_archive(request, staged, previous));
  const ArchiveSpec spec{.platform = config.platform,
                         .version = request.version,
                         .unpacked = made.unpacked,
                         .block_size = request.block_size,
                         .name = name};
  auto described = made.making.appended ? describe_appended(staged, spec, *previous)
                                        : describe_archive(staged, spec);
  if (!described && made.making.appended) {
    // The previous archive is not what its manifest lists, or its blocks and the new
    // ones would not fit a manifest: the release stands on its own.
    made.making = {.fresh_because = described.error().describe()};
    KV_CHECK(write_app_archive(request.source, staged));
    described = describe_archive(staged, spec);
  }
  KV_TRY(release::Release release, std::move(described));
  KV_CHECK(check_game_archive(staged, made.unpacked, scratch.path(), config));
  release.notes = request.notes;
  KV_TRY(release::Signed document, sign_checked(release, key));
  PublishedGame published{request.output / name, manifest, release};
  KV_CHECK(check_succession(published.manifest, previous, release));
  published.previous = std::move(previous);
  published.making = std::move(made.making);

  // The archive first, then the manifest that names it: a launcher checking meanwhile
  // never sees a manifest whose archive is not there yet.
  KV_CHECK(make_readable(staged));
  if (::rename(staged.c_str(), published.archive.c_str()) != 0)
    return fail(Error::last_system("move the archive to " + published.archive.string()));
  KV_CHECK(flush_folder(request.output));
  KV_CHECK(install::atomic_write(published.manifest, release::canonical(document) + "\n"));
  KV_CHECK(make_readable(published.manifest));
  KV_CHECK(check_written(published, key.public_key()));
  return published;
}

}  // namespace

std::string describe_making(const PublishedGame& published) {
  const ArchiveMaking& making = published.making;
  const std::uint64_t size = published.release.size;
  if (making.appended && making.prefix == size)
    return "Nothing changed: the archive is build " + std::to_string(published.previous->version) +
           "'s as it stands.\n";
  if (making.appended)
    return "The archive begins with build " + std::to_string(published.previous->version) +
           "'s archive (" + readable_bytes(making.prefix) + ", " +
           std::to_string(making.kept_entries) + " entries left in place) and appends the rest; " +
           readable_bytes(making.unreferenced) + " (" +
           percent(size ? static_cast<double>(making.unreferenced) / static_cast<double>(size)
                        : 0) +
           ") of it is no longer referenced.\n";
  if (!making.fresh_because.empty())
    return "The archive was written fresh: " + making.fresh_because + ".\n";
  return "";
}

Result<PublishedGame> publish_game(const Config& config, const SecretKey& key,
                                   const GameRelease& request) {
  // A refused release leaves no output folder behind that it made itself.
  std::error_code error;
  // Must be asked before create_directories, after which the folder exists in either case.
  const bool made = !fs::exists(request.output, error);
  fs::create_directories(request.output, error);
  if (error) return fail(Error::system(error.value(), "create " + request.output.string()));
  auto published = publish_into(config, key, request);
  // A folder that was there before keeps its contents. The outcome of the removal is not looked
  // at, so the caller still gets the reason for the refusal.
  if (!published && made) fs::remove_all(request.output, error);
  return published;
}

}  // namespace kv::publish
