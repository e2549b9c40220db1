#include "install/links.hpp"

#include <set>
#include <string>
#include <vector>

#include "main/messages.hpp"

namespace kv::install {
namespace {

using Segments = std::vector<std::string>;

// A link's target longer than this could not be followed by the system anyway.
constexpr std::uint64_t kMaxTarget = 4096;

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kLink = 0120000;

// The path an entry is written to, as the unpack tool sees it: empty and "."
// segments vanish.
Segments segments_of(std::string_view name) {
  Segments parts;
  while (true) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    name.remove_prefix(slash + 1);
  }
}

Error refused(const zip::Entry& entry, std::string why) {
  return Error::plain("ZIP entry " + entry.name + ": " + std::move(why)).with(Notice(msg::invalid_zip_path));
}

bool special_file(const zip::Entry& entry) {
  auto type = entry.unix_mode() & kTypeMask;
  return type != 0 && type != kRegular && type != kDirectory && type != kLink;
}

// Walks the target from the link's folder; it must stay inside the destination and
// name no other link before its last segment.
Result<void> check_target(const zip::Entry& entry, const Segments& link, std::string_view target,
                          const std::set<Segments>& links) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return fail(refused(entry, "link target is empty or absolute"));
  Segments at(link.begin(), link.end() - 1);
  Segments steps = segments_of(target);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (at.empty()) return fail(refused(entry, "link leads out of the destination"));
      at.pop_back();
      continue;
    }
    at.push_back(steps[i]);
    if (i + 1 < steps.size() && links.contains(at)) return fail(refused(entry, "link leads through another link"));
  }
  return {};
}

}  // namespace

Result<void> check_links(zip::Archive& archive) {
  const auto& entries = archive.entries();
  std::set<Segments> links;
  for (const auto& entry : entries) {
    if (special_file(entry)) return fail(refused(entry, "device, FIFO or socket entry"));
    if (!entry.symlink()) continue;
    auto path = segments_of(entry.name);
    if (path.empty()) return fail(refused(entry, "link without a name"));
    links.insert(std::move(path));
  }
  if (links.empty()) return {};

  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    auto path = segments_of(entry.name);
    // Every proper prefix, and the whole path for entries that are not the link itself.
    for (std::size_t length = 1; length <= path.size(); ++length) {
      if (length == path.size() && entry.symlink()) break;
      if (links.contains(Segments(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length))))
        return fail(refused(entry, "entry would be written through a link"));
    }
    if (!entry.symlink()) continue;
    auto target = archive.read(index, kMaxTarget);
    if (!target) {
      if (zip::exceeded_limit(target.error())) return fail(refused(entry, "link target too long"));
      return fail(std::move(target).error());
    }
    KV_CHECK(check_target(entry, path, *target, links));
  }
  return {};
}

}  // namespace kv::install
