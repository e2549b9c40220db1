#pragma once
// Bytes that do not compress, different for every seed and the same on every run, so
// archives built from them have stable, predictable block boundaries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Bytes that deflate about 3:1 like a game's text data, different for every seed.
inline std::string words(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "vell ",  "kestrine ", "mesh ",  "texture ", "0.25 ", "shader ", "level ",
      "audio ", "{x:",       "1024} ", "\n",       "bone ", "anim "};
  std::string out;
  out.reserve(size + 16);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    out += kWords[(state >> 33) % std::size(kWords)];
  }
  out.resize(size);
  return out;
}

}  // namespace kv::test
