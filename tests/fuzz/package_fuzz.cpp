// Feeds arbitrary bytes to the launcher package check: anything may be refused;
// nothing may crash, hang, leak or inflate past the executable limit. An accepted
// package's executable always carries both markers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/updater.hpp"

namespace {

constexpr std::uint64_t kBuild = 20261215133000;
constexpr std::string_view kKeyText =
    "5f3a1c0e9b8d7a6f5e4d3c2b1a0f9e8d7c6b5a49382716059f8e7d6c5b4a3928";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto executable = kv::launcher::check_package(bytes, kBuild, kKeyText);
  if (executable && (executable->find("Launcher 20261215133000") == std::string::npos ||
                     executable->find(kKeyText) == std::string::npos))
    std::abort();
  return 0;
}
