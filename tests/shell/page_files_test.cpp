// The embedded page as the build step stores it and the shell serves it.

#include "shell/page_files.hpp"

#include <gtest/gtest.h>

#include "app/description.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::shell {
namespace {

// The folder the build embeds, read here from disk as the reference for the bytes served.
const std::filesystem::path kFixturePage = KV_FIXTURE_PAGE;

TEST(EmbeddedPage, HoldsExactlyTheFilesPresentWithTheirBytesAndTypes) {
  std::size_t present = 0;
  for (const auto& listed : app::kPageFiles) {
    // Listed paths begin with a slash, and joining an absolute path would discard kFixturePage.
    // relative_path() turns "/index.html" into "index.html" first.
    const auto source = kFixturePage / std::filesystem::path(listed.path).relative_path();
    PageFiles files(app::embedded_files());
    auto found = files.find(listed.path);
    if (!std::filesystem::exists(source)) {
      EXPECT_FALSE(found) << listed.path << " is not in the fixture page, so must not be served";
      continue;
    }
    ++present;
    ASSERT_TRUE(found) << listed.path;
    // The lookup has two layers: the outer one is empty for a path that is not served, the inner
    // one holds either the file or the error from decompressing it.
    ASSERT_TRUE(*found) << (*found).error().describe();
    EXPECT_EQ((*found)->bytes, test::read_file(source)) << listed.path;
    EXPECT_EQ((*found)->mime, listed.mime);
  }
  // Closes the check from the other side: an embedded file beyond those matched above would make
  // the counts differ.
  EXPECT_EQ(present, app::embedded_files().size());
}

// A page folder that lacks files of the list still builds: the build step leaves them
// out, says which, and the shell then serves none of them.
TEST(EmbeddedPage, FilesMissingFromThePageFolderAreLeftOutWithAWarning) {
  test::TempDir dir;
  test::write_file(dir / "page" / "index.html", "<!doctype html>");
  auto made = test::run({KV_EMBED_PAGE, (dir / "page").string(), (dir / "page.cpp").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("warning: /assets/anton.ttf is missing"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("warning: /launcher.js is missing"), std::string::npos) << made.err;
  const auto source = test::read_file(dir / "page.cpp");
  // The quotes are part of the search, so it finds the path as a string literal in the generated
  // source.
  EXPECT_NE(source.find("\"/index.html\""), std::string::npos);
  EXPECT_EQ(source.find("\"/assets/anton.ttf\""), std::string::npos);
}

TEST(EmbeddedPage, ServesNoListedFileThatWasLeftOut) {
  std::vector<app::EmbeddedFile> without_font;
  for (const auto& file : app::embedded_files())
    if (file.path != "/assets/anton.ttf") without_font.push_back(file);
  // Proves that the font was embedded and has been filtered out; otherwise the refusal below would
  // show nothing.
  ASSERT_LT(without_font.size(), app::embedded_files().size());
  PageFiles files(without_font);
  EXPECT_FALSE(files.find("/assets/anton.ttf"));
  EXPECT_TRUE(files.find("/index.html"));
}

TEST(EmbeddedPage, IsStoredCompressed) {
  for (const auto& file : app::embedded_files())
    if (file.path == "/index.html") {
      EXPECT_LT(file.compressed.size(), file.size);
    }
}

TEST(EmbeddedPage, ServesNothingOutsideTheList) {
  PageFiles files(app::embedded_files());
  // Lookup is by exact text: no default document, no resolving of ".." or doubled slashes, no
  // folding of case.
  for (const char* path : {"/", "", "index.html", "/index.html/", "/../index.html", "/INDEX.HTML",
                           "/assets/", "/assets/anton.TTF", "/assets//anton.ttf"})
    EXPECT_FALSE(files.find(path)) << path;
}

TEST(EmbeddedPage, DecompressesOnceAndKeepsTheBytes) {
  PageFiles files(app::embedded_files());
  auto first = files.find("/launcher.js");
  auto second = files.find("/launcher.js");
  ASSERT_TRUE(first && *first && second && *second);
  // Equal addresses, not just equal bytes, show that the second lookup returns the buffer kept
  // from the first.
  EXPECT_EQ((*first)->bytes.data(), (*second)->bytes.data());
}

TEST(EmbeddedPage, CorruptBytesAreAnErrorNotAPage) {
  const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(decompress(garbage, 10));
  const app::EmbeddedFile broken{"/index.html", "text/html", garbage, 10};
  PageFiles files(std::span(&broken, 1));
  auto found = files.find("/index.html");
  // The path is listed, so the lookup succeeds and the failure appears in the inner result.
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(EmbeddedPage, LengthMustMatchTheRecordedSize) {
  for (const auto& file : app::embedded_files()) {
    EXPECT_TRUE(decompress(file.compressed, file.size)) << file.path;
    // A recorded size one byte too large is an error, even though the compressed data itself is
    // intact.
    EXPECT_FALSE(decompress(file.compressed, file.size + 1)) << file.path;
  }
}

}  // namespace
}  // namespace kv::shell
