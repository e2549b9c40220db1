#include "install/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/messages.hpp"
#include "install/links.hpp"
#include "install/tree.hpp"
#include "install/unpack_file.hpp"
#include "install/unpack_plan.hpp"
#include "platform/process.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

// Each worker inflates into one buffer of this size: with one worker per core the bytes
// in flight stay a few MiB, and a stop is seen after at most one buffer of one entry.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::chrono::milliseconds kReportEvery{100};

// The folder an entry is made in; failing to open it is a failed write too.
Result<platform::Descriptor> parent_of(int root, std::span<const std::string> path) {
  auto parent = open_beneath(root, path.first(path.size() - 1));
  if (!parent) return fail(detail::cannot_write(std::move(parent).error()));
  return parent;
}

Result<platform::Descriptor> open_root(const fs::path& path) {
  platform::Descriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(Error::last_system("open " + path.string()));
  return root;
}

Result<void> make_folders(int root, const std::vector<Segments>& folders) {
  for (const auto& folder : folders) {
    std::span<const std::string> path(folder);
    KV_TRY(auto parent, parent_of(root, path));
    if (::mkdirat(parent.get(), path.back().c_str(), 0777) != 0)
      return fail(detail::cannot_write(Error::last_system("create folder " + path.back())));
  }
  return {};
}

// Sets the times of entries already made, links and folders themselves, not what they
// lead to.
Result<void> set_times(int root, const std::vector<PlannedEntry>& made) {
  for (const auto& entry : made) {
    std::span<const std::string> path(entry.path);
    KV_TRY(auto parent, parent_of(root, path));
    const timespec times[2] = {entry.time, entry.time};
    if (::utimensat(parent.get(), path.back().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(detail::cannot_write(Error::last_system("set the time of " + path.back())));
  }
  return {};
}

// Links come last, so nothing is ever written through one; then each is followed
// through the tree as it now stands on disk, which is what the system will do.
Result<std::uint64_t> make_links(zip::Archive& archive, int root,
                                 const std::vector<PlannedEntry>& links) {
  std::uint64_t bytes = 0;
  for (const auto& link : links) {
    KV_TRY(std::string target, archive.read(link.index, kMaxLinkTarget));
    std::span<const std::string> path(link.path);
    KV_TRY(auto parent, parent_of(root, path));
    if (::symlinkat(target.c_str(), parent.get(), path.back().c_str()) != 0)
      return fail(detail::cannot_write(Error::last_system("create link " + path.back())));
    bytes += target.size();
  }
  for (const auto& link : links) {
    KV_TRY(std::string target, archive.read(link.index, kMaxLinkTarget));
    Segments folder(link.path.begin(), link.path.end() - 1);
    KV_CHECK(context(follow_beneath(root, std::move(folder), target),
                     "ZIP entry " + archive.entries()[link.index].name));
  }
  return bytes;
}

unsigned worker_count(const UnpackOptions& options, std::size_t files) {
  unsigned cores = options.workers ? options.workers : platform::usable_cores();
  return static_cast<unsigned>(std::clamp<std::size_t>(files, 1, cores));
}

// The files, on workers that each take the next one not yet taken. The calling thread
// reports progress meanwhile and returns when every worker has ended.
class FileRun {
 public:
  FileRun(zip::Archive& archive, int root, const detail::Previous* previous,
          const UnpackOptions& options)
      : shared_{archive,      root,    previous, options.decoder,
                options.stop, halted_, counts_,  platform::process_umask()},
        options_(options) {}

  Result<void> run(const std::vector<PlannedEntry>& files) {
    const unsigned workers = worker_count(options_, files.size());
    running_ = workers;
    {
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      start(threads, workers, files);
      std::uint64_t reported = 0;
      std::unique_lock lock(mutex_);
      while (!ended_.wait_for(lock, kReportEvery, [&] { return running_ == 0; })) {
        lock.unlock();
        report(reported);
        lock.lock();
      }
      lock.unlock();
      report(reported);
    }  // every worker that started has ended, and is joined here
    if (error_) return fail(std::move(*error_));
    return {};
  }

  // A worker the system cannot start (no threads left to the process) ends the run: the
  // workers already started stop after the piece they are on.
  void start(std::vector<std::jthread>& threads, unsigned workers,
             const std::vector<PlannedEntry>& files) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&] { work(files); });
      } catch (const std::system_error& error) {
        halt(Error::system(error.code().value(), "start an unpack worker")
                 .with(Notice(msg::cannot_extract)));
        std::lock_guard lock(mutex_);
        running_ -= workers - i;
        return;
      }
    }
  }

  void report(std::uint64_t& reported) const {
    std::uint64_t now = counts_.done.load(std::memory_order_relaxed);
    if (!options_.on_unpacked || now <= reported) return;
    reported = now;
    options_.on_unpacked(now);
  }

  std::uint64_t done() const { return counts_.done.load(); }
  UnpackTally tally() {
    std::uint64_t taken = counts_.taken.load();
    return {.written = counts_.done.load() - taken,
            .taken = taken,
            .taken_files = counts_.taken_files.load(),
            .cloned_files = counts_.cloned_files.load(),
            .stamps = std::move(stamps_)};
  }

 private:
  void work(const std::vector<PlannedEntry>& files) {
    std::vector<char> buffer(kPiece);
    std::vector<EntryStamp> stamps;
    for (;;) {
      std::size_t at = next_.fetch_add(1);
      if (at >= files.size() || halted_.load()) break;
      auto made = detail::make_file(shared_, files[at], buffer);
      if (!made) {
        halt(std::move(made).error());
        break;
      }
      stamps.push_back({files[at].index, *made});
    }
    std::lock_guard lock(mutex_);
    stamps_.insert(stamps_.end(), stamps.begin(), stamps.end());
    if (--running_ == 0) ended_.notify_all();
  }

  void halt(Error error) {
    std::lock_guard lock(mutex_);
    // A stop seen by one worker after another failed is not the news.
    if (!error_) error_ = std::move(error);
    halted_ = true;
  }

  std::atomic<bool> halted_{false};
  detail::Counters counts_;
  std::atomic<std::size_t> next_{0};
  detail::Shared shared_;
  const UnpackOptions& options_;
  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned running_ = 0;
  std::optional<Error> error_;
  std::vector<EntryStamp> stamps_;  // guarded by mutex_ until the workers end
};

}  // namespace

