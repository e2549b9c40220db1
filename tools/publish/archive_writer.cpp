#include "publish/archive_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/zip.hpp"
#include "platform/clone.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "publish/chunking.hpp"
#include "publish/mapped_file.hpp"

namespace kv::publish {
namespace {

namespace fs = std::filesystem;

// 1980-01-01 00:00, the first moment a ZIP time stamp can name; the same for every entry.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr int kLevel = 6;  // Info-ZIP's default
constexpr std::size_t kPiece = 1 << 20;
// Where deflate restarts: content-defined points 640 KiB of data apart on average, 390 to
// 960 KiB, so a deflated piece fits the largest block a manifest allows. An edit costs
// the deflated piece around it, about 1.2 times the mean: 640 KiB keeps that under a
// mebibyte of data.
constexpr ChunkLimits kRestarts{.avg = 640 << 10};
// Deflating must save at least 1/kDeflateGain of an entry to be worth its blocks.
// Measured on 400 files of 256 KiB or more from /usr: 19 saved under 2% (already
// compressed: PDFs, wheels, gzip files), the other 381 at least 8%; a twentieth falls
// in the gap.
constexpr std::uint64_t kDeflateGain = 20;
constexpr std::size_t kSample = 64 << 10;  // of each piece, to tell whether a file shrinks
constexpr std::uint64_t kWindows = 8;      // the sample's parts, spread over the piece
constexpr std::int64_t kKeptMemory = std::int64_t{1} << 30;  // deflated pieces kept at most
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

enum class Kind { folder, file, link };

struct Item {
  std::string path;  // on disk; a string, as an fs::path keeps its parts, costly for many files
  std::string name;  // in the archive
  Kind kind = Kind::file;
  std::uint32_t mode = 0;
  std::string target;         // of a link: its data
  std::uint64_t size = 0;     // uncompressed
  std::uint64_t written = 0;  // compressed, as stored in the archive
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t offset = 0;  // of the local header
  // The data in pieces that deflate independently: lengths uncompressed, and deflated.
  std::vector<std::uint64_t> pieces;
  std::vector<std::uint64_t> packed;
  std::vector<std::uint32_t> crcs;
  std::vector<std::string> kept;       // deflated pieces kept for the write, while memory allows
  std::vector<std::uint64_t> samples;  // kSample bytes of each piece, deflated
  bool shrinks = false;                // the samples deflate by a real share

  std::uint64_t header_length = 0;

  std::uint64_t data_offset() const { return offset + header_length; }
  bool zip64_sizes() const { return size >= kMax32 || written >= kMax32; }
};

class Bytes {
 public:
  Bytes& u16(std::uint64_t value) { return put(value, 2); }
  Bytes& u32(std::uint64_t value) { return put(value, 4); }
  Bytes& u64(std::uint64_t value) { return put(value, 8); }
  Bytes& text(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  Bytes& put(std::uint64_t value, int count) {
    char bytes[8];
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out_.append(bytes, static_cast<std::size_t>(count));
    return *this;
  }
  std::string out_;
};

Error changed(const Item& item) {
  return Error::plain(item.path + " changed while it was being archived");
}

std::uint64_t saturated32(std::uint64_t value) {
  return std::min(value, kMax32);
}

// Names beyond ASCII are flagged as UTF-8.
std::uint16_t flags(std::string_view name) {
  for (char c : name)
    if ((c & 0x80) != 0) return kUtf8Flag;
  return 0;
}

Result<void> collect(const std::string& folder, const std::string& prefix,
                     std::vector<Item>& items) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().native());
  if (error) return fail(Error::system(error.value(), "list " + folder));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = folder.ends_with('/') ? folder + name : folder + '/' + name;
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) return fail(Error::last_system("examine " + child));
    Item item{.path = child, .name = prefix + name, .mode = info.st_mode};
    item.flags = flags(item.name);
    if (S_ISDIR(info.st_mode)) {
      item.kind = Kind::folder;
      item.name += '/';
      items.push_back(item);
      KV_CHECK(collect(child, item.name, items));
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      item.kind = Kind::link;
      auto target = fs::read_symlink(child, error);
      if (error) return fail(Error::system(error.value(), "read the link " + child));
      item.target = target.native();
      item.size = item.target.size();
    } else if (S_ISREG(info.st_mode)) {
      item.size = static_cast<std::uint64_t>(info.st_size);
    } else {
      return fail(Error::plain(child +
                               " is neither a file, a folder nor a link, and a game archive "
                               "holds only those"));
    }
    items.push_back(std::move(item));
  }
  return {};
}

