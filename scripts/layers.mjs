#!/usr/bin/env node
// Fails with file:line for every include that runs against the module order:
// base, platform, release, then download and install side by side, launcher, main,
// shell, entry; the tools stand above main. The build cannot tell (every library sees
// the whole of src/), so this check does.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));

// What each module may include, itself included.
const below = {};
below.base = ["base"];
below.platform = [...below.base, "platform"];
below.release = [...below.platform, "release"];
below.download = [...below.release, "download"];
below.install = [...below.release, "install"];
below.launcher = [...below.download, "install", "launcher"];
below.main = [...below.launcher, "main"];
below.app = ["app"];
below.shell = [...below.main, "app", "shell"];
below.entry = [...below.shell, "entry"];
below.tools = [...below.main, "publish", "kv-codesign", "kv-open", "kvl"];

// The window's toolkit stays behind the GTK shell.
const toolkit = /^(gtk|gdk|glib|gio|webkit2?|jsc|libsoup)[/-]/;
const toolkitHome = "src/shell/gtk/";

const sources = /\.(c|h|cpp|hpp)(\.in)?$/;

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (sources.test(entry.name)) yield path;
  }
}

// The module a file belongs to: src/<module>/…, app/…, tools/….
function moduleOf(path) {
  const [top, next] = path.split("/");
  if (top === "src") return next;
  return top;
}

export function check(path, text) {
  const module = moduleOf(path);
  const allowed = below[module];
  const faults = [];
  text.split("\n").forEach((line, index) => {
    const found = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(line);
    if (!found) return;
    const [, bracket, target] = found;
    const where = `${path}:${index + 1}`;
    if (bracket === "<") {
      if (toolkit.test(target) && !path.startsWith(toolkitHome)) {
        faults.push(`${where}: ${module} includes the toolkit's <${target}>`);
      }
      return;
    }
    if (target.includes("..")) {
      faults.push(`${where}: "${target}" climbs out of its folder`);
      return;
    }
    const first = target.split("/")[0];
    const known = first in below || below.tools.includes(first);
    if (!target.includes("/") || !known) return;
    if (!allowed.includes(first)) {
      faults.push(`${where}: ${module} includes "${target}" from ${first}, above it`);
    }
  });
  return faults;
}

function main() {
  const faults = [];
  for (const top of ["src", "app", "tools"]) {
    for (const file of files(join(root, top))) {
      const path = relative(root, file);
      if (!(moduleOf(path) in below)) {
        faults.push(`${path}: in no known module`);
        continue;
      }
      faults.push(...check(path, readFileSync(file, "utf8")));
    }
  }
  for (const fault of faults) console.error(fault);
  if (faults.length > 0) {
    console.error(`layers: ${faults.length} include(s) against the module order`);
    process.exit(1);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
