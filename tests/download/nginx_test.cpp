#include "servers/nginx.hpp"

#include <gtest/gtest.h>

#include "download/blocks.hpp"
#include "download/fixture.hpp"

namespace kv::test {
namespace {

// The same client and block loop against a production web server's range answers.
TEST(AgainstNginx, ManifestsFreshDownloadAndResume) {
  TempDir served;
  TempDir game;
  const std::string archive = archive_bytes(40 * kBlock + 123);
  const release::Release release = release_of(archive);
  write_file(served / release.archive, archive);
  write_file(served / "macos-arm64.json", "{game manifest}");
  Nginx nginx(served.path());

  auto source =
      download::Source::configured(config_for(nginx.base(), nginx.ca_file()), short_limits());
  ASSERT_TRUE(source) << source.error().describe();
  auto manifest = source->manifest();
  ASSERT_TRUE(manifest) << manifest.error().describe();
  EXPECT_EQ(*manifest, "{game manifest}");
  auto launcher = source->launcher_manifest();
  ASSERT_TRUE(launcher) << launcher.error().describe();
  EXPECT_FALSE(launcher->has_value());

  const auto partial = game / "download.partial";
  auto fresh = download::download_archive(*source, release, partial, nullptr, {});
  ASSERT_TRUE(fresh) << fresh.error().describe();
  EXPECT_EQ(read_file(partial), archive);

  std::filesystem::resize_file(partial, 17 * kBlock + 5);
  std::uint64_t fetched = 0;
  auto resumed =
      download::download_archive(*source, release, partial, nullptr,
                                 [&](std::uint64_t, std::uint64_t bytes) { fetched = bytes; });
  ASSERT_TRUE(resumed) << resumed.error().describe();
  EXPECT_EQ(read_file(partial), archive);
  EXPECT_EQ(fetched, archive.size() - 17 * kBlock);

  std::string log = read_file(nginx.access_log());
  EXPECT_NE(
      log.find("GET /ZizarovoDevi-Game.zip 206 " + std::to_string(archive.size()) + " bytes=0-"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("bytes=" + std::to_string(17 * kBlock) + "-" + std::to_string(archive.size() - 1)),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace kv::test
