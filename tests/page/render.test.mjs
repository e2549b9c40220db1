// What the page draws for every mode, result and progress message, in both languages.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  CONCURRENCY,
  answer,
  answerCall,
  click,
  notice,
  pageSuite,
  pauseWith,
  progress,
  refuse,
  snapshot,
  status,
  waitForCalls,
} from "./harness.mjs";

const withPage = pageSuite();
const PATH = status().path;
const broken = notice(
  "Could not download the game",
  "Не удалось загрузить игру",
  "cannot_download",
);
const MB = 1_000_000;

// Each case drives a fresh page from its first check to the state it names, then
// compares what is drawn. A field given as [en, ru] is expected per language.
const cases = [
  {
    name: "first check still running",
    steps: async () => {},
    expect: {
      label: ["Checking…", "Проверка…"],
      disabled: true,
      refreshDisabled: true,
      icon: null,
      status: ["Checking for updates…", "Проверяем обновления…"],
      detail: "",
      error: null,
      bar: null,
      choose: false,
      countChoice: false,
      version: "",
      versionTitle: "",
      speed: null,
      pause: false,
      cancel: false,
    },
  },
  {
    name: "installed build ready",
    steps: (page) => answer(page, status({ installed: 41, available: 42 })),
    expect: {
      label: ["Play", "Играть"],
      disabled: false,
      refreshDisabled: false,
      icon: "play",
      status: ["Ready to play", "Игра готова к запуску"],
      detail: PATH,
      detailTitle: PATH,
      error: null,
      choose: true, // Change moves an installed game
      countChoice: false,
      version: ["Build\n41", "Сборка\n41"],
      versionTitle: "Launcher 20261215133000",
    },
  },
  {
    name: "installed build with a failed check",
    steps: (page) => answer(page, status({ installed: 41, error: broken })),
    expect: {
      label: ["Play", "Играть"],
      disabled: false,
      icon: "play",
      status: ["Installed version available", "Доступна установленная версия"],
      error: [broken.en, broken.ru],
      detail: PATH,
    },
  },
  {
    name: "release available from the server",
    steps: (page) =>
      answer(page, status({ available: 42, size: 1_500 * MB, unpacked: 3_200 * MB + 1 })),
    expect: {
      label: ["Install", "Установить"],
      disabled: false,
      icon: "install",
      status: [
        "Download: 1,500 MB · Disk space: 4,701 MB",
        "Загрузка: 1\u00a0500 МБ · На диске: 4\u00a0701 МБ",
      ],
      detail: PATH,
      choose: true,
      countChoice: true,
      version: ["Build\n42", "Сборка\n42"],
    },
  },
  {
    name: "interrupted download offered again",
    steps: (page) =>
      answer(
        page,
        status({ available: 42, size: 2 * MB, unpacked: 3 * MB, partial: MB, error: broken }),
      ),
    expect: {
      label: ["Resume", "Продолжить"],
      icon: "install",
      status: ["Download: 2 MB · Disk space: 5 MB", "Загрузка: 2 МБ · На диске: 5 МБ"],
      error: [broken.en, broken.ru],
      choose: true,
      countChoice: true,
    },
  },
  {
    // Nothing was downloaded (the disk check refused first): nothing to resume, and the
    // figure shown is the one the check required, its reserve included.
    name: "disk check refused before any download",
    steps: (page) =>
      answer(
        page,
        status({
          available: 42,
          size: 2 * MB,
          unpacked: 3 * MB,
          partial: 0,
          needed: 5 * MB + 33_554_432,
          error: notice(
            "Not enough disk space. 39 MB required.",
            "Недостаточно места. Нужно 39 МБ",
            "not_enough_space",
          ),
        }),
      ),
    expect: {
      label: ["Install", "Установить"],
      status: ["Download: 2 MB · Disk space: 39 MB", "Загрузка: 2 МБ · На диске: 39 МБ"],
      error: ["Not enough disk space. 39 MB required.", "Недостаточно места. Нужно 39 МБ"],
    },
  },
  {
    name: "release from a local folder",
    steps: (page) =>
      answer(page, status({ local: true, available: 42, size: 2 * MB, unpacked: 3 * MB })),
    expect: {
      label: ["Install", "Установить"],
      status: ["Archive: 2 MB · Disk space: 5 MB", "Из архива: 2 МБ · На диске: 5 МБ"],
      choose: true,
      countChoice: false,
    },
  },
  {
    name: "nothing installed or available",
    steps: (page) => answer(page, status({ error: broken })),
    expect: {
      label: ["Retry", "Повторить"],
      disabled: false,
      refreshDisabled: false,
      icon: null,
      // Told once: the error line says what failed, the one Retry is the main button.
      status: "",
      detail: PATH,
      error: [broken.en, broken.ru],
      choose: false,
      countChoice: false,
      version: "",
    },
  },
  {
    name: "check refused by the core",
    steps: (page) =>
      refuse(page, notice("Invalid update manifest", "Неверный манифест", "invalid_manifest")),
    expect: {
      label: ["Retry", "Повторить"],
      disabled: false,
      status: "",
      detail: "",
      error: ["Invalid update manifest", "Неверный манифест"],
      version: "",
      versionTitle: "",
    },
  },
  {
    name: "check refused by the shell with a plain text",
    steps: (page) => refuse(page, "missing required key requested"),
    expect: { label: ["Retry", "Повторить"], error: "missing required key requested" },
  },
  {
    name: "launcher update under way",
    steps: (page) =>
      progress(page, { phase: "launcher", done: 40 * MB, total: 100 * MB, downloaded: 40 * MB }),
    expect: {
      label: "40%",
      disabled: true,
      refreshDisabled: true,
      icon: null,
      status: ["Updating launcher…", "Обновление лаунчера…"],
      detail: ["40 MB of 100 MB", "40 МБ из 100 МБ"],
      bar: 0.4,
      choose: false,
    },
  },
  {
    name: "launcher update complete",
    steps: (page) =>
      progress(page, {
        phase: "launcher",
        done: 7_654_321,
        total: 7_654_321,
        downloaded: 7_654_321,
      }),
    expect: {
      label: "100%",
      status: ["Restarting launcher…", "Перезапуск лаунчера…"],
      detail: ["8 MB of 8 MB", "8 МБ из 8 МБ"],
      bar: 1,
    },
  },
  {
    name: "update downloading during a check",
    steps: async (page) => {
      await checkingInstalled(page);
      await progress(page, {
        phase: "download",
        done: 29 * MB,
        total: 100 * MB,
        downloaded: 12 * MB + 5,
      });
    },
    expect: {
      label: "29%",
      disabled: true,
      status: ["Updating the game", "Обновление игры"],
      detail: ["29 MB of 100 MB · Downloaded: 13 MB", "29 МБ из 100 МБ · Загружено: 13 МБ"],
      bar: 0.29,
    },
  },
  {
    name: "first install downloading",
    steps: async (page) => {
      await answer(page, status({ available: 42, size: 100 * MB, unpacked: 300 * MB }));
      await click(page, "#action");
      await waitForCalls(page, 2);
      await progress(page, { phase: "download", done: 99_999_999, total: 100 * MB, downloaded: 0 });
    },
    expect: {
      // The bar and the button: a quarter of the job, the unpack being the rest.
      label: "24%",
      disabled: true,
      icon: null,
      status: ["Downloading the game", "Загрузка игры"],
      detail: ["100 MB of 100 MB · Downloaded: 0 MB", "100 МБ из 100 МБ · Загружено: 0 МБ"],
      choose: false,
      countChoice: false,
      version: ["Build\n42", "Сборка\n42"],
    },
  },
  {
    name: "game unpacking",
    steps: (page) =>
      progress(page, { phase: "extract", done: 0, total: 3_000 * MB, downloaded: 0 }),
    expect: {
      label: ["Installing…", "Установка…"],
      disabled: true,
      status: ["Unpacking the game…", "Распаковываем игру…"],
      detail: ["0 MB of 3,000 MB", "0 МБ из 3\u00a0000 МБ"],
      bar: 0,
    },
  },
  {
    name: "game running",
    steps: async (page) => {
      await answer(page, status({ installed: 41, error: broken }));
      await click(page, "#action");
      await waitForCalls(page, 2);
    },
    expect: {
      label: ["In game", "В игре"],
      disabled: true,
      refreshDisabled: true,
      icon: null,
      status: ["Game running", "Игра запущена"],
      detail: PATH,
      error: null,
      version: ["Build\n41", "Сборка\n41"],
    },
  },
  {
    name: "folder dialog open",
    steps: async (page) => {
      await answer(page, status({ available: 42 }));
      await click(page, "#choose");
      await waitForCalls(page, 2);
    },
    expect: {
      label: ["Choosing folder…", "Выбор папки…"],
      disabled: true,
      status: ["Choose a folder", "Выберите папку"],
      detail: PATH,
      choose: false,
      countChoice: false,
    },
  },
  {
    name: "check after a folder change",
    steps: async (page) => {
      await answer(page, status({ available: 42 }));
      await click(page, "#choose");
      await waitForCalls(page, 2);
      await answer(page, null);
    },
    expect: {
      label: ["Checking…", "Проверка…"],
      disabled: true,
      status: ["Checking for updates…", "Проверяем обновления…"],
      detail: "",
      version: ["Build\n42", "Сборка\n42"],
    },
  },
];

