// The language switch: fixed texts, the stored choice, and errors redrawn in place.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  CONCURRENCY,
  answer,
  click,
  notice,
  pageSuite,
  refuse,
  snapshot,
  status,
  waitForCalls,
} from "./harness.mjs";

const withPage = pageSuite();

const fixedTexts = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const pressed = [...$("languages").querySelectorAll("button[lang]")]
      .filter((button) => button.getAttribute("aria-pressed") === "true")
      .map((button) => button.lang);
    return {
      lang: document.documentElement.lang,
      group: $("languages").getAttribute("aria-label"),
      pressed,
      brand: $("brand").textContent,
      refresh: $("refreshLabel").textContent,
      alpha: $("alpha").textContent,
      genre: $("genre").textContent,
      players: $("players").textContent,
      choose: $("choose").textContent,
      count: $("countLabel").textContent,
      countTip: $("countChoice").title,
    };
  });

const TEXTS = {
  en: {
    lang: "en",
    group: "Language",
    pressed: ["en"],
    brand: "Launcher",
    refresh: "Check for updates",
    alpha: "Free alpha",
    genre: "Co-op shooter",
    players: "1–4 players",
    choose: "Change",
    count: "Report successful installation (platform only)",
    countTip:
      "Optional. Send a one-time count via Cloudflare without a player ID. This does not enable game analytics.",
  },
  ru: {
    lang: "ru",
    group: "Язык",
    pressed: ["ru"],
    brand: "Лаунчер",
    refresh: "Проверить обновления",
    alpha: "Бесплатная альфа",
    genre: "Кооперативный шутер",
    players: "1–4 игрока",
    choose: "Изменить",
    count: "Сообщить об установке (только платформа)",
    countTip:
      "По желанию. Один запрос через Cloudflare без ID игрока. Не включает игровую аналитику.",
  },
};

describe("language", { concurrency: CONCURRENCY }, () => {
  const starts = [
    { name: "nothing stored starts in English", stored: undefined, shown: "en" },
    { name: "a stored ru starts in Russian", stored: "ru", shown: "ru" },
    { name: "a stored en starts in English", stored: "en", shown: "en" },
    { name: "an unknown stored value starts in English", stored: "de", shown: "en" },
  ];
  for (const { name, stored, shown } of starts) {
    test(name, () =>
      withPage({ language: stored }, async (page) => {
        assert.deepEqual(await fixedTexts(page), TEXTS[shown]);
        assert.equal(await page.title(), "Kestrine Vell Launcher");
      }),
    );
  }

  for (const [from, to] of [
    ["en", "ru"],
    ["ru", "en"],
  ]) {
    test(`switching from ${from} to ${to} redraws every text and is remembered`, () =>
      withPage({ language: from }, async (page) => {
        await answer(page, status({ available: 42, size: 1_500_000_000 }));
        await click(page, `#languages button[lang="${to}"]`);
        assert.deepEqual(await fixedTexts(page), TEXTS[to]);
        assert.equal((await snapshot(page)).label, to === "ru" ? "Установить" : "Install");
        assert.equal(await page.evaluate(() => window.localStorage.getItem("language")), to);
      }));
  }

  test("the stored choice survives a reload", () =>
    withPage({}, async (page) => {
      await click(page, '#languages button[lang="ru"]');
      await page.reload();
      await waitForCalls(page, 1);
      assert.deepEqual(await fixedTexts(page), TEXTS.ru);
    }));

  test("a failing browser storage is ignored", () =>
    withPage({ brokenStorage: true }, async (page) => {
      assert.equal((await fixedTexts(page)).lang, "en");
      await answer(page, status({ installed: 41 }));
      await click(page, '#languages button[lang="ru"]');
      assert.deepEqual(await fixedTexts(page), TEXTS.ru);
      assert.equal((await snapshot(page)).label, "Играть");
    }));

  const errors = [
    {
      name: "a Notice from a refused call",
      fail: (page) =>
        refuse(page, notice("Invalid update manifest", "Неверный манифест", "invalid_manifest")),
      en: "Invalid update manifest",
      ru: "Неверный манифест",
    },
    {
      name: "a Notice inside the state",
      fail: (page) =>
        answer(
          page,
          status({
            installed: 1,
            error: notice("Wrong platform", "Другая платформа", "wrong_platform"),
          }),
        ),
      en: "Wrong platform",
      ru: "Другая платформа",
    },
    {
      name: "a plain text from the shell",
      fail: (page) => refuse(page, "invalid args `requested` for command `synchronize`"),
      en: "invalid args `requested` for command `synchronize`",
      ru: "invalid args `requested` for command `synchronize`",
    },
  ];
  for (const { name, fail, en, ru } of errors) {
    test(`switching redraws ${name} in the other language`, () =>
      withPage({}, async (page) => {
        await fail(page);
        assert.equal((await snapshot(page)).error, en);
        await click(page, '#languages button[lang="ru"]');
        assert.equal((await snapshot(page)).error, ru);
        await click(page, '#languages button[lang="en"]');
        assert.equal((await snapshot(page)).error, en);
      }));
  }
});

// The very first start, before the player has chosen: the page follows the system's
// preferred language when it is Russian; a stored choice always wins.
describe("the first start", { concurrency: CONCURRENCY }, () => {
  const cases = [
    { locale: "ru-RU", stored: undefined, expected: "ru" },
    { locale: "ru", stored: undefined, expected: "ru" },
    { locale: "en-US", stored: undefined, expected: "en" },
    { locale: "uk-UA", stored: undefined, expected: "en" },
    { locale: "ru-RU", stored: "en", expected: "en" },
    { locale: "en-US", stored: "ru", expected: "ru" },
  ];
  for (const { locale, stored, expected } of cases) {
    test(`a system in ${locale} with ${stored ?? "no"} stored language starts in ${expected}`, () =>
      withPage({ language: stored, locale }, async (page) => {
        assert.equal((await fixedTexts(page)).lang, expected);
        await answer(page, status({ installed: 41, available: 41 }));
        assert.equal((await fixedTexts(page)).brand, TEXTS[expected].brand);
      }));
  }

  test("the first start in Russian stores nothing: the player's own choice is stored", () =>
    withPage({ locale: "ru-RU" }, async (page) => {
      assert.equal(await page.evaluate(() => window.localStorage.getItem("language")), null);
      await click(page, "button[lang=en]");
      assert.equal(await page.evaluate(() => window.localStorage.getItem("language")), "en");
    }));
});