// Calls `use` with the file's bytes piece by piece, read into `buffer`; a file whose
// length is no longer `expected` changed while it was archived.
template <class Use>
Result<void> each_piece(const Item& item, std::string& buffer, Use&& use) {
  if (item.kind == Kind::link) return use(std::string_view(item.target));
  if (item.kind == Kind::folder) return {};
  // The walk found a regular file; whatever stands there now must still be one.
  KV_TRY(platform::Descriptor fd, platform::open_regular(item.path, platform::FinalLink::refused));
  std::uint64_t total = 0;
  while (true) {
    KV_TRY(std::size_t got, fd.read_all(buffer, "read " + item.path));
    if (got == 0) break;
    total += got;
    KV_CHECK(use(std::string_view(buffer.data(), got)));
  }
  if (total != item.size) return fail(changed(item));
  return {};
}

// Bytes [offset, offset + length) of the item's data, read into `buffer`.
Result<std::string_view> read_piece(const Item& item, std::uint64_t offset, std::uint64_t length,
                                    std::string& buffer) {
  if (item.kind == Kind::link) return std::string_view(item.target).substr(offset, length);
  KV_TRY(platform::Descriptor fd, platform::open_regular(item.path, platform::FinalLink::refused));
  buffer.resize(length);
  KV_TRY(std::size_t got, fd.read_at(offset, buffer, "read " + item.path));
  if (got < length) return fail(changed(item));
  return std::string_view(buffer);
}

