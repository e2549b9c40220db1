/*
 * Makes a launcher build, publishes it with the real kvl-publish tool and unpacks the package as
 * an installed build. The script text goes into a bundle, the bundle through publish_launcher, and
 * the resulting PublishedLauncher into install_build. Once something starts the build,
 * wait_for_record returns what its script wrote, which shows the folder it ran in and its argument
 * count.
 */
#include "launcher/launcher_builds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/bundles.hpp"
#include "fixtures/game_release.hpp"
#include "install/extract.hpp"
#include "launcher/updater.hpp"
#include "release/reader.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

namespace fs = std::filesystem;

// Build number and key stand in shell comments, so they are in the file without being run; a line
// break in the key text would end its comment. Appending gives each start its own line.
std::string launcher_script(std::uint64_t build, std::string_view key_text,
                            const fs::path& record) {
  return "#!/bin/sh\n# Launcher " + std::to_string(build) + "\n# " + std::string(key_text) +
         "\necho \"$(pwd) $#\" >> " + shell_quote(record.string()) + "\n";
}

fs::path make_launcher_bundle(const fs::path& folder, const std::string& executable) {
  fs::path bundle = folder / launcher::kBundle;
  write_file(bundle / "Contents" / "Info.plist",
             fixtures::plist_document({{"CFBundleExecutable", "kestrine-vell-launcher"},
                                       {"CFBundleName", "Kestrine Vell Launcher"}},
                                      fixtures::PlistFormat::xml));
  // kExecutable is joined to the outer folder, not to the bundle.
  fixtures::write_script(folder / launcher::kExecutable, executable);
  return bundle;
}

PublishedLauncher publish_launcher(const Signer& signer, const fs::path& bundle,
                                   std::uint64_t build, const fs::path& output) {
  // Holds the key file until the tool has finished, then goes away with it on return.
  TempDir keys;
  EXPECT_TRUE(signer.secret().write(keys / "secret.key"));
  return publish_launcher(keys / "secret.key", bundle, build, output);
}

PublishedLauncher publish_launcher(const fs::path& secret_file, const fs::path& bundle,
                                   std::uint64_t build, const fs::path& output) {
  auto ran = run({fixtures::built("tools/kvl-publish").string(), "launcher-package", "--secret",
                  secret_file.string(), "--version", std::to_string(build), bundle.string(),
                  output.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  PublishedLauncher published{.package = output / launcher::package_name("macos-arm64", build),
                              .document = read_file(output / "launcher-macos-arm64.json")};
  auto parsed = release::read_signed(published.document);
  EXPECT_TRUE(parsed) << published.document;
  // If the document cannot be parsed, the test is already marked failed and the manifest keeps its
  // default value.
  if (parsed) published.manifest = parsed->release;
  return published;
}

void install_build(const PublishedLauncher& published, const fs::path& folder) {
  fs::remove_all(folder);  // as staging does: a build is unpacked into a fresh folder
  fs::create_directories(folder);
  fs::copy_file(published.package, folder / launcher::kPackageFile,
                fs::copy_options::overwrite_existing);
  auto extracted = install::extract_archive(folder / launcher::kPackageFile, folder,
                                            published.manifest.unpacked);
  // ASSERT_TRUE returns from this function only, which must therefore be void; the calling test
  // runs on.
  ASSERT_TRUE(extracted) << extracted.error().describe();
}

Config launcher_config(std::uint64_t build) {
  Config config = fixtures::tool_config();
  config.launcher_build = build;
  config.codesign_tool = fixtures::built("tools/kv-codesign").string();
  return config;
}

std::string wait_for_record(const fs::path& record) {
  // At most 500 waits of 10 ms, about 5 seconds; the file is read afterwards whether or not it
  // appeared.
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script may still be writing its one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return read_file(record);
}

}  // namespace kv::test
