// The launcher executables this tree builds carry the texts a later build's package
// check looks for, and the bundle target produces a bundle that passes the
// code-signature check.
#include <gtest/gtest.h>

#include "app/description.hpp"
#include "fixtures/game_release.hpp"
#include "install/plist.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

bool carries(const std::string& program, const std::string& text) {
  return test::read_file(fixtures::built(program)).find(text) != std::string::npos;
}

TEST(LauncherMarkers, TheExecutablesCarryTheirVersionMarkerAndKeyText) {
  const std::string marker = "Launcher " + std::string(KV_LAUNCHER_BUILD);
  EXPECT_TRUE(carries("src/entry/kestrine-vell-launcher", marker));
  EXPECT_TRUE(carries("src/entry/kv-test-launcher", marker));
  std::string test_key = test::read_file(fixtures::built("test-release/key.txt"));
  ASSERT_EQ(test_key.size(), 64u);
  EXPECT_TRUE(carries("src/entry/kv-test-launcher", test_key));
}

TEST(LauncherMarkers, TheBuiltBundleIsSealed) {
  auto bundle = fixtures::built("bundles/launcher_bundle/Kestrine Vell Launcher.app");
  auto ran = test::run({fixtures::built("tools/kv-codesign").string(), "--verify", "--deep",
                        "--strict", bundle.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::read_file(bundle / "Contents/MacOS/kestrine-vell-launcher"),
            test::read_file(fixtures::built("src/entry/kestrine-vell-launcher")));
}

// The package information names the product and its version (not the build number,
// which CFBundleVersion carries).
TEST(LauncherMarkers, TheBundleNamesTheProductAndItsVersion) {
  auto bundle = fixtures::built("bundles/launcher_bundle/Kestrine Vell Launcher.app");
  auto info = install::read_plist(bundle / "Contents/Info.plist");
  ASSERT_TRUE(info) << info.error().describe();
  EXPECT_EQ(install::string_value(info->get(), "CFBundleShortVersionString"),
            std::string(app::kProductVersion));
  EXPECT_EQ(install::string_value(info->get(), "CFBundleName"), std::string(app::kProductName));
  EXPECT_EQ(install::string_value(info->get(), "CFBundleExecutable"),
            std::string(app::kProgramName));
  EXPECT_EQ(install::string_value(info->get(), "CFBundleVersion"), std::string(KV_LAUNCHER_BUILD));
}

}  // namespace
}  // namespace kv