// Deflates one piece on its own, with no history before it: a sync flush ends every
// piece but the last, so the next one starts on a byte boundary after the restart
// marker, and the pieces joined are one plain deflate stream.
class Deflater {
 public:
  Deflater() {
    ok_ = ::deflateInit2(&stream_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) ::deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Result<std::string_view> piece(std::string_view input, bool last) {
    if (!ok_) return fail(Error::plain("zlib could not start deflating"));
    if (::deflateReset(&stream_) != Z_OK) return fail(Error::plain("zlib could not restart"));
    out_.resize(::deflateBound(&stream_, input.size()) + 16);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
    stream_.avail_out = static_cast<uInt>(out_.size());
    int status = ::deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (status == Z_STREAM_ERROR || stream_.avail_in != 0 || (last && status != Z_STREAM_END))
      return fail(Error::plain("zlib failed while deflating"));
    return std::string_view(out_.data(), out_.size() - stream_.avail_out);
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::string out_;
};

// What one core needs to archive entries, kept from entry to entry: a game of many
// small files would otherwise spend its time setting up buffers and zlib streams.
struct Workspace {
  std::string buffer = std::string(kPiece, '\0');
  Deflater deflater;
};

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32_z(
      ::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// First pass, per item: where its data restarts deflate, found by content, so a change
// in a file changes only the compressed bytes of the pieces around it.
Result<void> find_pieces(Item& item, Workspace& space) {
  if (item.kind == Kind::folder || item.size == 0) return {};
  CutFinder finder(kRestarts);
  KV_CHECK(each_piece(item, space.buffer, [&](std::string_view piece) -> Result<void> {
    finder.feed(piece);
    return {};
  }));
  item.pieces = finder.blocks();
  item.packed.assign(item.pieces.size(), 0);
  item.crcs.assign(item.pieces.size(), 0);
  item.kept.resize(item.pieces.size());
  item.samples.assign(item.pieces.size(), 0);
  return {};
}

// A unit of parallel work: one piece of one item.
struct PieceRef {
  Item* item;
  std::size_t index;
  std::uint64_t offset;  // in the item's uncompressed data
};

std::vector<PieceRef> pieces_of(std::vector<Item>& items) {
  std::vector<PieceRef> refs;
  for (Item& item : items)
    for (std::uint64_t i = 0, offset = 0; i < item.pieces.size(); offset += item.pieces[i++])
      refs.push_back({&item, i, offset});
  return refs;
}

bool saves_enough(std::uint64_t size, std::uint64_t deflated) {
  return size > 0 && deflated + size / kDeflateGain <= size;
}

// Second pass, per piece: its CRC, and how well kSample bytes of it deflate.
// Deflating costs as much for bytes that do not shrink as for those that do; a sample
// of every piece tells a file that is not worth it at a fraction of the cost.
Result<void> sample(const PieceRef& ref, Workspace& space) {
  Item& item = *ref.item;
  KV_TRY(std::string_view bytes,
         read_piece(item, ref.offset, item.pieces[ref.index], space.buffer));
  item.crcs[ref.index] = crc_of(bytes);
  if (item.kind != Kind::file) return {};
  // kWindows windows spread over the piece, so a compressible stretch inside it shows.
  const std::uint64_t window = kSample / kWindows;
  for (std::uint64_t i = 0; i < kWindows; ++i) {
    std::uint64_t at = bytes.size() <= kSample ? i * window : bytes.size() / kWindows * i;
    if (at >= bytes.size()) break;
    KV_TRY(std::string_view deflated, space.deflater.piece(bytes.substr(at, window), true));
    item.samples[ref.index] += deflated.size();
  }
  return {};
}

// Third pass, per piece of a file whose samples shrink: its deflated length, and its
// deflated bytes while `memory` lasts, so the write need not deflate it again.
Result<void> measure(const PieceRef& ref, Workspace& space, std::atomic<std::int64_t>& memory) {
  Item& item = *ref.item;
  KV_TRY(std::string_view bytes,
         read_piece(item, ref.offset, item.pieces[ref.index], space.buffer));
  if (crc_of(bytes) != item.crcs[ref.index]) return fail(changed(item));
  KV_TRY(std::string_view deflated,
         space.deflater.piece(bytes, ref.index + 1 == item.pieces.size()));
  item.packed[ref.index] = deflated.size();
  const auto size = static_cast<std::int64_t>(deflated.size());
  if (memory.fetch_sub(size) >= size)
    item.kept[ref.index] = deflated;
  else
    memory.fetch_add(size);
  return {};
}

// Deflated only where that saves a real share, in the samples and then in full: a
// mostly incompressible file stays stored, so a small compressible change in it does
// not turn all its blocks over.
void judge_samples(Item& item) {
  std::uint64_t sampled = 0, deflated = 0;
  for (std::size_t i = 0; i < item.pieces.size(); ++i)
    sampled += std::min<std::uint64_t>(item.pieces[i], kSample), deflated += item.samples[i];
  item.shrinks = item.kind == Kind::file && saves_enough(sampled, deflated);
}

void choose_method(Item& item) {
  std::uint32_t crc = ::crc32(0, nullptr, 0);
  std::uint64_t deflated = 0;
  for (std::size_t i = 0; i < item.pieces.size(); ++i) {
    crc = static_cast<std::uint32_t>(::crc32_combine(crc, item.crcs[i], item.pieces[i]));
    deflated += item.packed[i];
  }
  item.crc = crc;
  bool worth = item.shrinks && saves_enough(item.size, deflated);
  item.method = worth ? 8 : 0;
  item.written = worth ? deflated : item.size;
  if (!worth) item.kept.clear();
}

std::uint16_t version_needed(const Item& item, bool zip64) {
  if (zip64) return 45;
  return item.method == 8 || item.kind == Kind::folder ? 20 : 10;
}

std::string local_header(const Item& item) {
  bool zip64 = item.zip64_sizes();
  Bytes extra;
  if (zip64) extra.u16(1).u16(16).u64(item.size).u64(item.written);
  Bytes header;
  header.u32(0x04034b50)
      .u16(version_needed(item, zip64))
      .u16(item.flags)
      .u16(item.method)
      .u16(kDosTime)
      .u16(kDosDate)
      .u32(item.crc)
      .u32(zip64 ? kMax32 : item.written)
      .u32(zip64 ? kMax32 : item.size)
      .u16(item.name.size())
      .u16(extra.str().size())
      .text(item.name)
      .text(extra.str());
  return header.str();
}

std::string central_header(const Item& item) {
  Bytes extra;
  if (item.size >= kMax32) extra.u64(item.size);
  if (item.written >= kMax32) extra.u64(item.written);
  if (item.offset >= kMax32) extra.u64(item.offset);
  std::string values = extra.str();
  Bytes field;
  if (!values.empty()) field.u16(1).u16(values.size()).text(values);
  std::uint32_t external = (item.mode << 16) | (item.kind == Kind::folder ? 0x10 : 0);
  Bytes header;
  header.u32(0x02014b50)
      .u16(kMadeByUnix)
      .u16(version_needed(item, !values.empty()))
      .u16(item.flags)
      .u16(item.method)
      .u16(kDosTime)
      .u16(kDosDate)
      .u32(item.crc)
      .u32(saturated32(item.written))
      .u32(saturated32(item.size))
      .u16(item.name.size())
      .u16(field.str().size())
      .u16(0)  // comment
      .u16(0)  // disk
      .u16(0)  // internal attributes
      .u32(external)
      .u32(saturated32(item.offset))
      .text(item.name)
      .text(field.str());
  return header.str();
}

std::string end_records(std::uint64_t entries, std::uint64_t directory, std::uint64_t size) {
  Bytes end;
  bool zip64 = entries >= kMax16 || directory >= kMax32 || size >= kMax32;
  if (zip64) {
    std::uint64_t record_at = directory + size;
    end.u32(0x06064b50).u64(44).u16(kMadeByUnix).u16(45).u32(0).u32(0);
    end.u64(entries).u64(entries).u64(size).u64(directory);
    end.u32(0x07064b50).u32(0).u64(record_at).u32(1);
  }
  std::uint64_t count = std::min(entries, kMax16);
  end.u32(0x06054b50).u16(0).u16(0).u16(count).u16(count);
  end.u32(saturated32(size)).u32(saturated32(directory)).u16(0);
  return end.str();
}

Result<void> write_at(const platform::Descriptor& out, std::string_view bytes,
                      std::uint64_t offset) {
  return out.write_at(offset, bytes, "write the archive");
}

// A piece's bytes as the archive holds them, and where they go in the entry's data.
struct StoredPiece {
  std::uint64_t at = 0;
  std::string_view bytes;
};

// Fourth pass, per piece: the piece as the second pass saw it (its CRC) and the third
// deflated it (its length): deflated when its entry is, kept or made again.
Result<StoredPiece> stored_piece(const PieceRef& ref, Workspace& space) {
  Item& item = *ref.item;
  std::uint64_t at = 0;
  if (item.method == 8) {
    for (std::size_t i = 0; i < ref.index; ++i) at += item.packed[i];
    if (const std::string& kept = item.kept[ref.index]; !kept.empty()) return StoredPiece{at, kept};
  }
  KV_TRY(std::string_view bytes,
         read_piece(item, ref.offset, item.pieces[ref.index], space.buffer));
  if (crc_of(bytes) != item.crcs[ref.index]) return fail(changed(item));
  if (item.method == 8) {
    KV_TRY(bytes, space.deflater.piece(bytes, ref.index + 1 == item.pieces.size()));
    if (bytes.size() != item.packed[ref.index]) return fail(changed(item));
  } else {
    at = ref.offset;
  }
  return StoredPiece{at, bytes};
}

// A kept deflated piece is needed no more once it is written or found in place.
void drop_kept(const PieceRef& ref) {
  if (!ref.item->kept.empty()) std::string().swap(ref.item->kept[ref.index]);
}

// Last pass, per piece: the piece at its place; the first piece of an item writes its
// local header too.
Result<void> write_piece(const platform::Descriptor& fd, const PieceRef& ref, Workspace& space) {
  Item& item = *ref.item;
  if (ref.index == 0) KV_CHECK(write_at(fd, local_header(item), item.offset));
  KV_TRY(StoredPiece piece, stored_piece(ref, space));
  KV_CHECK(write_at(fd, piece.bytes, item.data_offset() + piece.at));
  drop_kept(ref);
  return {};
}

// Runs work(i, workspace) for every unit on `cores` threads, each core with a workspace of
// its own; the first failure in item order wins.
template <class Work>
Result<void> on_cores(unsigned cores, std::size_t count, Work&& work) {
  std::vector<std::optional<Error>> failures(count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    Workspace space;
    for (std::size_t i; (i = next.fetch_add(1)) < count;)
      if (auto done = work(i, space); !done) failures[i] = std::move(done).error();
  };
  {
    std::size_t threads_wanted = std::min<std::size_t>(cores, std::max<std::size_t>(count, 1));
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < threads_wanted; ++i) threads.emplace_back(worker);
    worker();
  }
  for (auto& failure : failures)
    if (failure) return fail(std::move(*failure));
  return {};
}

// Where each item's local header sits in the previous archive when the new archive
// may leave it there: the previous archive holds, at that place, exactly the local
// header and data this writer would write for the item. Compared byte for byte, as a
// CRC alone could hide a changed file behind the old bytes.
struct Kept {
  std::vector<std::optional<std::uint64_t>> places;  // by item
  std::uint64_t directory = 0;                       // where the previous directory begins
};

Result<Kept> places_kept(std::vector<Item>& items, const std::vector<PieceRef>& pieces,
                         std::string_view previous, unsigned cores) {
  KV_TRY(auto zip,
         context(install::zip::Archive::open_memory(previous), "read the previous archive"));
  // Entries sharing bytes are nothing to build on: the launcher refuses such an archive.
  KV_CHECK(context(zip.check_disjoint(), "read the previous archive"));
  std::vector<std::optional<std::uint64_t>> places(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto index = zip.find(items[i].name);
    if (!index) continue;
    const auto& entry = zip.entries()[*index];
    KV_TRY(std::uint64_t data, zip.open_entry(*index));
    const std::string header = local_header(items[i]);
    if (data - entry.local_offset == header.size() && entry.compressed_size == items[i].written &&
        previous.substr(entry.local_offset, header.size()) == header)
      places[i] = entry.local_offset;
  }
  std::vector<std::atomic<bool>> differs(items.size());
  KV_CHECK(on_cores(cores, pieces.size(), [&](std::size_t i, Workspace& space) -> Result<void> {
    const PieceRef& ref = pieces[i];
    const auto item = static_cast<std::size_t>(ref.item - items.data());
    if (!places[item] || differs[item]) return {};
    KV_TRY(StoredPiece piece, stored_piece(ref, space));
    const std::uint64_t at = *places[item] + ref.item->header_length + piece.at;
    if (at > previous.size() || previous.substr(at, piece.bytes.size()) != piece.bytes)
      differs[item] = true;
    else
      drop_kept(ref);
    return {};
  }));
  for (std::size_t i = 0; i < items.size(); ++i)
    if (differs[i]) places[i].reset();
  return Kept{std::move(places), zip.directory_start()};
}

// Places every item one after the other from `from`, except those with a kept place;
// returns where the central directory begins.
std::uint64_t place_items(std::vector<Item>& items,
                          const std::vector<std::optional<std::uint64_t>>& kept,
                          std::uint64_t from) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < kept.size() && kept[i]) {
      items[i].offset = *kept[i];
      continue;
    }
    items[i].offset = from;
    from += items[i].header_length + items[i].written;
  }
  return from;
}

