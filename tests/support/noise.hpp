#pragma once
// Bytes that do not compress, different for every seed and the same on every run, so
// archives built from them have stable, predictable block boundaries.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::test {

inline std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& byte : out) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return out;
}

}  // namespace kv::test
