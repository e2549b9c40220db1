// Test harness for the launcher page: a static server that sends the window shell's
// security policy, Debian's chromium through playwright-core, and a fake bridge that
// records every call and lets a test answer it or stream progress into it.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { accessSync, constants } from "node:fs";
import { delimiter, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { availableParallelism } from "node:os";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

// Pages open at once in each test file. The runner starts the files side by side, each
// with its own browser, so a file takes its share of the cores.
export const CONCURRENCY = Math.max(1, Math.floor(availableParallelism() / 4));

// Waits for something the page does in reply; generous, since a loaded machine draws slowly.
const WAIT = 15_000;

export const WEB_ROOT = resolve(fileURLToPath(new URL("../../web/", import.meta.url)));

// The same policy the window shell sends with every embedded file.
export const CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
  ".webp": "image/webp",
};

export async function serveWeb() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = normalize(join(WEB_ROOT, path === "/" ? "index.html" : path));
    const type = CONTENT_TYPES[extname(file)];
    if (!file.startsWith(WEB_ROOT + sep) || !type) return respond(response, 404);
    try {
      respond(response, 200, type, await readFile(file));
    } catch {
      respond(response, 404);
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    close: () => new Promise((done) => server.close(done)),
  };
}

function respond(response, status, type = "text/plain; charset=utf-8", body = "not found") {
  response.writeHead(status, {
    "Content-Type": type,
    "Content-Security-Policy": CSP,
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
  });
  response.end(body);
}

// Debian's chromium, found through KV_CHROMIUM or on PATH. No browser is ever downloaded.
export function chromiumPath() {
  if (process.env.KV_CHROMIUM) return process.env.KV_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // keep looking
      }
    }
  }
  throw new Error("chromium not found: install Debian's chromium or set KV_CHROMIUM");
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own script: the shell's bridge, with every call recorded
// as the shell would see it (arguments through JSON, so a channel arrives as its text).
function installFakeBridge({ language, brokenStorage }) {
  if (brokenStorage) {
    Object.defineProperty(window, "localStorage", {
      get() {
        throw new DOMException("storage disabled", "SecurityError");
      },
    });
  } else if (language) {
    window.localStorage.setItem("language", language);
  }

  // The page's questions whether the game still runs come on a timer of their own, so
  // they are kept apart from the calls a test answers in turn.
  const fake = { calls: [], watches: [], channels: new Map(), violations: [], nextChannel: 1 };
  window.__fake = fake;
  document.addEventListener("securitypolicyviolation", (event) =>
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
  );

  class Channel {
    constructor() {
      this.id = fake.nextChannel++;
      this.onmessage = null;
      fake.channels.set(this.id, this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  window.__KV__ = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        (command === "game_running" ? fake.watches : fake.calls).push({
          command,
          args: JSON.parse(JSON.stringify(args)),
          resolve,
          reject,
          settled: false,
        });
      });
    },
    Channel,
    deliver(id, messages) {
      const channel = fake.channels.get(id);
      for (const message of messages) channel?.onmessage?.(message);
    },
  };
}

// One page with its own storage, a fresh fake bridge and a record of everything that
// went wrong in it (console errors, uncaught exceptions, requests off the page's origin).
export async function openPage(
  browser,
  server,
  { language, brokenStorage = false, viewport, locale = "en-US" } = {},
) {
  // The locale is the system's preferred language as the page sees it.
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1000, height: 640 },
    locale,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    // The browser asks for /favicon.ico by itself; the page names no icon and the
    // window shell never serves one.
    if (message.location().url.endsWith("/favicon.ico")) return;
    if (message.type() === "error" || message.type() === "warning")
      problems.push(`console: ${message.text()} at ${message.location().url}`);
  });
  page.on("pageerror", (error) => problems.push(`exception: ${error.message}`));
  page.on("request", (request) => {
    if (!request.url().startsWith(server.origin + "/")) problems.push(`request: ${request.url()}`);
  });
  page.on("requestfailed", (request) => problems.push(`failed: ${request.url()}`));
  page.on("response", (response) => {
    if (response.status() !== 200) problems.push(`status ${response.status()}: ${response.url()}`);
  });
  await page.addInitScript(installFakeBridge, { language, brokenStorage });
  await page.goto(server.url);
  await waitForCalls(page, 1);
  return { page, problems, close: () => context.close() };
}

export const waitForCalls = (page, count) =>
  page.waitForFunction((n) => window.__fake.calls.length >= n, count, { timeout: WAIT });

export const calls = (page) =>
  page.evaluate(() => window.__fake.calls.map(({ command, args }) => ({ command, args })));

