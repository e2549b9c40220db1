#include "install/unpack_plan.hpp"

#include <algorithm>
#include <span>

#include "install/tree.hpp"

namespace kv::install {
namespace {

constexpr std::uint32_t kPermissions = 0777;

mode_t file_mode(const zip::Entry& entry) {
  // Archivers that keep no Unix mode (Windows tools) leave the upper half zero.
  if (entry.unix_mode() == 0) return 0666;
  return static_cast<mode_t>(entry.unix_mode() & kPermissions);
}

// The folders on the way to an entry, spelled the way the first entry through each of
// them spelled it; every new one joins `order`.
class Spellings {
 public:
  Segments place(const Segments& spelled, std::size_t folders, std::vector<Segments>& order) {
    Segments key;
    Segments placed;
    for (std::size_t i = 0; i < spelled.size(); ++i) {
      key.push_back(folded(spelled[i]));
      if (i >= folders) {
        placed.push_back(spelled[i]);
        continue;
      }
      auto [at, fresh] = known_.emplace(key, Segments{});
      if (fresh) {
        placed.push_back(spelled[i]);
        at->second = placed;
        order.push_back(placed);
      } else {
        placed = at->second;
      }
    }
    return placed;
  }

 private:
  std::map<Segments, Segments> known_;
};

struct FolderOrder {
  bool operator()(std::span<const std::string> a, std::span<const std::string> b) const {
    return std::ranges::lexicographical_compare(a, b);
  }
};

// The files taken from each folder in turn, each folder's in the order given. Making a
// file locks its folder, so workers that take neighbouring files would otherwise wait
// for one another whenever two of them fall in one folder, which makes an update that
// clones small files scale with the folders rather than the cores.
std::vector<PlannedEntry> across_folders(std::vector<PlannedEntry> files) {
  std::map<std::span<const std::string>, std::size_t, FolderOrder> bucket_of;
  std::vector<std::vector<PlannedEntry>> buckets;
  for (auto& file : files) {
    std::span<const std::string> folder(file.path.data(), file.path.size() - 1);
    auto [at, fresh] = bucket_of.emplace(folder, buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[at->second].push_back(std::move(file));
  }
  std::vector<PlannedEntry> turns;
  turns.reserve(files.size());
  for (std::size_t rank = 0; turns.size() < files.size(); ++rank)
    for (auto& bucket : buckets)
      if (rank < bucket.size()) turns.push_back(std::move(bucket[rank]));
  return turns;
}

}  // namespace

Result<Plan> plan_unpack(zip::Archive& archive) {
  Plan plan;
  Spellings spellings;
  const auto& entries = archive.entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    KV_TRY(std::uint64_t data, archive.open_entry(index));
    Segments spelled = segments_of(entry.name);
    bool folder = entry.folder();
    if (spelled.empty()) continue;  // the destination itself (check_names allows no other)
    PlannedEntry planned{.index = index,
                         .path = spellings.place(
                             spelled, folder ? spelled.size() : spelled.size() - 1, plan.folders),
                         .data = data,
                         .mode = file_mode(entry),
                         .time = entry_time(entry)};
    if (folder)
      plan.folder_entries.push_back(std::move(planned));
    else if (entry.symlink())
      plan.links.push_back(std::move(planned));
    else {
      plan.file_bytes += entry.uncompressed_size;
      plan.files.push_back(std::move(planned));
    }
  }
  // The largest first, so the workers end together rather than one finishing a big
  // file alone.
  std::ranges::stable_sort(plan.files, [&](const PlannedEntry& a, const PlannedEntry& b) {
    return entries[a.index].uncompressed_size > entries[b.index].uncompressed_size;
  });
  plan.files = across_folders(std::move(plan.files));
  return plan;
}

}  // namespace kv::install
