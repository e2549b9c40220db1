// The real window under Xvfb: the fixture app (the launcher's start-up and shell with
// a stand-in core and a fixture page) is started on a private display; the page
// reports what it saw through the stand-in's record file.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "servers/silent_server.hpp"
#include "support/close_window.hpp"
#include "support/environment.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace kv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "^Kestrine Vell Launcher$";
// How long a condition may take to come true on a loaded machine (ctest -j16 with the
// sanitizers): every wait returns as soon as its condition holds, so a generous limit
// costs nothing when the machine is idle.
constexpr auto kSlowMachine = 60s;

// The fixture app on a display of its own, with a private home and record file.
class FixtureApp {
 public:
  // `home` holds the user's folders (configuration, page storage); by default a fresh one.
  // `extra` adds to the app's environment.
  FixtureApp(const std::string& scenario, const std::string& display,
             std::optional<std::filesystem::path> home = std::nullopt,
             const std::map<std::string, std::string>& extra = {})
      : home_(home.value_or(dir_.path())),
        app_({KV_FIXTURE_APP}, environment(scenario, display, extra), dir_ / "output.txt") {}

  Child& process() { return app_; }
  std::string output() const { return read_file(dir_ / "output.txt"); }
  const std::filesystem::path& home() const { return home_; }

  // Every line the stand-in core recorded.
  std::vector<json> calls() const {
    std::vector<json> lines;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto value = json::parse(line, nullptr, false); !value.is_discarded())
        lines.push_back(value);
    return lines;
  }

  // The page's reports by name.
  std::map<std::string, json> reports() const {
    std::map<std::string, json> found;
    for (const auto& call : calls()) {
      auto lang = call.value("lang", std::string());
      if (lang.starts_with("report:")) {
        auto report = json::parse(lang.substr(7));
        found[report["name"]] = report["value"];
      }
    }
    return found;
  }

  // Waits for the page's report `name`; fails the test with the app's output if it
  // never comes.
  json wait_for(const std::string& name, std::chrono::milliseconds limit = kSlowMachine) {
    json value;
    bool arrived = eventually(
        [&] {
          auto found = reports();
          if (auto failure = found.find("failure"); failure != found.end()) {
            ADD_FAILURE() << "page failed: " << failure->second.dump();
            return true;
          }
          if (!found.contains(name)) return false;
          value = found[name];
          return true;
        },
        limit);
    EXPECT_TRUE(arrived) << "no report " << name << "; app output:\n" << output();
    return value;
  }

 private:
  std::map<std::string, std::string> environment(const std::string& scenario,
                                                 const std::string& display,
                                                 std::map<std::string, std::string> extra) {
    extra.insert({{"DISPLAY", display},
                  {"WAYLAND_DISPLAY", ""},
                  {"HOME", home_.string()},
                  {"XDG_CONFIG_HOME", (home_ / "config").string()},
                  {"XDG_DATA_HOME", (home_ / "data").string()},
                  {"XDG_CACHE_HOME", (home_ / "cache").string()},
                  {"XDG_RUNTIME_DIR", ""},
                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                  {"GSETTINGS_BACKEND", "memory"},
                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                  {"NO_AT_BRIDGE", "1"},
                  {"LSAN_OPTIONS", test::leak_suppressions(KV_LEAK_SUPPRESSIONS)},
                  {"KV_FAKE_RECORD", (dir_ / "record.jsonl").string()},
                  {"KV_FAKE_SCENARIO", scenario}});
    return extra;
  }

  TempDir dir_;
  std::filesystem::path home_;
  Child app_;
};

class WindowTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start"; }
  XDisplay display_;
};

TEST_F(WindowTest, OpensCentredAtItsSizeAndRefusesToShrinkBelowItsMinimum) {
  FixtureApp app("idle", display_.name());
  app.wait_for("done");
  auto window = visible_window(display_.name(), kTitle);
  ASSERT_FALSE(window.empty()) << app.output();

  auto opened = geometry(display_.name(), window);
  EXPECT_EQ(opened.width, 1000);
  EXPECT_EQ(opened.height, 640);
  EXPECT_EQ(opened.x, (1920 - 1000) / 2);
  EXPECT_EQ(opened.y, (1080 - 640) / 2);

  output_of("DISPLAY=" + display_.name() + " xdotool windowsize " + window + " 500 300");
  Geometry shrunk;
  eventually(
      [&] {
        shrunk = geometry(display_.name(), window);
        return shrunk.width == 740 && shrunk.height == 490;
      },
      kSlowMachine);
  EXPECT_EQ(shrunk.width, 740);
  EXPECT_EQ(shrunk.height, 490);

  output_of("DISPLAY=" + display_.name() + " xdotool windowsize " + window + " 1300 900");
  Geometry grown;
  EXPECT_TRUE(eventually(
      [&] {
        grown = geometry(display_.name(), window);
        return grown.width == 1300 && grown.height == 900;
      },
      kSlowMachine))
      << grown.width << "x" << grown.height;
}

