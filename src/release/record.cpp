#include "release/record.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::release {

Result<std::optional<std::string>> read_record(const std::filesystem::path& path, Error oversized) {
  // Where a record's path leads, as its size is judged: a link to a regular file is read
  // (the record is verified like a download, wherever it lies), anything but a regular
  // file is refused.
  auto bytes = platform::read_file(path, kMaxDocument, platform::FinalLink::followed);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // As std::filesystem::exists judges a missing file.
  if (bytes.error().code() == ENOENT || bytes.error().code() == ENOTDIR) return std::nullopt;
  if (bytes.error().is_over_limit()) return fail(std::move(oversized));
  return fail(std::move(bytes).error());
}

}  // namespace kv::release