std::string directory_of(const std::vector<Item>& items, std::uint64_t directory_at) {
  std::string headers;
  for (const Item& item : items) headers += central_header(item);
  return headers + end_records(items.size(), directory_at, headers.size());
}

// Whether the items fit after the previous archive within the bound of unreferenced
// bytes; if so they are placed there and `written` says so. When nothing changed, not
// even the directory, the previous archive is the new one as it stands.
bool place_after(std::vector<Item>& items, const Kept& kept, std::string_view previous,
                 double share, WrittenArchive& written, std::string& directory) {
  std::uint64_t directory_at = place_items(items, kept.places, previous.size());
  std::string records = directory_of(items, directory_at);
  if (std::ranges::all_of(kept.places, [](const auto& at) { return at.has_value(); }))
    if (std::string same = directory_of(items, kept.directory);
        previous.substr(kept.directory) == same) {
      directory_at = kept.directory;
      records = std::move(same);
    }
  std::uint64_t referenced = records.size();
  for (const Item& item : items) referenced += item.header_length + item.written;
  const std::uint64_t size = directory_at + records.size();
  const std::uint64_t unreferenced = size - referenced;
  if (static_cast<double>(unreferenced) > share * static_cast<double>(size)) return false;
  directory = std::move(records);
  written.size = size;
  written.appended = true;
  written.prefix = previous.size();
  written.unreferenced = unreferenced;
  written.kept_entries = static_cast<std::uint64_t>(
      std::ranges::count_if(kept.places, [](const auto& at) { return at.has_value(); }));
  return true;
}

