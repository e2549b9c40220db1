#pragma once
// Little-endian fields of ZIP records (internal to the ZIP reader).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kv::install::zip::detail {

// Reads fixed fields one after the other; the caller has checked the length.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  void skip(std::size_t count) { pos_ += count; }

 private:
  std::uint64_t take(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += count;
    return value;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

inline std::uint32_t u32_at(std::string_view bytes, std::size_t pos) {
  return Fields(bytes.substr(pos, 4)).u32();
}

// What the reader says of an archive whose records cannot be taken as they stand.
inline Error malformed(std::string what) {
  return Error::plain("malformed ZIP archive: " + std::move(what));
}

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

inline constexpr std::uint16_t kMax16 = 0xFFFF;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// The data of the first extra-field record with `id`, if the extra area holds one.
// A malformed tail of the area ends the walk: such padding is common and harmless.
inline std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id) {
  while (extra.size() >= 4) {
    Fields header(extra);
    std::uint16_t record_id = header.u16();
    std::uint16_t length = header.u16();
    if (length > extra.size() - 4) return std::nullopt;
    if (record_id == id) return extra.substr(4, length);
    extra.remove_prefix(4 + std::size_t{length});
  }
  return std::nullopt;
}

}  // namespace kv::install::zip::detail
