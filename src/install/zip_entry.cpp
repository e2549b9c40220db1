// One entry: its local header checked against the central directory, and its data
// inflated under a byte limit with the CRC checked.
#include <zlib.h>

#include <algorithm>
#include <array>

#include "install/zip.hpp"
#include "install/zip_fields.hpp"

namespace kv::install::zip {
namespace {

using detail::Fields;

constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kChunk = 8192;

// The flag bits that change how an entry is read or named. Writers differ in the
// other bits (compression hints) between the two headers without harm.
constexpr std::uint16_t kSignificantFlags = kFlagEncrypted | kFlagDataDescriptor |
                                            kFlagStrongEncryption | kFlagUtf8 |
                                            kFlagMaskedLocalHeader;

Error bad_entry(const Entry& entry, std::string what) {
  return Error::plain("ZIP entry " + entry.name + ": " + std::move(what));
}

struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::string name;
  std::string extra;
};

Result<LocalHeader> read_local(Source& source, const Entry& entry) {
  std::string fixed(kLocalSize, '\0');
  KV_CHECK(source.read_at(entry.local_offset, fixed));
  Fields header(fixed);
  if (header.u32() != detail::kLocalSignature)
    return fail(bad_entry(entry, "local header signature missing"));
  LocalHeader local;
  header.skip(2);  // version needed
  local.flags = header.u16();
  local.method = header.u16();
  header.skip(4);  // time and date
  local.crc = header.u32();
  local.compressed_size = header.u32();
  local.uncompressed_size = header.u32();
  std::size_t name_length = header.u16();
  std::size_t extra_length = header.u16();
  local.name.resize(name_length);
  KV_CHECK(source.read_at(entry.local_offset + kLocalSize, local.name));
  local.extra.resize(extra_length);
  KV_CHECK(source.read_at(entry.local_offset + kLocalSize + name_length, local.extra));
  return local;
}

// Without a data descriptor the local header repeats CRC and sizes; ZIP64 local
// headers carry both sizes in their extra field.
Result<void> check_local_sizes(const Entry& entry, LocalHeader& local) {
  if (entry.data_descriptor()) return {};
  if (local.compressed_size == detail::kMax32 || local.uncompressed_size == detail::kMax32) {
    auto field = detail::find_extra(local.extra, detail::kZip64ExtraId);
    if (!field || field->size() < 16)
      return fail(bad_entry(entry, "local ZIP64 extra field missing"));
    Fields values(*field);
    local.uncompressed_size = values.u64();
    local.compressed_size = values.u64();
  }
  if (local.crc != entry.crc || local.compressed_size != entry.compressed_size ||
      local.uncompressed_size != entry.uncompressed_size)
    return fail(
        bad_entry(entry, "local header disagrees with the central directory on CRC or sizes"));
  return {};
}

// Appends to `out`, refusing to let it grow past `limit`.
Result<void> append_bounded(std::string& out, std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() > limit - out.size())
    return fail(Error::over_limit("more than the limit came out"));
  out.append(bytes);
  return {};
}

class Inflater {
 public:
  Inflater() { ok_ = ::inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) ::inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  bool finished() const { return finished_; }

  // Inflates one piece of input; returns false on damaged data.
  Result<void> feed(std::string_view input, std::string& out, std::uint64_t limit) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<char, kChunk> buffer;
    while (!finished_ && (stream_.avail_in > 0 || stream_.avail_out == 0)) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      int status = ::inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return fail(Error::plain(std::string("damaged deflate data: ") +
                                 (stream_.msg ? stream_.msg : "zlib error")));
      KV_CHECK(append_bounded(out, {buffer.data(), buffer.size() - stream_.avail_out}, limit));
      if (status == Z_STREAM_END) finished_ = true;
      if (status == Z_BUF_ERROR) break;
    }
    if (finished_ && stream_.avail_in > 0)
      return fail(Error::plain("data after the end of the deflate stream"));
    return {};
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool finished_ = false;
};

Result<std::string> read_data(Source& source, const Entry& entry, std::uint64_t offset,
                              std::uint64_t limit) {
  std::string out;
  Inflater inflater;
  if (entry.method == kDeflated && !inflater.ok())
    return fail(Error::plain("zlib could not start"));
  std::array<char, kChunk> buffer;
  for (std::uint64_t done = 0; done < entry.compressed_size;) {
    std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), entry.compressed_size - done));
    KV_CHECK(source.read_at(offset + done, std::span(buffer.data(), take)));
    std::string_view piece(buffer.data(), take);
    if (entry.method == kStored)
      KV_CHECK(append_bounded(out, piece, limit));
    else
      KV_CHECK(inflater.feed(piece, out, limit));
    done += take;
  }
  if (entry.method == kDeflated && !inflater.finished()) {
    KV_CHECK(inflater.feed({}, out, limit));
    if (!inflater.finished()) return fail(Error::plain("deflate data ends early"));
  }
  if (out.size() != entry.uncompressed_size)
    return fail(Error::plain("size differs from the central directory"));
  auto crc = ::crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size());
  if (crc != entry.crc) return fail(Error::plain("CRC mismatch"));
  return out;
}

}  // namespace

Result<std::uint64_t> Archive::open_entry(std::size_t index) {
  const Entry& entry = entries_.at(index);
  if (entry.local_offset > directory_start_ || directory_start_ - entry.local_offset < kLocalSize)
    return fail(bad_entry(entry, "local header overlaps the central directory"));
  KV_TRY(LocalHeader local, read_local(*source_, entry));
  if (local.name != entry.raw_name)
    return fail(bad_entry(entry, "local header names another entry"));
  if (local.method != entry.method ||
      (local.flags & kSignificantFlags) != (entry.flags & kSignificantFlags))
    return fail(
        bad_entry(entry, "local header disagrees with the central directory on method or flags"));
  if (entry.encrypted() || (local.flags & kFlagMaskedLocalHeader))
    return fail(bad_entry(entry, "encrypted entries are not supported"));
  if (entry.method != kStored && entry.method != kDeflated)
    return fail(bad_entry(
        entry, "compression method " + std::to_string(entry.method) + " is not supported"));
  KV_CHECK(check_local_sizes(entry, local));
  std::uint64_t data = entry.local_offset + kLocalSize + local.name.size() + local.extra.size();
  if (data > directory_start_ || entry.compressed_size > directory_start_ - data)
    return fail(bad_entry(entry, "data overlaps the central directory"));
  return data;
}

Result<std::string> Archive::local_extra(std::size_t index) {
  KV_TRY(LocalHeader local, read_local(*source_, entries_.at(index)));
  return std::move(local.extra);
}

Result<std::string> Archive::read(std::size_t index, std::uint64_t limit) {
  KV_TRY(std::uint64_t data, open_entry(index));
  const Entry& entry = entries_[index];
  if (entry.method == kStored && entry.compressed_size != entry.uncompressed_size)
    return fail(bad_entry(entry, "stored entry with differing sizes"));
  return context(read_data(*source_, entry, data, limit), "ZIP entry " + entry.name);
}

std::optional<std::size_t> Archive::find(std::string_view raw_name) const {
  auto hit = std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.raw_name == raw_name; });
  if (hit == entries_.end()) return std::nullopt;
  return static_cast<std::size_t>(hit - entries_.begin());
}

Result<std::size_t> Archive::lookup(std::string_view raw_name) const {
  if (auto index = find(raw_name)) return *index;
  return fail(Error::plain("ZIP entry not found: " + std::string(raw_name)));
}

}  // namespace kv::install::zip
