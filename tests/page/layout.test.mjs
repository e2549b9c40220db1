// The layout holds in every state, at every size from the window's minimum to a full
// screen, in both languages: nothing overlaps, nothing leaves the window, no line of
// the footer wraps or is cut, and the footer keeps one height whatever it shows.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CONCURRENCY, pageSuite, transitionsDone } from "./harness.mjs";
import { states } from "./states.mjs";

const withPage = pageSuite();

const sizes = [
  { width: 740, height: 490 },
  { width: 899, height: 549 },
  { width: 1000, height: 640 },
  { width: 1280, height: 720 },
  { width: 1920, height: 1080 },
];

// Runs in the page: every problem of the drawn layout, in words, and the footer's height.
function measure() {
  const found = [];
  const { innerWidth: width, innerHeight: height } = window;
  const shown = (node) => {
    if (!node) return false;
    const box = node.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(node).visibility !== "hidden";
  };
  const box = (node) => node.getBoundingClientRect();
  const name = (node) => (node.id ? `#${node.id}` : `.${node.classList[0]}`);
  const overlap = (a, b) => {
    const [p, q] = [box(a), box(b)];
    return (
      p.left < q.right - 0.5 &&
      q.left < p.right - 0.5 &&
      p.top < q.bottom - 0.5 &&
      q.top < p.bottom - 0.5
    );
  };
  const root = document.documentElement;
  if (root.scrollWidth > width || root.scrollHeight > height) found.push("page scrolls");

  // Groups of boxes that must not overlap one another.
  const pick = (selectors) => selectors.map((s) => document.querySelector(s)).filter(shown);
  const groups = [
    pick([".mark", ".tools"]),
    pick(["header", "#alpha", ".title", ".facts", ".messages"]),
    pick(["#error", "#remedy", "#note", "#findings"]),
    pick(["#action", ".info", "#version"]),
    pick(["#status", "#transfer", ".where", "#speed", "#limit", "#manage", "#countChoice"]),
    pick(["#detail", "#choose", "#update"]),
    pick(["#autoChoice", "#refresh", "#languages"]),
    pick([".scene", ".dock"]),
  ];
  for (const group of groups)
    for (let i = 0; i < group.length; i++)
      for (let j = i + 1; j < group.length; j++)
        if (overlap(group[i], group[j])) found.push(`${name(group[i])} overlaps ${name(group[j])}`);

  // Messages above the footer stay inside their region (it scrolls when they do not fit).
  const region = document.querySelector(".messages");
  const header = document.querySelector("header");
  for (const node of pick(["#alpha", ".title", ".facts", ".messages"]))
    if (box(node).top < box(header).bottom - 0.5) found.push(`${name(node)} under the header`);

  for (const node of pick([
    "header",
    ".title",
    ".facts",
    "#action",
    "#status",
    ".where",
    "#version",
    "#news",
    "#transfer",
    "#limit",
  ])) {
    const b = box(node);
    if (b.left < 0 || b.top < 0 || b.right > width || b.bottom > height)
      found.push(`${name(node)} outside the window`);
  }
  // Lines that must be read whole: no wrap, no cut. The folder path alone may end in an
  // ellipsis, with the whole path in its tooltip.
  for (const node of pick([
    "#label",
    "#status",
    "#speed",
    "#manage",
    "#countLabel",
    "#choose",
    "#update",
    "#autoLabel",
    "#autoShort",
    "#refreshLabel",
    "#transfer",
    "#limit",
    "#version",
    "#remedy",
    "#detail",
  ])) {
    // The folder path alone may end in an ellipsis, its whole text in the tooltip;
    // amounts and sizes are read whole.
    if (node.id === "detail" && node.textContent.startsWith("/")) continue;
    if (node.scrollWidth > node.clientWidth + 1) found.push(`${name(node)} is cut`);
    // The version is two lines by design ("Build" above the number); a row of buttons
    // wraps when its buttons stand at different heights.
    const range = document.createRange();
    range.selectNodeContents(node);
    const bottoms = [...range.getClientRects()]
      .filter((r) => r.width > 0)
      .map((r) => Math.round(r.bottom));
    const rows = node.id === "manage" || node.id === "transfer" ? [...node.children] : null;
    const tops = rows ? rows.filter(shown).map((child) => Math.round(box(child).top)) : bottoms;
    if (node.id !== "version" && new Set(tops).size > 1) found.push(`${name(node)} wraps`);
  }
  if (
    region &&
    region.scrollHeight > region.clientHeight + 1 &&
    getComputedStyle(region).overflowY !== "auto"
  )
    found.push(".messages overflows");
  return {
    found,
    footer: box(document.querySelector(".dock")).height,
    button: box(document.querySelector("#action")).width,
  };
}

describe("layout in every state", { concurrency: CONCURRENCY }, () => {
  for (const viewport of sizes) {
    for (const lang of ["en", "ru"]) {
      test(`${viewport.width}×${viewport.height} in ${lang}`, async () => {
        const footers = new Map();
        const buttons = new Map();
        for (const { name, reach, open } of states) {
          const options = open ? open(lang) : { language: lang };
          await withPage({ ...options, viewport }, async (page) => {
            assert.equal(await page.evaluate(() => document.documentElement.lang), lang, name);
            await reach(page);
            await page.evaluate(() => document.fonts.ready);
            await transitionsDone(page);
            const { found, footer, button } = await page.evaluate(measure);
            assert.deepEqual(
              found.map((problem) => `${name}: ${problem}`),
              [],
            );
            footers.set(name, footer);
            buttons.set(name, button);
          });
        }
        assert.equal(
          new Set(footers.values()).size,
          1,
          `footer heights: ${JSON.stringify([...footers])}`,
        );
        assert.equal(
          new Set(buttons.values()).size,
          1,
          `button widths: ${JSON.stringify([...buttons])}`,
        );
      });
    }
  }
});
