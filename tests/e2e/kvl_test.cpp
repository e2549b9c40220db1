// The headless driver end to end: real releases made with the operator's library, served
// over HTTPS by the in-process fault server or by real nginx, installed by kvl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/messages.hpp"
#include "fixtures/game_release.hpp"
#include "main/context.hpp"
#include "main/pipeline.hpp"
#include "platform/descriptor.hpp"
#include "platform/files.hpp"
#include "release/canonical.hpp"
#include "servers/fault_server.hpp"
#include "servers/nginx.hpp"
#include "support/closed_port.hpp"
#include "support/listing.hpp"
#include "support/releases.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Fault;

constexpr std::uint64_t kBlock = 64 * 1024;

// Whether a whole line of kvl's standard error is a progress message with a speed.
bool told_a_speed(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    auto message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("speed", std::uint64_t{0}) > 0) return true;
  }
  return false;
}

// A game whose bulk is one stored (uncompressed) file, so a small change to it changes
// only the blocks around it and the archive's directory.
struct Game {
  fs::path archive;
  std::uint64_t unpacked = 0;
};

Game make_game(const fs::path& work, char marker) {
  fs::remove_all(work);
  fixtures::make_bundle(work / "tree");
  std::string data(2'000'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 13);
  data[data.size() / 2] = marker;
  test::write_file(work / "tree" / "Kestrine Vell.app" / "Contents" / "Resources" / "data.bin",
                   data);
  // Fixed times, so two builds differ only where their content does.
  test::run(
      {"find", work / "tree", "-exec", "touch", "-h", "-d", "2026-01-01 00:00:00", "{}", "+"});
  auto zipped = test::run(
      {"sh", "-c",
       "cd " + test::shell_quote(work / "tree") + " && zip -q -X -0 -r -y ../game.zip ."});
  EXPECT_EQ(zipped.status, 0) << zipped.err;
  return {work / "game.zip", fixtures::unpacked_size(work / "tree")};
}

class Kvl : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(site()); }

  fs::path site() const { return dir / "site"; }
  fs::path data() const { return dir / "config" / "vezu.vivozarizuvi.ririravo" / "alpha"; }
  fs::path game_root() const { return data() / "Kestrine Vell"; }

  // Publishes `game` as build `version` on the site.
  release::Signed publish(const Game& game, std::uint64_t version) {
    std::string bytes = test::read_file(game.archive);
    auto release = test::Signer::release_of(bytes, version, kBlock, "macos-arm64",
                                            "ZizarovoDevi-Game.zip", game.unpacked);
    auto document = signer.sign(release);
    test::write_file(site() / "ZizarovoDevi-Game.zip", bytes);
    test::write_file(site() / "macos-arm64.json", release::canonical(document));
    return document;
  }

  std::vector<std::string> kvl_args(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{(test::build_dir() / "tools" / "kvl").string(),
                                  "--data",
                                  (dir / "config").string(),
                                  "--base",
                                  base,
                                  "--ca",
                                  ca,
                                  "--key",
                                  signer.key_text(),
                                  "--event-origin",
                                  base};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  test::Ran kvl(const std::vector<std::string>& command) const {
    return test::run(kvl_args(command));
  }

  json sync(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> command{"sync"};
    command.insert(command.end(), flags.begin(), flags.end());
    last = kvl(command);
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    return json::parse(last.out, nullptr, false);
  }

  // The progress messages of the last run.
  std::vector<json> progress() const {
    std::vector<json> messages;
    std::istringstream lines(last.err);
    for (std::string line; std::getline(lines, line);)
      if (auto message = json::parse(line, nullptr, false); !message.is_discarded())
        messages.push_back(message);
    return messages;
  }

  // The messages of one phase, in order.
  std::vector<json> phase(std::string_view name) const {
    std::vector<json> messages;
    for (auto& message : progress())
      if (message.value("phase", "") == name) messages.push_back(message);
    return messages;
  }
  json last_download() const {
    auto messages = phase("download");
    return messages.empty() ? json() : messages.back();
  }

  test::TempDir dir;
  test::Signer signer;
  std::string base, ca;
  test::Ran last;
};

class KvlFaultServer : public Kvl {
 protected:
  void SetUp() override {
    Kvl::SetUp();
    server = std::make_unique<test::FaultServer>(site());
    base = server->base();
    ca = server->ca_file().string();
  }

  // Build 5 of a game published with `notes`; its release, to be signed again.
  release::Release publish_with_notes(const release::Notes& notes) {
    Game game = make_game(dir / "v1", 'a');
    std::string bytes = test::read_file(game.archive);
    auto release = test::Signer::release_of(bytes, 5, kBlock, "macos-arm64",
                                            "ZizarovoDevi-Game.zip", game.unpacked);
    release.notes = notes;
    test::write_file(site() / "ZizarovoDevi-Game.zip", bytes);
    test::write_file(site() / "macos-arm64.json", release::canonical(signer.sign(release)));
    return release;
  }

  std::unique_ptr<test::FaultServer> server;
};

TEST_F(KvlFaultServer, FirstInstallIsOfferedThenInstalledOnRequest) {
  auto manifest = publish(make_game(dir / "v1", 'a'), 1503);
  json offered = sync();
  EXPECT_EQ(offered["installed"], nullptr);
  EXPECT_EQ(offered["available"], 1503);
  EXPECT_EQ(offered["size"], manifest.release.size);
  EXPECT_EQ(offered["unpacked"], manifest.release.unpacked);
  EXPECT_EQ(offered["error"], nullptr);
  EXPECT_EQ(offered["launcher"], "Launcher 20261215133000");
  EXPECT_EQ(offered["path"], game_root().string());
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());

  json installed = sync({"--requested"});
  EXPECT_EQ(installed["installed"], 1503);
  EXPECT_EQ(installed["error"], nullptr);
  auto messages = progress();
  ASSERT_FALSE(messages.empty());
  // The unpack reports as its entries land: from nothing to the whole game, never back.
  auto extract = phase("extract");
  ASSERT_GE(extract.size(), 2u);
  EXPECT_EQ(extract.front(), json::parse(R"({"phase":"extract","done":0,"total":)" +
                                         std::to_string(manifest.release.unpacked) +
                                         R"(,"downloaded":0,"speed":0,"connections":0,)"
                                         R"("seconds_left":null})"));
  EXPECT_EQ(extract.back()["done"], manifest.release.unpacked);
  for (std::size_t i = 1; i < extract.size(); ++i)
    EXPECT_GE(extract[i]["done"].get<std::uint64_t>(), extract[i - 1]["done"].get<std::uint64_t>());
  EXPECT_EQ(messages.back()["phase"], "extract") << "the unpack comes last";
  EXPECT_EQ(last_download()["done"], manifest.release.size);
  EXPECT_EQ(last_download()["downloaded"], manifest.release.size);

  fs::path build = game_root() / ("build-1503-" + manifest.release.hash.substr(0, 16));
  for (const char* entry : {"game", "release.json", "cache.zip"})
    EXPECT_TRUE(fs::exists(build / entry)) << entry;
  EXPECT_FALSE(fs::exists(game_root() / "download.partial"));
  EXPECT_EQ(test::read_file(game_root() / "current.json"), release::canonical(manifest));
  EXPECT_TRUE(server->requests_for("/events/installed/macos-arm64").empty())
      << "no report without consent";

  EXPECT_EQ(sync()["installed"], 1503) << "an installed, current build stays as it is";
  EXPECT_EQ(kvl({"play"}).status, 0);
}