// Pause, Resume and Cancel, and the speed line of a running download.
const offer = status({ available: 42, size: 2_500 * MB, unpacked: 3_000 * MB });
const paused = notice("Download paused", "Загрузка приостановлена", "download_paused");
// The unpack's share of the bar for the offer: the download fills the rest first.
const UNPACK_SHARE = (3_000 * MB) / (5_500 * MB);
// A check of an installed build, under way: what it downloads is an update.
async function checkingInstalled(page) {
  await answer(page, status({ installed: 41, available: 41 }));
  await click(page, "#refresh");
  await waitForCalls(page, 2);
}
async function installing(page) {
  await answer(page, offer);
  await click(page, "#action");
  await waitForCalls(page, 2);
}
async function downloading(page) {
  await installing(page);
  await progress(page, {
    phase: "download",
    done: 268 * MB,
    total: 2_500 * MB,
    downloaded: 268 * MB,
    speed: 12_400_000,
    seconds_left: 180,
  });
}
async function pausedAt(page) {
  await downloading(page);
  await pauseWith(page, { ...offer, error: paused });
}
cases.push(
  {
    name: "install waiting for the manifest offers Pause and Cancel",
    steps: installing,
    expect: {
      label: ["Starting…", "Подготовка…"],
      disabled: true,
      status: ["Starting the download…", "Начинаем загрузку…"],
      speed: null,
      pause: true,
      cancel: true,
    },
  },
  {
    name: "download with its speed and time left",
    steps: downloading,
    expect: {
      label: "4%",
      disabled: true,
      status: ["Downloading the game", "Загрузка игры"],
      speed: ["12.4 MB/s · 3 min left", "12,4 МБ/с · осталось 3 мин"],
      pause: true,
      cancel: true,
      error: null,
    },
  },
  {
    // The core tells no time left until its speed has settled: the speed stands alone.
    name: "download before its speed has settled",
    steps: async (page) => {
      await installing(page);
      await progress(page, {
        phase: "download",
        done: 9 * MB,
        total: 2_500 * MB,
        downloaded: 9 * MB,
        speed: 12_400_000,
        seconds_left: null,
      });
    },
    expect: { label: "0%", speed: ["12.4 MB/s", "12,4 МБ/с"], pause: true, cancel: true },
  },
  {
    name: "download before any speed is measured",
    steps: async (page) => {
      await installing(page);
      await progress(page, {
        phase: "download",
        done: 0,
        total: 2_500 * MB,
        downloaded: 0,
        speed: 0,
      });
    },
    expect: { label: "0%", speed: null, pause: true, cancel: true },
  },
  {
    name: "update during a check offers Pause and Cancel",
    steps: async (page) => {
      await checkingInstalled(page);
      await progress(page, {
        phase: "download",
        done: 5 * MB,
        total: 10 * MB,
        downloaded: 1 * MB,
        speed: 850_000,
        seconds_left: 6,
      });
    },
    expect: {
      status: ["Updating the game", "Обновление игры"],
      speed: ["850 kB/s · 6 s left", "850 КБ/с · осталось 6 с"],
      pause: true,
      cancel: true,
    },
  },
  {
    name: "unpacking offers Pause and Cancel without a speed",
    steps: async (page) => {
      await downloading(page);
      await progress(page, {
        phase: "extract",
        done: 0,
        total: 3_000 * MB,
        downloaded: 0,
        speed: 0,
      });
    },
    expect: { label: ["Installing…", "Установка…"], speed: null, pause: true, cancel: true },
  },
  {
    name: "launcher update offers neither",
    steps: (page) =>
      progress(page, { phase: "launcher", done: 1, total: 2, downloaded: 1, speed: 0 }),
    expect: { pause: false, cancel: false, speed: null },
  },
  {
    name: "pausing",
    steps: async (page) => {
      await downloading(page);
      await click(page, "#pause");
      await waitForCalls(page, 3);
    },
    expect: {
      label: ["Pausing…", "Пауза…"],
      disabled: true,
      refreshDisabled: true,
      status: ["Pausing the download…", "Приостанавливаем загрузку…"],
      pause: false,
      cancel: false,
      bar: (1 - UNPACK_SHARE) * ((268 * MB) / (2_500 * MB)),
    },
  },
  {
    name: "paused",
    steps: pausedAt,
    expect: {
      label: ["Resume", "Продолжить"],
      disabled: false,
      refreshDisabled: false,
      icon: "install",
      status: ["Download paused", "Загрузка приостановлена"],
      detail: ["268 MB of 2,500 MB", "268 МБ из 2\u00a0500 МБ"],
      error: null,
      bar: (1 - UNPACK_SHARE) * ((268 * MB) / (2_500 * MB)),
      speed: null,
      pause: false,
      cancel: true,
      choose: false,
    },
  },
  {
    // The unpack is ended and the whole download kept: the paused view shows the
    // download's figures, not how far the unpack had come.
    name: "paused while unpacking",
    steps: async (page) => {
      await installing(page);
      await progress(page, {
        phase: "download",
        done: 2_500 * MB,
        total: 2_500 * MB,
        downloaded: 2_500 * MB,
        speed: 0,
      });
      await progress(page, {
        phase: "extract",
        done: 700 * MB,
        total: 6_000 * MB,
        downloaded: 0,
        speed: 0,
      });
      await pauseWith(page, { ...offer, error: paused });
    },
    expect: {
      label: ["Resume", "Продолжить"],
      status: ["Download paused", "Загрузка приостановлена"],
      detail: ["2,500 MB of 2,500 MB", "2\u00a0500 МБ из 2\u00a0500 МБ"],
      bar: 1 - UNPACK_SHARE + UNPACK_SHARE * ((700 * MB) / (6_000 * MB)),
      cancel: true,
    },
  },
  {
    // One bar for the whole job: the unpack goes on from where the download left it.
    name: "unpacking after the download",
    steps: async (page) => {
      await installing(page);
      const whole = { phase: "download", done: 2_500 * MB, total: 2_500 * MB, downloaded: 0 };
      await progress(page, whole, { phase: "extract", done: 0, total: 3_000 * MB, downloaded: 0 });
    },
    expect: { bar: 1 - UNPACK_SHARE, label: ["Installing…", "Установка…"], speed: null },
  },
  {
    name: "paused before the manifest came",
    steps: async (page) => {
      await installing(page);
      await pauseWith(page, status({ error: paused }));
    },
    expect: {
      label: ["Resume", "Продолжить"],
      status: ["Download paused", "Загрузка приостановлена"],
      detail: PATH,
      bar: 0,
      cancel: true,
    },
  },
  {
    name: "cancelling a paused download",
    steps: async (page) => {
      await pausedAt(page);
      await click(page, "#cancel");
      await waitForCalls(page, 4);
    },
    expect: {
      label: ["Cancelling…", "Отмена…"],
      disabled: true,
      status: ["Cancelling the download…", "Отменяем загрузку…"],
      pause: false,
      cancel: false,
    },
  },
  {
    name: "paused download cancelled",
    steps: async (page) => {
      await pausedAt(page);
      await click(page, "#cancel");
      await waitForCalls(page, 4);
      await answerCall(page, "cancel");
    },
    expect: {
      label: ["Install", "Установить"],
      disabled: false,
      status: [
        "Download: 2,500 MB · Disk space: 5,500 MB",
        "Загрузка: 2\u00a0500 МБ · На диске: 5\u00a0500 МБ",
      ],
      error: null,
      bar: null,
      cancel: false,
      choose: true,
    },
  },
  {
    name: "first install cancelled while downloading",
    steps: async (page) => {
      await downloading(page);
      await click(page, "#cancel");
      await waitForCalls(page, 3);
      await answerCall(page, "cancel");
      await answerCall(page, "synchronize", offer);
    },
    expect: {
      label: ["Install", "Установить"],
      error: null,
      bar: null,
      pause: false,
      cancel: false,
    },
  },
  {
    name: "update cancelled: the installed build plays",
    steps: async (page) => {
      await progress(page, {
        phase: "download",
        done: 5 * MB,
        total: 10 * MB,
        downloaded: 1 * MB,
        speed: 1,
      });
      await click(page, "#cancel");
      await waitForCalls(page, 2);
      await answerCall(page, "cancel");
      await answerCall(page, "synchronize", status({ installed: 41, available: 42 }));
    },
    expect: {
      label: ["Play", "Играть"],
      icon: "play",
      status: ["Ready to play", "Игра готова к запуску"],
      error: null,
      bar: null,
      pause: false,
      cancel: false,
    },
  },
);

