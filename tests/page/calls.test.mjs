// The calls the page makes, with their exact arguments, and how it recovers from each
// kind of failure.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  CONCURRENCY,
  answer,
  answerCall,
  answerWatch,
  calls,
  click,
  notice,
  pageSuite,
  progress,
  refuse,
  snapshot,
  status,
  waitForCalls,
} from "./harness.mjs";

const withPage = pageSuite();

const CHANNEL = /^__CHANNEL__:\d+$/;
const check = (fields = {}) => ({
  requested: false,
  manual: false,
  countInstall: false,
  ...fields,
});
const synchronize = (fields) => ({ command: "synchronize", args: check(fields) });

// Compares calls with the channel text replaced by a marker, after checking its form.
async function recorded(page) {
  return (await calls(page)).map(({ command, args }) => {
    if (command !== "synchronize") return { command, args };
    assert.match(args.channel, CHANNEL);
    const { channel, ...rest } = args;
    return { command, args: rest };
  });
}

const installable = status({ available: 42, size: 5_000_000, unpacked: 9_000_000 });
const installed = status({ installed: 41, available: 42 });

describe("calls and their arguments", { concurrency: CONCURRENCY }, () => {
  const cases = [
    { name: "start runs a check", first: null, act: [], expect: [synchronize()] },
    {
      name: "refresh runs a manual check",
      first: installed,
      act: ["#refresh"],
      expect: [synchronize(), synchronize({ manual: true })],
    },
    {
      name: "install without the report box",
      first: installable,
      act: ["#action"],
      expect: [synchronize(), synchronize({ requested: true })],
    },
    {
      name: "install with the report box ticked",
      first: installable,
      act: ["#countInstall", "#action"],
      expect: [synchronize(), synchronize({ requested: true, countInstall: true })],
    },
    {
      name: "a ticked report box is not sent with a mere check",
      first: installable,
      act: ["#countInstall", "#refresh"],
      expect: [synchronize(), synchronize({ manual: true })],
    },
    {
      name: "resume an interrupted download",
      first: {
        ...installable,
        error: notice("Download interrupted", "Загрузка прервана", "download_interrupted"),
      },
      act: ["#action"],
      expect: [synchronize(), synchronize({ requested: true })],
    },
    {
      name: "retry with nothing available checks again",
      first: status({
        error: notice("Update manifest unavailable", "Манифест недоступен", "manifest_unavailable"),
      }),
      act: ["#action"],
      expect: [synchronize(), synchronize()],
    },
    {
      name: "play",
      first: installed,
      act: ["#action"],
      expect: [synchronize(), { command: "play", args: {} }],
    },
    {
      name: "change folder in English",
      first: installable,
      act: ["#choose"],
      expect: [synchronize(), { command: "choose_folder", args: { lang: "en" } }],
    },
    {
      name: "change folder in Russian",
      first: installable,
      act: ['#languages button[lang="ru"]', "#choose"],
      expect: [synchronize(), { command: "choose_folder", args: { lang: "ru" } }],
    },
  ];
  for (const { name, first, act, expect } of cases) {
    test(name, () =>
      withPage({}, async (page) => {
        if (first) await answer(page, first);
        for (const selector of act) await click(page, selector);
        await waitForCalls(page, expect.length);
        assert.deepEqual(await recorded(page), expect);
      }),
    );
  }

  test("every check gets a stream of its own", () =>
    withPage({}, async (page) => {
      await answer(page, installed);
      await click(page, "#refresh");
      await waitForCalls(page, 2);
      const [one, two] = (await calls(page)).map((call) => call.args.channel);
      assert.notEqual(one, two);
    }));

  test("buttons stay locked while a call runs, so no second call starts", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await page.evaluate(() => {
        for (const id of ["action", "refresh", "choose"]) document.getElementById(id).click();
      });
      assert.equal((await calls(page)).length, 2);
    }));
});

