// The page's states with the most on screen at once, each reached from a fresh page the
// way a player reaches it: shared by the layout test and the screenshot script. A state
// with `open` says how its page opens in a language (the stored language, the system's
// locale); the rest open with the language stored.
import {
  answer,
  click,
  notice,
  pauseWith,
  progress,
  refuse,
  status,
  waitForCalls,
} from "./harness.mjs";

const BUILD = 20261215133000;
const offline = notice(
  "Could not check for updates. Check your connection and try again.",
  "Не удалось проверить обновления. Проверьте подключение и повторите попытку.",
  "cannot_check_updates",
);
const offer = { available: BUILD, size: 12_345_678_901, unpacked: 45_678_901_234 };
const notes = {
  installed: null,
  available: notice(
    "New map: the Salt Flats.\nFaster start.",
    "Новая карта: Соляные равнины.\nБыстрый старт.",
  ),
};
const damage = {
  intact: false,
  files: [
    { path: "Kestrine Vell.app/Contents/Resources/data.bin", kind: "changed" },
    { path: "Kestrine Vell.app/Contents/MacOS/Kestrine Vell", kind: "missing" },
    { path: "Kestrine Vell.app/Contents/Info.plist", kind: "missing" },
    { path: "Kestrine Vell.app/mods", kind: "extra" },
  ],
};
const installed = (fields = {}) => status({ installed: BUILD, available: BUILD, ...fields });

async function startInstall(page, fields = {}) {
  await answer(page, status({ ...offer, notes, ...fields }));
  await click(page, "#action");
  await waitForCalls(page, 2);
}
const downloading = {
  phase: "download",
  done: 1_234_567_890,
  total: offer.size,
  downloaded: 1_234_567_890,
  speed: 123_456_789,
  seconds_left: 90,
};

// What the core answers while a download waits paused: the offer and the bytes held.
const pausedStatus = () =>
  status({
    ...offer,
    partial: downloading.done,
    error: notice("Download paused", "Загрузка приостановлена", "download_paused"),
  });

export const states = [
  { name: "checking", reach: async () => {} },
  { name: "offer with notes", reach: (page) => answer(page, status({ ...offer, notes })) },
  {
    name: "no space",
    reach: (page) =>
      answer(
        page,
        status({
          ...offer,
          needed: 58_058_134_567,
          error: notice(
            "Not enough disk space. 58059 MB required.",
            "Недостаточно места. Нужно 58059 МБ",
            "not_enough_space",
          ),
        }),
      ),
  },
  { name: "check refused", reach: (page) => refuse(page, offline) },
  {
    name: "playable offline",
    reach: (page) => answer(page, installed({ available: null, error: offline })),
  },
  {
    name: "game still running",
    reach: (page) => answer(page, installed({ running: true })),
  },
  {
    name: "speed limit refused",
    reach: async (page) => {
      await answer(page, installed());
      await click(page, "#limit");
      await waitForCalls(page, 2);
      await answer(page, 2_500_000);
      await page.fill("#limitValue", "fast");
      await click(page, "#limitSave");
    },
  },
  {
    name: "verify offline with findings",
    reach: async (page) => {
      await answer(page, installed({ available: null, error: offline }));
      await click(page, "#verify");
      await waitForCalls(page, 2);
      await answer(page, damage);
    },
  },
  {
    name: "repair offline",
    reach: async (page) => {
      await answer(page, installed({ available: null, error: offline }));
      await click(page, "#repair");
      await waitForCalls(page, 2);
      await refuse(page, offline);
    },
  },
  {
    name: "downloading",
    reach: async (page) => {
      await startInstall(page);
      await progress(page, downloading);
    },
  },
  {
    name: "cancelling",
    reach: async (page) => {
      await startInstall(page);
      await progress(page, downloading);
      await click(page, "#cancel");
      await waitForCalls(page, 3);
    },
  },
  {
    name: "paused",
    reach: async (page) => {
      await startInstall(page);
      await progress(page, downloading);
      await pauseWith(page, pausedStatus());
    },
  },
  {
    name: "paused before a restart",
    reach: (page) => answer(page, pausedStatus()),
  },
  {
    name: "stopped with another error",
    reach: async (page) => {
      await startInstall(page);
      await progress(page, downloading);
      await pauseWith(
        page,
        status({
          ...offer,
          partial: downloading.done,
          stopped: "pause",
          error: notice(
            "Launcher update failed. Check for updates to retry.",
            "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора.",
            "launcher_update_failed",
          ),
        }),
      );
    },
  },
  {
    name: "downloading under a cap",
    reach: async (page) => {
      await startInstall(page, { cap: 2_500_000 });
      await progress(page, { ...downloading, speed: 2_499_000 });
    },
  },
  {
    name: "updated to a build",
    reach: async (page) => {
      await answer(page, installed({ available: BUILD + 1, size: offer.size }));
      await click(page, "#refresh");
      await waitForCalls(page, 2);
      await progress(
        page,
        { ...downloading, done: offer.size },
        { phase: "extract", done: offer.unpacked, total: offer.unpacked, downloaded: 0 },
      );
      const renewed = { installed: notes.available, available: notes.available };
      await answer(page, installed({ installed: BUILD + 1, available: BUILD + 1, notes: renewed }));
      await click(page, "#notesClose");
    },
  },
  {
    name: "update waiting for the player",
    reach: (page) =>
      answer(
        page,
        installed({ available: BUILD + 1, size: offer.size, autoUpdate: false, cap: 2_500_000 }),
      ),
  },
  {
    name: "launcher updated",
    reach: (page) => answer(page, installed({ launcherUpdated: true })),
  },
  {
    // No language stored yet: the system's locale decides (Russian, or English).
    name: "first start",
    open: (language) => ({ locale: language === "ru" ? "ru-RU" : "en-US" }),
    reach: (page) => answer(page, status({ ...offer, notes })),
  },
  {
    name: "unpacking",
    reach: async (page) => {
      await startInstall(page);
      await progress(
        page,
        { ...downloading, done: offer.size },
        { phase: "extract", done: 0, total: offer.unpacked, downloaded: 0 },
      );
    },
  },
  {
    name: "latest after a manual check",
    reach: async (page) => {
      await answer(page, installed());
      await click(page, "#refresh");
      await waitForCalls(page, 2);
      await answer(
        page,
        installed({ notes: { installed: notes.available, available: notes.available } }),
      );
    },
  },
];