TEST_F(KvlFaultServer, AFreshRequestedInstallWithConsentIsReportedOnce) {
  publish(make_game(dir / "v1", 'a'), 1);
  sync({"--requested", "--count-install"});
  auto reports = server->requests_for("/events/installed/macos-arm64");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].header("X-Vell-Event"), "install-v1");
  EXPECT_TRUE(reports[0].body.empty());

  // An update is not a first installation.
  publish(make_game(dir / "v2", 'b'), 2);
  EXPECT_EQ(sync({"--requested", "--count-install"})["installed"], 2);
  EXPECT_EQ(server->requests_for("/events/installed/macos-arm64").size(), 1u);
}

TEST_F(KvlFaultServer, AFailingEventEndpointChangesNothingForThePlayer) {
  publish(make_game(dir / "v1", 'a'), 1);
  server->set_fault("/events/installed/macos-arm64", Fault::with_status(500));
  json status = sync({"--requested", "--count-install"});
  EXPECT_EQ(status["installed"], 1);
  EXPECT_EQ(status["error"], nullptr);
}

TEST_F(KvlFaultServer, AKilledDownloadResumesOnTheNextCheckWithoutARequest) {
  auto manifest = publish(make_game(dir / "v1", 'a'), 7);
  server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::stall, 5 * kBlock + 100));
  pid_t pid = test::start(kvl_args({"sync", "--requested"}), dir / "out", dir / "err");
  ASSERT_GT(pid, 0);
  fs::path partial = game_root() / "download.partial";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto length = [&] {
    std::error_code missing;
    auto size = fs::file_size(partial, missing);
    return missing ? 0 : size;
  };
  while (length() < 5 * kBlock && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(server->wait_until_idle());
  ASSERT_EQ(length(), 5 * kBlock) << "only verified blocks are on disk\n"
                                  << test::read_file(dir / "out") << test::read_file(dir / "err");

  server->clear_faults();
  server->clear_requests();
  json resumed = sync();  // not requested: an interrupted first download resumes anyway
  EXPECT_EQ(resumed["installed"], 7);
  auto ranges = server->requests_for("/ZizarovoDevi-Game.zip");
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].header("Range"), "bytes=" + std::to_string(5 * kBlock) + "-" +
                                           std::to_string(manifest.release.size - 1));
  EXPECT_EQ(last_download()["downloaded"], manifest.release.size - 5 * kBlock);
}

TEST_F(KvlFaultServer, AnUpdateDownloadsOnlyTheChangedBlocks) {
  auto old_manifest = publish(make_game(dir / "v1", 'a'), 1);
  sync({"--requested"});
  auto new_manifest = publish(make_game(dir / "v2", 'b'), 2);
  server->clear_requests();
  json updated = sync();  // an update needs no request
  EXPECT_EQ(updated["installed"], 2);
  std::set<std::string> old_blocks;
  for (const auto& chunk : old_manifest.release.chunks) old_blocks.insert(chunk.hash.text());
  std::uint64_t changed = 0;
  for (const auto& chunk : new_manifest.release.chunks)
    changed += old_blocks.contains(chunk.hash.text()) ? 0 : chunk.size;
  EXPECT_GT(changed, 0u);
  EXPECT_LT(changed, new_manifest.release.size / 4);
  EXPECT_EQ(last_download()["downloaded"], changed);
  EXPECT_FALSE(fs::exists(game_root() / ("build-1-" + old_manifest.release.hash.substr(0, 16))));
}

TEST_F(KvlFaultServer, ADamagedBuildIsRepairedFromItsOwnArchive) {
  auto manifest = publish(make_game(dir / "v1", 'a'), 3);
  sync({"--requested"});
  fs::path build = game_root() / ("build-3-" + manifest.release.hash.substr(0, 16));
  fs::remove(build / "game" / "Kestrine Vell.app" / "Contents" / "MacOS" / "uebridge");
  server->clear_requests();
  json repaired = sync();
  EXPECT_EQ(repaired["installed"], 3);
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
  EXPECT_TRUE(fs::exists(build / "game" / "Kestrine Vell.app" / "Contents" / "MacOS" / "uebridge"));
}

TEST_F(KvlFaultServer, RefusalsLeaveTheInstalledBuildInPlace) {
  publish(make_game(dir / "v1", 'a'), 5);
  sync({"--requested"});
  std::string record = test::read_file(game_root() / "current.json");
  struct Case {
    std::uint64_t version;
    char marker;
    std::string en;
  };
  for (const Case& c : {Case{4, 'a', "The server is offering an older version"},
                        Case{5, 'z', "This build number is already in use"}}) {
    publish(make_game(dir / "other", c.marker), c.version);
    json status = sync({"--requested"});
    EXPECT_EQ(status["installed"], 5);
    EXPECT_EQ(status["error"]["en"], c.en);
    EXPECT_EQ(test::read_file(game_root() / "current.json"), record);
  }
}