describe("flows", { concurrency: CONCURRENCY }, () => {
  test("a changed folder is followed by a check, then the new state is drawn", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#choose");
      await waitForCalls(page, 2);
      await answer(page, null);
      await waitForCalls(page, 3);
      assert.deepEqual((await recorded(page)).at(-1), synchronize());
      await answer(page, status({ available: 42, path: "/Volumes/Games/Kestrine Vell" }));
      const shown = await snapshot(page);
      assert.equal(shown.label, "Install");
      assert.equal(shown.detail, "/Volumes/Games/Kestrine Vell");
    }));

  // A game started by an earlier launcher: the page watches it and checks afresh once
  // it has quit.
  test("a game seen running that quits opens Play again", () =>
    withPage({}, async (page) => {
      const playing = status({ installed: 41, available: 41, running: true });
      await answer(page, playing);
      await answerWatch(page, true);
      await answerWatch(page, true);
      assert.equal((await calls(page)).length, 1, "no check while the game runs");
      assert.equal((await snapshot(page)).disabled, true);
      await answerWatch(page, false);
      await waitForCalls(page, 2);
      assert.deepEqual((await recorded(page)).at(-1), synchronize());
      await answer(page, { ...playing, running: false });
      const shown = await snapshot(page);
      assert.equal(shown.label, "Play");
      assert.equal(shown.disabled, false);
      assert.equal(shown.status, "Ready to play");
    }));

  test("the game ending returns to Play", () =>
    withPage({}, async (page) => {
      await answer(page, installed);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await answer(page, null);
      const shown = await snapshot(page);
      assert.deepEqual(
        [shown.label, shown.disabled, shown.status, shown.error],
        ["Play", false, "Ready to play", null],
      );
    }));

  test("an install ends with the installed build ready to play", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, {
        phase: "download",
        done: 5_000_000,
        total: 5_000_000,
        downloaded: 5_000_000,
      });
      await progress(page, { phase: "extract", done: 0, total: 9_000_000, downloaded: 0 });
      await answer(page, status({ installed: 42, available: 42 }));
      const shown = await snapshot(page);
      assert.deepEqual([shown.label, shown.bar, shown.version], ["Play", null, "Build\n42"]);
    }));
});

describe("progress", { concurrency: CONCURRENCY }, () => {
  test("a message after the call has returned is ignored", () =>
    withPage({}, async (page) => {
      await progress(page, { phase: "download", done: 1, total: 2, downloaded: 1 });
      assert.equal((await snapshot(page)).bar, 0.5);
      await answer(page, installed);
      await progress(page, { phase: "launcher", done: 1, total: 2, downloaded: 1 });
      const shown = await snapshot(page);
      assert.deepEqual([shown.bar, shown.label, shown.status], [null, "Play", "Ready to play"]);
    }));

  test("a message on the stream of an earlier call is ignored by the next one", () =>
    withPage({}, async (page) => {
      await answer(page, installed);
      await click(page, "#refresh");
      await waitForCalls(page, 2);
      await page.evaluate(() =>
        window.__KV__.deliver(1, [{ phase: "download", done: 1, total: 2, downloaded: 1 }]),
      );
      const shown = await snapshot(page);
      assert.deepEqual([shown.bar, shown.label], [null, "Checking…"]);
    }));

  test("a batch of messages leaves the newest one drawn", () =>
    withPage({}, async (page) => {
      await progress(
        page,
        { phase: "launcher", done: 0, total: 4_000_000, downloaded: 0 },
        { phase: "launcher", done: 3_000_000, total: 4_000_000, downloaded: 3_000_000 },
      );
      const shown = await snapshot(page);
      assert.deepEqual([shown.label, shown.bar, shown.detail], ["75%", 0.75, "3 MB of 4 MB"]);
    }));

  test("a failed call drops the progress bar", () =>
    withPage({}, async (page) => {
      await progress(page, { phase: "download", done: 1, total: 2, downloaded: 1 });
      await refuse(
        page,
        notice("Download interrupted", "Загрузка прервана", "download_interrupted"),
      );
      const shown = await snapshot(page);
      assert.deepEqual(
        [shown.bar, shown.label, shown.error],
        [null, "Retry", "Download interrupted"],
      );
    }));
});