TEST_F(WindowTest, DrawsThePageFromTheEmbeddedFiles) {
  FixtureApp app("idle", display_.name());
  app.wait_for("done");
  auto window = visible_window(display_.name(), kTitle);
  ASSERT_FALSE(window.empty());
  auto where = geometry(display_.name(), window);

  const auto shot = app.home() / "screen.png";
  // The page reported after two animation frames; give the compositor a moment more.
  std::string pixel, text;
  eventually(
      [&] {
        output_of("DISPLAY=" + display_.name() + " import -window root " + shell_quote(shot));
        // A spot of plain page background, away from the text and the picture.
        pixel = output_of("convert " + shell_quote(shot) + " -format '%[pixel:p{" +
                          std::to_string(where.x + 500) + "," + std::to_string(where.y + 500) +
                          "}]' info:");
        return pixel == "srgb(8,19,30)";
      },
      kSlowMachine);
  EXPECT_EQ(pixel, "srgb(8,19,30)");
  // The picture is served from the embedded assets with its type: orange in the corner.
  auto picture = output_of("convert " + shell_quote(shot) + " -format '%[pixel:p{" +
                           std::to_string(where.x + where.width - 60) + "," +
                           std::to_string(where.y + where.height - 60) + "}]' info:");
  EXPECT_EQ(picture, "srgb(255,177,62)");

  const auto crop = app.home() / "window.png";
  output_of("convert " + shell_quote(shot) + " -crop " + std::to_string(where.width) + "x" +
            std::to_string(where.height) + "+" + std::to_string(where.x) + "+" +
            std::to_string(where.y) + " -negate " + shell_quote(crop));
  text = output_of("tesseract " + shell_quote(crop) + " - 2>/dev/null");
  EXPECT_NE(text.find("SHELL FIXTURE"), std::string::npos) << text;
  EXPECT_NE(text.find("ORANGE PAGE"), std::string::npos) << text;
}

TEST_F(WindowTest, ExitRequestedByACommandEndsTheProcessWithItsStatusAfterTheReply) {
  FixtureApp app("exit", display_.name());
  auto status = app.process().wait(kSlowMachine);
  ASSERT_TRUE(status) << app.output();
  ASSERT_TRUE(WIFEXITED(*status)) << app.output();
  EXPECT_EQ(WEXITSTATUS(*status), 7) << app.output();
  EXPECT_EQ(app.output().find("CRITICAL"), std::string::npos) << app.output();
  auto calls = app.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["countInstall"], true);
}

// The player closes the window while an install report hangs in its TLS handshake:
// the process ends with status 0 once the report gives up (its own time limit), never
// under it (exit() tore OpenSSL down beneath the report's thread). Repeated, because
// a process ending under the thread crashes only most of the time.
TEST_F(WindowTest, ClosingTheWindowDuringAHangingReportEndsCleanly) {
  SilentServer endpoint;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    FixtureApp app("report", display_.name(), std::nullopt,
                   {{"KV_FAKE_EVENT_ORIGIN", endpoint.base()}});
    app.wait_for("done");
    ASSERT_TRUE(eventually([&] { return endpoint.accepted() >= std::size_t(run); }, kSlowMachine))
        << "the report never reached the endpoint\n"
        << app.output();
    auto window = visible_window(display_.name(), kTitle);
    ASSERT_FALSE(window.empty()) << app.output();
    ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
    auto status = app.process().wait(kSlowMachine);
    ASSERT_TRUE(status) << "still running after the window was closed\n" << app.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.output();
    EXPECT_EQ(app.output().find("Sanitizer"), std::string::npos) << app.output();
    EXPECT_EQ(app.output().find("runtime error"), std::string::npos) << app.output();
  }
}