const pick = (value, lang) => (Array.isArray(value) ? value[lang === "ru" ? 1 : 0] : value);

for (const lang of ["en", "ru"]) {
  describe(`drawing in ${lang}`, { concurrency: CONCURRENCY }, () => {
    for (const { name, steps, expect } of cases) {
      test(name, () =>
        withPage({ language: lang }, async (page) => {
          await steps(page);
          const shown = await snapshot(page);
          const wanted = Object.fromEntries(
            Object.entries(expect).map(([key, value]) => [key, pick(value, lang)]),
          );
          const compared = Object.fromEntries(Object.keys(wanted).map((key) => [key, shown[key]]));
          assert.deepEqual(compared, wanted);
          assert.equal(shown.lang, lang);
        }),
      );
    }
  });
}

// Whole megabytes of 1,000,000 bytes, rounded up, grouped as the language groups digits.
describe("megabytes", { concurrency: CONCURRENCY }, () => {
  const sizes = [
    { lang: "en", bytes: 0, shown: "0 MB" },
    { lang: "en", bytes: 1, shown: "1 MB" },
    { lang: "en", bytes: 999_999, shown: "1 MB" },
    { lang: "en", bytes: 1_000_000, shown: "1 MB" },
    { lang: "en", bytes: 1_000_001, shown: "2 MB" },
    { lang: "en", bytes: 1_048_576, shown: "2 MB" },
    { lang: "en", bytes: 1_500_000_000, shown: "1,500 MB" },
    { lang: "en", bytes: 12_345_678_901_234, shown: "12,345,679 MB" },
    { lang: "ru", bytes: 0, shown: "0 МБ" },
    { lang: "ru", bytes: 1_000_001, shown: "2 МБ" },
    { lang: "ru", bytes: 1_500_000_000, shown: "1\u00a0500 МБ" },
    { lang: "ru", bytes: 25_000_000_000, shown: "25\u00a0000 МБ" },
  ];
  for (const { lang, bytes, shown } of sizes) {
    test(`${bytes} bytes in ${lang} is ${shown}`, () =>
      withPage({ language: lang }, async (page) => {
        await answer(page, status({ available: 1, size: bytes, unpacked: 0 }));
        const source = lang === "ru" ? "Загрузка" : "Download";
        const disk = lang === "ru" ? "На диске" : "Disk space";
        assert.equal((await snapshot(page)).status, `${source}: ${shown} · ${disk}: ${shown}`);
      }));
  }
});

