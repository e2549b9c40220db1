#include "install/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/messages.hpp"
#include "install/links.hpp"
#include "install/zip_fields.hpp"

namespace kv::install {
namespace {

constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::uint16_t kExtendedTimestamp = 0x5455;

Error escapes(std::string_view target, std::string why) {
  return Error::plain("link to " + std::string(target) + ": " + std::move(why))
      .with(Notice(msg::invalid_zip_path));
}

// ENOTDIR counts too: a step through something that is not a folder leads nowhere, so
// follow_beneath reports a dangling link, not a failure.
bool missing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// One name at a time, where the system cannot refuse links in one call.
Result<platform::Descriptor> walk_beneath(int root, std::span<const std::string> path) {
  // A duplicate, so the caller's `root` stays its own; for an empty path this duplicate is the
  // result.
  platform::Descriptor folder(::dup(root));
  if (!folder) return fail(Error::last_system("open the destination"));
  for (const auto& part : path) {
    platform::Descriptor inner(::openat(folder.get(), part.c_str(), kFolder));
    if (!inner) return fail(Error::last_system("open folder " + part));
    folder = std::move(inner);
  }
  return folder;
}

std::string joined(std::span<const std::string> path) {
  std::string relative = path.front();
  for (const auto& part : path.subspan(1)) relative += "/" + part;
  return relative;
}

}  // namespace

Result<platform::Descriptor> open_beneath(int root, std::span<const std::string> path) {
  // The root itself; joined needs at least one name.
  if (path.empty()) return walk_beneath(root, path);
  std::string relative = joined(path);
  platform::Descriptor folder = platform::open_without_links(root, relative, kFolder);
  if (folder) return folder;
  // Only a missing system call leads to the slower walk; any other error, a refused link included,
  // is final.
  if (errno == ENOSYS) return walk_beneath(root, path);
  return fail(Error::last_system("open folder " + relative));
}

Result<platform::Descriptor> open_file_beneath(int root, std::span<const std::string> path,
                                               int flags) {
  std::string relative = joined(path);
  platform::Descriptor file = platform::open_without_links(root, relative, flags | O_NOFOLLOW);
  if (file) return file;
  if (errno != ENOSYS) return fail(Error::last_system("open " + relative));
  KV_TRY(auto folder, walk_beneath(root, path.first(path.size() - 1)));
  file = platform::Descriptor(
      ::openat(folder.get(), path.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(Error::last_system("open " + relative));
  return file;
}

Result<std::optional<Segments>> follow_beneath(int root, Segments at, std::string_view target) {
  int links = 0;
  std::vector<std::string> pending;  // steps still to take, last step first
  auto push_target = [&](std::string_view text) {
    auto steps = segments_of(text);
    pending.insert(pending.end(), steps.rbegin(), steps.rend());
  };
  if (target.starts_with('/')) return fail(escapes(target, "absolute"));
  push_target(target);
  while (!pending.empty()) {
    std::string step = std::move(pending.back());
    pending.pop_back();
    if (step == "..") {
      if (at.empty()) return fail(escapes(target, "leads out of the destination"));
      at.pop_back();
      continue;
    }
    auto folder = open_beneath(root, at);
    if (!folder && missing(folder.error().code())) return std::nullopt;
    if (!folder) return fail(std::move(folder).error());
    struct stat info {};
    if (::fstatat(folder->get(), step.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (missing(errno)) return std::nullopt;
      return fail(Error::last_system("examine " + step));
    }
    // A link at the very end is judged where it stands: each link is followed on its own.
    if (!S_ISLNK(info.st_mode) || pending.empty()) {
      at.push_back(std::move(step));
      continue;
    }
    if (++links > kMaxLinkHops) return fail(escapes(target, "links lead in a loop"));
    std::string inner(kMaxLinkTarget, '\0');
    ssize_t length = ::readlinkat(folder->get(), step.c_str(), inner.data(), inner.size());
    if (length < 0) return fail(Error::last_system("read link " + step));
    inner.resize(static_cast<std::size_t>(length));
    if (inner.starts_with('/')) return fail(escapes(target, "passes an absolute link"));
    push_target(inner);
  }
  return at;
}

timespec entry_time(const zip::Entry& entry) {
  // Bit 0 of the first byte says a modification time follows in the next four, hence at least 5
  // bytes. Read as signed, 0xFFFFFFFF is one second before 1970.
  if (auto field = zip::detail::find_extra(entry.extra, kExtendedTimestamp);
      field && field->size() >= 5 && (static_cast<unsigned char>((*field)[0]) & 1)) {
    auto seconds = static_cast<std::int32_t>(zip::detail::u32_at(*field, 1));
    return {static_cast<time_t>(seconds), 0};
  }
  std::tm local{};
  local.tm_sec = (entry.dos_time & 0x1F) * 2;
  local.tm_min = (entry.dos_time >> 5) & 0x3F;
  local.tm_hour = entry.dos_time >> 11;
  local.tm_mday = entry.dos_date & 0x1F;
  // Stored months start at 1, tm_mon at 0; stored years count from 1980, tm_year from 1900. Date
  // 0x5A21 gives day 1, month 0 and year 45 + 80 = 125: 1 January 2025.
  local.tm_mon = ((entry.dos_date >> 5) & 0x0F) - 1;
  local.tm_year = (entry.dos_date >> 9) + 80;
  // Lets mktime work out whether daylight saving applied on that date.
  local.tm_isdst = -1;
  time_t seconds = std::mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return {0, 0};
  return {seconds, 0};
}

}  // namespace kv::install
