#include "install/unpack.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/messages.hpp"
#include "fixtures/zip_writer.hpp"
#include "install/extract.hpp"
#include "install/file_stamps.hpp"
#include "platform/stamp.hpp"
#include "support/cloning_disk.hpp"
#include "support/crc_forgery.hpp"
#include "support/notices.hpp"
#include "support/temp_dir.hpp"

// Thread starts refused once `kv_threads_left` more have started, as when the process
// may start no more threads: std::thread then throws std::system_error. This binary's own
// pthread_create stands before the system's (the dynamic linker looks in the
// executable first) and hands every start on while the count is negative.
static std::atomic<int> kv_threads_left{-1};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = kv_threads_left.load(); left >= 0;) {
    if (left == 0) return EAGAIN;
    if (kv_threads_left.compare_exchange_weak(left, left - 1)) break;
  }
  return next(thread, attributes, routine, argument);
}

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using fixtures::ZipEntry;
using test::notice_of;
using Clock = std::chrono::steady_clock;

struct Rig {
  test::TempDir dir;
  fs::path destination = dir / "dest";
  explicit Rig(test::TempDir in = {}) : dir(std::move(in)) { fs::create_directory(destination); }

  fs::path archive(const std::vector<ZipEntry>& entries, const std::string& name = "a.zip") {
    fixtures::write_zip(dir / name, entries);
    return dir / name;
  }
  Result<UnpackTally> extract(const std::vector<ZipEntry>& entries,
                              const UnpackOptions& options = {}) {
    return extract_archive(archive(entries), destination, fixtures::unpacked_size(entries),
                           options);
  }
};

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Text that deflates to about a third of its size: rows of numbers.
std::string compressible(std::size_t size, int seed) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i)
    text += std::to_string((i * 2654435761u + static_cast<unsigned>(seed)) % 100000) + ",";
  text.resize(size);
  return text;
}

ZipEntry with_time(ZipEntry entry, std::uint32_t seconds) {
  std::string data("\x01", 1);
  for (int i = 0; i < 4; ++i) data += static_cast<char>((seconds >> (8 * i)) & 0xFF);
  entry.central_extra = fixtures::extra_field(0x5455, data);
  return entry;
}

