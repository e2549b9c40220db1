#pragma once
// Editing bytes without changing their CRC-32, as anyone can: CRC-32 is affine over
// GF(2), and the 32 bits of any 4 consecutive bytes reach every value, so 4 bytes
// chosen after an edit bring the CRC-32 back. Tests use it to show that a CRC-32 match
// proves nothing about content.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::test {

inline std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Sets the 4 bytes of `bytes` at `at` so that the CRC-32 of the whole is `crc`; false
// when there are no 4 bytes there.
[[nodiscard]] inline bool force_crc32(std::string& bytes, std::size_t at, std::uint32_t crc) {
  if (at + 4 > bytes.size()) return false;
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = 0;
  // For messages of one length, crc(a ^ b) = crc(a) ^ crc(b) ^ crc(zeros): the bits the
  // 4 bytes must contribute, and what each of their 32 bits contributes, with the
  // trailing bytes taken as zeros through crc32_combine.
  const std::uint32_t missing = crc32_of(bytes) ^ crc;
  const std::size_t after = bytes.size() - at - 4;
  const std::uint32_t zeros_after = crc32_of(std::string(after, '\0'));
  auto contribution = [&](std::string_view four) {
    return static_cast<std::uint32_t>(
        ::crc32_combine(crc32_of(four), zeros_after, static_cast<z_off_t>(after)));
  };
  const std::uint32_t zero = contribution(std::string(4, '\0'));
  // Gaussian elimination: basis[b] has b as its highest bit, made of the bits in used[b].
  std::array<std::uint32_t, 32> basis{}, used{};
  for (unsigned bit = 0; bit < 32; ++bit) {
    std::string four(4, '\0');
    four[bit / 8] = static_cast<char>(1u << (bit % 8));
    std::uint32_t value = contribution(four) ^ zero, made = 1u << bit;
    for (int b = 31; b >= 0 && value != 0; --b) {
      if (!(value >> b & 1)) continue;
      if (basis[b] == 0) {
        basis[b] = value;
        used[b] = made;
        break;
      }
      value ^= basis[b];
      made ^= used[b];
    }
  }
  std::uint32_t left = missing, flips = 0;
  for (int b = 31; b >= 0; --b)
    if (left >> b & 1) {
      left ^= basis[b];
      flips ^= used[b];
    }
  for (unsigned bit = 0; bit < 32; ++bit)
    if (flips >> bit & 1) bytes[at + bit / 8] ^= static_cast<char>(1u << (bit % 8));
  return left == 0;  // always, for CRC-32
}

}  // namespace kv::test
