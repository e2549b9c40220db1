#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/noise.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

// A pipe takes a few pages at a time: every write and read of a large span is short,
// and each must go on where the last one stopped.
TEST(Descriptor, WholeSpansCrossAPipeThatTakesThemInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Descriptor reading(ends[0]);
  const std::string sent = test::noise(3 << 20, 7);
  std::thread writer([&, out = Descriptor(ends[1])] {
    auto wrote = out.write_all(sent);
    EXPECT_TRUE(wrote) << wrote.error().describe();
  });
  std::string got(sent.size() + 10, '\0');
  auto count = reading.read_all(got);
  writer.join();
  ASSERT_TRUE(count) << count.error().describe();
  EXPECT_EQ(*count, sent.size());  // the writer's end closed: the rest is the end
  got.resize(*count);
  EXPECT_EQ(got, sent);
}

TEST(Descriptor, PositionedReadsAndWritesStopAtTheEndAndLeaveThePosition) {
  test::TempDir dir;
  auto file = Descriptor::open(dir / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file) << file.error().describe();
  ASSERT_TRUE(file->write_all(std::string_view("0123456789")));
  ASSERT_TRUE(file->write_at(2, std::string_view("ab")));
  ASSERT_TRUE(
      file->write_all(std::string_view("XY")));  // the position stayed after the first write
  EXPECT_EQ(file->length().value_or(0), 12u);
  std::string buffer(8, '\0');
  EXPECT_EQ(file->read_at(0, buffer).value_or(0), 8u);
  EXPECT_EQ(buffer, "01ab4567");
  EXPECT_EQ(file->read_at(9, buffer).value_or(0), 3u);
  EXPECT_EQ(buffer.substr(0, 3), "9XY");
  EXPECT_EQ(file->read_at(12, buffer).value_or(1), 0u);
  ASSERT_TRUE(file->truncate(4));
  EXPECT_EQ(file->length().value_or(0), 4u);
}

TEST(Descriptor, FailuresNameTheOperationAndKeepTheCode) {
  test::TempDir dir;
  auto missing = Descriptor::open(dir / "absent", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto file = Descriptor::open(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  std::string buffer(4, '\0');
  auto read = file->read_all(buffer, "read the record");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), EBADF);
  EXPECT_EQ(read.error().message().rfind("read the record: ", 0), 0u) << read.error().message();
  Descriptor none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.write_all(std::string_view("x")).error().code(), EBADF);
}

}  // namespace
}  // namespace kv::platform
