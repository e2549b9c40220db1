// The pipeline's decisions once the offer is verified: nothing to do, offer only,
// install, and the refusals that keep an offer from replacing the installed build.
#include "main/pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/messages.hpp"

namespace kv {
namespace {

release::Release build(std::uint64_t version, const std::string& hash) {
  release::Release release;
  release.version = version;
  release.hash = hash;
  return release;
}

const release::Release kOffered = build(5, std::string(64, 'a'));
const release::Release kSame = build(5, std::string(64, 'a'));
const release::Release kSameNumberOtherContent = build(5, std::string(64, 'b'));
const release::Release kOlder = build(4, std::string(64, 'c'));
const release::Release kNewer = build(6, std::string(64, 'd'));

struct ActionCase {
  const char* what;
  const release::Release* installed;
  bool startable;
  bool requested;
  bool partial_download;
  SyncAction expected;
  bool automatic = true;  // the player lets checks update the game
};

const ActionCase kActions[] = {
    {"the offered build, startable", &kSame, true, false, false, SyncAction::up_to_date},
    {"the offered build, startable, asked", &kSame, true, true, false, SyncAction::up_to_date},
    {"the offered build, damaged: repaired", &kSame, false, false, false, SyncAction::install},
    {"an older build: updated", &kOlder, true, false, false, SyncAction::install},
    {"same number, other content: refused later", &kSameNumberOtherContent, true, false, false,
     SyncAction::install},
    {"a newer build: refused later", &kNewer, true, false, false, SyncAction::install},
    {"nothing installed, not asked", nullptr, false, false, false, SyncAction::offer},
    {"nothing installed, asked", nullptr, false, true, false, SyncAction::install},
    {"nothing installed, a partial download resumes", nullptr, false, false, true,
     SyncAction::install},
    {"nothing installed, asked, a partial download", nullptr, false, true, true,
     SyncAction::install},
    // With automatic updates off a check only offers; the player's Update installs.
    {"updates off: an older build is offered", &kOlder, true, false, false, SyncAction::offer,
     false},
    {"updates off: an older build with a partial download is offered", &kOlder, true, false, true,
     SyncAction::offer, false},
    {"updates off: the player's Update installs", &kOlder, true, true, false, SyncAction::install,
     false},
    {"updates off: the offered build, startable", &kSame, true, false, false,
     SyncAction::up_to_date, false},
    {"updates off: a build that cannot start is mended", &kSame, false, false, false,
     SyncAction::install, false},
    {"updates off: a first download still resumes", nullptr, false, false, true,
     SyncAction::install, false},
};

TEST(SyncAction, Table) {
  for (const auto& c : kActions)
    EXPECT_EQ(sync_action({.installed = c.installed,
                           .startable = c.startable,
                           .requested = c.requested,
                           .partial_download = c.partial_download,
                           .automatic = c.automatic},
                          kOffered),
              c.expected)
        << c.what;
}

struct RefusalCase {
  const char* what;
  const release::Release* installed;
  std::optional<Notice> expected;
};

TEST(InstallRefusal, Table) {
  const RefusalCase cases[] = {
      {"nothing installed", nullptr, std::nullopt},
      {"an older build installed", &kOlder, std::nullopt},
      {"the offered build installed (a repair)", &kSame, std::nullopt},
      {"a newer build installed", &kNewer, Notice(msg::older_version_offered)},
      {"the build number with other content", &kSameNumberOtherContent,
       Notice(msg::build_number_in_use)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_refusal(c.installed, kOffered), c.expected) << c.what;
}

}  // namespace
}  // namespace kv
