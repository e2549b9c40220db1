// The player's tools for the installed game: Verify files, Repair, Uninstall (after a
// confirmation) and Change, which moves an installed game; every state in both
// languages, their calls, and axe on the new states.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import {
  CONCURRENCY,
  answerCall,
  answer,
  calls,
  click,
  notice,
  pageSuite,
  refuse,
  snapshot,
  status,
  transitionsDone,
  waitForCalls,
} from "./harness.mjs";

const AXE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const withPage = pageSuite();

const installed = status({ installed: 41, available: 41 });
const moved = status({ installed: 41, available: 41, path: "/Volumes/Games/Kestrine Vell" });
const offered = status({ available: 41, size: 5_000_000, unpacked: 9_000_000 });
const damaged = {
  intact: false,
  files: [
    { kind: "changed", path: "Kestrine Vell.app/Contents/Resources/data.bin" },
    { kind: "missing", path: "Kestrine Vell.app/Contents/Info.plist" },
    { kind: "extra", path: "Kestrine Vell.app/mods" },
  ],
};
const archiveDamaged = notice(
  "The game's kept archive is damaged. Repair will download the damaged parts.",
  "Архив установленной игры повреждён. Восстановление загрузит повреждённые части.",
  "kept_archive_damaged",
);

// What the tools add to the page, next to the snapshot of the main controls.
const tools = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      manage: $("manage").hidden
        ? null
        : [...$("manage").querySelectorAll("button")].map((b) => b.textContent),
      note: $("note").hidden ? null : $("note").textContent,
      findings: $("findings").hidden
        ? null
        : [...$("findingsList").children].map((li) => li.textContent),
      dialog: $("confirm").open ? $("confirmTitle").textContent : null,
    };
  });

// Streams progress into the channel of the newest call that carries one.
async function progress(page, ...messages) {
  await page.evaluate((batch) => {
    const call = window.__fake.calls.findLast((c) => typeof c.args.channel === "string");
    window.__KV__.deliver(Number(call.args.channel.split(":")[1]), batch);
  }, messages);
}

const lastCall = (page) => page.evaluate(() => window.__fake.calls.at(-1).command);

