#include "main/speed_cap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct RateCase {
  std::string text;
  std::optional<std::uint64_t> bytes;  // nothing: refused
};

[[maybe_unused]] void PrintTo(const RateCase& c, std::ostream* out) {
  *out << '"' << c.text << '"';
}

class Rates : public testing::TestWithParam<RateCase> {};

// K, M and G are powers of ten, as the page counts megabytes: one meaning of "2M"
// wherever the player or an operator sets a cap.
TEST_P(Rates, ReadInDecimalUnits) {
  auto rate = parse_rate(GetParam().text);
  if (GetParam().bytes) {
    ASSERT_TRUE(rate) << rate.error().describe();
    EXPECT_EQ(*rate, *GetParam().bytes);
  } else {
    EXPECT_FALSE(rate) << *rate;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Rates,
    testing::Values(RateCase{"0", 0}, RateCase{"1500", 1500}, RateCase{"20k", 20'000},
                    RateCase{"20K", 20'000}, RateCase{"20M", 20'000'000}, RateCase{"2m", 2'000'000},
                    RateCase{"2G", 2'000'000'000},
                    RateCase{"18446744073G", 18'446'744'073'000'000'000u}, RateCase{"", {}},
                    RateCase{"M", {}}, RateCase{"20MB", {}}, RateCase{"1.5M", {}},
                    RateCase{"-5", {}}, RateCase{"20 M", {}}, RateCase{" 20", {}},
                    RateCase{"20T", {}}, RateCase{"18446744073709551616", {}},
                    RateCase{"18446744074G", {}}, RateCase{"18446744073709552K", {}}));

class SpeedSetting : public testing::Test {
 protected:
  test::TempDir folder;
  std::filesystem::path settings = folder / "settings.json";
};

TEST_F(SpeedSetting, IsNoCapUntilStoredAndKeepsOtherMembers) {
  auto none = read_speed_cap(settings);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(*none, 0u);

  test::write_file(settings, R"({"sound":true})");
  ASSERT_TRUE(write_speed_cap(settings, 20 << 20));
  EXPECT_EQ(test::read_file(settings), R"({"sound":true,"speed":20971520})");
  EXPECT_EQ(read_speed_cap(settings).value_or(1), 20u << 20);

  ASSERT_TRUE(write_speed_cap(settings, 0));
  EXPECT_EQ(read_speed_cap(settings).value_or(1), 0u);
}

TEST_F(SpeedSetting, ADamagedFileIsNoCapAndIsReplacedByTheNextOne) {
  for (const char* damaged :
       {"not json", "[1]", R"({"speed":-1})", R"({"speed":2.5})", R"({"speed":"20M"})"}) {
    test::write_file(settings, damaged);
    EXPECT_FALSE(read_speed_cap(settings)) << damaged;
  }
  test::write_file(settings, "not json");
  ASSERT_TRUE(write_speed_cap(settings, 1000));
  EXPECT_EQ(read_speed_cap(settings).value_or(0), 1000u);
}

// What a running download sees while the player changes the cap.
class Applied {
 public:
  void operator()(std::uint64_t cap) {
    std::lock_guard lock(mutex_);
    values_.push_back(cap);
  }
  std::vector<std::uint64_t> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  // Waits (generously: a busy machine) until `count` values came.
  std::vector<std::uint64_t> after(std::size_t count) {
    for (int i = 0; i < 1000 && values().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return values();
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> values_;
};

TEST_F(SpeedSetting, AWatchHandsOnEveryChangeAndIgnoresADamagedFile) {
  ASSERT_TRUE(write_speed_cap(settings, 5000));
  Applied applied;
  {
    SpeedCapWatch watch(settings, std::ref(applied));
    EXPECT_EQ(applied.values(), std::vector<std::uint64_t>{5000}) << "read at once";
    ASSERT_TRUE(write_speed_cap(settings, 7000));
    EXPECT_EQ(applied.after(2), (std::vector<std::uint64_t>{5000, 7000}));
    test::write_file(settings, "damaged");  // the last cap stays
    ASSERT_TRUE(write_speed_cap(settings, 0));
    EXPECT_EQ(applied.after(3), (std::vector<std::uint64_t>{5000, 7000, 0}));
  }
  ASSERT_TRUE(write_speed_cap(settings, 9000));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(applied.values().size(), 3u) << "nothing after the watch ended";
}

}  // namespace
}  // namespace kv
