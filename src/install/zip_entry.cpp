// One entry: its local header checked against the central directory, and its data
// inflated under a byte limit with the CRC checked.
#include <algorithm>
#include <array>

#include "install/inflate.hpp"
#include "install/zip.hpp"
#include "install/zip_fields.hpp"

namespace kv::install::zip {
namespace {

using detail::Fields;

constexpr std::size_t kLocalSize = 30;
// Compressed bytes read at a time: large enough that a read costs little per byte.
constexpr std::size_t kInput = 64 * 1024;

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

}  // namespace

Result<std::uint64_t> Archive::open_entry(std::size_t index) {
  KV_TRY(Opened opened, open_checked(index));
  return opened.data;
}

Result<Archive::Opened> Archive::open_checked(std::size_t index) {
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
  return Opened{.data = data,
                .zip64 = detail::find_extra(local.extra, detail::kZip64ExtraId).has_value()};
}

// A data descriptor: an optional signature, the CRC, then both sizes, in 8 bytes each
// where the local header has a ZIP64 field and in 4 otherwise.
Result<std::uint64_t> Archive::end_of(std::size_t index, const Opened& opened) {
  const Entry& entry = entries_[index];
  const std::uint64_t data_end = opened.data + entry.compressed_size;
  if (!entry.data_descriptor()) return data_end;
  std::uint64_t length = 4 + (opened.zip64 ? 16 : 8);
  if (directory_start_ - data_end >= 4) {
    std::string signature(4, '\0');
    KV_CHECK(source_->read_at(data_end, signature));
    if (detail::u32_at(signature, 0) == detail::kDescriptorSignature) length += 4;
  }
  if (length > directory_start_ - data_end)
    return fail(bad_entry(entry, "data descriptor overlaps the central directory"));
  return data_end + length;
}

Result<void> Archive::check_disjoint() {
  struct Extent {
    std::uint64_t begin, end;
    std::size_t index;
  };
  std::vector<Extent> extents;
  extents.reserve(entries_.size());
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    KV_TRY(Opened opened, open_checked(index));
    KV_TRY(std::uint64_t end, end_of(index, opened));
    extents.push_back({entries_[index].local_offset, end, index});
  }
  // In offset order, no two overlap when none overlaps the one before it.
  std::ranges::sort(extents, {}, &Extent::begin);
  for (std::size_t k = 1; k < extents.size(); ++k) {
    if (extents[k].begin < extents[k - 1].end)
      return fail(detail::malformed("entries " + entries_[extents[k - 1].index].name + " and " +
                                    entries_[extents[k].index].name + " share bytes"));
  }
  return {};
}

Result<std::string> Archive::local_extra(std::size_t index) {
  KV_TRY(LocalHeader local, read_local(*source_, entries_.at(index)));
  return std::move(local.extra);
}

Result<EntryData> Archive::data(std::size_t index, std::uint64_t data_offset,
                                Decoder decoder) const {
  const Entry& entry = entries_.at(index);
  if (entry.method == kStored && entry.compressed_size != entry.uncompressed_size)
    return fail(bad_entry(entry, "stored entry with differing sizes"));
  std::unique_ptr<Inflate> inflate;
  if (entry.method == kDeflated) {
    KV_TRY(inflate, Inflate::start(decoder));
  }
  return EntryData(*source_, entry, data_offset, std::move(inflate));
}

Result<std::string> Archive::read(std::size_t index, std::uint64_t limit) {
  KV_TRY(std::uint64_t offset, open_entry(index));
  const Entry& entry = entries_[index];
  KV_TRY(EntryData data, this->data(index, offset));
  std::string out;
  std::array<char, 8192> piece;
  for (;;) {
    auto got = data.next(piece);
    if (!got) return fail(std::move(got).error().with("ZIP entry " + entry.name));
    if (*got == 0) return out;
    if (*got > limit || out.size() > limit - *got)
      return fail(
          Error::over_limit("more than the limit came out").with("ZIP entry " + entry.name));
    out.append(piece.data(), *got);
  }
}

EntryData::EntryData(Source& source, const Entry& entry, std::uint64_t offset,
                     std::unique_ptr<Inflate> inflate)
    : source_(&source),
      inflate_(std::move(inflate)),
      offset_(offset),
      compressed_(entry.compressed_size),
      expected_size_(entry.uncompressed_size),
      expected_crc_(entry.crc),
      input_(inflate_ ? kInput : 0) {}

Result<void> EntryData::refill() {
  std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), compressed_ - read_));
  KV_CHECK(source_->read_direct(offset_ + read_, std::span(input_.data(), take)));
  read_ += take;
  pending_ = std::span<const char>(input_.data(), take);
  return {};
}

Result<std::size_t> EntryData::produce(std::span<char> out) {
  if (!inflate_) {
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), compressed_ - read_));
    KV_CHECK(source_->read_direct(offset_ + read_, out.first(take)));
    read_ += take;
    return take;
  }
  while (!finished_) {
    if (pending_.empty() && read_ < compressed_) KV_CHECK(refill());
    KV_TRY(auto step, inflate_->step(pending_, out));
    pending_ = pending_.subspan(step.consumed);
    finished_ = step.finished;
    if (finished_ && (!pending_.empty() || read_ < compressed_))
      return fail(Error::plain("data after the end of the deflate stream"));
    if (step.produced > 0) return step.produced;
    if (pending_.empty() && read_ == compressed_ && !finished_)
      return fail(Error::plain("deflate data ends early"));
  }
  return 0;
}

Result<std::size_t> EntryData::next(std::span<char> out) {
  if (out.empty()) return fail(Error::plain("no room to inflate into"));
  KV_TRY(std::size_t got, produce(out));
  if (got > expected_size_ - produced_)
    return fail(Error::plain("size differs from the central directory"));
  produced_ += got;
  if (got > 0) {
    crc_ = crc32(crc_, out.first(got));
    return got;
  }
  if (produced_ != expected_size_)
    return fail(Error::plain("size differs from the central directory"));
  if (crc_ != expected_crc_) return fail(Error::plain("CRC mismatch"));
  return 0;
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
