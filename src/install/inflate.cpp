#include "install/inflate.hpp"

#include <zlib.h>

#include <string>

#ifdef KV_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace kv::install {
namespace {

Error damaged(std::string_view why) {
  return Error::plain("damaged deflate data: " + std::string(why));
}

class ZlibInflate final : public Inflate {
 public:
  ZlibInflate() { ok_ = ::inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~ZlibInflate() override {
    if (ok_) ::inflateEnd(&stream_);
  }
  ZlibInflate(const ZlibInflate&) = delete;
  ZlibInflate& operator=(const ZlibInflate&) = delete;
  bool ok() const { return ok_; }

  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    int status = ::inflate(&stream_, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      return fail(damaged(stream_.msg ? stream_.msg : "zlib error"));
    return Step{in.size() - stream_.avail_in, out.size() - stream_.avail_out,
                status == Z_STREAM_END};
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

#ifdef KV_HAVE_ISAL
class IsalInflate final : public Inflate {
 public:
  IsalInflate() {
    ::isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // raw deflate; the caller checks the CRC itself
  }

  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    state_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    state_.avail_in = static_cast<std::uint32_t>(in.size());
    state_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    state_.avail_out = static_cast<std::uint32_t>(out.size());
    int status = ::isal_inflate(&state_);
    if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT && status != ISAL_OUT_OVERFLOW)
      return fail(damaged("ISA-L status " + std::to_string(status)));
    bool finished = state_.block_state == ISAL_BLOCK_FINISH;
    // ISA-L reads ahead into a bit buffer; at the end, whole bytes left there were
    // never part of the stream.
    std::size_t unread = finished ? static_cast<std::size_t>(state_.read_in_length / 8) : 0;
    return Step{in.size() - state_.avail_in - unread, out.size() - state_.avail_out, finished};
  }

 private:
  inflate_state state_{};
};
#endif

}  // namespace

Decoder default_decoder() {
#ifdef KV_HAVE_ISAL
  return Decoder::isal;
#else
  return Decoder::zlib;
#endif
}

bool has_decoder(Decoder decoder) {
#ifdef KV_HAVE_ISAL
  (void)decoder;
  return true;
#else
  return decoder == Decoder::zlib;
#endif
}

Result<std::unique_ptr<Inflate>> Inflate::start(Decoder decoder) {
#ifdef KV_HAVE_ISAL
  if (decoder == Decoder::isal) return std::make_unique<IsalInflate>();
#endif
  if (decoder != Decoder::zlib) return fail(Error::plain("this build has no ISA-L decoder"));
  auto zlib = std::make_unique<ZlibInflate>();
  if (!zlib->ok()) return fail(Error::plain("zlib could not start"));
  return zlib;
}

std::uint32_t crc32(std::uint32_t crc, std::span<const char> bytes) {
#ifdef KV_HAVE_ISAL
  return ::crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#else
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
#endif
}

}  // namespace kv::install
