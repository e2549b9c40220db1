// The package check: what a launcher package may hold, and the executable it must
// carry. Runs on the bytes in memory, before anything of the package reaches disk
// outside a staging folder.
#include <algorithm>
#include <functional>
#include <vector>

#include "install/zip.hpp"
#include "launcher/updater.hpp"

namespace kv::launcher {
namespace {

using Parts = std::vector<std::string_view>;

bool drive_part(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
}

// The enclosed-name rule: the relative path an entry name stands for, or nothing when
// it could reach outside the folder it is unpacked into. Separators are "/" and "\";
// a leading root or drive is dropped, "." parts vanish and ".." takes back one part.
std::optional<Parts> enclosed_parts(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  Parts parts;
  bool first = true;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    bool leading = std::exchange(first, false);
    if (drive_part(part)) {
      if (!leading) return std::nullopt;
      continue;
    }
    if (part.empty() || part == ".") continue;  // a root, a doubled separator or the end
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// Whether `parts` begins, whole part by whole part, with the parts of `prefix`.
bool starts_with_parts(const Parts& parts, std::string_view prefix) {
  std::size_t index = 0;
  for (std::size_t start = 0; start <= prefix.size(); ++index) {
    std::size_t end = std::min(prefix.find('/', start), prefix.size());
    if (index >= parts.size() || parts[index] != prefix.substr(start, end - start)) return false;
    start = end + 1;
  }
  return true;
}

// Refuses before any entry is read: sizes deferred to a data descriptor are unknown,
// and the announced sum bounds what unpacking may write.
Result<void> check_sizes(const std::vector<install::zip::Entry>& entries) {
  auto total = install::zip::announced_size(entries);
  if (!total || *total > kMaxPackage) return fail(Error::plain("Launcher too large"));
  return {};
}

// A link by the package rule: both bits of 0xA000 in the Unix mode, which covers the
// link type 0120000 and every unassigned type an unpack tool might take for one.
bool link_mode(const install::zip::Entry& entry) {
  constexpr std::uint32_t kLinkBits = 0xA000;
  return (entry.unix_mode() & kLinkBits) == kLinkBits;
}

// `disguise` is zip::Archive::disguise of the entry: what the unpack tool might write
// instead of what the central directory says.
Result<void> check_entry(const install::zip::Entry& entry,
                         const std::optional<std::string>& disguise) {
  auto parts = enclosed_parts(entry.name);
  if (!parts) return fail(Error::plain("Invalid launcher ZIP path"));
  if (link_mode(entry) || disguise || entry.raw_name.find_first_of(":\\") != std::string::npos)
    return fail(Error::plain("Invalid launcher entry"));
  if (!starts_with_parts(*parts, kBundle) && !starts_with_parts(*parts, kResourceForks))
    return fail(Error::plain("Unexpected Mac launcher file"));
  if (starts_with_parts(*parts, kPreviewMarker)) return fail(Error::plain("Preview launcher"));
  return {};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

}  // namespace

std::string package_name(std::string_view platform, std::uint64_t build) {
  return "ZizarovoDevi-Launcher-" + std::string(platform) + "-" + std::to_string(build) + ".zip";
}

Result<std::string> check_package(std::string_view package, std::uint64_t build,
                                  std::string_view key_text) {
  KV_TRY(auto archive, install::zip::Archive::open_memory(package));
  KV_CHECK(check_sizes(archive.entries()));
  for (std::size_t index = 0; index < archive.entries().size(); ++index) {
    KV_TRY(auto disguise, archive.disguise(index));
    KV_CHECK(check_entry(archive.entries()[index], disguise));
  }
  KV_TRY(std::size_t index, archive.lookup(kExecutable));
  auto executable = archive.read(index, kMaxPackage);
  if (!executable && executable.error().is_over_limit())
    return fail(Error::plain("Launcher too large"));
  if (!executable) return fail(std::move(executable).error());
  std::string marker = "Launcher " + std::to_string(build);
  if (!contains(*executable, marker) || !contains(*executable, key_text))
    return fail(Error::plain("Launcher build or public key mismatch"));
  return std::move(*executable);
}

}  // namespace kv::launcher