// Each failure offers the step that can mend it, and the step makes the call it names.
describe("next steps", { concurrency: CONCURRENCY }, () => {
  const offline = notice(
    "Could not check for updates. Check your connection and try again.",
    "Не удалось проверить обновления. Проверьте подключение и повторите попытку.",
    "cannot_check_updates",
  );
  const missing = notice(
    "Game executable not found",
    "Не найден исполняемый файл игры",
    "game_executable_not_found",
  );
  const space = notice(
    "Not enough disk space. 39 MB required.",
    "Недостаточно места. Нужно 39 МБ",
    "not_enough_space",
  );
  const signature = notice(
    "Update signature verification failed",
    "Подпись обновления не прошла проверку",
    "signature_failed",
  );
  const cases = [
    {
      name: "a missing executable of an installed game is repaired",
      reach: async (page) => {
        await answer(page, status({ installed: 41, available: 41 }));
        await click(page, "#action");
        await waitForCalls(page, 2);
        await refuse(page, missing);
      },
      remedy: ["Repair", "Восстановить"],
      call: { command: "repair_game" },
    },
    {
      name: "the network is retried as a check",
      reach: (page) => answer(page, status({ installed: 41, error: offline })),
      remedy: ["Retry", "Повторить"],
      call: { command: "synchronize", requested: false, manual: true },
    },
    {
      name: "a refused signature of an offer retries the install",
      reach: (page) =>
        answer(page, status({ available: 42, size: 1, unpacked: 1, error: signature })),
      remedy: ["Retry", "Повторить"],
      call: { command: "synchronize", requested: true, manual: false },
    },
    {
      name: "no space changes the folder",
      reach: (page) => answer(page, status({ available: 42, size: 1, unpacked: 1, error: space })),
      remedy: ["Change folder", "Сменить папку"],
      call: { command: "choose_folder" },
    },
    {
      name: "an installed game without space is moved",
      reach: (page) => answer(page, status({ installed: 41, available: 42, error: space })),
      remedy: ["Change folder", "Сменить папку"],
      call: { command: "move_game" },
    },
    // The step follows the key, whatever the notice says.
    {
      name: "a reworded notice keeps its repair",
      reach: async (page) => {
        await answer(page, status({ installed: 41, available: 41 }));
        await click(page, "#action");
        await waitForCalls(page, 2);
        await refuse(
          page,
          notice("The game's program is gone", "Нет программы игры", "game_executable_not_found"),
        );
      },
      remedy: ["Repair", "Восстановить"],
      call: { command: "repair_game" },
    },
    {
      name: "a reworded notice keeps its retry",
      reach: (page) =>
        answer(
          page,
          status({
            installed: 41,
            error: notice("No network", "Нет сети", "cannot_check_updates"),
          }),
        ),
      remedy: ["Retry", "Повторить"],
      call: { command: "synchronize", requested: false, manual: true },
    },
    {
      name: "a reworded notice keeps its folder change",
      reach: (page) =>
        answer(
          page,
          status({
            available: 42,
            size: 1,
            unpacked: 1,
            error: notice("Disk full", "Диск полон", "not_enough_space"),
          }),
        ),
      remedy: ["Change folder", "Сменить папку"],
      call: { command: "choose_folder" },
    },
    {
      name: "a remedy's words under another key offer nothing",
      reach: (page) =>
        answer(
          page,
          status({
            installed: 41,
            error: notice(
              "Could not check for updates. Check your connection and try again.",
              "Не удалось проверить обновления. Проверьте подключение и повторите попытку.",
              "game_running",
            ),
          }),
        ),
      remedy: null,
    },
    {
      name: "a failed check with nothing installed has the main Retry alone",
      reach: (page) => refuse(page, offline),
      remedy: null,
    },
    {
      name: "a busy launcher has no step to offer",
      reach: (page) =>
        refuse(
          page,
          notice(
            "The game is already running or installing.",
            "Уже идёт установка или игра запущена.",
            "launcher_busy",
          ),
        ),
      remedy: null,
    },
  ];
  for (const lang of ["en", "ru"]) {
    for (const { name, reach, remedy, call } of cases) {
      test(`${name} in ${lang}`, () =>
        withPage({ language: lang }, async (page) => {
          await reach(page);
          const shown = await page.evaluate(() => {
            const node = document.getElementById("remedy");
            return node.hidden ? null : node.textContent;
          });
          assert.equal(shown, remedy === null ? null : pick(remedy, lang));
          if (!call) return;
          const before = await page.evaluate(() => window.__fake.calls.length);
          await click(page, "#remedy");
          await waitForCalls(page, before + 1);
          const made = await page.evaluate(() => window.__fake.calls.at(-1));
          const { command, ...args } = call;
          assert.equal(made.command, command);
          for (const [key, value] of Object.entries(args)) assert.equal(made.args[key], value, key);
        }));
    }
  }

  test("Play waits while Verify reports the executable missing", () =>
    withPage({}, async (page) => {
      await answer(page, status({ installed: 41, available: 41 }));
      await click(page, "#verify");
      await waitForCalls(page, 2);
      const lost = (path) => ({ intact: false, files: [{ path, kind: "missing" }] });
      await answer(page, lost("Kestrine Vell.app/Contents/MacOS/Kestrine Vell"));
      // The status line says what the closed button means.
      assert.deepEqual((({ disabled, status }) => ({ disabled, status }))(await snapshot(page)), {
        disabled: true,
        status: "Repair the game to play",
      });
      await click(page, "#verify");
      await waitForCalls(page, 3);
      await answer(page, lost("Kestrine Vell.app/Contents/Resources/data.bin"));
      assert.equal((await snapshot(page)).disabled, false, "another lost file leaves Play");
    }));
});