// Each case starts from an installed game and drives the page to the state it names.
const cases = [
  {
    name: "installed game offers its tools and Change",
    steps: async () => {},
    expect: {
      manage: [
        ["Verify files", "Repair", "Uninstall"],
        ["Проверить файлы", "Восстановить", "Удалить"],
      ],
      choose: true,
      countChoice: false,
      note: null,
      findings: null,
    },
  },
  {
    name: "verifying with progress",
    steps: async (page) => {
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await progress(page, { phase: "verify", done: 2_500_000, total: 10_000_000, downloaded: 0 });
    },
    expect: {
      label: "25%",
      disabled: true,
      status: ["Checking the game files…", "Проверяем файлы игры…"],
      detail: ["3 MB of 10 MB", "3 МБ из 10 МБ"],
      bar: 0.25,
      manage: null,
      choose: false,
    },
  },
  {
    name: "verify found damage",
    steps: async (page) => {
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await answer(page, damaged);
    },
    expect: {
      label: ["Play", "Играть"],
      note: [
        "Files that differ from the release: 2. Repair restores them.",
        "Файлов с отличиями от сборки: 2. Восстановление вернёт их.",
      ],
      findings: [
        [
          "Kestrine Vell.app/Contents/Resources/data.bin (changed)",
          "Kestrine Vell.app/Contents/Info.plist (missing)",
          "Kestrine Vell.app/mods (added)",
        ],
        [
          "Kestrine Vell.app/Contents/Resources/data.bin (изменён)",
          "Kestrine Vell.app/Contents/Info.plist (отсутствует)",
          "Kestrine Vell.app/mods (добавлен)",
        ],
      ],
      manage: [
        ["Verify files", "Repair", "Uninstall"],
        ["Проверить файлы", "Восстановить", "Удалить"],
      ],
    },
  },
  {
    name: "verify found everything intact",
    steps: async (page) => {
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await answer(page, { intact: true, files: [] });
    },
    expect: { note: ["All game files are intact.", "Все файлы игры в порядке."], findings: null },
  },
  {
    name: "verify refused",
    steps: async (page) => {
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await refuse(page, archiveDamaged);
    },
    expect: {
      error: [archiveDamaged.en, archiveDamaged.ru],
      note: null,
      label: ["Play", "Играть"],
    },
  },
  {
    name: "repairing downloads a lost block",
    steps: async (page) => {
      await click(page, "#repair");
      await waitForCalls(page, 2);
      await progress(page, {
        phase: "download",
        done: 1_000_000,
        total: 4_000_000,
        downloaded: 65_536,
      });
    },
    expect: {
      label: "25%",
      status: ["Repairing the game…", "Восстанавливаем игру…"],
      bar: 0.25,
      manage: null,
    },
  },
  {
    name: "repaired",
    steps: async (page) => {
      await click(page, "#repair");
      await waitForCalls(page, 2);
      await answer(page, null);
      await waitForCalls(page, 3);
      await answer(page, installed);
    },
    expect: { note: ["The game was repaired.", "Игра восстановлена."], label: ["Play", "Играть"] },
  },
  {
    name: "asked to confirm the uninstall",
    steps: (page) => click(page, "#uninstall"),
    expect: { dialog: ["Uninstall Kestrine Vell?", "Удалить Kestrine Vell?"] },
  },
  {
    name: "kept the game",
    steps: async (page) => {
      await click(page, "#uninstall");
      await click(page, "#confirmKeep");
    },
    expect: { dialog: null, label: ["Play", "Играть"], note: null },
  },
  {
    name: "uninstalling",
    steps: async (page) => {
      await click(page, "#uninstall");
      await click(page, "#confirmUninstall");
      await waitForCalls(page, 2);
    },
    expect: {
      dialog: null,
      disabled: true,
      status: ["Uninstalling the game…", "Удаляем игру…"],
      manage: null,
    },
  },
  {
    name: "uninstalled: Install is offered",
    steps: async (page) => {
      await click(page, "#uninstall");
      await click(page, "#confirmUninstall");
      await waitForCalls(page, 2);
      await answer(page, null);
      await waitForCalls(page, 3);
      await answer(page, offered);
    },
    expect: {
      label: ["Install", "Установить"],
      note: ["The game was uninstalled.", "Игра удалена."],
      manage: null,
      choose: true,
    },
  },
  {
    name: "moving across disks",
    steps: async (page) => {
      await click(page, "#choose");
      await waitForCalls(page, 2);
      await progress(page, { phase: "move", done: 5_000_000, total: 20_000_000, downloaded: 0 });
    },
    expect: {
      label: "25%",
      status: ["Moving the game…", "Переносим игру…"],
      manage: null,
      choose: false,
    },
  },
  {
    name: "moved",
    steps: async (page) => {
      await click(page, "#choose");
      await waitForCalls(page, 2);
      await answer(page, null);
      await waitForCalls(page, 3);
      await answer(page, moved);
    },
    expect: { note: ["The game was moved.", "Игра перенесена."], detail: moved.path },
  },
  {
    name: "move cancelled in the dialog",
    steps: async (page) => {
      await click(page, "#choose");
      await waitForCalls(page, 2);
      await answer(page, null);
      await waitForCalls(page, 3);
      await answer(page, installed);
    },
    expect: { note: null, label: ["Play", "Играть"] },
  },
];

