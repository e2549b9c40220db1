#include "platform/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = std::size_t{1} << 20;

class Copier {
 public:
  explicit Copier(const OnBytes& on_bytes) : on_bytes_(on_bytes), buffer_(kBuffer) {}

  Result<void> copy(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0)
      return fail(Error::last_system("examine " + from.string()));
    if (S_ISDIR(info.st_mode)) return folder(from, to, info.st_mode & 07777);
    if (S_ISREG(info.st_mode)) return file(from, to, info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) return link(from, to);
    return fail(Error::plain("cannot copy " + from.string() + ": not a file, folder or link"));
  }

 private:
  Result<void> folder(const fs::path& from, const fs::path& to, mode_t mode) {
    if (::mkdir(to.c_str(), 0700) != 0) return fail(Error::last_system("create " + to.string()));
    std::error_code error;
    for (fs::directory_iterator it(from, error); !error && it != fs::directory_iterator();
         it.increment(error))
      KV_CHECK(copy(it->path(), to / it->path().filename()));
    if (error) return fail(Error::system(error.value(), "list " + from.string()));
    if (::chmod(to.c_str(), mode) != 0) return fail(Error::last_system("chmod " + to.string()));
    Descriptor made(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!made) return fail(Error::last_system("open " + to.string()));
    return full_flush(made.get());  // the entries' names reach the device too
  }

  Result<void> file(const fs::path& from, const fs::path& to, mode_t mode) {
    KV_TRY(Descriptor in, open_regular(from, FinalLink::refused));
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return fail(Error::last_system("create " + to.string()));
    for (;;) {
      KV_TRY(std::size_t got, in.read_all(buffer_, "read " + from.string()));
      if (got == 0) break;
      KV_CHECK(out.write_all(std::span(buffer_).first(got), "write " + to.string()));
      done_ += got;
      if (on_bytes_) on_bytes_(done_);
    }
    if (::fchmod(out.get(), mode) != 0) return fail(Error::last_system("chmod " + to.string()));
    return about(full_flush(out.get()), to.string());
  }

  Result<void> link(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::path target = fs::read_symlink(from, error);
    if (error) return fail(Error::system(error.value(), "read link " + from.string()));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return fail(Error::last_system("create link " + to.string()));
    return {};
  }

  const OnBytes& on_bytes_;
  std::vector<char> buffer_;
  std::uint64_t done_ = 0;
};

Result<void> same_file(const fs::path& a, const fs::path& b, std::uint64_t& done,
                       const OnBytes& on_bytes) {
  KV_TRY(Descriptor left, open_regular(a, FinalLink::refused));
  KV_TRY(Descriptor right, open_regular(b, FinalLink::refused));
  std::vector<char> one(kBuffer), two(kBuffer);
  for (;;) {
    KV_TRY(std::size_t got, left.read_all(one, "read " + a.string()));
    KV_TRY(std::size_t other, right.read_all(two, "read " + b.string()));
    if (got != other ||
        !std::equal(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(got), two.begin()))
      return fail(Error::plain(b.string() + " differs from " + a.string()));
    if (got == 0) return {};
    done += got;
    if (on_bytes) on_bytes(done);
  }
}

}  // namespace

Result<std::uint64_t> content_size(const fs::path& path) {
  std::error_code error;
  auto type = fs::symlink_status(path, error).type();
  if (error) return fail(Error::system(error.value(), "examine " + path.string()));
  if (type == fs::file_type::regular) {
    auto size = fs::file_size(path, error);
    if (error) return fail(Error::system(error.value(), "examine " + path.string()));
    return std::uint64_t{size};
  }
  if (type != fs::file_type::directory) return std::uint64_t{0};
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // An entry removed meanwhile holds nothing any more; it is no error.
    std::error_code gone;
    if (it->symlink_status(gone).type() != fs::file_type::regular) continue;
    auto size = it->file_size(gone);
    if (!gone) total += size;
  }
  if (error) return fail(Error::system(error.value(), "list " + path.string()));
  return total;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to, const OnBytes& on_bytes) {
  return Copier(on_bytes).copy(from, to);
}

Result<void> same_tree(const fs::path& original, const fs::path& copy, const OnBytes& on_bytes) {
  std::uint64_t done = 0;
  auto compare = [&](const fs::path& a, const fs::path& b) -> Result<void> {
    std::error_code error, other;
    auto kind = fs::symlink_status(a, error).type();
    if (error || kind != fs::symlink_status(b, other).type() || other)
      return fail(Error::plain(b.string() + " is not what " + a.string() + " is"));
    if (kind == fs::file_type::regular) return same_file(a, b, done, on_bytes);
    if (kind == fs::file_type::symlink && fs::read_symlink(a, error) != fs::read_symlink(b, other))
      return fail(Error::plain(b.string() + " points elsewhere than " + a.string()));
    return {};
  };
  KV_CHECK(compare(original, copy));
  std::error_code error;
  if (fs::symlink_status(original, error).type() != fs::file_type::directory) return {};
  std::uint64_t entries = 0;
  for (fs::recursive_directory_iterator it(original, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error), ++entries)
    KV_CHECK(compare(it->path(), copy / it->path().lexically_relative(original)));
  if (error) return fail(Error::system(error.value(), "list " + original.string()));
  std::uint64_t copied = 0;
  for (fs::recursive_directory_iterator it(copy, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    ++copied;
  if (copied != entries) return fail(Error::plain(copy.string() + " holds more than the original"));
  return {};
}

}  // namespace kv::platform