TEST_F(WindowTest, FolderDialogShowsTheCoreTitleAndCancelRepliesNull) {
  FixtureApp app("dialog", display_.name());
  auto dialog = visible_window(display_.name(), "Kestrine Vell\\?$");
  ASSERT_FALSE(dialog.empty()) << app.output();
  EXPECT_EQ(output_of("DISPLAY=" + display_.name() + " xdotool getwindowname " + dialog),
            "Где создать папку Kestrine Vell?\n");
  // No window manager here: focus the dialog directly, then cancel it.
  output_of("DISPLAY=" + display_.name() + " xdotool windowfocus --sync " + dialog +
            " key --clearmodifiers Escape 2>/dev/null");
  auto reply = app.wait_for("dialog");
  EXPECT_EQ(reply, json({{"resolved", nullptr}}));
  bool cancelled = false;
  for (const auto& call : app.calls())
    if (call["command"] == "chosen") cancelled = call["folder"].is_null();
  EXPECT_TRUE(cancelled);
}

// True once a file of the web view's page storage under `data` (XDG_DATA_HOME) holds
// `text`. The page's storage call returns before WebKit has the value: the web process
// hands it to the network process, which writes it to its database a moment later.
bool in_page_storage(const std::filesystem::path& data, const std::string& text) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(data, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->path().parent_path().filename() == "localstorage" && it->is_regular_file(error) &&
        read_file(it->path()).find(text) != std::string::npos)
      return true;
  return false;
}

// The page keeps the player's language in its storage: it must survive a restart.
TEST_F(WindowTest, PageStorageSurvivesARestart) {
  TempDir home;
  {
    FixtureApp first("storage", display_.name(), home.path());
    EXPECT_EQ(first.wait_for("storage"), nullptr);
    first.wait_for("done");
    // Closing at once would race the page's write on its way to the disk (on a loaded
    // machine the write loses): close once it is stored, as a player who switched the
    // language and then closed the window would.
    EXPECT_TRUE(
        eventually([&] { return in_page_storage(home / "data", "language"); }, kSlowMachine));
    auto window = visible_window(display_.name(), kTitle);
    ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
    ASSERT_TRUE(first.process().wait(kSlowMachine));
  }
  FixtureApp second("storage", display_.name(), home.path());
  EXPECT_EQ(second.wait_for("storage"), "ru");
}

// The page reads the desktop's language from navigator.languages, given from the locale
// names alone: a Russian desktop reads as Russian whether or not its locale is
// installed in the C library (here it need not be).
TEST_F(WindowTest, ThePageSeesTheDesktopsPreferredLanguage) {
  struct Case {
    std::map<std::string, std::string> locale;
    std::string first;
  };
  for (const Case& c : {Case{{{"LANG", "ru_RU.UTF-8"}}, "ru-RU"},
                        Case{{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "ru:en"}}, "ru"},
                        Case{{{"LANG", "de_DE.UTF-8"}}, "de-DE"}}) {
    // Whatever the test's own environment says, only the case's names count.
    std::map<std::string, std::string> locale{
        {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
    for (const auto& [name, value] : c.locale) locale[name] = value;
    FixtureApp app("languages", display_.name(), std::nullopt, locale);
    json languages = app.wait_for("languages");
    ASSERT_TRUE(languages.is_array() && !languages.empty()) << languages.dump();
    EXPECT_EQ(languages[0], c.first) << languages.dump();
  }
}

// One launcher window per user: a second start brings the running window to the front
// (here from under another window that holds the focus) and ends with status 0.
TEST_F(WindowTest, ASecondStartFocusesTheRunningWindowAndExitsZero) {
  TempDir home;
  FixtureApp first("idle", display_.name(), home.path());
  first.wait_for("done");
  const auto window = visible_window(display_.name(), kTitle);
  ASSERT_FALSE(window.empty()) << first.output();

  Display* x = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(x, nullptr);
  Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1920, 1080, 0, 0, 0);
  XMapRaised(x, cover);
  XSync(x, False);
  XSetInputFocus(x, cover, RevertToParent, CurrentTime);
  XSync(x, False);
  auto focused = [&] {
    return output_of("DISPLAY=" + display_.name() + " xdotool getwindowfocus 2>/dev/null");
  };
  ASSERT_TRUE(eventually([&] { return focused() == std::to_string(cover) + "\n"; }, kSlowMachine));

  FixtureApp second("idle", display_.name(), home.path());
  auto status = second.process().wait(kSlowMachine);
  ASSERT_TRUE(status) << "the second start did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << second.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << second.output();
  EXPECT_TRUE(second.calls().empty()) << "the second start ran a command";

  EXPECT_TRUE(eventually([&] { return focused() == window + "\n"; }, kSlowMachine)) << focused();
  // Raised above the cover: later in the root's stacking order.
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(x, DefaultRootWindow(x), &root_return, &parent_return, &children, &count);
  int launcher_at = -1, cover_at = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == cover) cover_at = static_cast<int>(i);
    if (std::to_string(children[i]) == window) launcher_at = static_cast<int>(i);
  }
  if (children) XFree(children);
  EXPECT_GT(launcher_at, cover_at);
  XDestroyWindow(x, cover);
  XCloseDisplay(x);

  EXPECT_FALSE(first.process().wait(0ms)) << "the first launcher ended";
  auto visible = output_of("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name '" +
                           kTitle + "'");
  EXPECT_EQ(std::count(visible.begin(), visible.end(), '\n'), 1) << visible;
}

