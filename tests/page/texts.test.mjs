// One catalogue of page texts: every key has both languages with the same places to
// fill, every key the markup or the script names exists, and every key is used.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { runInNewContext } from "node:vm";

const read = (name) => readFile(new URL(`../../web/${name}`, import.meta.url), "utf8");
const [catalogue, script, markup] = await Promise.all([
  read("texts.js"),
  read("launcher.js"),
  read("index.html"),
]);
const TEXTS = runInNewContext(`${catalogue}; TEXTS`, {});
const places = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();

// Keys are named as string literals: in say("…") calls, and in the script's tables of
// keys, which use dotted names ("status.ready").
function usedKeys() {
  const used = new Map();
  const note = (key, where) => used.set(key, [...(used.get(key) ?? []), where]);
  for (const [, key] of script.matchAll(/\bsay\(\s*"([^"]+)"/g)) note(key, "launcher.js");
  for (const [, key] of script.matchAll(/"([a-z]+\.[A-Za-z]+)"/g)) note(key, "launcher.js");
  for (const [, attribute, key] of markup.matchAll(/\sdata-(text|label|tip)="([^"]*)"/g))
    note(key, `index.html data-${attribute}`);
  return used;
}

test("every text has its English and its Russian, with the same places to fill", () => {
  const problems = [];
  for (const [key, entry] of Object.entries(TEXTS)) {
    if (!Array.isArray(entry) || entry.length !== 2) {
      problems.push(`${key}: not a pair`);
      continue;
    }
    const [en, ru] = entry;
    if (typeof en !== "string" || en.trim() === "") problems.push(`${key}: no English`);
    if (typeof ru !== "string" || ru.trim() === "") problems.push(`${key}: no Russian`);
    if (typeof en === "string" && typeof ru === "string" && places(en).join() !== places(ru).join())
      problems.push(`${key}: places differ`);
  }
  assert.deepEqual(problems, []);
});

test("every key the page names exists, and every key is named", () => {
  const used = usedKeys();
  const missing = [...used]
    .filter(([key]) => !(key in TEXTS))
    .map(([key, where]) => `${key} (${where})`);
  assert.deepEqual(missing, [], "named but not in texts.js");
  assert.deepEqual(
    Object.keys(TEXTS).filter((key) => !used.has(key)),
    [],
    "in texts.js but never named",
  );
});

test("the markup writes no text of its own where the catalogue names one", () => {
  const written = [...markup.matchAll(/<([a-z0-9]+)[^>]*\sdata-text="[^"]*"[^>]*>([^<]*)</g)]
    .filter(([, , content]) => content.trim() !== "")
    .map(([element]) => element);
  assert.deepEqual(written, []);
});
