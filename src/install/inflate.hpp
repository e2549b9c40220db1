#pragma once
// Raw deflate decoding in pieces, so an entry of any size passes through buffers of a
// fixed size. Two decoders: ISA-L's, about twice as fast as zlib's on x86-64 and used
// where it was built in with its assembly, and zlib's everywhere else (ISA-L's arm64
// build outside Linux falls back to its plain C code, slower than zlib).

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace kv::install {

enum class Decoder { zlib, isal };

// The decoder this build uses: ISA-L when it was built in, else zlib.
Decoder default_decoder();
// Whether this build has the decoder at all.
bool has_decoder(Decoder decoder);

class Inflate {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool finished = false;     // the deflate stream's last block has ended
  };
  static Result<std::unique_ptr<Inflate>> start(Decoder decoder);
  virtual ~Inflate() = default;

  // Decodes from `in` into `out` as far as either allows; damaged data is an error.
  virtual Result<Step> step(std::span<const char> in, std::span<char> out) = 0;
};

// CRC-32 as ZIP uses it, continued from `crc` (0 to begin); the fastest code this build has.
std::uint32_t crc32(std::uint32_t crc, std::span<const char> bytes);

}  // namespace kv::install
