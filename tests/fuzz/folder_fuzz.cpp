// Feeds arbitrary bytes to the reader of "folder.json". Anything may be refused;
// nothing may crash. A setting that reads names an absolute path, and writing that
// path back gives bytes that read as the same path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto folder = kv::parse_folder_setting(bytes);
  if (!folder) return 0;
  if (!folder->is_absolute()) std::abort();
  auto written = kv::folder_setting_bytes(*folder);
  if (!written) std::abort();  // a path that was read from JSON is valid UTF-8
  auto again = kv::parse_folder_setting(*written);
  if (!again || *again != *folder) std::abort();
  (void)kv::display_path(*folder);
  return 0;
}
