#include "install/links.hpp"

#include <map>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "install/names.hpp"

namespace kv::install {
namespace {

Error refused(const zip::Entry& entry, std::string why) {
  return Error::plain("ZIP entry " + entry.name + ": " + std::move(why))
      .with(Notice(msg::invalid_zip_path));
}

bool special_file(const zip::Entry& entry) {
  auto type = entry.unix_type();
  return type != 0 && type != zip::kTypeFile && type != zip::kTypeFolder && type != zip::kTypeLink;
}

using Links = std::map<Segments, std::string>;

// Resolves the link `entry`, found in the folder `at` with `target`, as the system
// would once everything is unpacked: ".." climbs, and every link met, the last step's
// too, is replaced by where it leads. Fails as soon as the walk leaves the destination,
// and once it has followed more links than the system would (the link itself counts
// one): a loop, or a chain that never reaches anything but links. Ends at something
// that is not a link, whether the archive holds it or not (a dangling link is
// harmless inside).
Result<void> resolve(Segments at, std::string_view target, const Links& links,
                     const zip::Entry& entry) {
  int hops = 1;
  std::vector<std::string> pending;  // steps still to take as spelled, the next one last
  auto push_target = [&](std::string_view text) {
    auto steps = segments_of(text);
    pending.insert(pending.end(), std::make_move_iterator(steps.rbegin()),
                   std::make_move_iterator(steps.rend()));
  };
  push_target(target);
  while (!pending.empty()) {
    std::string step = std::move(pending.back());
    pending.pop_back();
    // Only ".." as spelled climbs: the system reads the path before any file system
    // compares a name, so a name that merely folds to ".." is a folder's name.
    if (step == "..") {
      if (at.empty()) return fail(refused(entry, "link leads out of the destination"));
      at.pop_back();
      continue;
    }
    at.push_back(folded(step));
    auto inner = links.find(at);
    if (inner == links.end()) continue;
    if (++hops > kMaxLinkHops)
      return fail(
          refused(entry, "links do not resolve within " + std::to_string(kMaxLinkHops) + " hops"));
    at.pop_back();
    push_target(inner->second);
  }
  return {};
}

Result<std::string> link_target(zip::Archive& archive, std::size_t index) {
  const auto& entry = archive.entries()[index];
  auto target = archive.read(index, kMaxLinkTarget);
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
    const std::string& target = links.at(path);
    path.pop_back();
    KV_CHECK(resolve(std::move(path), target, links, entry));
  }
  return {};
}

}  // namespace kv::install