describe("failures", { concurrency: CONCURRENCY }, () => {
  const busy = notice(
    "The game is already running or installing.",
    "Уже идёт установка или игра запущена.",
    "launcher_busy",
  );
  const cases = [
    {
      name: "a refused check clears the state",
      first: installed,
      act: "#refresh",
      error: busy,
      expect: { label: "Retry", error: busy.en, detail: "", version: "" },
    },
    {
      name: "a refused install clears the state",
      first: installable,
      act: "#action",
      error: notice(
        "Not enough disk space. 15 MB required.",
        "Недостаточно места. Нужно 15 МБ",
        "not_enough_space",
      ),
      expect: { label: "Retry", error: "Not enough disk space. 15 MB required.", choose: false },
    },
    {
      name: "a failed game keeps the installed build",
      first: installed,
      act: "#action",
      error: notice(
        "The game exited with an error: exit status 3",
        "Игра завершилась с ошибкой: exit status 3",
        "game_exited_with_error",
      ),
      expect: {
        label: "Play",
        error: "The game exited with an error: exit status 3",
        version: "Build\n41",
      },
    },
    {
      name: "a refused folder change keeps the state and runs no check",
      first: installable,
      act: "#choose",
      error: notice(
        "The Kestrine Vell folder is not empty. Choose another folder.",
        "Папка Kestrine Vell занята. Выберите другую папку.",
        "folder_not_empty",
      ),
      expect: {
        label: "Install",
        error: "The Kestrine Vell folder is not empty. Choose another folder.",
        choose: true,
      },
      calls: 2,
    },
    {
      name: "a plain text refusal from the shell is shown as it is",
      first: installed,
      act: "#action",
      error: "unknown command play",
      expect: { label: "Play", error: "unknown command play" },
    },
  ];
  for (const { name, first, act, error, expect, calls: count } of cases) {
    test(name, () =>
      withPage({}, async (page) => {
        await answer(page, first);
        await click(page, act);
        await waitForCalls(page, 2);
        await refuse(page, error);
        const shown = await snapshot(page);
        assert.deepEqual(
          Object.fromEntries(Object.keys(expect).map((key) => [key, shown[key]])),
          expect,
        );
        if (count) {
          assert.equal((await calls(page)).length, count);
        }
      }),
    );
  }

  test("Retry after a failed check runs a check and clears the error", () =>
    withPage({}, async (page) => {
      await refuse(
        page,
        notice("Update manifest unavailable", "Манифест недоступен", "manifest_unavailable"),
      );
      await click(page, "#action");
      await waitForCalls(page, 2);
      assert.equal((await snapshot(page)).error, null, "no error while checking");
      await answer(page, installed);
      const shown = await snapshot(page);
      assert.deepEqual([shown.label, shown.error], ["Play", null]);
    }));

  test("a failure of the command wins over the error inside the state", () =>
    withPage({}, async (page) => {
      await answer(
        page,
        status({
          installed: 41,
          error: notice(
            "Update manifest unavailable",
            "Манифест недоступен",
            "manifest_unavailable",
          ),
        }),
      );
      await click(page, "#action");
      await waitForCalls(page, 2);
      await refuse(
        page,
        notice("Could not start the game", "Не удалось запустить игру", "cannot_start_game"),
      );
      assert.equal((await snapshot(page)).error, "Could not start the game");
      await click(page, "#action");
      await waitForCalls(page, 3);
      await answer(page, null);
      assert.equal((await snapshot(page)).error, "Update manifest unavailable");
    }));
});