TEST(Unpack, WritesModesTimesFoldersAndLinksAsTheArchiveHoldsThem) {
  Rig rig;
  auto tool = fixtures::file("App/bin/tool", "#!/bin/sh\n");
  tool.mode = 0106755;  // setuid and setgid never survive
  auto data = with_time(fixtures::file("App/data.txt", compressible(200'000, 1), 8), 1'600'000'000);
  data.mode = 0100640;
  ASSERT_TRUE(rig.extract({fixtures::directory("App/"), tool, data,
                           fixtures::file("app/extra.txt", "spelled otherwise"),
                           fixtures::link("App/current", "data.txt")}));
  auto dest = rig.destination;
  auto tool_mode = status_of(dest / "App/bin/tool").st_mode;
  EXPECT_EQ(tool_mode & 07000, 0u);
  EXPECT_NE(tool_mode & S_IXUSR, 0u);
  auto data_info = status_of(dest / "App/data.txt");
  EXPECT_EQ(data_info.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(data_info.st_mtime, 1'600'000'000);
  EXPECT_EQ(test::read_file(dest / "App/data.txt"), compressible(200'000, 1));
  // One folder for both spellings, as on a file system that ignores case.
  EXPECT_EQ(test::read_file(dest / "App/extra.txt"), "spelled otherwise");
  EXPECT_FALSE(fs::exists(dest / "app"));
  EXPECT_EQ(fs::read_symlink(dest / "App/current"), "data.txt");
}

// Both decoders write the same bytes, large and small, stored and deflated.
TEST(Unpack, EveryDecoderWritesTheSameFiles) {
  std::vector<ZipEntry> entries{fixtures::file("big", compressible(3'000'000, 2), 8),
                                fixtures::file("small", "tiny", 8), fixtures::file("empty", "", 8),
                                fixtures::file("stored", compressible(70'000, 3))};
  for (Decoder decoder : {Decoder::zlib, Decoder::isal}) {
    if (!has_decoder(decoder)) continue;
    Rig rig;
    auto done = rig.extract(entries, {.workers = 2, .decoder = decoder});
    ASSERT_TRUE(done) << done.error().describe();
    for (const auto& entry : entries)
      EXPECT_EQ(test::read_file(rig.destination / entry.name), entry.data) << entry.name;
  }
}

TEST(Unpack, ProgressCountsBytesWrittenNeverBackwardsAndNoMoreOftenThanEvery100ms) {
  Rig rig;
  std::vector<ZipEntry> entries;
  const std::string text = compressible(1'000'000, 0);
  for (int i = 0; i < 16; ++i)
    entries.push_back(fixtures::file("f" + std::to_string(i), text + std::to_string(i), 8));
  std::vector<std::pair<Clock::time_point, std::uint64_t>> reports;
  auto done = rig.extract(
      entries,
      {.on_unpacked = [&](std::uint64_t bytes) { reports.emplace_back(Clock::now(), bytes); },
       .workers = 2});
  ASSERT_TRUE(done) << done.error().describe();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().second, fixtures::unpacked_size(entries));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].second, reports[i - 1].second);
    // The last report follows the end at once; every other one waits its turn.
    if (i + 1 < reports.size()) {
      EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(95));
    }
  }
}

// A stop ends the unpack in the middle of an entry, not at its end. The first report,
// which asks for the stop, comes after as many bytes as the machine writes in 100 ms:
// the entry is large enough for a fast machine, and its folder has room for all of it.
TEST(Unpack, AStopEndsTheUnpackInsideAnEntry) {
  ZipEntry huge{.name = "huge.pak", .zeros = std::uint64_t{2} << 30};
  auto room = test::temp_dir_with_room(huge.zeros + (64 << 20));
  if (!room) GTEST_SKIP() << "no temporary folder has 2 GiB free for the entry";
  Rig rig(std::move(*room));
  std::stop_source stop;
  auto done = rig.extract({huge}, {.on_unpacked = [&](std::uint64_t) { stop.request_stop(); },
                                   .stop = stop.get_token()});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "stopped on request");
  EXPECT_LT(fs::file_size(rig.destination / "huge.pak"), huge.zeros);
}

// One worker that meets damaged data halts the others, whatever the machine's cores, and
// the unpack fails with that data's notice, never with a stop or a later worker's news.
TEST(Unpack, ADamagedEntryAmongManyHaltsEveryWorker) {
  Rig rig;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 32; ++i)
    entries.push_back(fixtures::file("f" + std::to_string(i), compressible(100'000, i), 8));
  entries[20].crc = 0x12345678;
  auto done = rig.extract(entries, {.workers = 4});
  ASSERT_FALSE(done);
  EXPECT_EQ(notice_of(done), Notice(msg::cannot_extract));
}

// A build installed from `archive` into the new folder `game`, as an update finds it:
// its archive open and the stamps its unpack left, once no later change can repeat any.
struct InstalledBuild {
  zip::Archive archive;
  fs::path game;
  FileStamps stamps;
  Installed with_stamps() { return {&archive, game, &stamps}; }
  Installed without_stamps() { return {&archive, game}; }
};

Result<InstalledBuild> install_build(const fs::path& archive, const fs::path& game,
                                     std::uint64_t unpacked) {
  fs::create_directory(game);
  KV_TRY(auto zip, zip::Archive::open_file(archive));
  KV_TRY(UnpackTally tally, extract_archive(zip, game, unpacked));
  for (;;) {
    FileStamps stamps(zip.entries().size(), tally.stamps, platform::change_clock());
    if (stamps.known() == tally.stamps.size())
      return InstalledBuild{std::move(zip), game, std::move(stamps)};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An update takes unchanged files from the installed build, as copies of their own, and
// writes from the archive what changed, also where the player changed the installed file.
// Without the stamps its unpack left it takes nothing: an installed file is never judged
// by reading it back.
TEST(Unpack, AnUpdateTakesOnlyUnchangedFilesAndChecksThem) {
  Rig rig;
  std::vector<ZipEntry> old_entries{fixtures::file("same.pak", compressible(500'000, 4), 8),
                                    fixtures::file("tampered.pak", compressible(300'000, 5), 8),
                                    fixtures::file("changed.pak", compressible(100'000, 6), 8)};
  auto old_game = rig.dir / "old-game";
  auto old = install_build(rig.archive(old_entries, "old.zip"), old_game,
                           fixtures::unpacked_size(old_entries));
  ASSERT_TRUE(old) << old.error().describe();
  std::string tampered = test::read_file(old_game / "tampered.pak");
  tampered[1000] ^= 1;  // same size, other bytes: only the CRC tells
  test::write_file(old_game / "tampered.pak", tampered);

  auto new_entries = old_entries;
  new_entries[2] = fixtures::file("changed.pak", compressible(100'000, 7), 8);
  new_entries.push_back(fixtures::file("new.pak", "fresh"));
  auto done = rig.extract(new_entries, {.installed = old->with_stamps()});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(done->taken_files, 1u);
  EXPECT_EQ(done->taken, old_entries[0].data.size());
  for (const auto& entry : new_entries)
    EXPECT_EQ(test::read_file(rig.destination / entry.name), entry.data) << entry.name;
  const fs::path unstamped = rig.dir / "unstamped";
  fs::create_directory(unstamped);
  auto without =
      extract_archive(rig.archive(new_entries), unstamped, fixtures::unpacked_size(new_entries),
                      {.installed = old->without_stamps()});
  ASSERT_TRUE(without) << without.error().describe();
  EXPECT_EQ(without->taken_files, 0u);
  for (const auto& entry : new_entries)
    EXPECT_EQ(test::read_file(unstamped / entry.name), entry.data) << entry.name;
  // Never the installed file itself: a change to one leaves the other as it was.
  EXPECT_NE(status_of(rig.destination / "same.pak").st_ino,
            status_of(old_game / "same.pak").st_ino);
  test::write_file(rig.destination / "same.pak", "changed later");
  EXPECT_EQ(test::read_file(old_game / "same.pak"), old_entries[0].data);
}

// With the stamps its unpack left, an update takes an untouched installed file as it
// is, and writes from the archive every file something touched since, whatever was
// done to it: other bytes under the old time, other bytes that keep the CRC-32, a copy
// of the same bytes, new permissions, a pipe.
TEST(Unpack, AnUpdateWritesEveryFileTouchedSinceItsUnpack) {
  Rig rig;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(
        fixtures::file("f" + std::to_string(i) + ".pak", compressible(200'000, i), 8));
  auto old_game = rig.dir / "old-game";
  auto old =
      install_build(rig.archive(entries, "old.zip"), old_game, fixtures::unpacked_size(entries));
  ASSERT_TRUE(old) << old.error().describe();

  // f0 untouched; f1 other bytes of the same size, its time set back; f2 replaced by a
  // copy of itself; f3 made read-only; f4 replaced by a pipe nobody writes to.
  auto f1 = old_game / "f1.pak";
  struct stat before = status_of(f1);
  std::string other = entries[1].data;
  other[500] ^= 1;
  test::write_file(f1, other);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f1.c_str(), times, 0), 0);
  test::write_file(old_game / "f2.copy", entries[2].data);
  fs::rename(old_game / "f2.copy", old_game / "f2.pak");
  fs::permissions(old_game / "f3.pak", fs::perms::owner_read);
  fs::remove(old_game / "f4.pak");
  ASSERT_EQ(::mkfifo((old_game / "f4.pak").c_str(), 0644), 0);
  // f5: a player's edit, then 4 bytes chosen so that size and CRC-32 stay.
  std::string edited = entries[5].data;
  edited.replace(1000, 5, "cheat");
  ASSERT_TRUE(test::force_crc32(edited, 2000, test::crc32_of(entries[5].data)));
  ASSERT_EQ(test::crc32_of(edited), test::crc32_of(entries[5].data));
  test::write_file(old_game / "f5.pak", edited);

  // Several workers, whatever the machine's cores: they count together.
  auto done = rig.extract(entries, {.installed = old->with_stamps(), .workers = 4});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(done->taken_files, 1u);  // f0
  for (const auto& entry : entries)
    EXPECT_EQ(test::read_file(rig.destination / entry.name), entry.data) << entry.name;
}

// Where the file system clones, an update's files share the installed files' extents,
// and cloning leaves the installed files' stamps as they were, so every one is taken.
TEST(Unpack, AnUpdateOnAFileSystemThatClonesTakesEveryUnchangedFile) {
  test::CloningDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "no XFS with reflink can be mounted here";
  std::vector<ZipEntry> entries{fixtures::file("a.pak", compressible(3 << 20, 1), 8),
                                fixtures::file("b.pak", compressible(100'000, 2), 8)};
  Rig rig;
  auto archive = rig.archive(entries);
  auto old = install_build(archive, disk.path() / "old", fixtures::unpacked_size(entries));
  ASSERT_TRUE(old) << old.error().describe();
  auto new_game = disk.path() / "new";
  fs::create_directory(new_game);
  auto done = extract_archive(archive, new_game, fixtures::unpacked_size(entries),
                              {.installed = old->with_stamps()});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(done->cloned_files, 2u);
  EXPECT_EQ(done->taken_files, 2u);
  for (const auto& entry : entries)
    EXPECT_EQ(test::read_file(new_game / entry.name), entry.data) << entry.name;
}

// A worker the system cannot start ends the unpack with the notice of a failed unpack,
// whether no worker started or some did (those stop and are joined), and the process
// goes on to unpack again once threads can be had.
TEST(Unpack, AWorkerThatCannotStartEndsTheUnpack) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 64; ++i)
    entries.push_back(fixtures::file("f" + std::to_string(i), compressible(50'000, i), 8));
  for (int started : {0, 3}) {
    SCOPED_TRACE(started);
    Rig rig;
    kv_threads_left = started;
    auto done = rig.extract(entries, {.workers = 8});
    kv_threads_left = -1;
    ASSERT_FALSE(done);
    EXPECT_EQ(notice_of(done), Notice(msg::cannot_extract)) << done.error().describe();
    Rig again;
    EXPECT_TRUE(again.extract(entries, {.workers = 8}));
  }
}

// Sets the process's umask for a scope, and puts the one before back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// Eight workers taking files from the installed build and writing others at once leave
// the process's umask as it was, and every file, taken or written, gets the entry's
// bits less that umask.
TEST(Unpack, ManyWorkersLeaveTheUmaskAsItWasAndHonourIt) {
  constexpr mode_t kMask = 027;
  ScopedUmask scoped(kMask);
  Rig rig;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 48; ++i) {
    auto entry = fixtures::file("d" + std::to_string(i % 6) + "/f" + std::to_string(i),
                                compressible(20'000, i), 8);
    entry.mode = i % 2 ? 0100775 : 0100664;
    entries.push_back(std::move(entry));
  }
  auto old = install_build(rig.archive(entries, "old.zip"), rig.dir / "old-game",
                           fixtures::unpacked_size(entries));
  ASSERT_TRUE(old) << old.error().describe();
  auto changed = entries;
  for (std::size_t i = 0; i < changed.size(); i += 3) changed[i].data = compressible(20'000, -1);

  auto done = rig.extract(changed, {.installed = old->with_stamps(), .workers = 8});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(done->taken_files, 32u);
  EXPECT_EQ(::umask(kMask), kMask) << "the umask changed under the unpack";
  for (const auto& entry : changed) {
    EXPECT_EQ(status_of(rig.destination / entry.name).st_mode & 0777, entry.mode & 0777 & ~kMask)
        << entry.name;
    EXPECT_EQ(test::read_file(rig.destination / entry.name), entry.data) << entry.name;
  }
}

#ifdef __linux__
// Makes the calling process's openat2 fail with EPERM, as the seccomp filters of older
// container runtimes do, so paths are walked name by name.
bool refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A link put in the installed build where a folder was is never followed to take a
// file, whether the system opens the path in one call or it is walked name by name.
TEST(Unpack, AnUpdateNeverTakesAFileThroughALinkInTheInstalledBuild) {
  Rig rig;
  std::vector<ZipEntry> entries{fixtures::file("Content/a.pak", compressible(100'000, 1), 8)};
  auto archive = rig.archive(entries, "old.zip");
  auto old_game = rig.dir / "old-game";
  auto old = install_build(archive, old_game, fixtures::unpacked_size(entries));
  ASSERT_TRUE(old) << old.error().describe();
  // The same bytes elsewhere, and the folder turned into a link to them.
  fs::create_directory(rig.dir / "elsewhere");
  fs::rename(old_game / "Content" / "a.pak", rig.dir / "elsewhere" / "a.pak");
  fs::remove(old_game / "Content");
  fs::create_directory_symlink(rig.dir / "elsewhere", old_game / "Content");

  auto update = [&](const fs::path& into) -> bool {
    fs::create_directory(into);
    auto done = extract_archive(archive, into, fixtures::unpacked_size(entries),
                                {.installed = old->with_stamps()});
    return done && done->taken_files == 0 &&
           test::read_file(into / "Content" / "a.pak") == entries[0].data;
  };
  EXPECT_TRUE(update(rig.dir / "in-one-call"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(refuse_openat2() && update(rig.dir / "walked") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "walked name by name";
}
#endif

}  // namespace
}  // namespace kv::install