export const violations = (page) => page.evaluate(() => window.__fake.violations);

// Settles the newest call and waits one task, so the page has drawn the outcome.
async function settle(page, how, value) {
  await page.evaluate(
    async ({ how, value }) => {
      const call = window.__fake.calls.at(-1);
      if (call.settled) throw new Error(`call ${call.command} was already settled`);
      call.settled = true;
      call[how](value);
      await new Promise((done) => setTimeout(done, 0));
    },
    { how, value },
  );
}

export const answer = (page, value = null) => settle(page, "resolve", value);
export const refuse = (page, error) => settle(page, "reject", error);

// Settles the newest unsettled call of `command`, for pages with two calls open at once
// (Pause or Cancel while a synchronize runs).
export async function answerCall(page, command, value = null) {
  await page.evaluate(
    async ({ command, value }) => {
      const call = window.__fake.calls.findLast((c) => c.command === command && !c.settled);
      if (!call) throw new Error(`no open ${command} call`);
      call.settled = true;
      call.resolve(value);
      await new Promise((done) => setTimeout(done, 0));
    },
    { command, value },
  );
}

// Presses Pause while the page's synchronize runs, then answers the pause and the
// synchronize it ended with `ended` (the status the core returns after a pause).
export async function pauseWith(page, ended) {
  await click(page, "#pause");
  await waitForCalls(page, 3);
  await answerCall(page, "pause");
  await answerCall(page, "synchronize", ended);
}

// Streams progress messages into the channel of the newest synchronize call, in one
// batch as the shell delivers them.
export async function progress(page, ...messages) {
  await page.evaluate((batch) => {
    const call = window.__fake.calls.findLast((c) => c.command === "synchronize");
    const id = Number(String(call.args.channel).split(":")[1]);
    window.__KV__.deliver(id, batch);
  }, messages);
}

// Waits until colour changes and other transitions have run to their end.
export const transitionsDone = (page) =>
  page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));

export const click = (page, selector) => page.click(selector, { timeout: WAIT });

// Everything the page shows, in one plain object to compare against.
export function snapshot(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      lang: document.documentElement.lang,
      label: $("label").textContent,
      disabled: $("action").disabled,
      refreshDisabled: $("refresh").disabled,
      icon: $("play").hidden
        ? $("install").hidden
          ? null
          : "install"
        : $("install").hidden
          ? "play"
          : "both",
      status: $("status").textContent,
      detail: $("detail").textContent,
      detailTitle: $("detail").title,
      error: $("error").hidden ? null : $("error").textContent,
      bar: $("progress").hidden ? null : $("progress").value,
      choose: !$("choose").hidden,
      countChoice: !$("countChoice").hidden,
      version: [...$("version").childNodes]
        .map((node) => (node.nodeName === "BR" ? "\n" : node.textContent))
        .join(""),
      versionTitle: $("version").title,
      speed: $("speed").hidden ? null : $("speed").textContent,
      pause: !$("transfer").hidden && !$("pause").hidden,
      cancel: !$("transfer").hidden && !$("cancel").hidden,
    };
  });
}

// A Status as the core sends it, with what a test cares about laid over it.
export const status = (fields = {}) => ({
  launcher: "Launcher 20261215133000",
  path: "/Users/player/Library/Application Support/vezu.vivozarizuvi.ririravo/alpha/Kestrine Vell",
  local: false,
  installed: null,
  available: null,
  size: 0,
  unpacked: 0,
  error: null,
  ...fields,
});

// A serialised notice: both texts and the catalogue key the page picks its step by.
export const notice = (en, ru, key = "") => ({ en, ru, key });

// Waits for the page to ask whether the game still runs, and answers.
export async function answerWatch(page, running) {
  await page.waitForFunction(() => window.__fake.watches.some((c) => !c.settled), null, {
    timeout: WAIT,
  });
  await page.evaluate(async (running) => {
    const call = window.__fake.watches.find((c) => !c.settled);
    call.settled = true;
    call.resolve(running);
    await new Promise((done) => setTimeout(done, 0));
  }, running);
}

// One browser and one server for a test file, opened before its tests and closed after
// them. withPage(options, work) runs work(page, session) on a fresh page, which must end
// without a security-policy violation, console error or foreign request.
export function pageSuite() {
  let browser;
  let server;
  before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), serveWeb()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function withPage(options, work) {
    const session = await openPage(browser, server, options);
    try {
      await work(session.page, session);
      assert.deepEqual(await violations(session.page), [], "security policy violations");
      assert.deepEqual(session.problems, []);
    } finally {
      await session.close();
    }
  };
}