// Pause and Cancel are calls of their own, made while the synchronize they stop runs;
// Resume is a requested synchronize.
describe("pause, resume and cancel", { concurrency: CONCURRENCY }, () => {
  const download = {
    phase: "download",
    done: 3_000_000,
    total: 5_000_000,
    downloaded: 3_000_000,
    speed: 1_000_000,
    seconds_left: 1,
  };
  const pausedState = {
    ...installable,
    error: notice("Download paused", "Загрузка приостановлена", "download_paused"),
  };
  async function pauseDuringInstall(page) {
    await answer(page, installable);
    await click(page, "#action");
    await waitForCalls(page, 2);
    await progress(page, download);
    await click(page, "#pause");
    await waitForCalls(page, 3);
  }

  test("pause, then resume", () =>
    withPage({}, async (page) => {
      await pauseDuringInstall(page);
      // A second press while the first is on its way sends nothing more.
      await page.evaluate(() => document.getElementById("pause").click());
      await answerCall(page, "pause");
      await answerCall(page, "synchronize", pausedState);
      await click(page, "#action");
      await waitForCalls(page, 4);
      assert.deepEqual(await recorded(page), [
        synchronize(),
        synchronize({ requested: true }),
        { command: "pause", args: {} },
        synchronize({ requested: true }),
      ]);
    }));

  test("cancel a paused download: no check follows", () =>
    withPage({}, async (page) => {
      await pauseDuringInstall(page);
      await answerCall(page, "pause");
      await answerCall(page, "synchronize", pausedState);
      await click(page, "#cancel");
      await waitForCalls(page, 4);
      await answerCall(page, "cancel");
      assert.deepEqual((await recorded(page)).slice(3), [{ command: "cancel", args: {} }]);
      assert.equal((await snapshot(page)).label, "Install");
    }));

  test("a refused cancel keeps the paused download on offer and shows why", () =>
    withPage({}, async (page) => {
      await pauseDuringInstall(page);
      await answerCall(page, "pause");
      await answerCall(page, "synchronize", pausedState);
      await click(page, "#cancel");
      await waitForCalls(page, 4);
      await refuse(
        page,
        notice(
          "The game is already running or installing.",
          "Уже идёт установка или игра запущена.",
          "launcher_busy",
        ),
      );
      const shown = await snapshot(page);
      assert.equal(shown.label, "Resume");
      assert.equal(shown.error, "The game is already running or installing.");
      assert.equal(shown.cancel, true);
    }));

  // Only the core says whether the run stopped: Pause pressed, the run may still end
  // with another error, which the page then shows as it is.
  const extractFailed = notice(
    "Could not extract the app",
    "Не удалось распаковать приложение",
    "cannot_extract",
  );
  const launcherFailed = notice(
    "Launcher update failed. Check for updates to retry.",
    "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора.",
    "launcher_update_failed",
  );
  const endings = [
    {
      name: "stopped for the pause",
      ended: { ...pausedState, stopped: "pause" },
      expect: { label: "Resume", error: null, cancel: true, remedy: null },
    },
    {
      name: "another error, no stop",
      ended: { ...installable, error: extractFailed, stopped: null },
      expect: { label: "Install", error: extractFailed.en, cancel: false, remedy: "Retry" },
    },
    {
      name: "stopped, with the launcher's own failure beside it",
      ended: { ...installable, error: launcherFailed, stopped: "pause", partial: 3_000_000 },
      expect: { label: "Resume", error: launcherFailed.en, cancel: true, remedy: "Retry" },
    },
  ];
  for (const { name, ended, expect } of endings) {
    test(`Pause pressed, the run ends ${name}`, () =>
      withPage({}, async (page) => {
        await pauseDuringInstall(page);
        await answerCall(page, "pause");
        await answerCall(page, "synchronize", ended);
        const shown = await snapshot(page);
        const remedy = await page.evaluate(() => {
          const node = document.getElementById("remedy");
          return node.hidden ? null : node.textContent;
        });
        assert.deepEqual(
          { label: shown.label, error: shown.error, cancel: shown.cancel, remedy },
          expect,
        );
      }));
  }

  // A pause kept over a restart reaches a fresh page only through the first check.
  test("a pause kept from before is drawn as a pause", () =>
    withPage({}, async (page) => {
      await answer(page, { ...pausedState, partial: 2_000_000 });
      const shown = await snapshot(page);
      assert.equal(shown.label, "Resume");
      assert.equal(shown.status, "Download paused");
      assert.equal(shown.detail, "2 MB of 5 MB");
      assert.equal(shown.error, null);
      assert.equal(shown.cancel, true);
      assert.equal(shown.countChoice, false);
      assert.ok(shown.bar > 0, "the bar shows the share held");
    }));

  test("cancel while downloading stops the running call", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, download);
      await click(page, "#cancel");
      await waitForCalls(page, 3);
      assert.deepEqual((await recorded(page)).at(-1), { command: "cancel", args: {} });
    }));

  // The numbers stay readable: a new measurement shows at most every half second, and a
  // block taken from disk (no speed) keeps the last one instead of blanking the line.
  test("the speed line is redrawn at most twice a second and never blanks", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, { ...download, speed: 2_000_000 });
      await progress(page, { ...download, speed: 4_000_000 }, { ...download, speed: 0 });
      assert.equal((await snapshot(page)).speed, "2.0 MB/s · 1 s left");
      await page.waitForTimeout(600);
      await progress(page, { ...download, speed: 0 });
      assert.equal((await snapshot(page)).speed, "2.0 MB/s · 1 s left");
      await progress(page, { ...download, done: 1_000_000, speed: 8_000_000 });
      assert.equal((await snapshot(page)).speed, "8.0 MB/s · 1 s left");
    }));
});

