// The shell's fixture page: runs the scenario the fake core names in its first status
// and reports every observation through choose_folder's lang ("report:" + JSON).
"use strict";

const violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});

const kv = window.__KV__;
const report = (name, value) =>
  kv.invoke("choose_folder", { lang: "report:" + JSON.stringify({ name, value }) });
const settle = (promise) =>
  promise.then(
    (value) => ({ resolved: value }),
    (error) => ({ rejected: error, type: typeof error }),
  );
const sync = (args) =>
  kv.invoke("synchronize", {
    requested: false,
    manual: false,
    countInstall: false,
    channel: new kv.Channel(),
    ...args,
  });
const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

async function checks() {
  await report("bridge", {
    keys: Object.keys(kv).sort(),
    frozen: Object.isFrozen(kv),
    channel: JSON.stringify({ c: new kv.Channel() }),
  });

  let storage;
  try {
    localStorage.setItem("language", "ru");
    storage = localStorage.getItem("language");
  } catch (error) {
    storage = "failed: " + error;
  }
  try {
    await fetch("http://127.0.0.1:9/connect");
  } catch (error) {
    /* blocked */
  }
  await report("page", {
    inlineRan: window.inlineRan === true,
    dataRan: window.dataRan === true,
    background: getComputedStyle(document.body).backgroundColor,
    picture: document.getElementById("picture").naturalWidth,
    violations,
    storage,
  });

  const refused = {};
  for (const name of ["plugin:window|set_size", "resize", "toString", "constructor", "Synchronize"])
    refused[name] = await settle(kv.invoke(name, {}));
  await report("refused", refused);

  const channel = new kv.Channel();
  const valid = { requested: false, manual: false, countInstall: false, channel };
  const malformed = {
    requestedText: ["synchronize", { ...valid, requested: "yes" }],
    requestedMissing: ["synchronize", { manual: false, countInstall: false, channel }],
    countNumber: ["synchronize", { ...valid, countInstall: 1 }],
    channelMissing: ["synchronize", { requested: false, manual: false, countInstall: false }],
    channelUnknown: ["synchronize", { ...valid, channel: "__CHANNEL__:999" }],
    channelText: ["synchronize", { ...valid, channel: "elsewhere" }],
    langNumber: ["choose_folder", { lang: 5 }],
    langMissing: ["choose_folder", {}],
    argsText: ["play", "now"],
  };
  const rejections = {};
  for (const [name, [command, args]] of Object.entries(malformed))
    rejections[name] = await settle(kv.invoke(command, args));
  await report("malformed", rejections);

  const progress = new kv.Channel();
  const received = [];
  progress.onmessage = (message) => received.push(message);
  const status = await settle(sync({ requested: true, channel: progress }));
  // Also as the page's own text of what arrived: member order survives only there.
  await report("progress", {
    atReply: received.length,
    received,
    status,
    receivedText: received.map((message) => JSON.stringify(message)),
    statusText: JSON.stringify(status.resolved),
  });

  await report("notice", {
    synchronize: await settle(sync({ manual: true })),
    chooseFolder: await settle(kv.invoke("choose_folder", { lang: "reject" })),
  });
  await report("play", await settle(kv.invoke("play", {})));
  await report("gameRunning", await settle(kv.invoke("game_running", {})));
  await report("speedCap", {
    set: await settle(kv.invoke("set_speed_cap", { bytesPerSecond: 2500000 })),
    read: await settle(kv.invoke("speed_cap", {})),
    negative: await settle(kv.invoke("set_speed_cap", { bytesPerSecond: -1 })),
  });
  await report("autoUpdate", {
    set: await settle(kv.invoke("set_auto_update", { on: false })),
    wrong: await settle(kv.invoke("set_auto_update", { on: "off" })),
  });

  await report("window", {
    opened: window.open("https://example.com/") === null ? "none" : "opened",
  });
  location.href = "https://example.com/";
  await pause(500);
  await report("stayed", location.href);
  // A reload would end this script here and start the page over.
  location.reload();
  await pause(500);
  await report("reload", "refused");
}

// Whether the window was still hidden when the page had loaded, and shown once it had
// drawn: the shell shows its window only when the page is whole.
const atLoad = {};

async function main() {
  await frame();
  await frame();
  await report("reveal", { atLoad, afterFrames: document.visibilityState });
  const first = await settle(sync({}));
  await report("first", first);
  const scenario = first.resolved ? first.resolved.path : "checks";
  if (scenario === "checks") await checks();
  if (scenario === "storage") {
    await report("storage", localStorage.getItem("language"));
    localStorage.setItem("language", "ru");
  }
  if (scenario === "languages") await report("languages", navigator.languages);
  if (scenario === "busy") kv.invoke("play", {});
  if (scenario === "exit") await sync({ countInstall: true });
  if (scenario === "report") await sync({ requested: true, countInstall: true });
  if (scenario === "dialog")
    await report("dialog", await settle(kv.invoke("choose_folder", { lang: "ru" })));
  await report("done", scenario);
}

window.addEventListener("load", () => {
  atLoad.visibility = document.visibilityState;
  atLoad.picture = document.getElementById("picture").complete;
  main().catch((error) => report("failure", String(error)));
});
