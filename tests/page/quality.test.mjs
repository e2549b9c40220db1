// Accessibility, the security policy, assets and layout at the window's sizes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import {
  CONCURRENCY,
  answer,
  click,
  notice,
  pageSuite,
  pauseWith,
  progress,
  refuse,
  status,
  transitionsDone,
  waitForCalls,
} from "./harness.mjs";

const AXE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const withPage = pageSuite();

const failure = notice(
  "Could not check for updates. Check your connection and try again.",
  "Не удалось проверить обновления. Проверьте подключение и повторите попытку.",
  "cannot_check_updates",
);

// The page in its busiest states: every line and control that can show at once.
const states = [
  { name: "checking", reach: async () => {} },
  {
    name: "offering an install with an error",
    reach: (page) =>
      answer(
        page,
        status({
          available: 20261215133000,
          size: 12_345_678_901,
          unpacked: 45_678_901_234,
          error: failure,
        }),
      ),
  },
  { name: "failed check", reach: (page) => refuse(page, failure) },
  {
    name: "playable with an error",
    reach: (page) => answer(page, status({ installed: 20261215133000, error: failure })),
  },
  {
    name: "downloading",
    reach: (page) =>
      progress(page, {
        phase: "download",
        done: 1_234_567_890,
        total: 12_345_678_901,
        downloaded: 999_999_999,
        speed: 123_456_789,
        seconds_left: 90,
      }),
  },
  {
    name: "paused",
    reach: async (page) => {
      await answer(
        page,
        status({ available: 20261215133000, size: 12_345_678_901, unpacked: 45_678_901_234 }),
      );
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, {
        phase: "download",
        done: 1_234_567_890,
        total: 12_345_678_901,
        downloaded: 0,
        speed: 0,
      });
      await pauseWith(
        page,
        status({
          available: 20261215133000,
          size: 12_345_678_901,
          unpacked: 45_678_901_234,
          error: notice("Download paused", "Загрузка приостановлена", "download_paused"),
        }),
      );
    },
  },
];

