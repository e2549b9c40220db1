// The record beside "cache.zip": it describes the archive only while the file is the
// one its install stamped, and any damage makes it no record at all.
#include "install/cache_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install/records.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

release::Release archive_release(const std::string& bytes) {
  release::Release release;
  release.size = bytes.size();
  release.hash = release::hash(bytes);
  return release;
}

class CacheRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / kCachedArchive, bytes);
    release::Hasher hasher;
    hasher.update(bytes);
    digest = hasher.state();
    ASSERT_TRUE(write_cache_record(dir.path(), release, digest));
  }
  platform::Descriptor archive() {
    return *platform::open_regular(dir / kCachedArchive, platform::FinalLink::refused);
  }

  test::TempDir dir;
  std::string bytes = std::string(1000, 'z') + "the archive's last bytes";
  release::Release release = archive_release(bytes);
  release::HashState digest;
};

TEST_F(CacheRecordTest, DescribesTheArchiveItsInstallStampedUntilTheFileChanges) {
  auto record = read_cache_record(dir / kCacheRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->digest, digest);
  EXPECT_TRUE(describes(*record, archive(), release));
  // Another release's archive of the same length, or the file touched since.
  release::Release other = release;
  other.hash = release::hash("other");
  EXPECT_FALSE(describes(*record, archive(), other));
  platform::wait_until_settled(record->stamp, std::chrono::milliseconds(100));
  fs::permissions(dir / kCachedArchive, fs::perms::owner_read);
  EXPECT_FALSE(describes(*record, archive(), release));
}

TEST_F(CacheRecordTest, ADamagedOrForeignRecordIsNoRecord) {
  const auto document = nlohmann::json::parse(test::read_file(dir / kCacheRecord));
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"inode as text", "inode", "12"},
      {"negative size", "size", -1},
      {"length other than the size", "length", 1000},
      {"state too short", "state", "00ff"},
      {"state not hexadecimal", "state", std::string(64, 'g')},
      {"tail too long for the length", "tail", "00"},
      {"hash missing", "hash", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = document;
    if (c.value.is_null())
      damaged.erase(c.key);
    else
      damaged[c.key] = c.value;
    test::write_file(dir / kCacheRecord, damaged.dump());
    EXPECT_FALSE(read_cache_record(dir / kCacheRecord));
  }
  for (const char* text : {"", "{", "[]", "{\"inode\":1}"}) {
    test::write_file(dir / kCacheRecord, text);
    EXPECT_FALSE(read_cache_record(dir / kCacheRecord)) << text;
  }
  fs::remove(dir / kCacheRecord);
  EXPECT_FALSE(read_cache_record(dir / kCacheRecord));
}

}  // namespace
}  // namespace kv::install