TEST_F(KvlFaultServer, NotEnoughSpaceIsRefusedBeforeAnyDownload) {
  Game game = make_game(dir / "v1", 'a');
  fs::create_directories(game_root());
  auto free = platform::free_space(game_root());
  ASSERT_TRUE(free);
  constexpr std::uint64_t kMaxUnpacked = 137'438'953'472;
  if (*free + 1'000'000'000 > kMaxUnpacked) GTEST_SKIP() << "too much free space to exceed";
  game.unpacked = *free + 1'000'000'000;
  publish(game, 1);
  json status = sync({"--requested"});
  EXPECT_EQ(status["installed"], nullptr);
  // The figure the page shows is the one the check required, reserve included, and
  // nothing was downloaded to resume.
  const std::uint64_t needed =
      status["size"].get<std::uint64_t>() + game.unpacked + install::kDiskReserve;
  EXPECT_EQ(status["needed"], needed);
  EXPECT_EQ(status["partial"], 0);
  EXPECT_EQ(status["error"]["en"], "Not enough disk space. " +
                                       std::to_string(install::megabytes_rounded_up(needed)) +
                                       " MB required.");
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
}

TEST_F(KvlFaultServer, PatchNotesTravelWithTheOfferAndStayWithTheInstalledBuild) {
  publish_with_notes(release::Notes{"New map.\nFaster start.", "Новая карта."});
  const json notes = {{"en", "New map.\nFaster start."}, {"ru", "Новая карта."}};

  json offered = sync();
  EXPECT_EQ(offered["notes"]["available"], notes) << offered.dump();
  EXPECT_EQ(offered["notes"]["installed"], nullptr);
  json installed = sync({"--requested"});
  EXPECT_EQ(installed["notes"]["installed"], notes) << installed.dump();
  // The record keeps them: later checks read them back from the installed build.
  EXPECT_EQ(sync()["notes"]["installed"], notes);
}

// A build is its release as signed, whatever its notes: the same release published
// again with edited notes, or served without its optional notes, still mends a damaged
// build on a check, and the record then keeps the notes it came with.
TEST_F(KvlFaultServer, OtherNotesOnTheSameReleaseStillMendADamagedBuild) {
  auto release = publish_with_notes(release::Notes{"New map.", "Новая карта."});
  ASSERT_EQ(sync({"--requested"})["installed"], 5);
  const fs::path bridge = game_root() / ("build-5-" + release.hash.substr(0, 16)) / "game" /
                          "Kestrine Vell.app" / "Contents" / "MacOS" / "uebridge";
  struct Case {
    const char* what;
    std::optional<release::Notes> notes;
  } cases[] = {{"edited", release::Notes{"New map, fixed.", "Новая карта, исправлено."}},
               {"stripped", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release.notes = c.notes;
    test::write_file(site() / "macos-arm64.json", release::canonical(signer.sign(release)));
    fs::remove(bridge);
    json status = sync();
    EXPECT_EQ(status["installed"], 5) << status.dump();
    EXPECT_EQ(status["error"], nullptr) << status.dump();
    EXPECT_TRUE(fs::exists(bridge));
    json notes = c.notes ? json{{"en", c.notes->en}, {"ru", c.notes->ru}} : json();
    EXPECT_EQ(status["notes"]["installed"], notes);
    EXPECT_EQ(sync()["notes"]["installed"], notes) << "the record keeps the notes it came with";
  }
}

TEST_F(KvlFaultServer, RejectionsPrintTheNoticeAndExitOne) {
  publish(make_game(dir / "v1", 'a'), 1);
  {
    fs::create_directories(data());
    auto held = LockFile::take(data() / "lock");
    ASSERT_TRUE(held);
    for (auto command :
         {std::vector<std::string>{"sync"}, {"play"}, {"choose-folder", "--cancel"}, {"cancel"}}) {
      auto ran = kvl(command);
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(json::parse(ran.out)["en"], "The game is already running or installing.")
          << command[0];
    }
  }
  test::write_file(data() / "folder.json", "\"games/here\"");
  auto ran = kvl({"sync"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(json::parse(ran.out),
            json::parse(R"({"en":"Invalid installation path","ru":"Недопустимый путь установки",)"
                        R"("key":"invalid_installation_path"})"));
  EXPECT_EQ(kvl({"frobnicate"}).status, 2);
  EXPECT_EQ(kvl({"sync", "--bogus"}).status, 2);
}

// Every path argument that names nothing is a usage error of one readable line, never
// an abort; --help is an answer, not an error.
TEST_F(KvlFaultServer, BadPathArgumentsAreUsageErrorsAndHelpIsAnAnswer) {
  const std::string exe = (test::build_dir() / "tools" / "kvl").string();
  for (auto argv : {std::vector<std::string>{exe, "--data", "", "sync"},
                    {exe, "--local", "", "sync"},
                    {exe, "--ca", "", "sync"},
                    kvl_args({"choose-folder", ""}),
                    kvl_args({"move", ""})}) {
    auto ran = test::run(argv);
    EXPECT_EQ(ran.status, 2) << argv[1] << argv[2] << ran.err;
    EXPECT_TRUE(ran.err.starts_with("kvl: ")) << ran.err;
    EXPECT_NE(ran.err.find("needs a path"), std::string::npos) << ran.err;
  }
  auto help = test::run({exe, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: kvl")) << help.out;
  EXPECT_EQ(help.err, "");
}

// The help is an answer however it is asked for, and names every option, every command
// and every exit status with its meaning; a mistake prints the usage to standard error.
TEST_F(Kvl, HelpDescribesEveryOptionCommandAndExitStatus) {
  const std::string exe = (test::build_dir() / "tools" / "kvl").string();
  auto help = test::run({exe, "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (auto asked : {std::vector<std::string>{exe, "-h"},
                     {exe, "help"},
                     {exe, "--data", dir.path().string(), "-h"},
                     {exe, "sync", "--help"}}) {
    auto again = test::run(asked);
    EXPECT_EQ(again.status, 0) << asked.back();
    EXPECT_EQ(again.out, help.out) << asked.back();
    EXPECT_EQ(again.err, "") << asked.back();
  }
  // Each starts an entry of its own, followed by what it means.
  for (std::string entry : {"--data DIR ",
                            "--base URL ",
                            "--local DIR ",
                            "--ca FILE ",
                            "--key KEY ",
                            "--event-origin URL ",
                            "--max-speed RATE ",
                            "--help, -h ",
                            "sync [--requested] ",
                            "  --requested ",
                            "  --manual ",
                            "  --count-install ",
                            "play ",
                            "choose-folder PATH ",
                            "choose-folder --cancel\n",
                            "verify ",
                            "repair ",
                            "uninstall ",
                            "move PARENT_FOLDER ",
                            "cancel ",
                            "speed-cap RATE ",
                            "speed-cap ",
                            "auto-update on|off ",
                            "auto-update ",
                            "help ",
                            "0 ",
                            "1 ",
                            "2 ",
                            "3 ",
                            "4 "})
    EXPECT_NE(help.out.find("\n  " + entry), std::string::npos) << entry << "\n" << help.out;
  // The prose read as one line, however it is wrapped.
  std::string prose;
  for (char c : help.out)
    if (!std::isspace(static_cast<unsigned char>(c)))
      prose += c;
    else if (!prose.empty() && prose.back() != ' ')
      prose += ' ';
  for (std::string unit : {"K (10^3)", "M (10^6)", "G (10^9)", "2M is 2,000,000 bytes"})
    EXPECT_NE(prose.find(unit), std::string::npos) << unit;

  auto mistaken = test::run({exe, "frobnicate"});
  EXPECT_EQ(mistaken.status, 2);
  EXPECT_EQ(mistaken.out, "");
  EXPECT_TRUE(mistaken.err.starts_with("kvl: unknown command frobnicate\nusage: kvl"))
      << mistaken.err;
}

// A key that cannot be one is a usage mistake that says what a key looks like, not the
// player's "Missing release key".
TEST_F(Kvl, AMistypedKeyIsAUsageErrorThatSaysWhatAKeyIs) {
  const std::string exe = (test::build_dir() / "tools" / "kvl").string();
  struct Case {
    std::string key;
    std::string said;
  };
  for (const auto& c : std::vector<Case>{
           {"XYZ",
            "a key is 64 hexadecimal digits, as kvl-publish keygen prints it; this is 3 "
            "characters long"},
           {"", "this is 0 characters long"},
           {signer.key_text() + "0", "this is 65 characters long"},
           {std::string(63, 'a') + "g",
            "a key is 64 hexadecimal digits, as kvl-publish keygen "
            "prints it; this holds other characters"},
           {std::string(64, 'f'), "is not a valid Ed25519 public key"},
       }) {
    auto ran = test::run({exe, "--data", (dir / "config").string(), "--key", c.key, "sync"});
    EXPECT_EQ(ran.status, 2) << c.key;
    EXPECT_EQ(ran.out, "") << c.key;
    EXPECT_TRUE(ran.err.starts_with("kvl: --key ")) << ran.err;
    EXPECT_NE(ran.err.find(c.said), std::string::npos) << c.key << ": " << ran.err;
  }
}

// What the launcher refuses is told in the player's two languages: no English reason
// ends up in the Russian text. The reason stays on standard error for operators.
TEST_F(KvlFaultServer, EveryRefusalIsToldInEnglishAndInRussian) {
  struct Case {
    std::string what;
    std::function<std::vector<std::string>()> arrange;  // the command line's tail
    Text told;
    std::string reason;
  };
  const auto settings = data() / "settings.json";
  for (const auto& c : std::vector<Case>{
           {"an unreadable certificate file",
            [&] {
              ca = (dir / "missing.pem").string();
              return std::vector<std::string>{"sync"};
            },
            msg::ca_file_unreadable, "missing.pem"},
           {"a download base that is no URL",
            [&] {
              base = "not a url";
              return std::vector<std::string>{"sync"};
            },
            msg::https_required, "not a URL"},
           {"a damaged folder setting",
            [&] {
              test::write_file(data() / "folder.json", "{");
              return std::vector<std::string>{"sync"};
            },
            msg::invalid_installation_path, "folder.json is not valid JSON"},
           {"a folder whose name is no UTF-8",
            [&] {
              return std::vector<std::string>{"choose-folder", (dir / "\xff\xfe").string()};
            },
            msg::invalid_installation_path, "invalid UTF-8"},
           {"damaged settings",
            [&] {
              test::write_file(settings, "not JSON");
              return std::vector<std::string>{"speed-cap"};
            },
            msg::settings_unreadable, "does not hold a JSON object"},
       }) {
    base = server->base();
    ca = server->ca_file().string();
    fs::remove_all(data());
    fs::create_directories(data());
    auto ran = kvl(c.arrange());
    EXPECT_EQ(ran.status, 1) << c.what << ": " << ran.out << ran.err;
    EXPECT_EQ(json::parse(ran.out, nullptr, false), json::parse(Notice(c.told).json()))
        << c.what << ": " << ran.out;
    EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.what << ": " << ran.err;
  }
}

// Beside the notice, standard error says why: the rule the download base breaks, or the
// certificate that does not verify.
TEST_F(KvlFaultServer, TheReasonBehindANoticeGoesToStandardError) {
  publish(make_game(dir / "v1", 'a'), 1);
  const std::string origin = base;
  struct Case {
    std::string base;
    std::string said;
  };
  for (const auto& c : std::vector<Case>{
           {origin + "/", "ends with a slash"},
           {origin + "/games", "has a path"},
           {"http" + origin.substr(5), "not https"},
           {origin + "?x=1", "has a query"},
       }) {
    base = c.base;
    auto ran = kvl({"sync"});
    EXPECT_EQ(ran.status, 1) << c.base;
    EXPECT_EQ(json::parse(ran.out)["en"], "Downloads require an HTTPS domain") << c.base;
    EXPECT_NE(ran.err.find("kvl: "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(c.said), std::string::npos) << c.base << ": " << ran.err;
  }
  base = origin;
  ca = "/etc/ssl/certs/ca-certificates.crt";  // trusts much, not the test server
  auto untrusted = kvl({"sync"});
  EXPECT_EQ(untrusted.status, 4) << "a failed check";
  EXPECT_EQ(json::parse(untrusted.out)["error"]["en"],
            "Could not check for updates. Check your connection and try again.");
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
}

// A check or an install that fails exits 4: the status still goes to standard output
// with its notice, and the reason to standard error. Decisions the status names (an
// older build offered, too little room, the game running, a lasting pause) exit 0, as
// the tests of each assert.
TEST_F(KvlFaultServer, AFailedCheckOrInstallExitsFourWithTheReasonOnStandardError) {
  auto published = publish(make_game(dir / "v1", 'a'), 1);
  test::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::vector<std::string> flags;
    std::string en;
    std::string reason;  // a part of the line on standard error
  };
  const std::string unreachable =
      "Could not check for updates. Check your connection and try again.";
  for (const auto& c : std::vector<Case>{
           {"a closed port", [&] { base = closed.base(); }, {}, unreachable, "connect"},
           {"an untrusted certificate",
            [&] { ca = "/etc/ssl/certs/ca-certificates.crt"; },
            {},
            unreachable,
            "certificate"},
           {"a server error for the manifest",
            [&] { server->set_fault("/macos-arm64.json", Fault::with_status(500)); },
            {},
            "Update manifest unavailable",
            "500"},
           {"a manifest signed with another key",
            [&] {
              test::write_file(site() / "macos-arm64.json",
                               test::Signer{}.document(published.release));
            },
            {},
            "Update signature verification failed",
            "signature"},
           {"an archive the server does not have",
            [&] { server->set_fault("/ZizarovoDevi-Game.zip", Fault::with_status(404)); },
            {"--requested"},
            "Could not download the game",
            "404"},
       }) {
    base = server->base();
    ca = server->ca_file().string();
    server->clear_faults();
    test::write_file(site() / "macos-arm64.json", release::canonical(published));
    c.arrange();
    std::vector<std::string> command{"sync"};
    command.insert(command.end(), c.flags.begin(), c.flags.end());
    auto ran = kvl(command);
    EXPECT_EQ(ran.status, 4) << c.what << ": " << ran.out << ran.err;
    json status = json::parse(ran.out, nullptr, false);
    EXPECT_EQ(status["error"]["en"], c.en) << c.what << ": " << ran.out;
    EXPECT_EQ(status["installed"], nullptr) << c.what;
    EXPECT_NE(ran.err.find("kvl: " + c.en + ": "), std::string::npos) << c.what << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.what << ": " << ran.err;
  }
}

// The player's cap is stored for the next sync, and --max-speed caps one run in its
// place. Only lower bounds on the time: a busy machine may always be slower.
TEST_F(KvlFaultServer, TheSpeedCapIsStoredAndEachSyncKeepsToIt) {
  publish(make_game(dir / "b1", 'a'), 1);
  const auto size = fs::file_size(site() / "ZizarovoDevi-Game.zip");
  ASSERT_EQ(kvl({"speed-cap", "1M"}).status, 0);
  EXPECT_EQ(kvl({"speed-cap"}).out, "1000000\n") << "a megabyte as the page counts it";
  EXPECT_EQ(json::parse(test::read_file(data() / "settings.json")), json({{"speed", 1'000'000}}));
  auto bad = kvl({"speed-cap", "fast"});
  EXPECT_EQ(bad.status, 2) << bad.err;

  auto started = std::chrono::steady_clock::now();
  json installed = sync({"--requested"});
  EXPECT_EQ(installed["installed"], 1);
  EXPECT_EQ(installed["cap"], 1'000'000) << "the status names the cap in force";
  // The first quarter second's worth may come at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>((size - 250'000) / 1e6));

  ASSERT_EQ(kvl({"speed-cap", "0"}).status, 0);
  fs::remove_all(game_root());
  auto args = kvl_args({"sync", "--requested"});
  args.insert(args.begin() + 1, {"--max-speed", "2M"});
  started = std::chrono::steady_clock::now();
  auto capped = test::run(args);
  ASSERT_EQ(capped.status, 0) << capped.out << capped.err;
  EXPECT_EQ(json::parse(capped.out, nullptr, false)["cap"], 2'000'000) << "the run's own cap";
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>((size - 500'000) / 2e6));
  args[2] = "1.5M";
  EXPECT_EQ(test::run(args).status, 2) << "a rate is a whole number";
}

// With automatic updates off a check only offers the newer build, and the player's
// request installs it; the choice sits beside the speed cap.
TEST_F(KvlFaultServer, WithAutomaticUpdatesOffACheckOnlyOffers) {
  publish(make_game(dir / "v1", 'a'), 1);
  ASSERT_EQ(sync({"--requested"})["installed"], 1);
  EXPECT_EQ(kvl({"auto-update"}).out, "on\n") << "on until the player turns it off";
  ASSERT_EQ(kvl({"speed-cap", "5M"}).status, 0);
  ASSERT_EQ(kvl({"auto-update", "off"}).status, 0);
  EXPECT_EQ(kvl({"auto-update"}).out, "off\n");
  EXPECT_EQ(json::parse(test::read_file(data() / "settings.json")),
            json({{"speed", 5'000'000}, {"auto_update", false}}));
  EXPECT_EQ(kvl({"auto-update", "maybe"}).status, 2);

  publish(make_game(dir / "v2", 'b'), 2);
  server->clear_requests();
  for (const auto& flags : {std::vector<std::string>{}, {"--manual"}}) {
    json offered = sync(flags);
    EXPECT_EQ(offered["installed"], 1);
    EXPECT_EQ(offered["available"], 2);
    EXPECT_EQ(offered["error"], nullptr);
    EXPECT_EQ(offered["autoUpdate"], false);
  }
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty()) << "nothing downloaded";
  EXPECT_EQ(sync({"--requested"})["installed"], 2) << "the player's Update installs";

  ASSERT_EQ(kvl({"auto-update", "on"}).status, 0);
  publish(make_game(dir / "v3", 'c'), 3);
  json updated = sync();
  EXPECT_EQ(updated["installed"], 3) << "on again, a check updates by itself";
  EXPECT_EQ(updated["autoUpdate"], true);
}

TEST_F(KvlFaultServer, AnUnreachableServerLeavesAStatusWithAnError) {
  server->set_fault("/macos-arm64.json", Fault::with_status(500));
  auto ran = kvl({"sync"});
  EXPECT_EQ(ran.status, 4) << "a failed check";
  json status = json::parse(ran.out, nullptr, false);
  EXPECT_EQ(status["installed"], nullptr);
  EXPECT_EQ(status["available"], nullptr);
  EXPECT_EQ(status["size"], 0);
  EXPECT_EQ(status["unpacked"], 0);
  EXPECT_EQ(status["error"]["en"], "Update manifest unavailable");
}

TEST_F(KvlFaultServer, ChooseFolderMovesTheGameFolder) {
  publish(make_game(dir / "v1", 'a'), 1);
  EXPECT_EQ(kvl({"choose-folder", (dir / "library").string()}).status, 0);
  EXPECT_EQ(sync()["path"], (dir / "library" / "Kestrine Vell").string());
  EXPECT_EQ(sync({"--requested"})["installed"], 1);
  EXPECT_TRUE(fs::exists(dir / "library" / "Kestrine Vell" / "current.json"));
}

// ---- pause, resume and cancel ---------------------------------------------------

// A kvl sync running in the background, stopped with a signal the way a terminal or a
// service manager stops it.
class KvlStopping : public KvlFaultServer {
 protected:
  void start_sync(const std::vector<std::string>& flags) {
    std::vector<std::string> command{"sync"};
    command.insert(command.end(), flags.begin(), flags.end());
    pid = test::start(kvl_args(command), dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
  }
  std::uint64_t partial_length() const {
    std::error_code missing;
    auto size = fs::file_size(game_root() / "download.partial", missing);
    return missing ? 0 : size;
  }
  template <class Ready>
  bool wait_until(Ready&& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Sends `signal` and waits for kvl to end, and for the server to answer every request
  // kvl had sent: its exit status, or -1.
  int stop_with(int signal) {
    ::kill(pid, signal);
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(server->wait_until_idle()) << "the server still answers the stopped kvl";
    last = {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(dir / "out"),
            test::read_file(dir / "err")};
    return last.status;
  }
  bool lock_is_free() const {
    auto lock = LockFile::take(data() / "lock");
    return lock.has_value();
  }

  pid_t pid = -1;
};

// SIGTERM and SIGINT pause: the transfer stops where it is, the partial keeps whole
// verified blocks only, the lock is free, kvl exits 3; the next sync fetches only what
// is missing, with one range request from where the pause left off.
TEST_F(KvlStopping, ASignalPausesAndTheNextSyncFetchesOnlyTheMissingBlocks) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove_all(game_root());
    auto manifest = publish(make_game(dir / "v1", 'a'), 9);
    const std::string archive = test::read_file(site() / "ZizarovoDevi-Game.zip");
    server->clear_requests();
    server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::slow, kBlock));
    start_sync({"--requested"});
    // Stopped once a progress line has told a speed, which takes a few blocks' time.
    ASSERT_TRUE(wait_until([&] {
      return partial_length() >= 8 * kBlock && told_a_speed(test::read_file(dir / "err"));
    }));
    ASSERT_EQ(stop_with(signal), 3) << last.out << last.err;

    json paused = json::parse(last.out);
    EXPECT_EQ(paused["installed"], nullptr);
    EXPECT_EQ(paused["available"], 9);
    EXPECT_EQ(paused["error"]["en"], "Download paused");
    EXPECT_EQ(paused["error"]["ru"], "Загрузка приостановлена");
    EXPECT_TRUE(lock_is_free());
    const std::uint64_t kept = partial_length();
    EXPECT_EQ(paused["partial"], kept) << "Resume is offered from what the status says is kept";
    ASSERT_GE(kept, 8 * kBlock);
    ASSERT_LT(kept, manifest.release.size);
    EXPECT_EQ(kept % kBlock, 0u) << "a block half written";
    EXPECT_EQ(test::read_file(game_root() / "download.partial"), archive.substr(0, kept));
    EXPECT_EQ(server->requests_for("/ZizarovoDevi-Game.zip").size(), 1u);
    // The download's progress lines carry the speed, in whole bytes per second, the
    // connections it fetches over, and time left once the speed has settled.
    bool measured = false, connected = false;
    for (const auto& message : progress()) {
      if (message["phase"] != "download") continue;
      ASSERT_TRUE(message["speed"].is_number_unsigned()) << message.dump();
      ASSERT_TRUE(message["connections"].is_number_unsigned()) << message.dump();
      ASSERT_TRUE(message["seconds_left"].is_null() || message["seconds_left"].is_number_unsigned())
          << message.dump();
      measured = measured || message["speed"].get<std::uint64_t>() > 0;
      connected = connected || message["connections"].get<std::uint64_t>() > 0;
    }
    EXPECT_TRUE(measured);
    EXPECT_TRUE(connected);

    server->clear_faults();
    server->clear_requests();
    // The pause lasts: a check nobody asked for leaves the download where it is.
    json waiting = sync();
    EXPECT_EQ(waiting["installed"], nullptr);
    EXPECT_EQ(waiting["available"], 9);
    EXPECT_EQ(waiting["error"]["en"], "Download paused");
    EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
    EXPECT_EQ(partial_length(), kept);
    json resumed = sync({"--requested"});
    EXPECT_EQ(resumed["installed"], 9);
    EXPECT_FALSE(fs::exists(game_root() / "download.paused"));
    EXPECT_EQ(resumed["partial"], 0);
    auto ranges = server->requests_for("/ZizarovoDevi-Game.zip");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].header("Range"),
              "bytes=" + std::to_string(kept) + "-" + std::to_string(manifest.release.size - 1));
    EXPECT_EQ(last_download()["downloaded"], manifest.release.size - kept);
  }
}

// A paused download whose blocks were written out of order, with holes between them:
// the status tells as held only the blocks written, as much as Resume does not fetch
// again, and the disk check asks room for the holes too.
TEST_F(KvlFaultServer, APartialWithHolesIsToldAsTheBlocksItHolds) {
  auto manifest = publish(make_game(dir / "v1", 'a'), 4);
  const std::string archive = test::read_file(site() / "ZizarovoDevi-Game.zip");
  ASSERT_GT(manifest.release.size, 14 * kBlock);
  fs::create_directories(game_root());
  {
    auto partial =
        platform::Descriptor::open(game_root() / "download.partial", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->truncate(14 * kBlock));
    for (auto [first, end] : {std::pair{0u, 4u}, {9u, 11u}, {13u, 14u}})
      ASSERT_TRUE(partial->write_at(first * kBlock, std::string_view(archive).substr(
                                                        first * kBlock, (end - first) * kBlock)));
    if (platform::data_bytes(partial->get(), 14 * kBlock) == 14 * kBlock)
      GTEST_SKIP() << "this file system tells no holes apart";
  }
  test::write_file(game_root() / "download.json", release::canonical(manifest));
  test::write_file(game_root() / "download.paused", "");

  json paused = sync();
  EXPECT_EQ(paused["error"]["en"], "Download paused");
  const std::uint64_t held = 7 * kBlock;
  EXPECT_EQ(paused["partial"], held);
  EXPECT_EQ(paused["needed"],
            manifest.release.size - held + manifest.release.unpacked + install::kDiskReserve);

  json resumed = sync({"--requested"});
  EXPECT_EQ(resumed["installed"], 4);
  EXPECT_EQ(last_download()["downloaded"], manifest.release.size - held);
}

// A pause while the game unpacks ends the unpack at once, in the middle of its one
// large entry, instead of waiting for it; the verified download stays whole and no staging folder
// is left behind, so the next sync installs without fetching a byte.
TEST_F(KvlStopping, APauseDuringTheUnpackEndsItAndKeepsTheWholeDownload) {
  // Hundreds of megabytes that deflate to almost nothing: a short download, a long unpack.
  const fs::path work = dir / "big";
  fixtures::make_bundle(work / "tree");
  const fs::path resources = work / "tree" / "Kestrine Vell.app" / "Contents" / "Resources";
  fs::create_directories(resources);
  auto made = test::run({"dd", "if=/dev/zero", "of=" + (resources / "zeros.bin").string(), "bs=1M",
                         "count=300", "status=none"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto zipped = test::run(
      {"sh", "-c", "cd " + test::shell_quote(work / "tree") + " && zip -q -X -r -y ../game.zip ."});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  auto manifest = publish({work / "game.zip", fixtures::unpacked_size(work / "tree")}, 12);
  const std::string archive = test::read_file(site() / "ZizarovoDevi-Game.zip");

  start_sync({"--requested"});
  ASSERT_TRUE(wait_until([&] {
    return test::read_file(dir / "err").find(R"({"phase":"extract","done":0,)") !=
           std::string::npos;
  }));
  ASSERT_EQ(stop_with(SIGTERM), 3) << last.out << last.err;
  json paused = json::parse(last.out);
  EXPECT_EQ(paused["error"]["en"], "Download paused");
  EXPECT_EQ(paused["installed"], nullptr);
  EXPECT_LT(phase("extract").back()["done"], manifest.release.unpacked)
      << "the unpack ran to its end";
  EXPECT_EQ(test::read_file(game_root() / "download.partial"), archive);
  EXPECT_TRUE(test::staging_folders(game_root()).empty());
  EXPECT_TRUE(lock_is_free());

  server->clear_requests();
  json resumed = sync({"--requested"});
  EXPECT_EQ(resumed["installed"], 12);
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
}

// A server trickling bytes just under the stall limit: kvl tells which phase it is in
// (the download phase starts with a line of its own, before any block), and a pause
// ends the wait at once in the manifest fetch and in the download alike.
TEST_F(KvlStopping, ATricklingServerShowsThePhaseAndAPauseEndsItsWait) {
  struct Case {
    const char* trickling;
    bool offered;  // the manifest came through
  };
  for (const Case& c : {Case{"/macos-arm64.json", false}, Case{"/ZizarovoDevi-Game.zip", true}}) {
    SCOPED_TRACE(c.trickling);
    fs::remove_all(game_root());
    publish(make_game(dir / "v1", 'a'), 4);
    server->clear_faults();
    server->clear_requests();
    server->set_fault(c.trickling, Fault::of(Fault::Kind::slow, 1));  // ten bytes a second
    start_sync({"--requested"});
    ASSERT_TRUE(wait_until([&] { return !server->requests_for(c.trickling).empty(); }));
    if (c.offered) {
      ASSERT_TRUE(wait_until([&] {
        return test::read_file(dir / "err").find(R"({"phase":"download","done":0,)") !=
               std::string::npos;
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(stop_with(SIGTERM), 3) << last.out << last.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    json paused = json::parse(last.out);
    EXPECT_EQ(paused["error"]["en"], "Download paused");
    EXPECT_EQ(paused["available"].is_null(), !c.offered);
    EXPECT_EQ(partial_length(), 0u);
    EXPECT_TRUE(lock_is_free());
    if (!c.offered) {
      EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
    }
  }
}

// Cancel of a first install: the partial download and the game folder the install
// created are gone, as before the install; the next check offers the release again.
TEST_F(KvlStopping, CancelOfAFirstInstallLeavesTheFolderAsBefore) {
  publish(make_game(dir / "v1", 'a'), 6);
  server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::slow, kBlock));
  ASSERT_FALSE(fs::exists(game_root()));
  start_sync({"--requested"});
  ASSERT_TRUE(wait_until([&] { return partial_length() >= 4 * kBlock; }));
  ASSERT_EQ(stop_with(SIGTERM), 3);

  auto cancelled = kvl({"cancel"});
  EXPECT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
  EXPECT_FALSE(fs::exists(game_root()));
  server->clear_faults();
  server->clear_requests();
  json offered = sync();
  EXPECT_EQ(offered["installed"], nullptr);
  EXPECT_EQ(offered["available"], 6);
  EXPECT_EQ(offered["error"], nullptr);
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());

  // A folder the player made and keeps a file in stays, with that file.
  fs::create_directories(game_root());
  test::write_file(game_root() / "notes.txt", "mine");
  test::write_file(game_root() / "download.partial", "part");
  EXPECT_EQ(kvl({"cancel"}).status, 0);
  EXPECT_FALSE(fs::exists(game_root() / "download.partial"));
  EXPECT_EQ(test::read_file(game_root() / "notes.txt"), "mine");
}

// A pause of an update lasts over any number of checks until the player resumes; an
// update that was only interrupted (the launcher killed) goes on by itself at the next
// check, as does a first install.
TEST_F(KvlStopping, APausedUpdateWaitsForThePlayerAnInterruptedOneGoesOn) {
  publish(make_game(dir / "v1", 'a'), 1);
  ASSERT_EQ(sync({"--requested"})["installed"], 1);
  // Starts the update to `version` and stops it with `signal` once it is under way.
  auto update_stopped_by = [&](std::uint64_t version, int signal) {
    publish(make_game(dir / ("v" + std::to_string(version)), char('a' + version)), version);
    server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::slow, 1));
    server->clear_requests();
    start_sync({});
    ASSERT_TRUE(
        wait_until([&] { return !server->requests_for("/ZizarovoDevi-Game.zip").empty(); }));
    stop_with(signal);
    server->clear_faults();
    server->clear_requests();
  };

  update_stopped_by(2, SIGTERM);
  for (const auto& flags : {std::vector<std::string>{}, {"--manual"}}) {
    json waiting = sync(flags);
    EXPECT_EQ(waiting["installed"], 1);
    EXPECT_EQ(waiting["available"], 2);
    EXPECT_EQ(waiting["error"]["en"], "Download paused");
  }
  EXPECT_TRUE(server->requests_for("/ZizarovoDevi-Game.zip").empty());
  EXPECT_EQ(sync({"--requested"})["installed"], 2) << "Resume ends the pause";

  update_stopped_by(3, SIGKILL);
  EXPECT_EQ(sync()["installed"], 3) << "an interrupted update goes on by itself";
}

// A hotfix published while a first download waits paused: the blocks already verified
// serve the new release by digest, though its first block (and so every block at the
// same offset before it) changed; only what the pause had not fetched, and the changed
// blocks, come from the server.
TEST_F(KvlStopping, AHotfixDuringAPauseKeepsTheVerifiedBlocks) {
  publish(make_game(dir / "v1", 'a'), 1);
  server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::slow, kBlock));
  start_sync({"--requested"});
  ASSERT_TRUE(wait_until([&] { return partial_length() >= 12 * kBlock; }));
  ASSERT_EQ(stop_with(SIGTERM), 3) << last.out << last.err;
  const std::uint64_t kept = partial_length();

  // The hotfix: the same tree (edited in place, so zip lists it in the same order) with
  // two bytes changed near the start of two entries.
  const fs::path tree = dir / "v1" / "tree";
  const fs::path contents = tree / "Kestrine Vell.app" / "Contents";
  std::string data = test::read_file(contents / "Resources" / "data.bin");
  data[100] = static_cast<char>(data[100] ^ 1);
  test::write_file(contents / "Resources" / "data.bin", data);
  std::string plist = test::read_file(contents / "Info.plist");
  plist.replace(plist.find("Kestrine Vell<"), 14, "Kestrine Velm<");
  test::write_file(contents / "Info.plist", plist);
  test::run({"find", tree, "-exec", "touch", "-h", "-d", "2026-01-01 00:00:00", "{}", "+"});
  auto zipped = test::run(
      {"sh", "-c", "cd " + test::shell_quote(tree) + " && zip -q -X -0 -r -y ../hotfix.zip ."});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  auto hotfix = publish({dir / "v1" / "hotfix.zip", fixtures::unpacked_size(tree)}, 2);
  server->clear_faults();
  server->clear_requests();

  json resumed = sync({"--requested"});
  EXPECT_EQ(resumed["installed"], 2);
  EXPECT_LE(last_download()["downloaded"], hotfix.release.size - kept + 2 * kBlock)
      << "the verified blocks of the paused download were fetched again";
  EXPECT_FALSE(fs::exists(game_root() / "download.superseded"));
  EXPECT_FALSE(fs::exists(game_root() / "download.superseded.json"));
}

// Cancel of an update: the new partial goes, the installed build stays and plays.
TEST_F(KvlStopping, CancelOfAnUpdateKeepsTheInstalledBuildPlayable) {
  auto first = publish(make_game(dir / "v1", 'a'), 1);
  ASSERT_EQ(sync({"--requested"})["installed"], 1);
  const std::string record = test::read_file(game_root() / "current.json");
  publish(make_game(dir / "v2", 'b'), 2);
  // The changed blocks trickle in: the update is under way when the signal comes.
  server->set_fault("/ZizarovoDevi-Game.zip", Fault::of(Fault::Kind::slow, 1));
  server->clear_requests();
  start_sync({});
  ASSERT_TRUE(wait_until([&] { return !server->requests_for("/ZizarovoDevi-Game.zip").empty(); }));
  ASSERT_EQ(stop_with(SIGINT), 3) << last.out << last.err;
  EXPECT_EQ(json::parse(last.out)["installed"], 1);

  EXPECT_EQ(kvl({"cancel"}).status, 0);
  EXPECT_FALSE(fs::exists(game_root() / "download.partial"));
  EXPECT_EQ(test::read_file(game_root() / "current.json"), record);
  EXPECT_TRUE(fs::exists(game_root() / ("build-1-" + first.release.hash.substr(0, 16))));
  EXPECT_EQ(kvl({"play"}).status, 0);
}

// The same roads against a production web server.
class KvlNginx : public Kvl {
 protected:
  void SetUp() override {
    Kvl::SetUp();
    nginx = std::make_unique<test::Nginx>(site());
    base = nginx->base();
    ca = nginx->ca_file().string();
  }
  std::unique_ptr<test::Nginx> nginx;
};

TEST_F(KvlNginx, InstallUpdateResumeAndRepair) {
  auto first = publish(make_game(dir / "v1", 'a'), 1);
  ASSERT_EQ(sync({"--requested"})["installed"], 1);

  auto second = publish(make_game(dir / "v2", 'b'), 2);
  ASSERT_EQ(sync()["installed"], 2);
  EXPECT_LT(last_download()["downloaded"].get<std::uint64_t>(), second.release.size / 4);

  // Repair: the build lost a file; everything comes from its own archive.
  fs::path build = game_root() / ("build-2-" + second.release.hash.substr(0, 16));
  fs::remove_all(build / "game");
  fs::create_directories(build / "game");
  ASSERT_EQ(sync()["installed"], 2);
  EXPECT_EQ(last_download()["downloaded"], 0);

  // Resume: a third build whose download stopped halfway, with a torn last block.
  auto third = publish(make_game(dir / "v3", 'c'), 3);
  std::string archive = test::read_file(site() / "ZizarovoDevi-Game.zip");
  std::uint64_t kept = (third.release.size / 2 / kBlock) * kBlock;
  test::write_file(game_root() / "download.partial", archive.substr(0, kept) + "torn");
  ASSERT_EQ(sync()["installed"], 3);
  // Blocks shared with build 2 come from its archive; the first half was already there.
  EXPECT_LT(last_download()["downloaded"].get<std::uint64_t>(), third.release.size - kept);
}

}  // namespace
}  // namespace kv