describe("accessibility", { concurrency: CONCURRENCY }, () => {
  for (const lang of ["en", "ru"]) {
    for (const { name, reach } of states) {
      test(`axe finds nothing while ${name} in ${lang}`, () =>
        withPage({ language: lang }, async (page) => {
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

  test("the language buttons are a labelled group of toggle buttons", () =>
    withPage({}, async (page) => {
      const group = page.getByRole("group", { name: "Language" });
      await group.getByRole("button", { name: "Русский", pressed: false }).click();
      await page
        .getByRole("group", { name: "Язык" })
        .getByRole("button", { name: "Русский", pressed: true })
        .waitFor();
      await page.getByRole("button", { name: "English", pressed: false }).waitFor();
    }));

  test("errors are announced and the status line is live", () =>
    withPage({}, async (page) => {
      await refuse(page, failure);
      assert.equal(await page.getByRole("alert").textContent(), failure.en);
      // The alert tells the failure; the status line does not repeat it.
      assert.equal(await page.getByRole("status").textContent(), "");
    }));

  test("the keyboard reaches every control in order and focus is visible", () =>
    withPage({}, async (page) => {
      await answer(page, status({ available: 42 }));
      const order = [];
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press("Tab");
        order.push(
          await page.evaluate(() => {
            const active = document.activeElement;
            const outline = getComputedStyle(active).outlineStyle;
            return `${active.id || active.lang}${outline === "none" ? " (no focus ring)" : ""}`;
          }),
        );
      }
      assert.deepEqual(order, [
        "autoUpdate",
        "refresh",
        "en",
        "ru",
        "action",
        "choose",
        "limit",
        "countInstall",
      ]);
      await page.keyboard.press("Space");
      for (let i = 0; i < 3; i++) await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Enter");
      await waitForCalls(page, 2);
      const last = await page.evaluate(() => window.__fake.calls.at(-1).args);
      assert.deepEqual([last.requested, last.countInstall], [true, true]);
    }));
});

describe("security policy and assets", { concurrency: CONCURRENCY }, () => {
  test("every file the page uses loads from its own origin and is used", () =>
    withPage({}, async (page) => {
      const loaded = await page.evaluate(async () => {
        await document.fonts.ready;
        const picture = getComputedStyle(document.querySelector(".scene")).backgroundImage;
        const image = new Image();
        image.src = "assets/expedition.webp";
        await image.decode();
        return {
          font:
            document.fonts.check("48px Anton") &&
            [...document.fonts].some((f) => f.family === "Anton" && f.status === "loaded"),
          titleFont: getComputedStyle(document.querySelector(".title"))
            .fontFamily.replaceAll('"', "")
            .startsWith("Anton,"),
          picture: /url\(".*assets\/expedition\.webp"\)/.test(picture),
          size: [image.naturalWidth, image.naturalHeight],
          scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
          styles: [...document.styleSheets].map((s) => new URL(s.href).pathname),
        };
      });
      assert.deepEqual(loaded, {
        font: true,
        titleFont: true,
        picture: true,
        size: [1600, 1000],
        scripts: ["/texts.js", "/launcher.js"],
        styles: ["/launcher.css"],
      });
    }));

  test("the page carries no inline script, style or handler", async () => {
    const html = await readFile(new URL("../../web/index.html", import.meta.url), "utf8");
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, "inline script");
    assert.doesNotMatch(html, /<style/i, "style element");
    assert.doesNotMatch(html, /\sstyle\s*=/i, "style attribute");
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "event handler attribute");
    assert.doesNotMatch(html, /(?:src|href)\s*=\s*"(?:https?:)?\/\//i, "remote resource");
  });

  test("the policy is in force, so a violation would be seen", () =>
    withPage({}, async (page, session) => {
      await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inline = true";
        document.body.append(script);
      });
      await page.waitForFunction(() => window.__fake.violations.length > 0);
      assert.equal(await page.evaluate(() => window.__inline), undefined);
      await page.evaluate(() => (window.__fake.violations.length = 0));
      session.problems.length = 0;
    }));
});

describe("layout", { concurrency: CONCURRENCY }, () => {
  const sizes = [
    { width: 1000, height: 640 },
    { width: 740, height: 490 },
    { width: 1600, height: 1000 },
  ];
  for (const viewport of sizes) {
    for (const lang of ["en", "ru"]) {
      test(`everything fits at ${viewport.width}×${viewport.height} in ${lang}`, () =>
        withPage({ language: lang, viewport }, async (page) => {
          await answer(
            page,
            status({
              available: 20261215133000,
              size: 12_345_678_901,
              unpacked: 45_678_901_234,
              error: failure,
            }),
          );
          const problems = await page.evaluate(() => {
            const found = [];
            const box = (selector) => document.querySelector(selector).getBoundingClientRect();
            const { innerWidth: width, innerHeight: height } = window;
            const root = document.documentElement;
            if (root.scrollWidth > width || root.scrollHeight > height) found.push("page scrolls");
            for (const selector of [
              "header",
              ".title",
              ".facts",
              "#error",
              "#action",
              "#status",
              "#choose",
              "#countChoice",
              "#version",
            ]) {
              const b = box(selector);
              if (b.width === 0 || b.height === 0) found.push(`${selector} not shown`);
              if (b.left < 0 || b.top < 0 || b.right > width || b.bottom > height)
                found.push(`${selector} outside the window`);
            }
            if (box("header").bottom > box("#alpha").top)
              found.push("header overlaps the tag line");
            if (box("#error").bottom > box(".dock").top)
              found.push("error line runs into the footer");
            if (box("#action").right > box(".info").left) found.push("button overlaps the status");
            if (box(".info").right > box("#version").left)
              found.push("status overlaps the version");
            return found;
          });
          assert.deepEqual(problems, []);
        }));
    }
  }

  // A running download adds its speed line and its Pause and Cancel controls to the
  // footer: they too must fit the smallest window.
  for (const lang of ["en", "ru"]) {
    test(`a download's controls fit at 740×490 in ${lang}`, () =>
      withPage({ language: lang, viewport: { width: 740, height: 490 } }, async (page) => {
        await answer(
          page,
          status({ available: 20261215133000, size: 12_345_678_901, unpacked: 45_678_901_234 }),
        );
        await click(page, "#action");
        await waitForCalls(page, 2);
        await progress(page, {
          phase: "download",
          done: 1_234_567_890,
          total: 12_345_678_901,
          downloaded: 1_234_567_890,
          speed: 123_456_789,
          seconds_left: 90,
        });
        const problems = await page.evaluate(() => {
          const found = [];
          const { innerWidth: width, innerHeight: height } = window;
          const root = document.documentElement;
          if (root.scrollWidth > width || root.scrollHeight > height) found.push("page scrolls");
          for (const selector of ["#speed", "#pause", "#cancel", "#status", "#detail", ".title"]) {
            const b = document.querySelector(selector).getBoundingClientRect();
            if (b.width === 0 || b.height === 0) found.push(`${selector} not shown`);
            if (b.left < 0 || b.top < 0 || b.right > width || b.bottom > height)
              found.push(`${selector} outside the window`);
          }
          return found;
        });
        assert.deepEqual(problems, []);
      }));
  }

  test("a short window uses the compact layout", async () => {
    const heights = {};
    for (const height of [640, 549, 490]) {
      await withPage({ viewport: { width: 1000, height } }, async (page) => {
        heights[height] = await page.evaluate(
          () => document.querySelector("#action").getBoundingClientRect().height,
        );
      });
    }
    assert.ok(heights[549] < heights[640], `compact below 550 px: ${JSON.stringify(heights)}`);
    assert.equal(heights[549], heights[490]);
  });

  test("the progress bar is four pixels along the top of the footer", () =>
    withPage({}, async (page) => {
      await progress(page, { phase: "launcher", done: 1, total: 4, downloaded: 1 });
      const [bar, dock] = await page.evaluate(() =>
        ["#progress", ".dock"].map((s) =>
          document.querySelector(s).getBoundingClientRect().toJSON(),
        ),
      );
      assert.deepEqual(
        [bar.height, bar.width, Math.abs(bar.top - dock.top) <= 1],
        [4, dock.width, true],
      );
    }));
});
