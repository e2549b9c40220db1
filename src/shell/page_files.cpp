#include "shell/page_files.hpp"

#include <brotli/decode.h>

namespace kv::shell {

Result<std::string> decompress(std::span<const unsigned char> compressed, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t length = size;
  auto outcome = BrotliDecoderDecompress(compressed.size(), compressed.data(), &length,
                                         reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (outcome != BROTLI_DECODER_RESULT_SUCCESS || length != size)
    return fail(Error::plain("embedded page file is corrupt"));
  return bytes;
}

PageFiles::PageFiles(std::span<const app::EmbeddedFile> files)
    : files_(files), cache_(files.size()) {}

std::optional<Result<PageFile>> PageFiles::find(std::string_view path) {
  for (std::size_t index = 0; index < files_.size(); ++index) {
    const auto& file = files_[index];
    if (file.path != path) continue;
    if (!cache_[index]) {
      auto bytes = decompress(file.compressed, file.size);
      if (!bytes) return Result<PageFile>(fail(std::move(bytes).error().with(std::string(path))));
      cache_[index] = std::move(*bytes);
    }
    return Result<PageFile>(PageFile{file.mime, *cache_[index]});
  }
  return std::nullopt;
}

}  // namespace kv::shell
