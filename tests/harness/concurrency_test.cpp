// Several kvl processes and this test process racing on one data folder for a few
// seconds: the launcher lock admits one command at a time, and every refused command
// gets exactly the lock notice. The game records when each admitted play starts and
// ends; this process records when it held a context of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/messages.hpp"
#include "fixtures/bundles.hpp"
#include "harness/kvl_driver.hpp"
#include "main/context.hpp"
#include "support/app.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Interval {
  std::int64_t start = 0, end = 0;
  bool overlaps(const Interval& other) const { return start < other.end && other.start < end; }
};

// "start NS" / "end NS" lines, appended by the game; admitted plays never interleave.
std::vector<Interval> plays(const fs::path& marker) {
  std::vector<Interval> found;
  std::ifstream in(marker);
  std::string word;
  std::int64_t at = 0;
  while (in >> word >> at) {
    if (word == "start") {
      EXPECT_TRUE(found.empty() || found.back().end != 0) << "a play started while another ran";
      found.push_back({at, 0});
    } else {
      EXPECT_TRUE(!found.empty() && found.back().end == 0) << "an end without its start";
      if (!found.empty()) found.back().end = at;
    }
  }
  return found;
}

TEST(Concurrency, TheLockAdmitsOneCommandAtATime) {
  KvlSite site;
  site.publish(1, 'a', 100'000);
  ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  fs::path marker = site.dir / "plays";
  auto record = site.install().current().value().value();
  auto executable = site.install().build(record) / "game" / "Kestrine Vell.app" / "Contents" /
                    "MacOS" / "KestrineVell";
  fixtures::write_script(executable, "#!/bin/sh\necho start $(date +%s%N) >> '" + marker.string() +
                                         "'\nsleep 0.05\necho end $(date +%s%N) >> '" +
                                         marker.string() + "'\n");

  const std::string busy = Notice(msg::launcher_busy).json();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  int admitted = 0, refused = 0;
  std::vector<std::string> unexpected;

  auto racer = [&](int id) {
    for (int round = 0; !stop; ++round) {
      std::vector<std::string> command = (round + id) % 3 == 0 ? std::vector<std::string>{"sync"}
                                                               : std::vector<std::string>{"play"};
      auto out = site.dir / ("out-" + std::to_string(id)),
           err = site.dir / ("err-" + std::to_string(id));
      pid_t pid = test::start(site.args(command), out, err);
      int raw = 0;
      ::waitpid(pid, &raw, 0);
      int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      std::string printed = test::read_file(out);
      std::lock_guard lock(mutex);
      if (status == 0)
        ++admitted;
      else if (status == 1 && printed == busy + "\n")
        ++refused;
      else
        unexpected.push_back(command[0] + " exited " + std::to_string(status) + ": " + printed +
                             test::read_file(err));
    }
  };
  std::vector<std::thread> racers;
  for (int id = 0; id < 6; ++id) racers.emplace_back(racer, id);

  // This process joins the race with contexts of its own.
  Config config = fixtures::tool_config();
  config.release_key = site.signer.key_text();
  test::FakeApp app(site.dir / "config" / "vezu.vivozarizuvi.ririravo");
  std::vector<Interval> held;
  int ours_refused = 0;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    bool took = false;
    {
      auto context = LauncherContext::open(config, app);
      if (context) {
        Interval interval{now_ns(), 0};
        std::this_thread::sleep_for(60ms);
        interval.end = now_ns();
        held.push_back(interval);
        took = true;
      } else {
        EXPECT_EQ(Notice::from(context.error()), Notice(msg::launcher_busy));
        ++ours_refused;
      }
    }  // the context ends here and with it our hold on the lock
    std::this_thread::sleep_for(took ? 150ms : 5ms);  // leave the others room
  }
  stop = true;
  for (auto& thread : racers) thread.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                  << " commands ended otherwise, first: " << unexpected.front();
  auto played = plays(marker);
  for (std::size_t i = 1; i < played.size(); ++i) EXPECT_LE(played[i - 1].end, played[i].start);
  for (const auto& ours : held)
    for (const auto& play : played)
      EXPECT_FALSE(ours.overlaps(play)) << "a play ran while this process held the lock";
  EXPECT_GT(played.size(), 0u);
  EXPECT_GT(refused, 0);
  EXPECT_GT(held.size(), 0u);
  std::printf(
      "admitted %d, refused %d kvl commands; %zu plays; this process held the lock %zu times, "
      "refused %d\n",
      admitted, refused, played.size(), held.size(), ours_refused);
}

}  // namespace
}  // namespace kv::harness
