#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/messages.hpp"
#include "download/fixture.hpp"
#include "servers/fault_server.hpp"
#include "servers/silent_server.hpp"
#include "support/hostile_files.hpp"

namespace kv::test {
namespace {

using download::Source;
using Kind = Fault::Kind;

TEST(HttpSettings, ShippedLimitsAreTheFixedOnes) {
  auto shipped = download::HttpSettings::shipped();
  EXPECT_EQ(shipped.resolve, 12s);
  EXPECT_EQ(shipped.connect, 12s);
  EXPECT_EQ(shipped.head, 12s);
  EXPECT_EQ(shipped.read, 30s);
  EXPECT_TRUE(shipped.extra_ca_file.empty());
}

struct OriginCase {
  std::string base;
  std::string notice;  // "(success)", a notice text, or "" for a plain error
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const OriginCase& c, std::ostream* out) {
  *out << c.base;
}

class OriginCheck : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginCheck, AcceptsOnlyTheExactHttpsOrigin) {
  Config config;
  config.platform = "macos-arm64";
  config.download_base = GetParam().base;
  EXPECT_EQ(outcome_of(Source::configured(config)), GetParam().notice) << GetParam().base;
}

const std::string kRequired = en(msg::https_required);
INSTANTIATE_TEST_SUITE_P(Bases, OriginCheck,
                         testing::Values(OriginCase{"https://dl.example.com", "(success)"},
                                         OriginCase{"https://dl.example.com:8443", "(success)"},
                                         OriginCase{"https://127.0.0.1:9000", "(success)"},
                                         OriginCase{"https://dl.example.com/", kRequired},
                                         OriginCase{"https://dl.example.com/releases", kRequired},
                                         OriginCase{"https://dl.example.com:443", kRequired},
                                         OriginCase{"https://dl.example.com?x=1", kRequired},
                                         OriginCase{"https://dl.example.com#top", kRequired},
                                         OriginCase{"https://user@dl.example.com", kRequired},
                                         OriginCase{"https://DL.example.com", kRequired},
                                         OriginCase{"http://dl.example.com", kRequired},
                                         OriginCase{"HTTPS://dl.example.com", kRequired},
                                         OriginCase{"ftp://dl.example.com", kRequired},
                                         OriginCase{"not a url", kRequired},
                                         OriginCase{"", kRequired}));

TEST(SourceConfigured, LocalFolderSettingSelectsTheLocalVariant) {
  Config config;
  config.download_base = "not even checked";
  config.local_release_folder = "/nonexistent";
  auto source = Source::configured(config);
  ASSERT_TRUE(source) << source.error().describe();
  EXPECT_TRUE(source->is_local());
}

class RemoteSource : public testing::Test {
 protected:
  Source source(download::HttpSettings settings = generous_limits()) {
    auto made = Source::configured(config_for(server.base(), server.ca_file()), settings);
    EXPECT_TRUE(made) << made.error().describe();
    return std::move(*made);
  }
  TempDir folder;
  FaultServer server{folder.path()};
};

TEST_F(RemoteSource, FetchesTheGameManifestWithoutCaching) {
  write_file(folder / "macos-arm64.json", "{manifest}");
  auto bytes = source().manifest();
  ASSERT_TRUE(bytes) << bytes.error().describe();
  EXPECT_EQ(*bytes, "{manifest}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/macos-arm64.json");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
}

struct StatusCase {
  int status;
  bool optional;
  std::string notice;  // "(success)" means: nothing returned
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.status << (c.optional ? " optional" : " required");
}

class ManifestStatus : public RemoteSource, public testing::WithParamInterface<StatusCase> {};

TEST_P(ManifestStatus, OnlyTwoHundredIsAManifest) {
  write_file(folder / "launcher-macos-arm64.json", "{launcher}");
  write_file(folder / "macos-arm64.json", "{game}");
  const auto [status, optional, notice] = GetParam();
  const std::string path = optional ? "/launcher-macos-arm64.json" : "/macos-arm64.json";
  server.set_fault(path, status == 302 ? Fault::of(Kind::redirect) : Fault::with_status(status));
  auto fetched =
      source().fetch(optional ? "launcher-macos-arm64" : "macos-arm64",
                     optional ? download::Presence::optional : download::Presence::required);
  EXPECT_EQ(outcome_of(fetched), notice);
  if (fetched) {
    EXPECT_FALSE(fetched->has_value());
  }
}

const std::string kUnavailable = en(msg::manifest_unavailable);
INSTANTIATE_TEST_SUITE_P(
    Statuses, ManifestStatus,
    testing::Values(StatusCase{404, true, "(success)"}, StatusCase{404, false, kUnavailable},
                    StatusCase{302, true, kUnavailable}, StatusCase{302, false, kUnavailable},
                    StatusCase{301, false, kUnavailable}, StatusCase{500, true, kUnavailable},
                    StatusCase{500, false, kUnavailable}, StatusCase{204, false, kUnavailable},
                    StatusCase{206, false, kUnavailable}, StatusCase{403, true, kUnavailable}));

TEST_F(RemoteSource, LauncherManifestIsReturnedWhenPublished) {
  write_file(folder / "launcher-macos-arm64.json", "{launcher}");
  auto bytes = source().launcher_manifest();
  ASSERT_TRUE(bytes) << bytes.error().describe();
  EXPECT_EQ(bytes->value_or(""), "{launcher}");
}

TEST_F(RemoteSource, OversizedManifestIsReadOnlyToTheLimit) {
  write_file(folder / "macos-arm64.json", std::string(5 << 20, 'm'));
  auto bytes = source().manifest();
  ASSERT_TRUE(bytes) << bytes.error().describe();
  EXPECT_EQ(bytes->size(), 4'194'305u);
}

TEST_F(RemoteSource, BrokenBodyIsAPlainError) {
  write_file(folder / "macos-arm64.json", std::string(100'000, 'm'));
  server.set_fault("/macos-arm64.json", Fault::of(Kind::drop, 1000));
  auto bytes = source().manifest();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().notice(), nullptr) << bytes.error().describe();
}

TEST_F(RemoteSource, NoResponseHeadFailsWithTheConnectionNotice) {
  server.set_fault("/macos-arm64.json", Fault::of(Kind::no_head));
  auto started = std::chrono::steady_clock::now();
  auto bytes = source(short_limits()).manifest();
  EXPECT_EQ(outcome_of(bytes), en(msg::cannot_check_updates));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(RemoteSource, StalledBodyFailsAfterTheReadLimit) {
  write_file(folder / "macos-arm64.json", std::string(100'000, 'm'));
  server.set_fault("/macos-arm64.json", Fault::of(Kind::stall, 1000));
  auto bytes = source(short_limits()).manifest();
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().describe().find("no data received"), std::string::npos)
      << bytes.error().describe();
}

TEST_F(RemoteSource, UntrustedServerFailsWithTheConnectionNotice) {
  write_file(folder / "macos-arm64.json", "{}");
  Config config = config_for(server.base(), server.ca_file());
  config.extra_ca_file.clear();
  auto source = Source::configured(config, generous_limits());
  ASSERT_TRUE(source);
  EXPECT_EQ(outcome_of(source->manifest()), en(msg::cannot_check_updates));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteSource, CopiesShareConnectionsAcrossThreads) {
  write_file(folder / "macos-arm64.json", "{}");
  Source first = source();
  ASSERT_TRUE(first.manifest());
  Source copy = first;
  std::thread([&] { EXPECT_TRUE(copy.manifest()); }).join();
  ASSERT_TRUE(first.manifest());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST(SilentPeer, HandshakeThatNeverAnswersFailsWithinTheConnectLimit) {
  SilentServer silent;
  TempDir unused;
  auto source = Source::configured(config_for(silent.base(), unused / "none.pem"), short_limits());
  ASSERT_FALSE(source);  // the CA file must exist
  Config config = config_for(silent.base(), {});
  auto made = Source::configured(config, short_limits());
  ASSERT_TRUE(made);
  auto started = std::chrono::steady_clock::now();
  auto bytes = made->manifest();
  EXPECT_EQ(outcome_of(bytes), en(msg::cannot_check_updates));
  EXPECT_NE(bytes.error().describe().find("connection not established"), std::string::npos)
      << bytes.error().describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(LocalSource, ManifestsComeFromTheFolder) {
  TempDir folder;
  Config config;
  config.platform = "macos-arm64";
  config.local_release_folder = folder.path().string();
  auto source = Source::configured(config);
  ASSERT_TRUE(source);
  EXPECT_EQ(outcome_of(source->manifest()), en(msg::local_manifest_missing));
  auto launcher = source->launcher_manifest();
  ASSERT_TRUE(launcher);
  EXPECT_FALSE(launcher->has_value());

  write_file(folder / "macos-arm64.json", std::string(5 << 20, 'g'));
  write_file(folder / "launcher-macos-arm64.json", "{launcher}");
  auto game = source->manifest();
  ASSERT_TRUE(game);
  EXPECT_EQ(game->size(), 4'194'305u);
  EXPECT_EQ(source->launcher_manifest()->value_or(""), "{launcher}");
}

// The local folder is the operator's; what stands at a manifest's name there is a
// regular file or no manifest at all, and a FIFO cannot hold the check.
class LocalSourceHostile : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override { ::alarm(120); }  // a blocking open fails the test, not the suite
  void TearDown() override { ::alarm(0); }
};

TEST_P(LocalSourceHostile, AManifestThatIsNoRegularFileIsNotFound) {
  TempDir folder;
  Config config;
  config.platform = "macos-arm64";
  config.local_release_folder = folder.path().string();
  plant(GetParam().kind, folder / "macos-arm64.json", 0);
  auto source = Source::configured(config);
  ASSERT_TRUE(source);
  auto manifest = source->manifest();
  EXPECT_EQ(outcome_of(manifest), en(msg::local_manifest_missing));
  EXPECT_NE(manifest.error().describe().find("macos-arm64.json"), std::string::npos)
      << manifest.error().describe();
}

// A huge or deep file is a regular one: read up to the bound, then judged as a manifest.
INSTANTIATE_TEST_SUITE_P(Files, LocalSourceHostile,
                         testing::ValuesIn(without(hostile_files(),
                                                   {Hostile::huge, Hostile::deep_json})),
                         hostile_name);

struct RangeCase {
  long status;
  std::optional<std::string> content_range;
  std::uint64_t first, last;
  bool accepted;
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const RangeCase& c, std::ostream* out) {
  *out << c.status << " " << c.content_range.value_or("none") << " for " << c.first << "-"
       << c.last;
}

class RangeAcceptance : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeAcceptance, OnlyTheExactBytesAreAccepted) {
  const auto& c = GetParam();
  EXPECT_EQ(download::range_accepted(c.status, c.content_range, c.first, c.last, 1000), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Answers, RangeAcceptance,
                         testing::Values(RangeCase{206, "bytes 100-199/1000", 100, 199, true},
                                         RangeCase{206, "bytes 0-999/1000", 0, 999, true},
                                         RangeCase{200, std::nullopt, 0, 999, true},
                                         RangeCase{200, std::nullopt, 100, 999, false},
                                         RangeCase{200, std::nullopt, 0, 998, false},
                                         RangeCase{206, "bytes 100-199/*", 100, 199, false},
                                         RangeCase{206, "bytes 101-199/1000", 100, 199, false},
                                         RangeCase{206, "bytes 100-199/1001", 100, 199, false},
                                         RangeCase{206, "bytes  100-199/1000", 100, 199, false},
                                         RangeCase{206, "Bytes 100-199/1000", 100, 199, false},
                                         RangeCase{206, std::nullopt, 100, 199, false},
                                         RangeCase{204, std::nullopt, 0, 999, false},
                                         RangeCase{302, std::nullopt, 0, 999, false}));

struct RangeFaultCase {
  Fault fault;
  std::uint64_t first;
  std::string notice;
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const RangeFaultCase& c, std::ostream* out) {
  *out << static_cast<int>(c.fault.kind) << "/" << c.fault.code << " from " << c.first;
}

class RangeFaults : public RemoteSource, public testing::WithParamInterface<RangeFaultCase> {};

TEST_P(RangeFaults, MisansweredRangesFail) {
  std::string archive = archive_bytes(10'000);
  write_file(folder / "Game.zip", archive);
  release::Release release{.archive = "Game.zip", .size = archive.size()};
  server.set_fault("/Game.zip", GetParam().fault);
  // A short head limit only for the head that never comes.
  auto limits = GetParam().fault.kind == Kind::no_head ? short_limits() : generous_limits();
  auto range = source(limits).range(release, GetParam().first, archive.size() - 1);
  EXPECT_EQ(outcome_of(range), GetParam().notice);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=" + std::to_string(GetParam().first) + "-9999");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
}

const std::string kWrongRange = en(msg::wrong_range);
const std::string kCannotDownload = en(msg::cannot_download);
INSTANTIATE_TEST_SUITE_P(
    Faults, RangeFaults,
    testing::Values(RangeFaultCase{Fault{}, 500, "(success)"},
                    RangeFaultCase{Fault::of(Kind::whole_file), 0, "(success)"},
                    RangeFaultCase{Fault::of(Kind::whole_file), 500, kWrongRange},
                    RangeFaultCase{Fault::of(Kind::wrong_total), 500, kWrongRange},
                    RangeFaultCase{Fault::of(Kind::star_total), 500, kWrongRange},
                    RangeFaultCase{Fault::of(Kind::other_range), 500, kWrongRange},
                    RangeFaultCase{Fault::of(Kind::redirect), 0, kWrongRange},
                    RangeFaultCase{Fault::with_status(204), 0, kWrongRange},
                    RangeFaultCase{Fault::with_status(404), 0, kCannotDownload},
                    RangeFaultCase{Fault::with_status(500), 0, kCannotDownload},
                    RangeFaultCase{Fault::of(Kind::no_head), 0, kCannotDownload}));

TEST_F(RemoteSource, RangeReadsExactlyTheAskedBytes) {
  std::string archive = archive_bytes(10'000);
  write_file(folder / "Game.zip", archive);
  release::Release release{.archive = "Game.zip", .size = archive.size()};
  auto range = source().range(release, 1000, 2999);
  ASSERT_TRUE(range) << range.error().describe();
  std::string bytes(2000, '\0');
  ASSERT_TRUE(range->read_exact(bytes));
  EXPECT_EQ(bytes, archive.substr(1000, 2000));
  char more = 0;
  EXPECT_FALSE(range->read_exact(std::span(&more, 1)));
}

// A cap slow enough that every wait for it is longer than the read limit: the reads
// still succeed, since time held back by the cap is not a silent server, and take at
// least as long as the cap allows.
TEST_F(RemoteSource, CappedReadsTakeTheirTimeWithoutCountingItAsAStall) {
  std::string archive = archive_bytes(64 * 1024);
  write_file(folder / "Game.zip", archive);
  release::Release release{.archive = "Game.zip", .size = archive.size()};
  Source capped = source();
  constexpr std::uint64_t kCap = 8 * 1024;  // 16 KiB reads: two seconds apart
  capped.cap_speed(kCap);
  auto started = std::chrono::steady_clock::now();
  auto range = capped.range(release, 0, 40 * 1024 - 1);
  ASSERT_TRUE(range) << range.error().describe();
  std::string bytes(40 * 1024, '\0');
  auto read = range->read_exact(bytes);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(bytes, archive.substr(0, bytes.size()));
  // The first 16 KiB come at once; the other 24 KiB wait for the cap.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

class InstallReport : public RemoteSource {};

TEST_F(InstallReport, PostsOneEmptyCountToTheEventsPath) {
  Source::report_install(source());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/events/installed/macos-arm64");
  EXPECT_EQ(seen[0].header("X-Vell-Event"), "install-v1");
  EXPECT_EQ(seen[0].header("Content-Length").value_or("0"), "0");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(InstallReport, ErrorAnswersAreDropped) {
  server.set_fault("/events/installed/macos-arm64", Fault::with_status(500));
  Source::report_install(source());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(InstallReport, OtherServersAndLocalFoldersAreNotReported) {
  Config config = config_for(server.base(), server.ca_file());
  config.download_base = "https://downloads.example.com";
  auto elsewhere = Source::remote(config, server.base(), generous_limits());
  ASSERT_TRUE(elsewhere) << elsewhere.error().describe();
  Source::report_install(*elsewhere);

  config.local_release_folder = folder.path().string();
  auto local = Source::configured(config);
  ASSERT_TRUE(local);
  Source::report_install(*local);
  EXPECT_TRUE(server.requests().empty());
}

// The event origin is held to the download base's rule: exactly an https origin. Any
// other text would have sent the count somewhere the origin does not name.
TEST_F(InstallReport, AnEventOriginThatIsNotExactlyAnOriginIsNotReported) {
  std::string base = server.base();
  std::string authority = base.substr(std::string("https://").size());
  for (const std::string& origin :
       {base + "/", base + "/elsewhere", base + "?to=elsewhere", base + "#top",
        "https://player@" + authority, "HTTPS://" + authority}) {
    Config config = config_for(base, server.ca_file());
    config.event_origin = origin;
    auto made = Source::configured(config, generous_limits());
    ASSERT_TRUE(made) << made.error().describe();
    Source::report_install(std::move(*made));
    EXPECT_TRUE(server.requests().empty()) << origin;
  }
}

}  // namespace
}  // namespace kv::test
