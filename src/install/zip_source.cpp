// The two places an archive's bytes come from: a file, read through one small
// buffer, and a block of memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "install/zip.hpp"
#include "platform/descriptor.hpp"
#include "platform/files.hpp"

namespace kv::install::zip {
namespace {

Error past_end(std::uint64_t offset, std::size_t length) {
  return Error::plain("ZIP archive truncated: " + std::to_string(length) +
                      " bytes wanted at offset " + std::to_string(offset));
}

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read_at(std::uint64_t offset, std::span<char> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return fail(past_end(offset, out.size()));
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }
  Result<void> read_direct(std::uint64_t offset, std::span<char> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return fail(past_end(offset, out.size()));
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::string_view bytes_;
};

// Every read goes through one buffer of 8,192 bytes: the directory is walked in
// small steps, and each step would otherwise be a system call.
class FileSource final : public Source {
 public:
  static constexpr std::size_t kBuffer = 8192;

  FileSource(platform::Descriptor file, std::uint64_t size, std::filesystem::path path)
      : file_(std::move(file)), size_(size), path_(std::move(path)) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }

  Result<void> read_at(std::uint64_t offset, std::span<char> out) override {
    if (offset > size_ || out.size() > size_ - offset) return fail(past_end(offset, out.size()));
    while (!out.empty()) {
      if (offset < start_ || offset >= start_ + filled_) KV_CHECK(fill(offset));
      std::size_t skip = static_cast<std::size_t>(offset - start_);
      std::size_t take = std::min(out.size(), filled_ - skip);
      std::memcpy(out.data(), buffer_.data() + skip, take);
      out = out.subspan(take);
      offset += take;
    }
    return {};
  }

  Result<void> read_direct(std::uint64_t offset, std::span<char> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return fail(past_end(offset, out.size()));
    KV_TRY(std::size_t got, file_.read_at(offset, out, "read " + path_.string()));
    if (got < out.size())
      return fail(Error::plain("ZIP archive shrank while it was read: " + path_.string()));
    return {};
  }

 private:
  Result<void> fill(std::uint64_t offset) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size_ - offset));
    KV_CHECK(read_direct(offset, std::span(buffer_.data(), want)));
    start_ = offset;
    filled_ = want;
    return {};
  }

  platform::Descriptor file_;
  std::uint64_t size_;
  std::filesystem::path path_;
  std::array<char, kBuffer> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

Result<Archive> Archive::open_file(const std::filesystem::path& path) {
  KV_TRY(platform::Descriptor file, platform::open_regular(path, platform::FinalLink::followed));
  auto size = file.length();
  if (!size) return fail(Error::system(size.error().code(), "examine " + path.string()));
  // The reader's refusals name no file; the one it was reading is told.
  return about(open(std::make_unique<FileSource>(std::move(file), *size, path)), path.string());
}

Result<Archive> Archive::open_memory(std::string_view bytes) {
  return open(std::make_unique<MemorySource>(bytes));
}

}  // namespace kv::install::zip