// The size the player gave the window is where the next start opens.
TEST_F(WindowTest, TheSizeThePlayerGaveIsKeptForTheNextStart) {
  TempDir home;
  {
    FixtureApp first("idle", display_.name(), home.path());
    first.wait_for("done");
    auto window = visible_window(display_.name(), kTitle);
    output_of("DISPLAY=" + display_.name() + " xdotool windowsize " + window + " 1200 780");
    ASSERT_TRUE(eventually(
        [&] {
          auto now = geometry(display_.name(), window);
          return now.width == 1200 && now.height == 780;
        },
        kSlowMachine));
    ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
    ASSERT_TRUE(first.process().wait(kSlowMachine));
  }
  EXPECT_EQ(json::parse(read_file(home / "config" / "vezu.vivozarizuvi.ririravo" / "alpha" /
                                  "window.json")),
            json({{"width", 1200}, {"height", 780}}));
  FixtureApp second("idle", display_.name(), home.path());
  second.wait_for("done");
  auto window = visible_window(display_.name(), kTitle);
  auto opened = geometry(display_.name(), window);
  EXPECT_EQ(opened.width, 1200);
  EXPECT_EQ(opened.height, 780);
}

class ClosingTest : public WindowTest, public testing::WithParamInterface<const char*> {};

// Closing ends the process with status 0: at once when nothing runs, and also while a
// command still works (the game runs on; a download resumes at the next start).
TEST_P(ClosingTest, ClosingTheWindowEndsTheProcessWithStatusZero) {
  FixtureApp app(GetParam(), display_.name());
  app.wait_for("done");
  auto window = visible_window(display_.name(), kTitle);
  ASSERT_FALSE(window.empty());
  if (std::string(GetParam()) == "busy") {
    auto playing = [&] {
      for (const auto& call : app.calls())
        if (call["command"] == "play") return true;
      return false;
    };
    ASSERT_TRUE(eventually(playing, kSlowMachine));
  }
  ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
  auto status = app.process().wait(kSlowMachine);
  ASSERT_TRUE(status) << "still running after the window was closed";
  ASSERT_TRUE(WIFEXITED(*status)) << app.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << app.output();
  EXPECT_EQ(app.output().find("CRITICAL"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("WARNING"), std::string::npos) << app.output();
}

INSTANTIATE_TEST_SUITE_P(Shell, ClosingTest, testing::Values("idle", "busy"));

TEST(LauncherStart, WithoutADisplaySaysItCouldNotStart) {
  TempDir dir;
  Child app({KV_FIXTURE_APP},
            {{"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             {"HOME", dir.path().string()},
             {"LSAN_OPTIONS", test::leak_suppressions(KV_LEAK_SUPPRESSIONS)}},
            dir / "output.txt");
  auto status = app.wait(kSlowMachine);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  auto output = read_file(dir / "output.txt");
  EXPECT_TRUE(output.starts_with("Could not start Kestrine Vell Launcher: ")) << output;
}

// One run of the page's whole check list, shared by the cases below.
class BridgeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XDisplay;
    app_ = new FixtureApp("checks", display_->name());
    // No check here: a failure in the suite's set-up would show every case as skipped.
    eventually(
        [] {
          auto found = app_->reports();
          return found.contains("done") || found.contains("failure");
        },
        kSlowMachine);
    reports_ = new std::map<std::string, json>(app_->reports());
    output_ = new std::string(app_->output());
  }
  static void TearDownTestSuite() {
    delete reports_;
    delete output_;
    delete app_;
    delete display_;
  }
  void SetUp() override {
    ASSERT_TRUE(reports_->contains("done")) << "the check page never finished:\n" << *output_;
  }
  static const json& report(const std::string& name) {
    static const json none;
    auto found = reports_->find(name);
    return found == reports_->end() ? none : found->second;
  }
  static int calls_of(const std::string& command) {
    int count = 0;
    for (const auto& call : app_->calls()) count += call["command"] == command;
    return count;
  }

  static inline XDisplay* display_ = nullptr;
  static inline FixtureApp* app_ = nullptr;
  static inline std::map<std::string, json>* reports_ = nullptr;
  static inline std::string* output_ = nullptr;
};