describe("tools for the installed game", { concurrency: CONCURRENCY }, () => {
  for (const lang of ["en", "ru"]) {
    for (const { name, steps, expect } of cases) {
      test(`${name} (${lang})`, () =>
        withPage({ language: lang }, async (page) => {
          await answer(page, installed);
          await steps(page);
          const seen = { ...(await snapshot(page)), ...(await tools(page)) };
          for (const [key, value] of Object.entries(expect)) {
            // A pair is [English, Russian]; anything else is the same in both.
            const wanted =
              Array.isArray(value) && value.length === 2 ? value[lang === "ru" ? 1 : 0] : value;
            assert.deepEqual(seen[key], wanted, key);
          }
        }));
    }
  }

  test("each tool calls its command with its arguments", () =>
    withPage({ language: "ru" }, async (page) => {
      await answer(page, installed);
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await answer(page, { intact: true, files: [] });
      await click(page, "#repair");
      await waitForCalls(page, 3);
      await answer(page, null);
      await waitForCalls(page, 4);
      await answer(page, installed);
      await click(page, "#choose");
      await waitForCalls(page, 5);
      assert.equal(await lastCall(page), "move_game");
      await answer(page, null);
      await waitForCalls(page, 6);
      await answer(page, installed);
      await click(page, "#uninstall");
      await click(page, "#confirmUninstall");
      await waitForCalls(page, 7);
      const made = (await calls(page)).map(({ command, args }) => ({
        command,
        args: Object.fromEntries(
          Object.entries(args).map(([k, v]) => [k, k === "channel" ? String(v).split(":")[0] : v]),
        ),
      }));
      assert.deepEqual(made.slice(1), [
        { command: "verify_files", args: { channel: "__CHANNEL__" } },
        { command: "repair_game", args: { channel: "__CHANNEL__" } },
        {
          command: "synchronize",
          args: { requested: false, manual: false, countInstall: false, channel: "__CHANNEL__" },
        },
        { command: "move_game", args: { lang: "ru", channel: "__CHANNEL__" } },
        {
          command: "synchronize",
          args: { requested: false, manual: false, countInstall: false, channel: "__CHANNEL__" },
        },
        { command: "uninstall_game", args: {} },
      ]);
    }));

  test("the confirmation closes on Escape and starts nothing", () =>
    withPage({}, async (page) => {
      await answer(page, installed);
      await click(page, "#uninstall");
      assert.equal(await page.evaluate(() => document.activeElement.id), "confirmKeep");
      await page.keyboard.press("Escape");
      assert.equal((await tools(page)).dialog, null);
      assert.equal((await calls(page)).length, 1);
    }));

  const axeStates = [
    { name: "tools with findings", reach: (page) => cases[2].steps(page) },
    { name: "the uninstall confirmation", reach: (page) => cases[7].steps(page) },
    { name: "verifying", reach: (page) => cases[1].steps(page) },
  ];
  for (const lang of ["en", "ru"]) {
    for (const { name, reach } of axeStates) {
      test(`axe finds nothing with ${name} in ${lang}`, () =>
        withPage({ language: lang }, async (page) => {
          await answer(page, installed);
          await reach(page);
          await transitionsDone(page);
          await page.evaluate(AXE);
          const { violations: found } = await page.evaluate(() => window.axe.run(document));
          assert.deepEqual(
            found.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
            [],
          );
        }));
    }
  }
});

// The game an earlier launcher started still runs: Play and the tools that change the
// game's files stay closed until a check finds it has quit; Verify only reads.
describe("a game that is still running", { concurrency: CONCURRENCY }, () => {
  const running = status({ installed: 41, available: 41, running: true });
  const offline = notice("Could not check for updates.", "Не удалось проверить обновления.");
  const shown = (page) =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        status: $("status").textContent,
        play: !$("action").disabled,
        refresh: !$("refresh").disabled,
        verify: !$("manage").hidden && !$("verify").disabled,
        repair: !$("manage").hidden && !$("repair").disabled,
        uninstall: !$("manage").hidden && !$("uninstall").disabled,
        move: !$("choose").hidden,
      };
    });
  const closed = { play: false, refresh: true, verify: true, repair: false, uninstall: false };
  const cases = [
    {
      name: "running",
      first: running,
      expect: { ...closed, move: false, status: "running" },
    },
    {
      name: "running while the check failed",
      first: { ...running, available: null, error: offline },
      expect: { ...closed, move: false, status: "running" },
    },
    {
      name: "quit: the next check opens everything",
      first: running,
      then: installed,
      expect: {
        play: true,
        verify: true,
        repair: true,
        uninstall: true,
        move: true,
        status: "latest",
      },
    },
  ];
  const TITLES = {
    running: ["The game is running. Quit it first.", "Игра запущена. Сначала закройте её."],
    latest: ["You have the latest version", "У вас последняя версия"],
  };
  for (const lang of ["en", "ru"]) {
    for (const { name, first, then, expect } of cases) {
      test(`${name} (${lang})`, () =>
        withPage({ language: lang }, async (page) => {
          await answer(page, first);
          if (then) {
            await click(page, "#refresh");
            await waitForCalls(page, 2);
            await answer(page, then);
          }
          const seen = await shown(page);
          const { status: title, ...controls } = expect;
          assert.equal(seen.status, TITLES[title][lang === "ru" ? 1 : 0]);
          for (const [key, value] of Object.entries(controls)) assert.equal(seen[key], value, key);
        }));
    }
  }

  test("closed controls start nothing, Verify still runs", () =>
    withPage({}, async (page) => {
      await answer(page, running);
      for (const id of ["#action", "#repair", "#uninstall"])
        await page.click(id, { force: true, timeout: 2000 }).catch(() => {});
      assert.equal((await calls(page)).length, 1);
      assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false);
      await click(page, "#verify");
      await waitForCalls(page, 2);
      assert.equal(await lastCall(page), "verify_files");
    }));

  test("axe finds nothing while the game runs", () =>
    withPage({ language: "ru" }, async (page) => {
      await answer(page, running);
      await transitionsDone(page);
      await page.evaluate(AXE);
      const { violations: found } = await page.evaluate(() => window.axe.run(document));
      assert.deepEqual(
        found.map((v) => v.id),
        [],
      );
    }));
});

