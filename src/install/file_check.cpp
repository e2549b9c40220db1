#include "install/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "base/messages.hpp"
#include "install/zip.hpp"
#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::install {
namespace {

using platform::Descriptor;

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

bool read_exactly(const Descriptor& file, std::uint64_t offset, std::string& buffer) {
  auto got = file.read_at(offset, buffer);
  return got && *got == buffer.size();
}

// Whether the kept archive is the release's length and its blocks from the one that
// holds `from` to the end match the signed block list. The directory and the end
// records lie in those blocks.
bool tail_verifies(const fs::path& archive, const release::Release& release, std::uint64_t from) {
  auto file = platform::open_regular(archive, platform::FinalLink::refused);
  if (!file) return false;
  auto length = file->length();
  if (!length || *length != release.size) return false;
  std::uint64_t offset = 0;
  std::string buffer;
  for (const auto& chunk : release.chunks) {
    const std::uint64_t end = offset + chunk.size;
    if (end > from) {
      buffer.resize(chunk.size);
      if (!read_exactly(*file, offset, buffer) || release::hash(buffer) != chunk.hash) return false;
    }
    offset = end;
  }
  return offset == release.size;
}

Result<zip::Archive> trusted_directory(const fs::path& archive, const release::Release& release) {
  auto opened = zip::Archive::open_file(archive);
  if (!opened) return fail(std::move(opened).error().with(msg::kept_archive_damaged));
  if (!tail_verifies(archive, release, opened->directory_start()))
    return fail(Error::plain(archive.string() + " does not match its release")
                    .with(msg::kept_archive_damaged));
  return std::move(*opened);
}

// CRC-32 of a regular file's content, read without following a link; nothing on error.
std::optional<std::uint32_t> file_crc(const fs::path& path, std::string& buffer) {
  auto file = platform::open_regular(path, platform::FinalLink::refused);
  if (!file) return std::nullopt;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    auto got = file->read_all(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(*got));
  }
  return static_cast<std::uint32_t>(crc);
}

std::optional<std::uint32_t> link_crc(const fs::path& path, std::uint64_t& length) {
  std::error_code error;
  std::string target = fs::read_symlink(path, error).string();
  if (error) return std::nullopt;
  length = target.size();
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                            reinterpret_cast<const Bytef*>(target.data()),
                                            static_cast<uInt>(target.size())));
}

class Checker {
 public:
  Checker(fs::path game, bool contents, std::uint64_t total, const OnChecked& on_checked)
      : game_(std::move(game)),
        contents_(contents),
        total_(total),
        on_checked_(on_checked),
        buffer_(contents ? kReadBuffer : 0, '\0') {}

  void entry(const zip::Entry& entry, const fs::path& relative) {
    std::error_code error;
    const fs::path path = game_ / relative;
    const fs::file_type type = fs::symlink_status(path, error).type();
    if (type == fs::file_type::not_found || type == fs::file_type::none)
      return note(Difference::missing, relative);
    bool same = false;
    if (entry.folder()) {
      same = type == fs::file_type::directory;
    } else if (entry.symlink()) {
      std::uint64_t length = 0;
      auto crc = type == fs::file_type::symlink ? link_crc(path, length) : std::nullopt;
      same = crc && length == entry.uncompressed_size && *crc == entry.crc;
    } else {
      same = type == fs::file_type::regular &&
             fs::file_size(path, error) == entry.uncompressed_size && !error &&
             (!contents_ || file_crc(path, buffer_) == entry.crc);
      done_ = std::min(total_, done_ + entry.uncompressed_size);
      if (on_checked_) on_checked_(done_, total_);
    }
    if (!same) note(Difference::changed, relative);
  }

  // Everything below the game folder that the archive does not name; a folder of the
  // player's own is reported once, not entry by entry.
  void extras(const std::unordered_set<std::string>& expected) {
    std::error_code error;
    fs::recursive_directory_iterator walk(game_, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      fs::path relative = walk->path().lexically_relative(game_);
      if (expected.contains(relative.generic_string())) continue;
      note(Difference::extra, relative);
      std::error_code ignored;
      if (walk->symlink_status(ignored).type() == fs::file_type::directory)
        walk.disable_recursion_pending();
    }
  }

  FileCheck finish() && {
    std::sort(differences_.begin(), differences_.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return FileCheck{game_, std::move(differences_)};
  }

 private:
  void note(Difference kind, const fs::path& relative) { differences_.push_back({kind, relative}); }

  fs::path game_;
  bool contents_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  const OnChecked& on_checked_;
  std::string buffer_;
  std::vector<FileDifference> differences_;
};

Result<FileCheck> check(const Install& install, const release::Signed& record, bool contents,
                        const OnChecked& on_checked) {
  const fs::path build = install.build(record);
  KV_TRY(zip::Archive archive, trusted_directory(build / kCachedArchive, record.release));
  Checker checker(build / kGameFolder, contents, record.release.unpacked, on_checked);
  std::unordered_set<std::string> expected;
  const auto& entries = archive.entries();
  // The unpack tool lets a later entry of the same name replace an earlier one.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    fs::path relative = entry_path(entry->name);
    if (relative.empty() || !expected.insert(relative.generic_string()).second) continue;
    for (fs::path parent = relative.parent_path(); !parent.empty(); parent = parent.parent_path())
      expected.insert(parent.generic_string());
    checker.entry(*entry, relative);
  }
  checker.extras(expected);
  return std::move(checker).finish();
}

}  // namespace

fs::path entry_path(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  fs::path path = fs::path(name).lexically_normal();
  if (path == ".") return {};
  std::string text = path.generic_string();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string_view difference_name(Difference kind) {
  switch (kind) {
    case Difference::changed:
      return "changed";
    case Difference::missing:
      return "missing";
    case Difference::extra:
      return "extra";
  }
  return "changed";
}

bool FileCheck::intact() const {
  return std::none_of(differences.begin(), differences.end(),
                      [](const auto& d) { return d.kind != Difference::extra; });
}

Result<FileCheck> check_files(const Install& install, const release::Signed& record,
                              const OnChecked& on_checked) {
  return check(install, record, /*contents=*/true, on_checked);
}

Result<FileCheck> check_file_sizes(const Install& install, const release::Signed& record) {
  return check(install, record, /*contents=*/false, {});
}

}  // namespace kv::install
