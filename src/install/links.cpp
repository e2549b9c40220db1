#include "install/links.hpp"

#include <map>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "install/names.hpp"

namespace kv::install {
namespace {

// A link's target longer than this could not be followed by the system anyway.
constexpr std::uint64_t kMaxTarget = 4096;

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kLink = 0120000;

Error refused(const zip::Entry& entry, std::string why) {
  return Error::plain("ZIP entry " + entry.name + ": " + std::move(why))
      .with(Notice(msg::invalid_zip_path));
}

bool special_file(const zip::Entry& entry) {
  auto type = entry.unix_mode() & kTypeMask;
  return type != 0 && type != kRegular && type != kDirectory && type != kLink;
}

using Links = std::map<Segments, std::string>;

// Links of links deeper than this count as a loop, as the system itself would judge.
constexpr int kMaxLinkDepth = 40;

// Follows `target` from the folder `at` as the system would once everything is
// unpacked: ".." climbs, and a link met before the last step is replaced by where it
// leads. Fails as soon as the walk leaves the destination.
Result<Segments> walk(Segments at, std::string_view target, const Links& links, int depth,
                      const zip::Entry& entry) {
  if (depth > kMaxLinkDepth) return fail(refused(entry, "links lead in a loop"));
  Segments steps = folded_segments(target);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (at.empty()) return fail(refused(entry, "link leads out of the destination"));
      at.pop_back();
      continue;
    }
    at.push_back(steps[i]);
    auto inner = links.find(at);
    if (inner == links.end() || i + 1 == steps.size()) continue;
    at.pop_back();
    KV_TRY(at, walk(std::move(at), inner->second, links, depth + 1, entry));
  }
  return at;
}

Result<std::string> link_target(zip::Archive& archive, std::size_t index) {
  const auto& entry = archive.entries()[index];
  auto target = archive.read(index, kMaxTarget);
  if (!target) {
    if (target.error().is_over_limit()) return fail(refused(entry, "link target too long"));
    return fail(std::move(target).error());
  }
  if (target->empty() || target->front() == '/' || target->find('\0') != std::string::npos)
    return fail(refused(entry, "link target is empty or absolute"));
  return std::move(*target);
}

// Every proper prefix of the entry's path, and the whole path unless the entry is
// that link itself, must not be a link.
Result<void> check_not_through(const zip::Entry& entry, const Links& links) {
  auto path = folded_segments(entry.name);
  for (std::size_t length = 1; length <= path.size(); ++length) {
    if (length == path.size() && entry.symlink()) break;
    if (links.contains(Segments(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length))))
      return fail(refused(entry, "entry would be written through a link"));
  }
  return {};
}

}  // namespace

Result<void> check_links(zip::Archive& archive) {
  const auto& entries = archive.entries();
  Links links;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (special_file(entry)) return fail(refused(entry, "device, FIFO or socket entry"));
    if (!entry.symlink()) continue;
    auto path = folded_segments(entry.name);
    if (path.empty()) return fail(refused(entry, "link without a name"));
    KV_TRY(std::string target, link_target(archive, index));
    links[std::move(path)] = std::move(target);
  }
  if (links.empty()) return {};
  for (const auto& entry : entries) KV_CHECK(check_not_through(entry, links));
  for (const auto& entry : entries) {
    if (!entry.symlink()) continue;
    auto path = folded_segments(entry.name);
    path.pop_back();
    KV_CHECK(walk(std::move(path), links.at(folded_segments(entry.name)), links, 0, entry));
  }
  return {};
}

}  // namespace kv::install