describe("speed and time left", { concurrency: CONCURRENCY }, () => {
  const cases = [
    { lang: "en", speed: 999, left: 30, shown: "1 kB/s · 30 s left" },
    { lang: "en", speed: 999_499, left: 59.2, shown: "999 kB/s · 1 min left" },
    { lang: "en", speed: 1_000_000, left: 60, shown: "1.0 MB/s · 1 min left" },
    { lang: "en", speed: 99_940_000, left: 61, shown: "99.9 MB/s · 2 min left" },
    { lang: "en", speed: 99_960_000, left: 3_599, shown: "100 MB/s · 1 h 0 min left" },
    { lang: "en", speed: 1_234_000_000, left: 3_601, shown: "1,234 MB/s · 1 h 1 min left" },
    { lang: "ru", speed: 12_400_000, left: 7_200, shown: "12,4 МБ/с · осталось 2 ч 0 мин" },
    { lang: "ru", speed: 850_000, left: 0.2, shown: "850 КБ/с · осталось 1 с" },
  ];
  for (const { lang, speed, left, shown } of cases) {
    test(`${speed} B/s with ${left} s to go in ${lang}`, () =>
      withPage({ language: lang }, async (page) => {
        const total = 1e15;
        const done = total - 1e9;
        await progress(page, {
          phase: "download",
          done,
          total,
          downloaded: 0,
          speed,
          seconds_left: left,
        });
        assert.equal((await snapshot(page)).speed, shown);
      }));
  }

  // The page counts nothing itself: however much is left, no time left until the core
  // tells one, and then at once, not at the next redraw.
  test("time left only once the core's figure has settled", () =>
    withPage({}, async (page) => {
      await answer(page, installable);
      await click(page, "#action");
      await waitForCalls(page, 2);
      const download = { phase: "download", done: 0, total: 5_000_000_000, downloaded: 0 };
      await progress(page, { ...download, speed: 2_400_000, seconds_left: null });
      assert.equal((await snapshot(page)).speed, "2.4 MB/s");
      await progress(page, { ...download, done: 1_000_000, speed: 2_500_000, seconds_left: 19 });
      assert.equal((await snapshot(page)).speed, "2.5 MB/s · 19 s left");
    }));
});

// A long install or update that finishes while the player is in another window is told
// on the desktop, in the page's language; with the window in front the page says it.
describe("desktop notification", { concurrency: CONCURRENCY }, () => {
  const cases = [
    {
      lang: "en",
      focused: false,
      before: null,
      title: "Kestrine Vell is installed",
      body: "Build 42 is ready to play.",
    },
    {
      lang: "ru",
      focused: false,
      before: 41,
      title: "Kestrine Vell обновлена",
      body: "Сборка 42 готова к запуску.",
    },
    { lang: "en", focused: true, before: null, title: null },
  ];
  for (const { lang, focused, before, title, body } of cases) {
    test(`${before ? "update" : "install"} in ${lang}, window ${focused ? "in front" : "behind"}`, () =>
      withPage({ language: lang }, async (page) => {
        // Whether the window is in front is the browser's to say; here the test says it.
        await page.evaluate((inFront) => (document.hasFocus = () => inFront), focused);
        await answer(page, status({ installed: before, available: 42, size: 10, unpacked: 20 }));
        if (before === null) {
          await click(page, "#action");
          await waitForCalls(page, 2);
        } else {
          await click(page, "#refresh");
          await waitForCalls(page, 2);
        }
        await progress(page, { phase: "download", done: 10, total: 10, downloaded: 10 });
        await progress(page, { phase: "extract", done: 20, total: 20, downloaded: 0 });
        await answer(page, status({ installed: 42, available: 42, size: 10, unpacked: 20 }));
        const told = (await calls(page)).filter((call) => call.command === "notify");
        assert.deepEqual(
          told,
          title === null ? [] : [{ command: "notify", args: { title, body } }],
        );
      }));
  }

  test("the first check, updating the installed game, tells of an update", () =>
    withPage({ language: "ru" }, async (page) => {
      await page.evaluate(() => (document.hasFocus = () => false));
      await progress(page, { phase: "download", done: 10, total: 10, downloaded: 10 });
      await progress(page, { phase: "extract", done: 20, total: 20, downloaded: 0 });
      await answer(page, status({ installed: 43, available: 43, size: 10, unpacked: 20 }));
      assert.deepEqual(
        (await calls(page)).filter((call) => call.command === "notify"),
        [
          {
            command: "notify",
            args: { title: "Kestrine Vell обновлена", body: "Сборка 43 готова к запуску." },
          },
        ],
      );
    }));

  test("a check that installs nothing tells nothing", () =>
    withPage({}, async (page) => {
      await page.evaluate(() => (document.hasFocus = () => false));
      await answer(page, status({ installed: 42, available: 42 }));
      await click(page, "#refresh");
      await waitForCalls(page, 2);
      await answer(page, status({ installed: 42, available: 42 }));
      assert.deepEqual(
        (await calls(page)).filter((call) => call.command === "notify"),
        [],
      );
    }));
});

