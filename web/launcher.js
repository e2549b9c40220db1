"use strict";

// The launcher's page: it draws what the core reports and forwards the player's
// choices to it. Every decision about installing and updating is the core's; the page
// only keeps the last answer, the running call's progress and the last failure.
(() => {
  const $ = (id) => document.getElementById(id);
  const view = {
    brand: $("brand"),
    refresh: $("refresh"),
    refreshLabel: $("refreshLabel"),
    languages: $("languages"),
    alpha: $("alpha"),
    genre: $("genre"),
    players: $("players"),
    error: $("error"),
    progress: $("progress"),
    action: $("action"),
    label: $("label"),
    install: $("install"),
    play: $("play"),
    status: $("status"),
    speed: $("speed"),
    transfer: $("transfer"),
    pause: $("pause"),
    cancel: $("cancel"),
    detail: $("detail"),
    choose: $("choose"),
    countChoice: $("countChoice"),
    countInstall: $("countInstall"),
    countLabel: $("countLabel"),
    version: $("version"),
    note: $("note"),
    findings: $("findings"),
    findingsTitle: $("findingsTitle"),
    findingsList: $("findingsList"),
    manage: $("manage"),
    verify: $("verify"),
    repair: $("repair"),
    uninstall: $("uninstall"),
    confirm: $("confirm"),
    confirmTitle: $("confirmTitle"),
    confirmText: $("confirmText"),
    confirmKeep: $("confirmKeep"),
    confirmUninstall: $("confirmUninstall"),
  };
  const languageButtons = [...view.languages.querySelectorAll("button[lang]")];

  let lang = "en";
  let state = null;
  let progress = null;
  let failure = null;
  let mode = "checking";
  // Pause and Cancel: which one the player asked of the running call ("pause",
  // "cancel" or null), and where a paused download stopped ({ done, total } or null).
  let stopAsked = null;
  let paused = null;
  let syncing = false; // a synchronize runs: the only call Pause and Cancel reach
  // The speed line of the running call, redrawn at most every RATE_EVERY ms so the
  // numbers stay readable; it keeps its last text while nothing is being fetched.
  const RATE_EVERY = 500;
  let rate = { text: "", at: -Infinity };
  // What the last tool for the installed game found or did (see the tools below).
  let found = null;

  // The shell places its bridge into the page before any script runs; looking it up at
  // each call turns a missing bridge into an ordinary failure shown on the page.
  const bridge = () => window.__KV__;
  const invoke = (command, args) => bridge().invoke(command, args);

  const t = (en, ru) => (lang === "ru" ? ru : en);

  const grouping = { en: new Intl.NumberFormat("en"), ru: new Intl.NumberFormat("ru") };

  // Whole megabytes of 1,000,000 bytes, rounded up. The remainder is taken with % so
  // the rounding stays exact where a floating division would already have rounded.
  function mb(bytes) {
    const count = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
    const whole = (count - (count % 1e6)) / 1e6 + (count % 1e6 > 0 ? 1 : 0);
    return `${grouping[lang].format(whole)} ${t("MB", "МБ")}`;
  }

  const isNotice = (error) =>
    typeof error === "object" &&
    error !== null &&
    typeof error.en === "string" &&
    typeof error.ru === "string";

  function errorText(error) {
    if (isNotice(error)) return error[lang];
    if (error instanceof Error) return error.message;
    return String(error);
  }

  const has = (value) => value !== null && value !== undefined;

  function storedLanguage() {
    try {
      return window.localStorage.getItem("language") === "ru" ? "ru" : "en";
    } catch {
      return "en";
    }
  }

  function storeLanguage(code) {
    try {
      window.localStorage.setItem("language", code);
    } catch {
      // Remembering the language is a convenience; the page works without it.
    }
  }

  function button(text, icon, disabled = false) {
    view.label.textContent = text;
    view.action.disabled = disabled;
    view.refresh.disabled = disabled;
    view.play.hidden = icon !== "play";
    view.install.hidden = icon !== "install";
    view.choose.hidden =
      disabled || (!has(state?.available) && !has(state?.installed)) || has(paused);
    view.countChoice.hidden = view.choose.hidden || has(state?.installed) || state?.local === true;
  }

  // ---- download controls: speed, time left, Pause, Resume, Cancel ----------------

  const decimals = {
    en: new Intl.NumberFormat("en", { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    ru: new Intl.NumberFormat("ru", { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  };

  // Megabytes (of 1,000,000 bytes, as everywhere on the page) per second: one decimal
  // below 100, whole numbers above; below one megabyte, whole kilobytes.
  function speedText(perSecond) {
    if (perSecond < 1e6)
      return `${grouping[lang].format(Math.max(1, Math.round(perSecond / 1e3)))} ${t("kB/s", "КБ/с")}`;
    const megabytes = perSecond / 1e6;
    const shown =
      megabytes < 99.95
        ? decimals[lang].format(megabytes)
        : grouping[lang].format(Math.round(megabytes));
    return `${shown} ${t("MB/s", "МБ/с")}`;
  }

  // Rounded up, so the estimate reaches zero only when the download does.
  function timeLeftText(seconds) {
    const whole = Math.max(1, Math.ceil(seconds));
    if (whole < 60) return t(`${whole} s left`, `осталось ${whole} с`);
    const minutes = Math.ceil(seconds / 60);
    if (minutes < 60) return t(`${minutes} min left`, `осталось ${minutes} мин`);
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return t(`${hours} h ${rest} min left`, `осталось ${hours} ч ${rest} мин`);
  }

  function drawRate() {
    const { done, total, speed } = progress;
    const now = performance.now();
    if (speed > 0 && (now - rate.at >= RATE_EVERY || rate.text === "")) {
      const left = Math.max(total - done, 0) / speed;
      rate = { text: `${speedText(speed)} · ${timeLeftText(left)}`, at: now, lang };
    } else if (rate.text !== "" && rate.lang !== lang) {
      // A language switch redraws the last measurement in the other language.
      rate = { ...rate, text: "", at: -Infinity };
      return drawRate();
    }
    view.speed.hidden = rate.text === "";
    view.speed.textContent = rate.text;
  }

  // Pause and Cancel show while a download runs or is about to (the player pressed
  // Install or Resume and the manifest is still on its way), until one is pressed;
  // a paused download keeps Cancel.
  function drawTransfer() {
    const running = syncing && (has(progress) ? progress.phase !== "launcher" : mode === "install");
    const stopping = running && stopAsked === null;
    const held = mode === "ready" && has(paused);
    view.transfer.hidden = !(stopping || held);
    view.pause.hidden = !stopping;
    view.cancel.hidden = !(stopping || held);
    if (!running || !has(progress) || progress.phase !== "download") {
      view.speed.hidden = true;
    }
  }

  function drawPaused() {
    const { done, total } = paused;
    button(t("Resume", "Продолжить"), "install");
    const amount = total > 0 ? `${mb(done)} ${t("of", "из")} ${mb(total)}` : (state?.path ?? "");
    info(t("Download paused", "Загрузка приостановлена"), amount);
    view.progress.hidden = false;
    view.progress.value = total > 0 ? Math.min(Math.max(done / total, 0), 1) : 0;
  }

  // While a stop is on its way to the core: the running call answers once it has stopped.
  function drawStopping() {
    button(
      stopAsked === "pause" ? t("Pausing…", "Пауза…") : t("Cancelling…", "Отмена…"),
      null,
      true,
    );
    info(
      stopAsked === "pause"
        ? t("Pausing the download…", "Приостанавливаем загрузку…")
        : t("Cancelling the download…", "Отменяем загрузку…"),
      state?.path ?? "",
    );
  }

  async function pauseDownload() {
    if (stopAsked !== null) return;
    stopAsked = "pause";
    render();
    try {
      await invoke("pause", {});
    } catch {
      // The running call still answers; its status says what happened.
    }
  }

  // During a download the running call ends early and cleans up itself; a paused
  // download (no call running) is thrown away by a call of its own.
  async function cancelDownload() {
    if (mode === "ready") {
      if (!has(paused)) return;
      mode = "cancelling";
      stopAsked = "cancel";
      render();
      try {
        await invoke("cancel", {});
      } catch (error) {
        stopAsked = null;
        ready(error);
        return;
      }
      paused = null;
      stopAsked = null;
      if (state) state = { ...state, error: null };
      ready(null);
      return;
    }
    if (stopAsked === "cancel") return;
    stopAsked = "cancel";
    render();
    try {
      await invoke("cancel", {});
    } catch {
      // As for Pause: the running call's status tells.
    }
  }

  function info(title, detail = "") {
    view.status.textContent = title;
    view.detail.textContent = detail;
    view.detail.title = detail;
  }

  function drawVersion() {
    const build = has(state?.installed) ? state.installed : state?.available;
    view.version.replaceChildren();
    if (has(build))
      view.version.append(t("Build", "Сборка"), document.createElement("br"), String(build));
    view.version.title = has(state?.launcher) ? String(state.launcher) : "";
  }

  function drawError() {
    // A paused download's status carries the pause as its error: not an error to show.
    const error = has(failure) ? failure : has(paused) ? null : state?.error;
    const shown = mode === "ready" && has(error);
    view.error.hidden = !shown;
    view.error.textContent = shown ? errorText(error) : "";
  }

  function drawProgress() {
    const { phase, done, total, downloaded } = progress;
    const fraction = total > 0 ? Math.min(Math.max(done / total, 0), 1) : 0;
    // Multiplying before dividing keeps whole byte counts exact, so 29 of 100 is 29%.
    const percent = `${total > 0 ? Math.min(Math.max(Math.floor((done * 100) / total), 0), 100) : 0}%`;
    const amount = `${mb(done)} ${t("of", "из")} ${mb(total)}`;
    view.progress.value = fraction;

    if (phase === "launcher") {
      button(percent, null, true);
      info(
        done === total
          ? t("Restarting launcher…", "Перезапуск лаунчера…")
          : t("Updating launcher…", "Обновление лаунчера…"),
        amount,
      );
      return;
    }
    if (drawToolProgress(phase, percent, amount)) return;
    if (phase === "extract") {
      button(t("Installing…", "Установка…"), null, true);
      info(t("Unpacking the game…", "Распаковываем игру…"), amount);
      return;
    }
    button(percent, null, true);
    info(
      mode === "install"
        ? t("Preparing the game", "Подготовка игры")
        : t("Updating the game", "Обновление игры"),
      `${amount} · ${t("Downloaded", "Загружено")}: ${mb(downloaded)}`,
    );
    drawRate();
  }

  function drawReady() {
    const path = state?.path ?? "";
    if (has(state?.installed)) {
      button(t("Play", "Играть"), "play");
      info(
        state.error
          ? t("Installed version available", "Доступна установленная версия")
          : t("Ready to play", "Игра готова к запуску"),
        path,
      );
    } else if (has(state?.available)) {
      button(state.error ? t("Resume", "Продолжить") : t("Install", "Установить"), "install");
      const source = state.local ? t("Archive", "Из архива") : t("Download", "Загрузка");
      info(
        `${source}: ${mb(state.size)} · ${t("Disk space", "На диске")}: ${mb(state.size + state.unpacked)}`,
        path,
      );
    } else {
      button(t("Retry", "Повторить"), null);
      info(t("Could not check the game version", "Не удалось проверить версию"), path);
    }
  }

  function render() {
    drawVersion();
    drawError();
    view.progress.hidden = !has(progress);
    view.progress.classList.toggle("held", !has(progress) && has(paused));
    drawTransfer();
    if (stopAsked !== null && mode !== "ready") {
      drawStopping();
    } else if (has(progress)) {
      drawProgress();
    } else if (mode === "playing") {
      button(t("In game", "В игре"), null, true);
      info(t("Game running", "Игра запущена"), state?.path ?? "");
    } else if (drawToolMode()) {
      // a tool for the installed game is at work
    } else if (mode === "choosing") {
      button(t("Choosing folder…", "Выбор папки…"), null, true);
      info(t("Choose a folder", "Выберите папку"), state?.path ?? "");
    } else if (mode !== "ready") {
      button(t("Checking…", "Проверка…"), null, true);
      info(t("Checking for updates…", "Проверяем обновления…"));
    } else if (has(paused)) {
      drawPaused();
    } else {
      drawReady();
    }
    drawTools();
  }

  function ready(error = null) {
    mode = "ready";
    progress = null;
    failure = error;
    render();
  }

  // A progress stream for one call: messages count only while that call is running,
  // so a late message can never bring back the bar of a finished call.
  function openStream() {
    const channel = new (bridge().Channel)();
    let active = true;
    // Where the download stood when the call ended: a paused one shows it (a pause
    // during the unpack keeps the whole download, so it shows the last download figures).
    let lastDownload = null;
    channel.onmessage = (message) => {
      if (!active) return;
      progress = message;
      if (message?.phase === "download") lastDownload = message;
      render();
    };
    return {
      channel,
      lastDownload: () => lastDownload,
      close() {
        active = false;
      },
    };
  }

  async function sync(requested, manual = false) {
    if (requested || manual) found = null;
    mode = requested ? "install" : "checking";
    paused = null;
    stopAsked = null;
    rate = { text: "", at: -Infinity };
    let last = null;
    syncing = true;
    render();
    let stream = null;
    let outcome;
    try {
      stream = openStream();
      const countInstall = requested && view.countInstall.checked;
      outcome = {
        state: await invoke("synchronize", {
          requested,
          manual,
          countInstall,
          channel: stream.channel,
        }),
      };
    } catch (error) {
      outcome = { error };
    }
    stream?.close();
    syncing = false;
    last = stream?.lastDownload() ?? null;
    const asked = stopAsked;
    stopAsked = null;
    if ("state" in outcome) {
      state = outcome.state;
      // Paused before the end: the status carries the pause, the install did not finish.
      if (asked === "pause" && has(state.error))
        paused = { done: last?.done ?? 0, total: last?.total ?? state.size };
      ready(null);
    } else {
      state = null;
      ready(outcome.error);
    }
  }

  async function play() {
    found = null;
    mode = "playing";
    render();
    try {
      await invoke("play", {});
      ready(null);
    } catch (error) {
      ready(error);
    }
  }

  async function chooseFolder() {
    mode = "choosing";
    render();
    try {
      await invoke("choose_folder", { lang });
    } catch (error) {
      ready(error);
      return;
    }
    await sync(false);
  }

  // ---- The player's tools for the installed game: verify, repair, uninstall, move ----
  // Each runs as one call while the page shows its own mode; what it found stays on the
  // page until the next call starts.

  const toolModes = new Set(["verifying", "repairing", "uninstalling", "moving"]);

  function toolTitle() {
    if (mode === "verifying") return t("Checking the game files…", "Проверяем файлы игры…");
    if (mode === "repairing") return t("Repairing the game…", "Восстанавливаем игру…");
    if (mode === "uninstalling") return t("Uninstalling the game…", "Удаляем игру…");
    return t("Moving the game…", "Переносим игру…");
  }

  function drawToolMode() {
    if (!toolModes.has(mode)) return false;
    button(
      mode === "moving" ? t("Moving…", "Перенос…") : t("Working…", "Выполняется…"),
      null,
      true,
    );
    info(toolTitle(), state?.path ?? "");
    return true;
  }

  // Progress of a tool: its own phases, and the download and unpacking of a repair.
  function drawToolProgress(phase, percent, amount) {
    if (!toolModes.has(mode)) return false;
    button(phase === "extract" ? t("Installing…", "Установка…") : percent, null, true);
    info(toolTitle(), amount);
    return true;
  }

  const kindText = (kind) =>
    kind === "missing"
      ? t("missing", "отсутствует")
      : kind === "extra"
        ? t("added", "добавлен")
        : t("changed", "изменён");

  function foundText() {
    if (found.kind === "verified") {
      const damaged = found.files.filter((file) => file.kind !== "extra").length;
      if (damaged > 0)
        return t(
          `Files that differ from the release: ${damaged}. Repair restores them.`,
          `Файлов с отличиями от сборки: ${damaged}. Восстановление вернёт их.`,
        );
      return t("All game files are intact.", "Все файлы игры в порядке.");
    }
    if (found.kind === "repaired") return t("The game was repaired.", "Игра восстановлена.");
    if (found.kind === "uninstalled") return t("The game was uninstalled.", "Игра удалена.");
    return t("The game was moved.", "Игра перенесена.");
  }

  function drawTools() {
    const installed = mode === "ready" && !has(progress) && !has(paused) && has(state?.installed);
    view.manage.hidden = !installed;
    const shown = mode === "ready" && has(found);
    view.note.hidden = !shown;
    view.note.textContent = shown ? foundText() : "";
    const files = shown && found.kind === "verified" ? found.files : [];
    view.findings.hidden = files.length === 0;
    view.findingsTitle.textContent = t("Files that differ", "Файлы с отличиями");
    view.findingsList.replaceChildren(
      ...files.map((file) => {
        const item = document.createElement("li");
        item.textContent = `${file.path} (${kindText(file.kind)})`;
        return item;
      }),
    );
  }

  // Runs one tool call with a progress stream; `done` gets its result.
  async function runTool(toolMode, command, args, done) {
    mode = toolMode;
    found = null;
    render();
    let stream = null;
    try {
      stream = openStream();
      const result = await invoke(command, { ...args(stream.channel) });
      stream.close();
      await done(result);
    } catch (error) {
      stream?.close();
      ready(error);
    }
  }

  const verifyFiles = () =>
    runTool(
      "verifying",
      "verify_files",
      (channel) => ({ channel }),
      (result) => {
        found = { kind: "verified", files: Array.isArray(result?.files) ? result.files : [] };
        ready(null);
      },
    );

  const repairGame = () =>
    runTool(
      "repairing",
      "repair_game",
      (channel) => ({ channel }),
      async () => {
        await sync(false);
        found = { kind: "repaired" };
        render();
      },
    );

  const uninstallGame = () =>
    runTool(
      "uninstalling",
      "uninstall_game",
      () => ({}),
      async () => {
        await sync(false);
        found = { kind: "uninstalled" };
        render();
      },
    );

  const moveGame = () =>
    runTool(
      "moving",
      "move_game",
      (channel) => ({ lang, channel }),
      async () => {
        const before = state?.path;
        await sync(false);
        if (has(state) && state.path !== before) found = { kind: "moved" };
        render();
      },
    );

  function askUninstall() {
    view.confirm.showModal();
    view.confirmKeep.focus();
  }

  function applyToolLanguage() {
    view.manage.setAttribute("aria-label", t("Game files", "Файлы игры"));
    view.verify.textContent = t("Verify files", "Проверить файлы");
    view.repair.textContent = t("Repair", "Восстановить");
    view.uninstall.textContent = t("Uninstall", "Удалить");
    view.confirmTitle.textContent = t("Uninstall Kestrine Vell?", "Удалить Kestrine Vell?");
    view.confirmText.textContent = t(
      "The game, its kept archive and any unfinished download are removed from this computer. The chosen folder stays your game folder.",
      "Игра, её архив и незавершённая загрузка будут удалены с компьютера. Выбранная папка останется папкой игры.",
    );
    view.confirmKeep.textContent = t("Keep the game", "Оставить игру");
    view.confirmUninstall.textContent = t("Uninstall", "Удалить");
  }

  function act() {
    if (has(paused)) return sync(true);
    if (has(state?.installed)) return play();
    return sync(has(state?.available));
  }

  function applyLanguage() {
    document.documentElement.lang = lang;
    view.languages.setAttribute("aria-label", t("Language", "Язык"));
    for (const choice of languageButtons)
      choice.setAttribute("aria-pressed", String(choice.lang === lang));
    view.brand.textContent = t("Launcher", "Лаунчер");
    view.refreshLabel.textContent = t("Check for updates", "Проверить обновления");
    view.alpha.textContent = t("Free alpha", "Бесплатная альфа");
    view.genre.textContent = t("Co-op shooter", "Кооперативный шутер");
    view.players.textContent = t("1–4 players", "1–4 игрока");
    view.choose.textContent = t("Change", "Изменить");
    view.pause.textContent = t("Pause", "Пауза");
    view.cancel.textContent = t("Cancel", "Отмена");
    view.countLabel.textContent = t(
      "Report successful installation (platform only)",
      "Сообщить об установке (только платформа)",
    );
    applyToolLanguage();
    view.countChoice.title = t(
      "Optional. Send a one-time count via Cloudflare without a player ID. This does not enable game analytics.",
      "По желанию. Один запрос через Cloudflare без ID игрока. Не включает игровую аналитику.",
    );
    render();
  }

  function chooseLanguage(code) {
    lang = code;
    storeLanguage(code);
    applyLanguage();
  }

  // The buttons are disabled or hidden while a call runs; checking the mode as well
  // keeps the page at one call at a time even for a click that arrives regardless.
  const whenReady = (work) => () => {
    if (mode === "ready") work();
  };
  view.action.addEventListener("click", whenReady(act));
  view.refresh.addEventListener(
    "click",
    whenReady(() => sync(false, true)),
  );
  view.choose.addEventListener(
    "click",
    whenReady(() => (has(state?.installed) ? moveGame() : chooseFolder())),
  );
  view.verify.addEventListener("click", whenReady(verifyFiles));
  view.repair.addEventListener("click", whenReady(repairGame));
  view.uninstall.addEventListener("click", whenReady(askUninstall));
  view.confirmKeep.addEventListener("click", () => view.confirm.close());
  view.confirmUninstall.addEventListener("click", () => {
    view.confirm.close();
    whenReady(uninstallGame)();
  });
  view.pause.addEventListener("click", pauseDownload);
  view.cancel.addEventListener("click", cancelDownload);
  for (const choice of languageButtons)
    choice.addEventListener("click", () => chooseLanguage(choice.lang));

  lang = storedLanguage();
  applyLanguage();
  sync(false);
})();
