#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/messages.hpp"

namespace kv {
namespace {

TEST(NoticeFrom, ANoticeErrorConvertsToThatNotice) {
  Error error = msg::game_not_installed;
  EXPECT_EQ(Notice::from(error),
            Notice("Game not installed", "Игра не установлена", "game_not_installed"));
}

TEST(NoticeFrom, ANoticeAttachedToASystemErrorWins) {
  Error error = Error::system(ENOENT, "open x").with(msg::cannot_create_game_folder);
  EXPECT_EQ(Notice::from(error), Notice(msg::cannot_create_game_folder));
  EXPECT_EQ(error.code(), ENOENT);
}

TEST(NoticeFrom, TheOutermostNoticeWinsOverInnerOnes) {
  Error error = Error(msg::game_executable_not_found).with(msg::incomplete_game_package);
  EXPECT_EQ(Notice::from(error), Notice(msg::incomplete_game_package));
}

TEST(NoticeFrom, APlainErrorBecomesTheGenericNoticeOfItsOutermostText) {
  Error error = Error::plain("disk on fire").with(std::string("boom"));
  Notice notice = Notice::from(error);
  EXPECT_EQ(notice.en, "Launcher error: boom");
  EXPECT_EQ(notice.ru, "Ошибка лаунчера: boom");
  EXPECT_EQ(notice.key, "launcher_error");
  EXPECT_EQ(error.describe(), "boom: disk on fire");
}

// Naming the file keeps the system's reason in the one text a player sees.
TEST(ErrorAbout, KeepsTheReasonInTheOutermostText) {
  Error plain = Error::system(ENOSPC, "write").about("/games/download.partial");
  EXPECT_EQ(Notice::from(plain).en,
            "Launcher error: /games/download.partial: write: No space left on device");
  EXPECT_EQ(plain.code(), ENOSPC);
  Error noticed = Error::system(ENOENT, "open").with(msg::local_archive_missing).about("/r/a.zip");
  EXPECT_EQ(Notice::from(noticed), Notice(msg::local_archive_missing));
  EXPECT_EQ(noticed.describe(),
            "Local game archive not found: /r/a.zip: open: No such file or directory");
}

// A caller tells a stop, a refusal over its bound or a decision not to do the work from a
// failure by its kind, which the context callers add on the way up must keep.
TEST(ErrorKind, StaysThroughEveryLayerOfContext) {
  struct Case {
    const char* name;
    Error error;
    bool stopped;
    bool over_limit;
    bool refused = false;
  };
  const Case cases[] = {
      {"stop", Error::stopped(), true, false},
      {"stop in the player's words", Error::stopped(msg::download_stopped), true, false},
      {"over the bound", Error::over_limit("too long"), false, true},
      {"plain", Error::plain("stopped on request"), false, false},
      {"system", Error::system(EINTR, "read"), false, false},
      {"notice", Error(msg::download_stopped), false, false},
      {"decision", Error::refused(msg::game_running), false, false, true},
      {"notice that is no decision", Error(msg::game_running), false, false, false},
  };
  for (const Case& c : cases) {
    Error layered = Error(c.error).with(msg::cannot_download).with("fetch").about("/a.zip");
    const Error* const forms[] = {&c.error, &layered};
    for (const Error* error : forms) {
      EXPECT_EQ(error->is_stopped(), c.stopped) << c.name << ": " << error->describe();
      EXPECT_EQ(error->is_over_limit(), c.over_limit) << c.name << ": " << error->describe();
      EXPECT_EQ(error->is_refused(), c.refused) << c.name << ": " << error->describe();
    }
  }
  EXPECT_EQ(Error::stopped().describe(), "stopped on request");
  EXPECT_EQ(Notice::from(Error::stopped(msg::download_stopped)), Notice(msg::download_stopped));
  EXPECT_EQ(Notice::from(Error::refused(msg::game_running)), Notice(msg::game_running));
}

TEST(NoticeJson, MembersAreEnglishThenRussianThenTheKey) {
  EXPECT_EQ(Notice(msg::game_not_installed).json(),
            R"({"en":"Game not installed","ru":"Игра не установлена","key":"game_not_installed"})");
}

TEST(NoticeJson, ABrokenUtf8TextStillSerialises) {
  EXPECT_EQ(Notice("a\xff", "b", "k").json(),
            "{\"en\":\"a\xEF\xBF\xBD\",\"ru\":\"b\",\"key\":\"k\"}");
}

// The page chooses what to offer by the key, so it is the entry's name whatever its texts
// say, and a filled-in entry keeps it.
TEST(NoticeKey, IsTheCatalogueEntrysName) {
  EXPECT_EQ(msg::block_verification_failed.key, "block_verification_failed");
  EXPECT_EQ(Notice(msg::cannot_start_game).key, "cannot_start_game");
  EXPECT_EQ(Notice::format(msg::not_enough_space, "7").key, "not_enough_space");
  EXPECT_EQ(Notice::from(Error::system(ENOENT, "x").with(msg::download_interrupted)).key,
            "download_interrupted");
}

TEST(NoticeDisplay, IsTheEnglishText) {
  EXPECT_EQ(Notice(msg::wrong_platform).display(), "Wrong platform");
}

TEST(NoticeFormat, FillsBothTexts) {
  Notice notice = Notice::format(msg::not_enough_space, "2634");
  EXPECT_EQ(notice.en, "Not enough disk space. 2634 MB required.");
  EXPECT_EQ(notice.ru, "Недостаточно места. Нужно 2634 МБ");
}

}  // namespace
}  // namespace kv