// After an install or update the page says which build the player now has, and opens
// that build's notes once; the "What's new" link keeps them. A launcher build that a
// self-update has just started says which build now runs.
describe("after an install or update", { concurrency: CONCURRENCY }, () => {
  const notes = notice("New map.", "Новая карта.");
  const dialog = (page) =>
    page.evaluate(() => ({
      open: document.getElementById("notes").open,
      text: document.getElementById("notesText").textContent,
      link: !document.getElementById("news").hidden,
    }));
  async function installWith(page, { before, withNotes }) {
    await answer(page, status({ installed: before, available: 42, size: 10, unpacked: 20 }));
    await click(page, before === null ? "#action" : "#refresh");
    await waitForCalls(page, 2);
    await progress(page, { phase: "download", done: 10, total: 10, downloaded: 10 });
    await progress(page, { phase: "extract", done: 20, total: 20, downloaded: 0 });
    const told = withNotes ? { notes: { installed: notes, available: notes } } : {};
    await answer(page, status({ installed: 42, available: 42, size: 10, unpacked: 20, ...told }));
  }
  const cases = [
    { lang: "en", before: 41, withNotes: true, shown: "Updated to build 42" },
    { lang: "ru", before: 41, withNotes: false, shown: "Обновлено до сборки 42" },
    { lang: "en", before: null, withNotes: false, shown: "Build 42 installed" },
    { lang: "ru", before: null, withNotes: true, shown: "Сборка 42 установлена" },
  ];
  for (const { lang, before, withNotes, shown } of cases) {
    test(`${before ? "an update" : "a first install"} ${withNotes ? "with" : "without"} notes in ${lang}`, () =>
      withPage({ language: lang }, async (page) => {
        await installWith(page, { before, withNotes });
        assert.equal((await snapshot(page)).status, shown);
        assert.deepEqual(
          await dialog(page),
          withNotes
            ? { open: true, text: notes[lang], link: true }
            : { open: false, text: "", link: false },
        );
        if (!withNotes) return;
        await click(page, "#notesClose");
        // The next check installs nothing: the notes stay behind the link.
        await click(page, "#refresh");
        await waitForCalls(page, 3);
        await answer(page, status({ installed: 42, available: 42, notes: { installed: notes } }));
        assert.deepEqual(await dialog(page), { open: false, text: notes[lang], link: true });
        assert.equal(
          (await snapshot(page)).status,
          lang === "ru" ? "У вас последняя версия" : "You have the latest version",
        );
      }));
  }

  test("a check that installs nothing opens no notes and says no build", () =>
    withPage({}, async (page) => {
      await answer(page, status({ installed: 42, available: 42, notes: { installed: notes } }));
      assert.deepEqual(await dialog(page), { open: false, text: notes.en, link: true });
      assert.equal((await snapshot(page)).status, "Ready to play");
    }));

  const note = (page) =>
    page.evaluate(() => {
      const node = document.getElementById("note");
      return node.hidden ? null : node.textContent;
    });
  for (const { lang, told } of [
    { lang: "en", told: "The launcher was updated: build 20261215133000 now runs." },
    { lang: "ru", told: "Лаунчер обновлён: теперь работает сборка 20261215133000." },
  ]) {
    test(`a launcher build just started by its update says so once (${lang})`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, status({ installed: 42, available: 42, launcherUpdated: true }));
        assert.equal(await note(page), told);
        await click(page, "#refresh");
        await waitForCalls(page, 2);
        await answer(page, status({ installed: 42, available: 42, launcherUpdated: false }));
        assert.equal(await note(page), null);
      }));
  }
});