TEST_F(BridgeTest, PageSeesExactlyTheBridgeObject) {
  const auto& bridge = report("bridge");
  EXPECT_EQ(bridge["keys"], json({"Channel", "deliver", "invoke"}));
  EXPECT_EQ(bridge["frozen"], true);
  EXPECT_EQ(bridge["channel"], R"({"c":"__CHANNEL__:2"})");
}

TEST_F(BridgeTest, ContentSecurityPolicyBlocksEverythingForeign) {
  const auto& page = report("page");
  EXPECT_EQ(page["inlineRan"], false);
  EXPECT_EQ(page["dataRan"], false);
  // The page's own style sheet and picture load.
  EXPECT_EQ(page["background"], "rgb(8, 19, 30)");
  EXPECT_EQ(page["picture"], 16);
  std::set<std::string> blocked;
  for (const auto& violation : page["violations"])
    blocked.insert(violation["directive"].get<std::string>() + " " +
                   violation["blocked"].get<std::string>());
  for (const char* expected :
       {"script-src-elem inline", "script-src-elem data",
        "script-src-elem http://127.0.0.1:9/foreign.js",
        "style-src-elem http://127.0.0.1:9/foreign.css", "img-src http://127.0.0.1:9/foreign.png",
        "connect-src http://127.0.0.1:9/connect"})
    EXPECT_TRUE(blocked.contains(expected)) << expected << " in " << page["violations"].dump();
}

TEST_F(BridgeTest, PageStorageWorksOnTheEmbeddedOrigin) {
  EXPECT_EQ(report("page")["storage"], "ru");
}

TEST_F(BridgeTest, AnythingButTheThreeCommandsIsRefusedWithAPlainText) {
  const auto& refused = report("refused");
  ASSERT_EQ(refused.size(), 5u) << refused.dump();
  for (const auto& [name, outcome] : refused.items()) {
    EXPECT_EQ(outcome["type"], "string") << name;
    EXPECT_EQ(outcome["rejected"], "command `" + name + "` not found");
  }
}

TEST_F(BridgeTest, MalformedArgumentsAreRejectedBeforeAnyWork) {
  const auto& malformed = report("malformed");
  ASSERT_EQ(malformed.size(), 9u) << malformed.dump();
  for (const auto& [name, outcome] : malformed.items()) {
    EXPECT_EQ(outcome["type"], "string") << name << ": " << outcome.dump();
    EXPECT_TRUE(outcome.contains("rejected")) << name;
  }
  EXPECT_NE(malformed["requestedText"]["rejected"].get<std::string>().find("`requested`"),
            std::string::npos);
  EXPECT_NE(malformed["channelUnknown"]["rejected"].get<std::string>().find("no channel"),
            std::string::npos);
  // The stand-in saw only the well-formed calls: first check, progress run, notice run.
  EXPECT_EQ(calls_of("synchronize"), 3);
  EXPECT_EQ(calls_of("play"), 1);
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderBeforeTheReply) {
  const auto& progress = report("progress");
  EXPECT_EQ(progress["atReply"], 40);
  ASSERT_EQ(progress["received"].size(), 40u);
  for (int index = 0; index < 40; ++index)
    EXPECT_EQ(progress["received"][index], json({{"phase", "download"},
                                                 {"done", index + 1},
                                                 {"total", 40},
                                                 {"downloaded", index + 1},
                                                 {"speed", 0},
                                                 {"connections", 0},
                                                 {"seconds_left", nullptr}}));
  EXPECT_EQ(progress["status"]["resolved"]["installed"], 7);
  EXPECT_EQ(progress["status"]["resolved"]["launcher"], "Launcher 20261215133000");
}