bool unchanged(const zip::Entry& installed, const zip::Entry& entry) {
  return installed.raw_name == entry.raw_name && !installed.symlink() &&
         installed.uncompressed_size == entry.uncompressed_size &&
         installed.compressed_size == entry.compressed_size && installed.crc == entry.crc &&
         installed.unix_mode() == entry.unix_mode();
}

std::uint64_t bytes_to_write(const zip::Archive& archive, const zip::Archive& installed) {
  std::uint64_t fresh = 0;
  for (const auto& entry : archive.entries()) {
    auto old = installed.find(entry.raw_name);
    if (entry.symlink() || entry.folder() || !old || !unchanged(installed.entries()[*old], entry))
      fresh += entry.uncompressed_size;
  }
  return fresh;
}

Result<UnpackTally> unpack(zip::Archive& archive, const fs::path& destination,
                           const UnpackOptions& options) {
  KV_TRY(Plan plan, plan_unpack(archive));
  KV_TRY(auto root, open_root(destination));
  std::optional<platform::Descriptor> previous_game;
  std::optional<detail::Previous> previous;
  if (options.installed) {
    if (auto game = open_root(options.installed->game)) {
      previous_game = std::move(*game);
      previous.emplace(*options.installed, previous_game->get());
    }  // an installed build that cannot be opened offers nothing; every file is written
  }
  KV_CHECK(make_folders(root.get(), plan.folders));
  FileRun files(archive, root.get(), previous ? &*previous : nullptr, options);
  KV_CHECK(files.run(plan.files));
  if (options.stop.stop_requested()) return fail(Error::stopped());
  KV_TRY(std::uint64_t link_bytes, make_links(archive, root.get(), plan.links));
  KV_CHECK(set_times(root.get(), plan.links));
  // Deepest first: setting a folder's time after its contents keeps it.
  std::ranges::sort(plan.folder_entries, [](const PlannedEntry& a, const PlannedEntry& b) {
    return a.path.size() > b.path.size();
  });
  KV_CHECK(set_times(root.get(), plan.folder_entries));
  UnpackTally tally = files.tally();
  tally.written += link_bytes;
  if (options.on_unpacked && link_bytes > 0) options.on_unpacked(files.done() + link_bytes);
  return tally;
}

}  // namespace kv::install
