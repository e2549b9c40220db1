#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// A stop ends a watched child at once, however long it would have run, whether it is
// asked for before the child has started or while it runs; the child is reaped either
// way (a zombie would keep its pid).
TEST(RunWatched, AStopKillsTheChildAtOnce) {
  for (auto delay : {0ms, 200ms}) {
    SCOPED_TRACE(delay.count());
    std::stop_source stop;
    if (delay == 0ms) stop.request_stop();
    std::jthread asker([&] {
      std::this_thread::sleep_for(delay);
      stop.request_stop();
    });
    int ticks = 0;
    const auto started = std::chrono::steady_clock::now();
    auto ran = run_watched(
        {.program = "sleep", .args = {"30"}}, 50ms, [&] { ++ticks; }, stop.get_token());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "stopped on request");
    // Far below the child's own 30 s: it was ended, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (delay > 0ms) {
      EXPECT_GT(ticks, 0) << "watched while it ran";
    }
  }
}

TEST(RunWatched, WithoutAStopTheChildRunsToItsEnd) {
  std::stop_source stop;
  auto ran = run_watched({.program = "sh", .args = {"-c", "sleep 0.1; exit 4"}}, 20ms, {},
                         stop.get_token());
  ASSERT_TRUE(ran) << ran.error().describe();
  EXPECT_EQ(ran->describe(), "exit status: 4");
}

// The umask as it is, whatever it is, and left as it was.
TEST(ProcessUmask, IsReadAndLeftAsItIs) {
  const mode_t before = ::umask(022);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0777}}) {
    ::umask(mask);
    EXPECT_EQ(process_umask(), mask);
    EXPECT_EQ(::umask(mask), mask) << "process_umask changed it";
  }
  ::umask(before);
}

}  // namespace
}  // namespace kv::platform