// The members in their fixed order, as the page's own JSON text of what it received
// shows (a parsed object would hide the order).
TEST_F(BridgeTest, StatusAndProgressKeepTheirMemberOrder) {
  const auto& progress = report("progress");
  ASSERT_EQ(progress["receivedText"].size(), 40u);
  EXPECT_EQ(progress["receivedText"][0],
            R"({"phase":"download","done":1,"total":40,"downloaded":1,"speed":0,)"
            R"("connections":0,"seconds_left":null})");
  EXPECT_EQ(
      progress["statusText"],
      R"({"launcher":"Launcher 20261215133000","path":"checks","local":false,"installed":7,)"
      R"("available":7,"size":0,"unpacked":0,"error":null,"partial":0,"needed":0,"running":false,)"
      R"("stopped":null,"cap":0,"launcherUpdated":false,"autoUpdate":true})");
}

TEST_F(BridgeTest, CommandRejectionArrivesAsTheNoticeObject) {
  const auto& notice = report("notice");
  EXPECT_EQ(notice["synchronize"], json({{"rejected",
                                          {{"en", "The game is already running or installing."},
                                           {"ru", "Уже идёт установка или игра запущена."},
                                           {"key", "launcher_busy"}}},
                                         {"type", "object"}}));
  EXPECT_EQ(notice["chooseFolder"]["rejected"], json({{"en", "Game already installed"},
                                                      {"ru", "Игра уже установлена"},
                                                      {"key", "game_already_installed"}}));
  EXPECT_EQ(report("play"), json({{"resolved", nullptr}}));
  // The question whether the game still runs reaches the core and brings back its answer.
  EXPECT_EQ(report("gameRunning"), json({{"resolved", false}}));
}

TEST_F(BridgeTest, TheSpeedCapIsSetAndReadBackThroughTheBridge) {
  const auto& cap = report("speedCap");
  EXPECT_EQ(cap["set"], json({{"resolved", nullptr}}));
  EXPECT_EQ(cap["read"], json({{"resolved", 2500000}}));
  EXPECT_EQ(cap["negative"]["type"], "string");
  // A refused cap never reaches the core.
  EXPECT_EQ(calls_of("set_speed_cap"), 1);
}

TEST_F(BridgeTest, TheAutomaticUpdateChoiceReachesTheCore) {
  const auto& choice = report("autoUpdate");
  EXPECT_EQ(choice["set"], json({{"resolved", nullptr}}));
  EXPECT_EQ(choice["wrong"]["type"], "string") << "refused by the shell";
  int stored = 0;
  for (const auto& call : app_->calls())
    if (call["command"] == "set_auto_update") {
      EXPECT_EQ(call["on"], false);
      ++stored;
    }
  EXPECT_EQ(stored, 1);
}

TEST_F(BridgeTest, CommandsGetTheApplicationsConfigurationFolder) {
  for (const auto& call : app_->calls())
    if (call["command"] == "synchronize") {
      EXPECT_EQ(call["configDir"],
                (app_->home() / "config" / "vezu.vivozarizuvi.ririravo").string());
    }
}

TEST_F(BridgeTest, ToolkitReportsNoMisuse) {
  EXPECT_EQ(output_->find("CRITICAL"), std::string::npos) << *output_;
  EXPECT_EQ(output_->find("-WARNING"), std::string::npos) << *output_;
}

// The window shows once its page has loaded (its picture in place), not blank before.
TEST_F(BridgeTest, TheWindowShowsOnlyOnceThePageHasLoaded) {
  const auto& reveal = report("reveal");
  EXPECT_EQ(reveal["atLoad"]["visibility"], "hidden") << reveal.dump();
  EXPECT_EQ(reveal["atLoad"]["picture"], true) << reveal.dump();
  EXPECT_EQ(reveal["afterFrames"], "visible") << reveal.dump();
}

TEST_F(BridgeTest, NoNewWindowNoNavigationAwayAndNoReload) {
  EXPECT_EQ(report("window")["opened"], "none");
  EXPECT_EQ(report("stayed"), "kv://app/index.html");
  EXPECT_EQ(report("reload"), "refused");
}

}  // namespace
}  // namespace kv::test