// The new archive's file: a clone of the previous one to append after (a copy in the
// kernel where the file system cannot share it), or an empty one.
Result<platform::Descriptor> start_file(const fs::path& archive, const fs::path* previous) {
  if (!previous) {
    platform::Descriptor fd(
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(Error::last_system("create " + archive.string()));
    return fd;
  }
  KV_TRY(platform::Descriptor source,
         platform::open_regular(*previous, platform::FinalLink::followed));
  fs::path folder = archive.parent_path().empty() ? fs::path(".") : archive.parent_path();
  KV_TRY(platform::Descriptor into, platform::Descriptor::open(folder, O_RDONLY | O_DIRECTORY));
  ::unlink(archive.c_str());
  KV_TRY(platform::Cloned made,
         platform::clone_into(source.get(), into.get(), archive.filename().c_str(), 0644));
  return std::move(made.file);
}

}  // namespace

Result<WrittenArchive> write_app_archive(const fs::path& app, const fs::path& archive,
                                         const WriteOptions& options) {
  struct stat info {};
  if (::stat(app.c_str(), &info) != 0) return fail(Error::last_system("examine " + app.string()));
  if (!S_ISDIR(info.st_mode)) return fail(Error::plain(app.string() + " is not a folder"));
  std::string top =
      app.filename().empty() ? app.parent_path().filename().string() : app.filename().string();
  std::vector<Item> items{{.path = app.native(),
                           .name = top + "/",
                           .kind = Kind::folder,
                           .mode = info.st_mode,
                           .flags = flags(top)}};
  KV_CHECK(collect(app.native(), top + "/", items));

  const unsigned cores = options.cores ? options.cores : platform::usable_cores();
  KV_CHECK(on_cores(cores, items.size(),
                    [&](std::size_t i, Workspace& space) { return find_pieces(items[i], space); }));
  std::vector<PieceRef> pieces = pieces_of(items);
  KV_CHECK(on_cores(cores, pieces.size(),
                    [&](std::size_t i, Workspace& space) { return sample(pieces[i], space); }));
  for (Item& item : items) judge_samples(item);
  std::vector<PieceRef> shrinking;
  std::ranges::copy_if(pieces, std::back_inserter(shrinking),
                       [](const PieceRef& ref) { return ref.item->shrinks; });
  std::atomic<std::int64_t> memory{kKeptMemory};
  KV_CHECK(on_cores(cores, shrinking.size(), [&](std::size_t i, Workspace& space) {
    return measure(shrinking[i], space, memory);
  }));
  WrittenArchive written{.entries = items.size()};
  for (Item& item : items) {
    choose_method(item);
    item.header_length = local_header(item).size();
    written.unpacked += item.size;
  }

  std::vector<std::optional<std::uint64_t>> kept;
  std::string directory;
  bool appended = false;
  if (options.previous) {
    KV_TRY(MappedFile previous, MappedFile::open(*options.previous));
    KV_TRY(Kept found, places_kept(items, pieces, previous.bytes(), cores));
    appended =
        place_after(items, found, previous.bytes(), options.unreferenced_share, written, directory);
    kept = std::move(found.places);
  }
  if (!appended) {
    kept.clear();
    const std::uint64_t directory_at = place_items(items, kept, 0);
    directory = directory_of(items, directory_at);
    written.size = directory_at + directory.size();
  }

  KV_TRY(platform::Descriptor fd, start_file(archive, appended ? options.previous : nullptr));
  std::vector<PieceRef> to_write;
  std::ranges::copy_if(pieces, std::back_inserter(to_write), [&](const PieceRef& ref) {
    const auto item = static_cast<std::size_t>(ref.item - items.data());
    return item >= kept.size() || !kept[item];
  });
  KV_CHECK(on_cores(cores, to_write.size(), [&](std::size_t i, Workspace& space) {
    return write_piece(fd, to_write[i], space);
  }));
  if (written.size > written.prefix)
    KV_CHECK(write_at(fd, directory, written.size - directory.size()));
  // Folders and empty files: their local headers alone.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].pieces.empty() && (i >= kept.size() || !kept[i]))
      KV_CHECK(write_at(fd, local_header(items[i]), items[i].offset));
  if (::fsync(fd.get()) != 0) return fail(Error::last_system("flush " + archive.string()));
  return written;
}

}  // namespace kv::publish