// With automatic updates off a check only offers the newer build: the installed one
// stays playable, and the player's Update installs the offer. The box in the header
// stores the choice.
describe("updating automatically or when the player says so", { concurrency: CONCURRENCY }, () => {
  const waiting = status({
    installed: 41,
    available: 42,
    size: 10,
    unpacked: 20,
    autoUpdate: false,
  });
  const shown = (page) =>
    page.evaluate(() => ({
      box: document.getElementById("autoChoice").hidden
        ? null
        : document.getElementById("autoUpdate").checked,
      update: !document.getElementById("update").hidden,
    }));

  for (const { lang, offered } of [
    { lang: "en", offered: "Build 42 is available" },
    { lang: "ru", offered: "Доступна сборка 42" },
  ]) {
    test(`an offered update waits for the player's Update (${lang})`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, waiting);
        const before = await snapshot(page);
        assert.deepEqual(
          [before.status, before.label, before.disabled],
          [offered, lang === "ru" ? "Играть" : "Play", false],
        );
        assert.deepEqual(await shown(page), { box: false, update: true });
        await click(page, "#update");
        await waitForCalls(page, 2);
        assert.deepEqual((await calls(page)).at(-1).args.requested, true);
        await progress(page, { phase: "download", done: 10, total: 10, downloaded: 10 });
        await progress(page, { phase: "extract", done: 20, total: 20, downloaded: 0 });
        await answer(page, status({ installed: 42, available: 42, autoUpdate: false }));
        assert.equal(
          (await snapshot(page)).status,
          lang === "ru" ? "Обновлено до сборки 42" : "Updated to build 42",
        );
        assert.deepEqual(await shown(page), { box: false, update: false });
      }));
  }

  // Only a newer build is offered so; what the core refused or did not offer is not.
  const noOffer = [
    { what: "updates on", fields: { autoUpdate: true } },
    {
      what: "an error with the offer",
      fields: { error: notice("Download paused", "Загрузка приостановлена", "download_paused") },
    },
    { what: "an older build offered", fields: { available: 40 } },
    { what: "the game running", fields: { running: true } },
  ];
  for (const { what, fields } of noOffer) {
    test(`no Update with ${what}`, () =>
      withPage({}, async (page) => {
        await answer(page, { ...waiting, ...fields });
        assert.equal((await shown(page)).update, false);
        assert.notEqual((await snapshot(page)).status, "Build 42 is available");
      }));
  }

  test("the box stores the choice, and a failure to store it puts the box back", () =>
    withPage({}, async (page) => {
      await answer(page, status({ installed: 41, available: 41 }));
      assert.deepEqual(await shown(page), { box: true, update: false });
      await click(page, "#autoUpdate");
      await waitForCalls(page, 2);
      assert.deepEqual((await calls(page)).at(-1), {
        command: "set_auto_update",
        args: { on: false },
      });
      await answer(page, null);
      assert.equal((await shown(page)).box, false);
      await click(page, "#autoUpdate");
      await waitForCalls(page, 3);
      assert.deepEqual((await calls(page)).at(-1).args, { on: true });
      await refuse(page, notice("Could not save the settings.", "Не удалось сохранить настройки."));
      assert.equal((await shown(page)).box, false);
      assert.equal((await snapshot(page)).error, "Could not save the settings.");
    }));

  test("before the first answer there is no choice to show", () =>
    withPage({}, async (page) => {
      assert.equal((await shown(page)).box, null);
    }));
});
