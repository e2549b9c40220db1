#include "install/extract.hpp"

#include <cerrno>
#include <system_error>

#include "base/messages.hpp"
#include "install/links.hpp"
#include "install/unpack_watch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tools.hpp"

namespace kv::install {
namespace {

// Less room than this left after a failed unpack means the disk filled up: no tool
// writes in pieces this large, so the write that failed found no room.
constexpr std::uint64_t kRoomToWrite = 1 << 20;

// The tool's exit status says only that it failed; a file system it left without room
// says why, and the player can act on that.
bool out_of_room(const std::filesystem::path& destination) {
  auto space = platform::free_space(destination);
  return space && *space < kRoomToWrite;
}

// How often a running unpack is looked at: a few times a second is smooth enough for
// the bar and costs a handful of metadata queries each time.
constexpr std::chrono::milliseconds kUnpackWatchInterval{150};

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.starts_with('/')) return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  if (name == "." || name.starts_with("./")) return false;
  for (std::size_t start = 0; start <= name.size();) {
    auto slash = name.find('/', start);
    auto end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<void> check_archive(zip::Archive& archive, std::uint64_t expected) {
  auto total = zip::announced_size(archive.entries());
  if (!total || *total != expected) return fail(Error(msg::incorrect_zip_size));
  for (std::size_t index = 0; index < archive.entries().size(); ++index) {
    KV_TRY(auto disguise, archive.disguise(index));
    const auto& entry = archive.entries()[index];
    if (disguise)
      return fail(
          Error::plain("ZIP entry " + entry.name + ": " + *disguise).with(msg::invalid_zip_path));
    if (!safe_entry_name(entry.name))
      return fail(Error::plain("ZIP entry " + entry.name).with(Notice(msg::invalid_zip_path)));
  }
  return check_links(archive);
}

Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& destination, std::uint64_t expected,
                             const Config& config, const OnUnpacked& on_unpacked,
                             std::stop_token stop) {
  std::vector<zip::Entry> entries;
  {
    KV_TRY(auto zip, zip::Archive::open_file(archive));
    KV_CHECK(check_archive(zip, expected));
    if (on_unpacked) entries = zip.entries();
  }  // closed before the tool opens it
  if (config.unpack_tool.empty()) return fail(Error::plain("no unpack tool configured"));
  auto command = platform::unpack_command(config.unpack_tool, archive, destination);
  UnpackWatch watch(entries, destination);
  std::uint64_t reported = 0;
  auto report = [&](std::uint64_t done) {
    if (!on_unpacked || done == reported) return;
    reported = done;
    on_unpacked(done);
  };
  // Watched only when someone follows it or may stop it: a plain wait sees the end at once.
  KV_TRY(auto status,
         on_unpacked || stop.stop_possible()
             ? platform::run_watched(
                   command, kUnpackWatchInterval, [&] { report(watch.done()); }, std::move(stop))
             : platform::run(command));
  if (status.success()) {
    report(expected);
    return {};
  }
  const std::string ended = config.unpack_tool.front() + " " + status.describe();
  // A full disk is told as the system's error, so callers can say how much room it takes.
  if (out_of_room(destination))
    return fail(Error::system(ENOSPC, ended)
                    .with(Notice::format(msg::cannot_extract_because,
                                         std::generic_category().message(ENOSPC))));
  return fail(Error::plain(ended).with(Notice(msg::cannot_extract)));
}

}  // namespace kv::install
