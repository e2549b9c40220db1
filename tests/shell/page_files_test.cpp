// The embedded page as the build step stores it and the shell serves it.

#include "shell/page_files.hpp"

#include <gtest/gtest.h>

#include "app/description.hpp"
#include "support/temp_dir.hpp"

namespace kv::shell {
namespace {

const std::filesystem::path kFixturePage = KV_FIXTURE_PAGE;

TEST(EmbeddedPage, HoldsExactlyTheFilesPresentWithTheirBytesAndTypes) {
  std::size_t present = 0;
  for (const auto& listed : app::kPageFiles) {
    const auto source = kFixturePage / std::filesystem::path(listed.path).relative_path();
    PageFiles files(app::embedded_files());
    auto found = files.find(listed.path);
    if (!std::filesystem::exists(source)) {
      EXPECT_FALSE(found) << listed.path << " is not in the fixture page, so must not be served";
      continue;
    }
    ++present;
    ASSERT_TRUE(found) << listed.path;
    ASSERT_TRUE(*found) << (*found).error().describe();
    EXPECT_EQ((*found)->bytes, test::read_file(source)) << listed.path;
    EXPECT_EQ((*found)->mime, listed.mime);
  }
  EXPECT_EQ(present, app::embedded_files().size());
  // The fixture leaves the font and its licence out: a page with missing files still builds.
  EXPECT_LT(present, app::kPageFiles.size());
}

TEST(EmbeddedPage, IsStoredCompressed) {
  for (const auto& file : app::embedded_files())
    if (file.path == "/index.html") {
      EXPECT_LT(file.compressed.size(), file.size);
    }
}

TEST(EmbeddedPage, ServesNothingOutsideTheList) {
  PageFiles files(app::embedded_files());
  for (const char* path : {"/", "", "index.html", "/index.html/", "/../index.html", "/INDEX.HTML",
                           "/assets/", "/assets/anton.ttf"})
    EXPECT_FALSE(files.find(path)) << path;
}

TEST(EmbeddedPage, DecompressesOnceAndKeepsTheBytes) {
  PageFiles files(app::embedded_files());
  auto first = files.find("/launcher.js");
  auto second = files.find("/launcher.js");
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->bytes.data(), (*second)->bytes.data());
}

TEST(EmbeddedPage, CorruptBytesAreAnErrorNotAPage) {
  const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(decompress(garbage, 10));
  const app::EmbeddedFile broken{"/index.html", "text/html", garbage, 10};
  PageFiles files(std::span(&broken, 1));
  auto found = files.find("/index.html");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(EmbeddedPage, LengthMustMatchTheRecordedSize) {
  for (const auto& file : app::embedded_files()) {
    EXPECT_TRUE(decompress(file.compressed, file.size)) << file.path;
    EXPECT_FALSE(decompress(file.compressed, file.size + 1)) << file.path;
  }
}

}  // namespace
}  // namespace kv::shell
