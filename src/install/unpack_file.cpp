#include "install/unpack_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/messages.hpp"
#include "install/tree.hpp"
#include "platform/clone.hpp"
#include "platform/stamp.hpp"

namespace kv::install::detail {
namespace {

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

bool should_stop(const Shared& shared) {
  return shared.stop.stop_requested() || shared.halted.load(std::memory_order_relaxed);
}

// Inflates the entry into `out` from its current offset.
Result<void> write_data(const Shared& shared, const PlannedEntry& file,
                        const platform::Descriptor& out, std::span<char> buffer) {
  const auto& entry = shared.archive.entries()[file.index];
  KV_TRY(zip::EntryData data, shared.archive.data(file.index, file.data, shared.decoder));
  for (;;) {
    if (should_stop(shared)) return fail(Error::stopped());
    auto got = data.next(buffer);
    if (!got)
      return fail(std::move(got).error().with("ZIP entry " + entry.name).with(msg::cannot_extract));
    if (*got == 0) return {};
    if (auto wrote = out.write_all(buffer.first(*got), "write " + entry.name); !wrote)
      return fail(cannot_write(std::move(wrote).error()));
    shared.counts.done.fetch_add(*got, std::memory_order_relaxed);
  }
}

// The installed file at the entry's path, if it is a plain file of the entry's size.
std::optional<platform::Descriptor> installed_file(const Shared& shared, const PlannedEntry& file) {
  // Not blocking: a pipe put in its place must not stall the update.
  auto source = open_file_beneath(shared.previous->game(), file.path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!source || ::fstat(source->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) !=
          shared.archive.entries()[file.index].uncompressed_size)
    return std::nullopt;
  return std::move(*source);
}

// Whether the installed file still has the stamp its unpack left: then nothing touched
// it since, and it holds the bytes that unpack checked against the entry's CRC-32. A
// file whose stamp moved is never read back to judge it by its CRC-32, which four
// chosen bytes can keep while the content changes: it is written from the archive.
bool untouched(const Shared& shared, std::size_t installed, const platform::Descriptor& file) {
  auto recorded = shared.previous->stamp(installed);
  if (!recorded) return false;
  auto now = platform::stamp_of(file.get());
  return now && *now == *recorded;
}

// Takes the file from the installed build when it is untouched there: a clone, or an
// in-kernel copy. The stamp is looked at again once the copy is made, so that a change
// made while it was copied is caught too; the copy is then written over from the
// archive. Nothing when it cannot be taken; the caller then writes it.
Result<std::optional<platform::Descriptor>> take_file(const Shared& shared,
                                                      const PlannedEntry& file, int folder,
                                                      std::span<char> buffer) {
  const auto& entry = shared.archive.entries()[file.index];
  auto installed = shared.previous ? shared.previous->match(entry) : std::nullopt;
  if (!installed) return std::nullopt;
  auto source = installed_file(shared, file);
  if (!source || !untouched(shared, *installed, *source)) return std::nullopt;
  auto made = platform::clone_into(source->get(), folder, file.path.back().c_str(),
                                   file.mode & ~shared.umask, shared.stop);
  if (!made && made.error().is_stopped()) return fail(Error::stopped());
  if (!made) return fail(cannot_write(std::move(made).error()));
  if (!untouched(shared, *installed, *source)) {
    if (::ftruncate(made->file.get(), 0) != 0 || ::lseek(made->file.get(), 0, SEEK_SET) != 0)
      return fail(cannot_write(Error::last_system("truncate " + entry.name)));
    KV_CHECK(write_data(shared, file, made->file, buffer));
    return std::move(made->file);
  }
  auto& counts = shared.counts;
  counts.done.fetch_add(entry.uncompressed_size, std::memory_order_relaxed);
  counts.taken.fetch_add(entry.uncompressed_size, std::memory_order_relaxed);
  counts.taken_files.fetch_add(1, std::memory_order_relaxed);
  if (made->kind == platform::CloneKind::cloned)
    counts.cloned_files.fetch_add(1, std::memory_order_relaxed);
  return std::move(made->file);
}

}  // namespace

Error cannot_write(Error error) {
  int code = error.code();
  if (code == 0) return std::move(error).with(Notice(msg::cannot_extract));
  return std::move(error).with(
      Notice::format(msg::cannot_extract_because, std::generic_category().message(code)));
}

Previous::Previous(const Installed& installed, int game)
    : archive_(installed.archive), stamps_(installed.stamps), game_(game) {
  const auto& entries = archive_->entries();
  for (std::size_t index = 0; index < entries.size(); ++index)
    by_name_.emplace(entries[index].raw_name, index);
}

std::optional<std::size_t> Previous::match(const zip::Entry& entry) const {
  auto found = by_name_.find(entry.raw_name);
  if (found == by_name_.end()) return std::nullopt;
  if (!unchanged(archive_->entries()[found->second], entry)) return std::nullopt;
  return found->second;
}

std::optional<platform::FileStamp> Previous::stamp(std::size_t installed) const {
  return stamps_ ? stamps_->of(installed) : std::nullopt;
}

Result<platform::FileStamp> make_file(const Shared& shared, const PlannedEntry& file,
                                      std::span<char> buffer) {
  std::span<const std::string> path(file.path);
  auto folder = open_beneath(shared.root, path.first(path.size() - 1));
  if (!folder) return fail(cannot_write(std::move(folder).error()));
  KV_TRY(auto taken, take_file(shared, file, folder->get(), buffer));
  platform::Descriptor out(-1);
  if (taken) {
    out = std::move(*taken);
  } else {
    out = platform::Descriptor(::openat(folder->get(), path.back().c_str(), kCreate, file.mode));
    if (!out) return fail(cannot_write(Error::last_system("create " + path.back())));
    KV_CHECK(write_data(shared, file, out, buffer));
  }
  const timespec times[2] = {file.time, file.time};
  if (::futimens(out.get(), times) != 0)
    return fail(cannot_write(Error::last_system("set the time of " + path.back())));
  return context(platform::stamp_of(out.get()), "ZIP entry " + path.back());
}

}  // namespace kv::install::detail
