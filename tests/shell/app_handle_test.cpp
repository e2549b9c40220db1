// The window's application handle names the same per-user folder as the rest of the
// launcher, whatever the environment says: the startup redirect and the commands take
// theirs from the folder layout, and a launcher build started by a self-update must find
// the receipts the window's commands wrote.
#include "shell/gtk/app_handle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/folders.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace kv::shell::gtk {
namespace {

struct Environment {
  const char* name;
  std::optional<std::string> xdg;  // "@x": the test's folder joined with x
};

class AppHandleFolder : public testing::TestWithParam<Environment> {};

TEST_P(AppHandleFolder, AgreesWithTheFolderLayout) {
  test::TempDir dir;
  std::optional<std::string> xdg = GetParam().xdg;
  if (xdg && xdg->starts_with('@')) xdg = (dir / xdg->substr(1)).string();
  test::ScopedEnv home("HOME", (dir / "home").string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", xdg);

  Config config;
  config.app_id = "vezu.vivozarizuvi.ririravo";
  config.data_subfolder = "alpha";
  ShellAppHandle handle(config, [](int) {});
  auto shell = handle.app_config_dir();
  auto layout = platform::app_folder(config);
  ASSERT_TRUE(layout) << layout.error().describe();
  ASSERT_TRUE(shell) << shell.error().describe();
  EXPECT_EQ(*shell, *layout);
}

INSTANTIATE_TEST_SUITE_P(Environments, AppHandleFolder,
                         testing::Values(Environment{"AbsoluteXdg", "@xdg"},
                                         Environment{"RelativeXdg", "relative/config"},
                                         Environment{"EmptyXdg", ""},
                                         Environment{"NoXdg", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::shell::gtk
