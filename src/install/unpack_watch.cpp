#include "install/unpack_watch.hpp"

#include <algorithm>

#include "install/file_check.hpp"

namespace kv::install {

namespace fs = std::filesystem;

UnpackWatch::UnpackWatch(const std::vector<zip::Entry>& entries, fs::path destination)
    : destination_(std::move(destination)) {
  std::vector<const zip::Entry*> ordered;
  for (const auto& entry : entries) ordered.push_back(&entry);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](auto* a, auto* b) { return a->local_offset < b->local_offset; });
  for (const auto* entry : ordered) {
    const bool folder = entry->name.ends_with('/') || (entry->unix_mode() & 0170000) == 0040000;
    items_.push_back({entry_path(entry->name), entry->uncompressed_size, !folder});
  }
}

bool UnpackWatch::landed(const Item& item) const {
  std::error_code error;
  const fs::path path = destination_ / item.path;
  auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return false;
  if (!item.sized || status.type() != fs::file_type::regular) return true;
  auto length = fs::file_size(path, error);
  return !error && length >= item.size;
}

std::uint64_t UnpackWatch::done() {
  while (next_ < items_.size()) {
    const bool whole = landed(items_[next_]);
    // A later file that has begun means the tool is past this one (it may also have
    // turned it into something we cannot see, such as metadata of another file).
    bool passed = false;
    for (std::size_t later = next_ + 1;
         !whole && !passed && later < items_.size() && later <= next_ + 4; ++later)
      passed = items_[later].sized && landed({items_[later].path, 0, true});
    if (!whole && !passed) break;
    done_ += items_[next_].size;
    ++next_;
  }
  return done_;
}

}  // namespace kv::install
