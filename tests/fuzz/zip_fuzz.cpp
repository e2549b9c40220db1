// Feeds arbitrary bytes to the ZIP directory reader and the archive checks. Anything
// may be refused; nothing may crash, hang, leak or inflate past its limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/extract.hpp"
#include "install/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto archive = kv::install::zip::Archive::open_memory(bytes);
  if (!archive) return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    total += archive->entries()[i].uncompressed_size;
    constexpr std::uint64_t kLimit = 1 << 20;
    if (auto read = archive->read(i, kLimit); read && read->size() > kLimit) std::abort();
  }
  (void)kv::install::check_archive(*archive, total);
  return 0;
}