// "What's new": the notes of the build the player is about to get, else of theirs.
describe("patch notes", { concurrency: CONCURRENCY }, () => {
  const newer = notice("New map.\nFaster start.", "Новая карта.\nБыстрый старт.");
  const older = notice("First build.", "Первая сборка.");
  const cases = [
    {
      name: "an offered update shows its notes",
      state: status({
        installed: 41,
        available: 42,
        notes: { installed: older, available: newer },
      }),
      shown: { title: ["What's new in build 42", "Что нового в сборке 42"], text: newer },
    },
    {
      name: "an installed build shows its own",
      state: status({
        installed: 42,
        available: 42,
        notes: { installed: older, available: older },
      }),
      shown: { title: ["What's new in build 42", "Что нового в сборке 42"], text: older },
    },
    { name: "no notes, no link", state: status({ installed: 42, available: 42 }), shown: null },
  ];
  for (const lang of ["en", "ru"]) {
    for (const { name, state, shown } of cases) {
      test(`${name} in ${lang}`, () =>
        withPage({ language: lang }, async (page) => {
          await answer(page, state);
          const link = await page.evaluate(() => {
            const node = document.getElementById("news");
            return node.hidden ? null : node.textContent;
          });
          if (shown === null) return assert.equal(link, null);
          assert.equal(link, pick(["What's new", "Что нового"], lang));
          await click(page, "#news");
          const dialog = await page.evaluate(() => ({
            open: document.getElementById("notes").open,
            title: document.getElementById("notesTitle").textContent,
            text: document.getElementById("notesText").textContent,
          }));
          assert.deepEqual(dialog, {
            open: true,
            title: pick(shown.title, lang),
            text: shown.text[lang],
          });
          await click(page, "#notesClose");
          assert.equal(await page.evaluate(() => document.getElementById("notes").open), false);
        }));
    }
  }
});
