#include "publish/game_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

Result<void> flush_folder(const fs::path& folder) {
  KV_TRY(platform::Descriptor opened, platform::Descriptor::open(folder, O_RDONLY | O_DIRECTORY));
  if (::fsync(opened.get()) != 0) return fail(Error::last_system("flush " + folder.string()));
  return {};
}

// Published files are for the web server to read; records are private, files here not.
Result<void> make_readable(const fs::path& path) {
  std::error_code error;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  error);
  if (error) return fail(Error::system(error.value(), "make " + path.string() + " readable"));
  return {};
}

// The archive of the release in `scratch`: written from the folder, or a copy of the ZIP.
Result<std::uint64_t> stage_archive(const GameRelease& request, const fs::path& staged) {
  std::error_code error;
  if (fs::is_directory(request.source, error)) {
    KV_TRY(WrittenArchive written, write_app_archive(request.source, staged));
    return written.unpacked;
  }
  if (!fs::is_regular_file(request.source, error))
    return fail(Error::plain(request.source.string() +
                             " is neither the game's .app folder nor a ZIP archive"));
  fs::copy_file(request.source, staged, error);
  if (error) return fail(Error::system(error.value(), "copy " + request.source.string()));
  return archive_unpacked(staged);
}

// A launcher installs only a higher build number than the one it has, and refuses one
// number with two contents: a release that would break either is refused here, against
// the manifest the output folder publishes now (when it is ours).
Result<std::optional<release::Release>> check_succession(const fs::path& manifest,
                                                         const release::Release& next,
                                                         const release::Key& key) {
  auto bytes = platform::read_file(manifest, release::kMaxDocument, platform::FinalLink::followed);
  if (!bytes) return std::nullopt;
  auto current = release::verified(*bytes, key, next.platform);
  if (!current) return std::nullopt;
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
  return std::move(*current);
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
  fs::path staged = scratch.path() / name;
  KV_TRY(std::uint64_t unpacked, stage_archive(request, staged));
  KV_CHECK(check_game_archive(staged, unpacked, scratch.path(), config));

  KV_TRY(release::Release release, describe_archive(staged, {.platform = config.platform,
                                                             .version = request.version,
                                                             .unpacked = unpacked,
                                                             .block_size = request.block_size,
                                                             .name = name}));
  release.notes = request.notes;
  KV_TRY(release::Signed document, sign_checked(release, key));
  PublishedGame published{request.output / name, request.output / (config.platform + ".json"),
                          release};
  KV_TRY(published.previous, check_succession(published.manifest, release, key.public_key()));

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

Result<PublishedGame> publish_game(const Config& config, const SecretKey& key,
                                   const GameRelease& request) {
  // A refused release leaves no output folder behind that it made itself.
  std::error_code error;
  const bool made = !fs::exists(request.output, error);
  fs::create_directories(request.output, error);
  if (error) return fail(Error::system(error.value(), "create " + request.output.string()));
  auto published = publish_into(config, key, request);
  if (!published && made) fs::remove_all(request.output, error);
  return published;
}

}  // namespace kv::publish
