// Feeds arbitrary bytes to the ZIP directory reader, the archive checks and, for an
// archive they pass, the unpack into a fresh folder. Anything may be refused; nothing may
// crash, hang, leak, inflate past its limit or write outside that folder's tree.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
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
  // Also where the checks stop earlier (a size deferred to a data descriptor).
  (void)archive->check_disjoint();
  if (!kv::install::check_archive(*archive, total)) return 0;
  constexpr std::uint64_t kMaxUnpack = 4 << 20;
  if (total > kMaxUnpack) return 0;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kv-zip-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 0;
  (void)kv::install::unpack(*archive, pattern, {.workers = 1});
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}
