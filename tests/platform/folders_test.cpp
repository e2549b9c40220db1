// The folder layout: which per-user configuration folder is taken or refused, and that
// both roads to the launcher folder (from the configuration folder, and from the
// game-folder setting) arrive at the same place.
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

Config layout_config() {
  Config config;
  config.app_id = "vezu.vivozarizuvi.ririravo";
  config.data_subfolder = "alpha";
  return config;
}

struct EnvCase {
  const char* name;
  std::optional<std::string> home;      // relative to the test's folder unless absolute
  std::optional<std::string> xdg;       // the same
  std::optional<std::string> expected;  // the application folder; nothing: refused
};

class UserFolders : public testing::TestWithParam<EnvCase> {
 protected:
  std::optional<std::string> in_dir(const std::optional<std::string>& value) const {
    if (!value || value->empty() || !value->starts_with('@')) return value;
    return (dir / value->substr(1)).string();
  }
  test::TempDir dir;
};

// "@x" stands for the test's folder joined with x.
const EnvCase kEnvCases[] = {
    {"AbsoluteXdg", "@home", "@xdg", "@xdg/vezu.vivozarizuvi.ririravo"},
    {"RelativeXdgIsIgnored", "@home", "relative/config",
     "@home/.config/vezu.vivozarizuvi.ririravo"},
    {"EmptyXdgIsIgnored", "@home", "", "@home/.config/vezu.vivozarizuvi.ririravo"},
    {"NoXdg", "@home", std::nullopt, "@home/.config/vezu.vivozarizuvi.ririravo"},
    {"RelativeHomeIsRefused", "relative-home", std::nullopt, std::nullopt},
    {"RelativeHomeUnderRelativeXdgIsRefused", "relative-home", "relative/config", std::nullopt},
};

TEST_P(UserFolders, AppFolder) {
  const EnvCase& row = GetParam();
  test::ScopedEnv home("HOME", in_dir(row.home));
  test::ScopedEnv xdg("XDG_CONFIG_HOME", in_dir(row.xdg));
  auto folder = app_folder(layout_config());
  if (!row.expected) {
    EXPECT_FALSE(folder) << "refused, not " << folder->string();
    return;
  }
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(*folder, fs::path(*in_dir(row.expected)));
  EXPECT_TRUE(folder->is_absolute());
}

INSTANTIATE_TEST_SUITE_P(Environments, UserFolders, testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataFolder, LaysOutTheDataFolder) {
  auto data = DataFolder::in_config_folder(layout_config(), "/config").value();
  fs::path expected = "/config/vezu.vivozarizuvi.ririravo/alpha";
  EXPECT_EQ(data.path(), expected);
  EXPECT_EQ(data.lock(), expected / "lock");
  EXPECT_EQ(data.settings(), expected / "folder.json");
  EXPECT_EQ(data.launcher(), expected / "launcher");
  EXPECT_EQ(data.default_game(), expected / "Kestrine Vell");
}

TEST(DataFolder, TheSettingLeadsToTheSameLauncherFolder) {
  auto data = DataFolder::in_config_folder(layout_config(), "/config").value();
  EXPECT_EQ(DataFolder::of_settings(data.settings()).launcher(), data.launcher());
}

TEST(DataFolder, RefusesARelativeConfigurationFolder) {
  EXPECT_FALSE(DataFolder::in_config_folder(layout_config(), "config"));
  EXPECT_FALSE(app_folder(layout_config(), "config"));
}

TEST(DataFolder, RefusesAnEmptyApplicationIdentifier) {
  Config config = layout_config();
  config.app_id.clear();
  EXPECT_FALSE(app_folder(config, "/config"));
}

}  // namespace
}  // namespace kv::platform
