#include "servers/nginx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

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
      download::Source::configured(config_for(nginx.base(), nginx.ca_file()), generous_limits());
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

// Pieces over several connections against the same server, fresh and resumed: nginx
// answers every piece with its own 206.
TEST(AgainstNginx, PiecesOverSeveralConnections) {
  TempDir served;
  TempDir game;
  const std::string archive = archive_bytes(40 * kBlock + 123, 5);
  const release::Release release = release_of(archive);
  write_file(served / release.archive, archive);
  Nginx nginx(served.path());
  // Not a test of the time limits: four handshakes at once on a busy machine get time.
  download::HttpSettings settings = download::HttpSettings::shipped();
  settings.connections = 4;
  settings.piece = 4 * kBlock;
  settings.spread_below = UINT64_MAX;
  auto source = download::Source::configured(config_for(nginx.base(), nginx.ca_file()), settings);
  ASSERT_TRUE(source) << source.error().describe();

  const auto partial = game / "download.partial";
  std::vector<std::uint64_t> done;
  auto fresh =
      download::download_archive(*source, release, partial, nullptr,
                                 [&](std::uint64_t end, std::uint64_t) { done.push_back(end); });
  ASSERT_TRUE(fresh) << fresh.error().describe();
  EXPECT_EQ(read_file(partial), archive);
  ASSERT_EQ(done.size(), 41u);
  EXPECT_TRUE(std::ranges::is_sorted(done));

  std::filesystem::resize_file(partial, 9 * kBlock + 5);
  ASSERT_TRUE(download::download_archive(*source, release, partial, nullptr, {}));
  EXPECT_EQ(read_file(partial), archive);

  // Every piece once, in four blocks (the last one shorter), fresh from block 0 and
  // resumed from block 9; nothing else.
  std::multiset<std::string> expected;
  for (std::uint64_t from : {0u, 9u}) {
    for (std::uint64_t first = from * kBlock; first < archive.size(); first += 4 * kBlock) {
      std::uint64_t last = std::min<std::uint64_t>(first + 4 * kBlock, archive.size()) - 1;
      expected.insert("GET /ZizarovoDevi-Game.zip 206 " + std::to_string(last - first + 1) +
                      " bytes=" + std::to_string(first) + "-" + std::to_string(last));
    }
  }
  std::multiset<std::string> logged;
  std::istringstream lines(read_file(nginx.access_log()));
  for (std::string line; std::getline(lines, line);) logged.insert(line);
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace kv::test
