#pragma once
// The embedded page files as the shell serves them: looked up by request path,
// decompressed on first request and kept for the rest of the run.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded.hpp"
#include "base/error.hpp"

namespace kv::shell {

struct PageFile {
  std::string_view mime;
  std::string_view bytes;  // valid as long as the PageFiles lives
};

class PageFiles {
 public:
  explicit PageFiles(std::span<const app::EmbeddedFile> files);

  // Nothing for a path that is not embedded; an error when the stored bytes are corrupt.
  std::optional<Result<PageFile>> find(std::string_view path);

 private:
  std::span<const app::EmbeddedFile> files_;
  std::vector<std::optional<std::string>> cache_;  // one entry per file, filled on demand
};

// Brotli-decompresses a stream that must expand to exactly `size` bytes.
Result<std::string> decompress(std::span<const unsigned char> compressed, std::size_t size);

}  // namespace kv::shell