// The download speed cap: typed in megabytes (10^6 bytes) per second, sent in bytes per
// second, 0 for none; what cannot be a cap is refused on the page and sends nothing.
describe("the download speed cap", { concurrency: CONCURRENCY }, () => {
  const editor = (page) =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        open: $("limitDialog").open,
        value: $("limitValue").value,
        message: $("limitError").hidden ? null : $("limitError").textContent,
      };
    });
  async function openWith(page, cap) {
    await click(page, "#limit");
    await waitForCalls(page, 2);
    assert.equal(await lastCall(page), "speed_cap");
    await answer(page, cap);
  }
  async function save(page, typed) {
    await page.fill("#limitValue", typed, { timeout: 5000 });
    await click(page, "#limitSave");
  }

  const saved = [
    { lang: "en", typed: "2.5", bytes: 2_500_000 },
    { lang: "ru", typed: "2,5", bytes: 2_500_000 },
    { lang: "en", typed: " 40 ", bytes: 40_000_000 },
    { lang: "en", typed: "0.001", bytes: 1_000 },
    { lang: "en", typed: "", bytes: 0 },
    { lang: "ru", typed: "0", bytes: 0 },
  ];
  for (const { lang, typed, bytes } of saved) {
    test(`"${typed}" is saved as ${bytes} bytes per second (${lang})`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, installed);
        await openWith(page, 7_000_000);
        assert.equal((await editor(page)).value, "7");
        await save(page, typed);
        await waitForCalls(page, 3);
        assert.deepEqual((await calls(page)).at(-1), {
          command: "set_speed_cap",
          args: { bytesPerSecond: bytes },
        });
        await answer(page, null);
        assert.equal((await editor(page)).open, false);
      }));
  }

  // A stored cap that is no whole number of megabytes (a byte count a script stored)
  // shows to the kilobyte, never as a long fraction nor as no cap; saved unchanged, the
  // cap stays exactly as stored.
  const stored = [
    { lang: "en", bytes: 2_097_152, shown: "2.097" },
    { lang: "ru", bytes: 2_097_152, shown: "2,097" },
    { lang: "en", bytes: 1_500, shown: "0.002" },
    { lang: "ru", bytes: 400, shown: "0,0004" },
    { lang: "en", bytes: 1_000_000_000, shown: "1000" },
    { lang: "ru", bytes: 2_500_000, shown: "2,5" },
  ];
  for (const { lang, bytes, shown } of stored) {
    test(`a cap of ${bytes} bytes per second shows as "${shown}" and is kept (${lang})`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, installed);
        await openWith(page, bytes);
        assert.equal((await editor(page)).value, shown);
        await click(page, "#limitSave");
        await waitForCalls(page, 3);
        assert.deepEqual((await calls(page)).at(-1), {
          command: "set_speed_cap",
          args: { bytesPerSecond: bytes },
        });
      }));
  }

  // The message names the range the editor takes, so the player learns what to type.
  const refusedIn = {
    ru: "Введите число от 0,001 до 1\u00a0000\u00a0000 мегабайт в секунду, например 2,5, или оставьте поле пустым — без ограничения.",
    en: "Enter a number from 0.001 to 1,000,000 megabytes per second, such as 2.5, or leave it empty for no limit.",
  };
  const refused = [
    { lang: "ru", typed: "fast" },
    { lang: "ru", typed: "-3" },
    { lang: "ru", typed: "1e3" },
    { lang: "ru", typed: "2.5.1" },
    { lang: "en", typed: "0.0000001" },
    { lang: "en", typed: "0.0009" },
    { lang: "ru", typed: "1000000,5" },
    { lang: "en", typed: "2000000" },
  ];
  for (const { lang, typed } of refused) {
    test(`"${typed}" is refused on the page with the range (${lang})`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, offered);
        await openWith(page, 0);
        assert.equal((await editor(page)).value, "");
        await save(page, typed);
        assert.deepEqual(await editor(page), {
          open: true,
          value: typed,
          message: refusedIn[lang],
        });
        assert.equal((await calls(page)).length, 2);
      }));
  }

  // The ends of the range the message names are taken.
  for (const { typed, bytes } of [
    { typed: "0,001", bytes: 1_000 },
    { typed: "1000000", bytes: 1e12 },
  ]) {
    test(`"${typed}", an end of the range, is saved`, () =>
      withPage({ language: "ru" }, async (page) => {
        await answer(page, offered);
        await openWith(page, 0);
        await save(page, typed);
        await waitForCalls(page, 3);
        assert.deepEqual((await calls(page)).at(-1).args, { bytesPerSecond: bytes });
      }));
  }

  // While a cap is on, the link to the editor names it: the dock shows why a download
  // runs no faster. The mark follows what the player saves.
  const limitLink = (page) => page.evaluate(() => document.getElementById("limit").textContent);
  for (const { lang, cap, shown } of [
    { lang: "en", cap: 2_500_000, shown: "Limit: 2.5 MB/s" },
    { lang: "ru", cap: 2_500_000, shown: "Лимит: 2,5 МБ/с" },
    { lang: "en", cap: 300_000, shown: "Limit: 300 kB/s" },
    { lang: "ru", cap: 0, shown: "Лимит скорости" },
    { lang: "en", cap: undefined, shown: "Speed limit" },
  ]) {
    test(`a status with a cap of ${cap} bytes per second shows "${shown}"`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, status({ installed: 41, available: 41, cap }));
        assert.equal(await limitLink(page), shown);
      }));
  }

  test("the mark appears with a saved cap, stays through a download and goes with no cap", () =>
    withPage({}, async (page) => {
      await answer(page, offered);
      await openWith(page, 0);
      await save(page, "1.5");
      await waitForCalls(page, 3);
      await answer(page, null);
      assert.equal(await limitLink(page), "Limit: 1.5 MB/s");
      await click(page, "#action");
      await waitForCalls(page, 4);
      await progress(page, { phase: "download", done: 1, total: 5_000_000, downloaded: 1 });
      assert.equal(await limitLink(page), "Limit: 1.5 MB/s");
      await click(page, "#limit");
      await waitForCalls(page, 5);
      await answerCall(page, "speed_cap", 1_500_000);
      await save(page, "");
      await waitForCalls(page, 6);
      await answerCall(page, "set_speed_cap", null);
      assert.equal(await limitLink(page), "Speed limit");
    }));

  test("a refusal of the core stays in the editor; the cap is reachable while downloading", () =>
    withPage({}, async (page) => {
      await answer(page, offered);
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, { phase: "download", done: 1, total: 5_000_000, downloaded: 1 });
      await click(page, "#limit");
      await waitForCalls(page, 3);
      await answerCall(page, "speed_cap", 0);
      await save(page, "3");
      await waitForCalls(page, 4);
      const failed = notice("Could not save the settings.", "Не удалось сохранить настройки.");
      await page.evaluate((error) => {
        window.__fake.calls.findLast((c) => c.command === "set_speed_cap").reject(error);
      }, failed);
      await page.waitForFunction(() => !document.getElementById("limitError").hidden);
      assert.deepEqual(await editor(page), { open: true, value: "3", message: failed.en });
    }));
});
