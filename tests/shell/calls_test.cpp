// The checks the shell makes on every page message before any work starts, and the
// replies it builds.

#include "shell/calls.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/messages.hpp"
#include "shell/replies.hpp"

namespace kv::shell {
namespace {

using nlohmann::json;

// Stands in for the shell's knowledge of which channels the page has opened. Just 3 is known, so
// "__CHANNEL__:3" passes while "__CHANNEL__:4", equally well formed, is refused with "no channel
// with this number".
bool channel_three_only(std::uint64_t channel) {
  return channel == 3;
}

// Goes through dump() so that the parser receives text, as it would from a page, and has to read
// the types back from it. Input that is not valid JSON is given to parse_page_message directly in
// a later test.
std::expected<PageMessage, std::string> parse(const json& message) {
  return parse_page_message(message.dump(), channel_three_only);
}

// A complete, valid argument set. The refusal cases start from a fresh copy and alter a single
// key, so a refusal can be traced to that key. The channel number must stay one that
// channel_three_only accepts, or the valid call fails too.
json sync_args() {
  return {
      {"requested", true}, {"manual", false}, {"countInstall", true}, {"channel", "__CHANNEL__:3"}};
}

TEST(PageMessages, AcceptsTheCommandsWithTheirArguments) {
  auto chosen = parse({{"command", "choose_folder"}, {"args", {{"lang", "ru"}}}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(std::get<ChooseFolderCall>(*chosen).lang, "ru");

  auto sync = parse({{"command", "synchronize"}, {"args", sync_args()}});
  ASSERT_TRUE(sync) << sync.error();
  const auto& call = std::get<SynchronizeCall>(*sync);
  EXPECT_TRUE(call.flags.requested);
  EXPECT_FALSE(call.flags.manual);
  EXPECT_TRUE(call.flags.count_install);
  EXPECT_EQ(call.channel, 3u);

  // Unknown keys are ignored; play takes none, and no args at all count as none.
  auto play = parse({{"command", "play"}, {"args", {{"extra", 1}}}});
  ASSERT_TRUE(play) << play.error();
  EXPECT_TRUE(std::holds_alternative<PlayCall>(*play));
  EXPECT_TRUE(parse({{"command", "play"}}));

  // Pause and cancel take no arguments either, under the same checks as play.
  auto pause = parse({{"command", "pause"}, {"args", json::object()}});
  ASSERT_TRUE(pause) << pause.error();
  EXPECT_TRUE(std::holds_alternative<PauseCall>(*pause));
  auto cancel = parse({{"command", "cancel"}});
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_TRUE(std::holds_alternative<CancelCall>(*cancel));
  auto running = parse({{"command", "game_running"}});
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(std::holds_alternative<GameRunningCall>(*running));
}

TEST(PageMessages, AcceptsTheGameToolsWithTheirArguments) {
  auto verify = parse({{"command", "verify_files"}, {"args", {{"channel", "__CHANNEL__:3"}}}});
  ASSERT_TRUE(verify) << verify.error();
  EXPECT_EQ(std::get<VerifyFilesCall>(*verify).channel, 3u);
  auto repair = parse({{"command", "repair_game"}, {"args", {{"channel", "__CHANNEL__:3"}}}});
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_EQ(std::get<RepairGameCall>(*repair).channel, 3u);
  auto uninstall = parse({{"command", "uninstall_game"}});
  ASSERT_TRUE(uninstall) << uninstall.error();
  EXPECT_TRUE(std::holds_alternative<UninstallGameCall>(*uninstall));
  // The one call in this file that needs both a language and a channel. The refusal table drops
  // the language to show that a valid channel does not make up for it.
  auto move =
      parse({{"command", "move_game"}, {"args", {{"lang", "ru"}, {"channel", "__CHANNEL__:3"}}}});
  ASSERT_TRUE(move) << move.error();
  EXPECT_EQ(std::get<MoveGameCall>(*move).lang, "ru");
  EXPECT_EQ(std::get<MoveGameCall>(*move).channel, 3u);
  auto notify = parse({{"command", "notify"},
                       {"args", {{"title", "Kestrine Vell обновлена"}, {"body", "Сборка 8."}}}});
  // Non-ASCII text must come back unchanged. The refusal texts state the limits in bytes, so a
  // Cyrillic letter counts twice in UTF-8: this title has 23 characters but takes 14 + 18 = 32 of
  // the 200 bytes allowed.
  ASSERT_TRUE(notify) << notify.error();
  EXPECT_EQ(std::get<NotifyCall>(*notify).title, "Kestrine Vell обновлена");
  EXPECT_EQ(std::get<NotifyCall>(*notify).body, "Сборка 8.");
}

TEST(PageMessages, AcceptsTheSpeedCapCalls) {
  EXPECT_TRUE(std::holds_alternative<SpeedCapCall>(*parse({{"command", "speed_cap"}})));
  // Both ends of the range and an ordinary value. The largest one, 18446744073709551615, fits
  // neither a signed 64-bit integer nor a double exactly, so reading the number through either
  // type would change it and fail the comparison.
  for (std::uint64_t cap :
       {std::uint64_t{0}, std::uint64_t{2'500'000}, std::numeric_limits<std::uint64_t>::max()}) {
    auto set = parse({{"command", "set_speed_cap"}, {"args", {{"bytesPerSecond", cap}}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(std::get<SetSpeedCapCall>(*set).bytes_per_second, cap);
  }
}

TEST(PageMessages, AcceptsTheAutomaticUpdateChoice) {
  for (bool on : {true, false}) {
    auto set = parse({{"command", "set_auto_update"}, {"args", {{"on", on}}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(std::get<SetAutoUpdateCall>(*set).on, on);
  }
}

TEST(PageMessages, AcceptsChannelAnnouncements) {
  // An announcement is told from a command by having "channel" at the top level and no "command".
  // Number 12 passes although channel_three_only knows just 3: an announcement introduces a
  // channel, so it is not checked against the known ones.
  auto opened = parse({{"channel", 12}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::get<ChannelOpened>(*opened).channel, 12u);
  // The number must be an unsigned JSON number: a negative one is refused, and so is a string of
  // digits.
  EXPECT_FALSE(parse({{"channel", -1}}));
  EXPECT_FALSE(parse({{"channel", "12"}}));
}

// One row of the table below. The name becomes the suffix of the test's name, so it must be unique
// within the table and made of letters, digits or underscores.
struct Refusal {
  const char* name;
  json message;
  const char* expected_text;  // a part of the refusal text
};

class RefusedMessages : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedMessages, AreRefusedWithAPlainText) {
  auto parsed = parse(GetParam().message);
  ASSERT_FALSE(parsed);
  // Searches for a part of the text, so a row can pin the whole wording or just the reason. The
  // full refusal is printed on a mismatch.
  EXPECT_NE(parsed.error().find(GetParam().expected_text), std::string::npos) << parsed.error();
}

// Builds a synchronize message with one argument replaced or removed. The arguments are taken by
// value, so the change stays within this message.
json with(json args, const char* key, json value) {
  // A discarded value means removal. Null cannot serve as that marker because it is a value under
  // test: CountInstallNull needs the key present and null, which is refused as "expected a
  // boolean", not as a missing key.
  if (value.is_discarded())
    args.erase(key);
  else
    args[key] = std::move(value);
  return {{"command", "synchronize"}, {"args", std::move(args)}};
}

const json kRemove = json(json::value_t::discarded);

INSTANTIATE_TEST_SUITE_P(
    Shell, RefusedMessages,
    testing::Values(
        Refusal{"UnknownCommand",
                {{"command", "plugin:window|set_size"}, {"args", json::object()}},
                "command `plugin:window|set_size` not found"},
        Refusal{"CommandNamesAreExact", {{"command", "Play"}}, "not found"},
        Refusal{"NoCommandName", {{"args", json::object()}}, "no command name"},
        Refusal{"CommandNameNotText", {{"command", 3}}, "no command name"},
        Refusal{"ArgsNotAnObject", {{"command", "play"}, {"args", "now"}}, "expected an object"},
        Refusal{"PauseArgsNotAnObject", {{"command", "pause"}, {"args", 1}}, "expected an object"},
        Refusal{"CancelArgsNotAnObject",
                {{"command", "cancel"}, {"args", json::array()}},
                "expected an object"},
        Refusal{"ResumeIsASynchronize", {{"command", "resume"}}, "command `resume` not found"},
        Refusal{"CancelNamesAreExact", {{"command", "Cancel"}}, "not found"},
        Refusal{"RequestedText", with(sync_args(), "requested", "yes"),
                "`requested` for command `synchronize`: expected a boolean"},
        Refusal{"ManualMissing", with(sync_args(), "manual", kRemove),
                "`manual` for command `synchronize`: missing required key"},
        Refusal{"CountInstallNumber", with(sync_args(), "countInstall", 1), "`countInstall`"},
        Refusal{"CountInstallNull", with(sync_args(), "countInstall", nullptr),
                "expected a boolean"},
        Refusal{"ChannelMissing", with(sync_args(), "channel", kRemove), "`channel`"},
        Refusal{"ChannelNotCreatedByThePage", with(sync_args(), "channel", "__CHANNEL__:4"),
                "no channel with this number"},
        Refusal{"ChannelPlainText", with(sync_args(), "channel", "elsewhere"),
                "expected a channel"},
        Refusal{"ChannelNumberMissing", with(sync_args(), "channel", "__CHANNEL__:"),
                "expected a channel"},
        Refusal{"ChannelNumberTrailing", with(sync_args(), "channel", "__CHANNEL__:3x"),
                "expected a channel"},
        Refusal{"ChannelNumberSigned", with(sync_args(), "channel", "__CHANNEL__:-3"),
                "expected a channel"},
        Refusal{"ChannelAsNumber", with(sync_args(), "channel", 3), "expected a string"},
        Refusal{"LangMissing",
                {{"command", "choose_folder"}, {"args", json::object()}},
                "`lang` for command `choose_folder`: missing required key"},
        Refusal{"VerifyWithoutChannel",
                {{"command", "verify_files"}, {"args", json::object()}},
                "`channel` for command `verify_files`: missing required key"},
        Refusal{"RepairWithAForeignChannel",
                {{"command", "repair_game"}, {"args", {{"channel", "__CHANNEL__:4"}}}},
                "no channel with this number"},
        Refusal{"MoveWithoutLang",
                {{"command", "move_game"}, {"args", {{"channel", "__CHANNEL__:3"}}}},
                "`lang` for command `move_game`: missing required key"},
        Refusal{"MoveChannelAsNumber",
                {{"command", "move_game"}, {"args", {{"lang", "en"}, {"channel", 3}}}},
                "expected a string"},
        Refusal{"ToolNamesAreExact", {{"command", "uninstall"}}, "not found"},
        Refusal{"NotifyWithoutBody",
                {{"command", "notify"}, {"args", {{"title", "Done"}}}},
                "`body` for command `notify`: missing required key"},
        Refusal{"NotifyEmptyTitle",
                {{"command", "notify"}, {"args", {{"title", ""}, {"body", "b"}}}},
                "`title` for command `notify`: expected 1 to 200 bytes"},
        Refusal{
            "NotifyLongBody",
            {{"command", "notify"}, {"args", {{"title", "t"}, {"body", std::string(1001, 'b')}}}},
            "`body` for command `notify`: expected 1 to 1000 bytes"},
        Refusal{"SpeedCapMissing",
                {{"command", "set_speed_cap"}, {"args", json::object()}},
                "`bytesPerSecond` for command `set_speed_cap`: missing required key"},
        Refusal{"SpeedCapNegative",
                {{"command", "set_speed_cap"}, {"args", {{"bytesPerSecond", -1}}}},
                "expected a whole number, 0 or more"},
        Refusal{"SpeedCapFraction",
                {{"command", "set_speed_cap"}, {"args", {{"bytesPerSecond", 1.5}}}},
                "expected a whole number"},
        Refusal{"SpeedCapText",
                {{"command", "set_speed_cap"}, {"args", {{"bytesPerSecond", "5000000"}}}},
                "expected a whole number"},
        Refusal{"SpeedCapNull",
                {{"command", "set_speed_cap"}, {"args", {{"bytesPerSecond", nullptr}}}},
                "expected a whole number"},
        Refusal{"AutoUpdateMissing",
                {{"command", "set_auto_update"}, {"args", json::object()}},
                "`on` for command `set_auto_update`: missing required key"},
        Refusal{"AutoUpdateText",
                {{"command", "set_auto_update"}, {"args", {{"on", "off"}}}},
                "expected a boolean"},
        Refusal{"LangNumber",
                {{"command", "choose_folder"}, {"args", {{"lang", 5}}}},
                "expected a string"}),
    [](const auto& info) { return info.param.name; });

TEST(PageMessages, RefusesTextsThatAreNotOneJsonObject) {
  // The first four are empty or valid JSON of another kind, the fifth lacks its closing brace, and
  // the last has a second object after a valid first one, so the parser must reach the end of the
  // text.
  for (const char* text : {"", "null", "[1]", "\"play\"", "{\"command\":\"play\"", "{} {}"}) {
    auto parsed = parse_page_message(text, channel_three_only);
    EXPECT_FALSE(parsed) << text;
  }
}

TEST(Replies, CarryResultsNoticesAndRefusalsInOneEnvelope) {
  EXPECT_EQ(json::parse(resolved(R"({"path":"/x","size":3})")),
            json::parse(R"({"ok":true,"value":{"path":"/x","size":3}})"));
  EXPECT_EQ(resolved_null(), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::parse(rejected(Notice(msg::launcher_busy))),
            json({{"ok", false},
                  {"error",
                   {{"en", msg::launcher_busy.en},
                    {"ru", msg::launcher_busy.ru},
                    {"key", "launcher_busy"}}}}));
  EXPECT_EQ(json::parse(refused("command `x` not found")),
            json({{"ok", false}, {"error", "command `x` not found"}}));
  // A result that is not JSON never reaches the page as a success.
  EXPECT_FALSE(json::parse(resolved("{broken"))["ok"].get<bool>());
}

// Status and Progress have a fixed member order, which the envelope passes on as text.
TEST(Replies, KeepTheMemberOrderOfTheCoresText) {
  // Compared as text because nlohmann::json sorts its keys: parsing and dumping this value again
  // would give error, launcher, local, path.
  EXPECT_EQ(resolved(R"({"launcher":"L","path":"/x","local":false,"error":null})"),
            R"({"ok":true,"value":{"launcher":"L","path":"/x","local":false,"error":null}})");
  EXPECT_EQ(
      delivery_script(1, {R"({"phase":"download","done":1,"total":2,"downloaded":1})"}),
      R"(window.__KV__.deliver(1,[{"phase":"download","done":1,"total":2,"downloaded":1}]);)");
}

TEST(Replies, DeliveryScriptKeepsOrderAndCannotBeBrokenOutOf) {
  // The first argument is the channel number; the messages follow as one array, in the order
  // given.
  EXPECT_EQ(delivery_script(5, {R"({"done":1})", R"({"done":2})"}),
            R"(window.__KV__.deliver(5,[{"done":1},{"done":2}]);)");
  // Not JSON: left out rather than pasted into the script.
  EXPECT_EQ(delivery_script(5, {"1]);alert(1);([", R"("a\u2028b")"}),
            R"(window.__KV__.deliver(5,["a\u2028b"]);)");
}

}  // namespace
}  // namespace kv::shell
