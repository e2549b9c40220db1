#pragma once
// Our reader of a ZIP archive. The archive checks before unpacking are
// security-critical, and the unpack writes with this same reader, so nothing can read
// the archive otherwise than the checks did. It reads the central directory itself
// (ZIP64 included), cross-checks every local header against it, and inflates an entry
// only on request, under a byte limit and with its CRC checked.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/inflate.hpp"

namespace kv::install::zip {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;
// Strong encryption with the local header's values masked (general-purpose bit 13).
inline constexpr std::uint16_t kFlagMaskedLocalHeader = 1u << 13;

// The file types of the Unix mode that Unix and macOS archivers keep, as the format
// stores them (the same numbers on every system, whatever its own <sys/stat.h> says).
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeFile = 0100000;
inline constexpr std::uint32_t kTypeFolder = 0040000;
inline constexpr std::uint32_t kTypeLink = 0120000;

// One entry as the central directory describes it (ZIP64 values already applied).
struct Entry {
  std::string raw_name;  // the name bytes exactly as stored
  std::string name;      // decoded: UTF-8 when flagged, else code page 437, as UTF-8
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;  // of the local header
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t dos_time = 0;  // MS-DOS local time and date of the last change
  std::uint16_t dos_date = 0;
  std::string extra;  // the central directory's extra fields, as stored

  bool encrypted() const { return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0; }
  // Sizes and CRC follow the data instead of preceding it (general-purpose bit 3).
  bool data_descriptor() const { return (flags & kFlagDataDescriptor) != 0; }
  bool utf8() const { return (flags & kFlagUtf8) != 0; }
  // The Unix mode that Unix and macOS archivers keep in the upper 16 bits; 0 if none.
  std::uint32_t unix_mode() const { return external_attributes >> 16; }
  // Its Unix file type (kType*); 0 when the archiver kept no Unix mode.
  std::uint32_t unix_type() const { return unix_mode() & kTypeMask; }
  // A symbolic link. Its target is the entry's data.
  bool symlink() const { return unix_type() == kTypeLink; }
  // A folder: a name ending in a slash, or the Unix folder type.
  bool folder() const { return name.ends_with('/') || unix_type() == kTypeFolder; }
};

// Where the archive's bytes come from: a file or a block of memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; reading past the end is an error.
  virtual Result<void> read_at(std::uint64_t offset, std::span<char> out) = 0;
  // As read_at, without the shared buffer: safe to call from several threads at once.
  virtual Result<void> read_direct(std::uint64_t offset, std::span<char> out) const = 0;
};

// One entry's data, uncompressed, in pieces: never more than the central directory
// announces, and at the end the size and CRC checked. Reads through read_direct, so
// several entries of one archive may be read at once on different threads.
class EntryData {
 public:
  EntryData(Source& source, const Entry& entry, std::uint64_t offset,
            std::unique_ptr<Inflate> inflate);
  // Fills the front of `out` and says how much; 0 once the entry has ended whole.
  Result<std::size_t> next(std::span<char> out);
  std::uint64_t produced() const { return produced_; }

 private:
  Result<void> refill();
  Result<std::size_t> produce(std::span<char> out);

  Source* source_;
  std::unique_ptr<Inflate> inflate_;  // none for a stored entry
  std::uint64_t offset_;
  std::uint64_t compressed_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::vector<char> input_;
  std::span<const char> pending_;
  std::uint64_t read_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
};

class Archive {
 public:
  // Reads the file through a buffer of 8,192 bytes. The path may lead through a link (an
  // archive the operator names), but only to a regular file, and a FIFO there cannot
  // hold the open.
  static Result<Archive> open_file(const std::filesystem::path& path);
  // The bytes must outlive the archive.
  static Result<Archive> open_memory(std::string_view bytes);
  static Result<Archive> open(std::unique_ptr<Source> source);

  // Every entry, in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // Where the central directory begins: every byte from here to the end is directory
  // and end records, so checking those bytes makes the whole directory trusted.
  std::uint64_t directory_start() const { return directory_start_; }

  // Reads and checks the entry's local header (signature, name, method, flags and,
  // unless deferred, sizes and CRC agree with the central directory) and refuses
  // encrypted entries and methods other than store and deflate. Returns the offset
  // of the entry's data.
  Result<std::uint64_t> open_entry(std::size_t index);

  // Opens every entry (see open_entry) and refuses the archive as malformed when the
  // bytes of any two overlap: an entry's bytes are its local header, its data and its
  // data descriptor, if it has one. Shared bytes are how an archive shows one file
  // under two names, or a little data as far more than it holds.
  Result<void> check_disjoint();

  // The entry's uncompressed bytes, at most `limit` of them; fails when more would
  // come out (an Error::over_limit), when the CRC or the sizes disagree, or when the
  // compressed data is damaged.
  Result<std::string> read(std::size_t index, std::uint64_t limit);

  // A reader of the data of an entry whose header open_entry checked (at `data_offset`,
  // what it returned). Safe on several threads at once, one reader each.
  Result<EntryData> data(std::size_t index, std::uint64_t data_offset,
                         Decoder decoder = default_decoder()) const;

  // The local header's extra fields, as stored (the header itself is not checked).
  Result<std::string> local_extra(std::size_t index);

  // Why the unpack tool could write the entry under another name or as another kind
  // of file than the central directory says, or nothing when what the archive checks
  // judge is what gets written. Opens the entry (see open_entry), then judges its raw
  // name (control_byte) and the extra fields of both of its headers (unheeded_field).
  // Fails only as open_entry does.
  Result<std::optional<std::string>> disguise(std::size_t index);

  // The index of the first entry whose raw name is exactly `raw_name`.
  std::optional<std::size_t> find(std::string_view raw_name) const;
  // As find(), but a missing entry is an error naming it.
  Result<std::size_t> lookup(std::string_view raw_name) const;

 private:
  Archive(std::unique_ptr<Source> source, std::vector<Entry> entries, std::uint64_t directory_start)
      : source_(std::move(source)),
        entries_(std::move(entries)),
        directory_start_(directory_start) {}

  // What open_entry found: where the data starts, and whether the local header gives
  // ZIP64 sizes (so a data descriptor carries them in 8 bytes each).
  struct Opened {
    std::uint64_t data = 0;
    bool zip64 = false;
  };
  Result<Opened> open_checked(std::size_t index);
  // Where the entry's bytes end: after its data, and after its data descriptor if any.
  Result<std::uint64_t> end_of(std::size_t index, const Opened& opened);

  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
  std::uint64_t directory_start_ = 0;  // entry data must end before the directory
};

// The sum of the uncompressed sizes the central directory announces; nothing when an
// entry defers its size to a data descriptor or the sum would pass 64 bits.
std::optional<std::uint64_t> announced_size(const std::vector<Entry>& entries);

// Whether a name holds a byte below 0x20 or the byte 0x7F. Unpack tools cut a name at
// NUL and treat the other control bytes each their own way.
bool control_byte(std::string_view raw_name);

// The first extra field in `extra` that could make an unpack tool name, type or link
// the entry called `name` differently than this reader does, described; or nothing.
// Only the fields this reader applies or that change neither name nor type pass:
// ZIP64, timestamps (extended, NTFS) and Unix owner ids (the Info-ZIP "UX", "Ux" and
// "ux" fields), and a Unicode Path field only when it gives `name` itself. An area
// that is not a whole sequence of fields fails too: tools read such tails differently.
std::optional<std::string> unheeded_field(std::string_view extra, std::string_view name);

// Code page 437 bytes as UTF-8 (bytes below 0x80 as ASCII).
std::string decode_cp437(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace kv::install::zip
