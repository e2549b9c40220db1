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
    typeof error === "object" && error !== null && typeof error.en === "string" && typeof error.ru === "string";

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
    view.choose.hidden = disabled || (!has(state?.available) && !has(state?.installed));
    view.countChoice.hidden = view.choose.hidden || has(state?.installed) || state?.local === true;
  }

  function info(title, detail = "") {
    view.status.textContent = title;
    view.detail.textContent = detail;
    view.detail.title = detail;
  }

  function drawVersion() {
    const build = has(state?.installed) ? state.installed : state?.available;
    view.version.replaceChildren();
    if (has(build)) view.version.append(t("Build", "Сборка"), document.createElement("br"), String(build));
    view.version.title = has(state?.launcher) ? String(state.launcher) : "";
  }

  function drawError() {
    const error = has(failure) ? failure : state?.error;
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
      info(done === total ? t("Restarting launcher…", "Перезапуск лаунчера…") : t("Updating launcher…", "Обновление лаунчера…"), amount);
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
      mode === "install" ? t("Preparing the game", "Подготовка игры") : t("Updating the game", "Обновление игры"),
      `${amount} · ${t("Downloaded", "Загружено")}: ${mb(downloaded)}`,
    );
  }

  function drawReady() {
    const path = state?.path ?? "";
    if (has(state?.installed)) {
      button(t("Play", "Играть"), "play");
      info(state.error ? t("Installed version available", "Доступна установленная версия") : t("Ready to play", "Игра готова к запуску"), path);
    } else if (has(state?.available)) {
      button(state.error ? t("Resume", "Продолжить") : t("Install", "Установить"), "install");
      const source = state.local ? t("Archive", "Из архива") : t("Download", "Загрузка");
      info(`${source}: ${mb(state.size)} · ${t("Disk space", "На диске")}: ${mb(state.size + state.unpacked)}`, path);
    } else {
      button(t("Retry", "Повторить"), null);
      info(t("Could not check the game version", "Не удалось проверить версию"), path);
    }
  }

  function render() {
    drawVersion();
    drawError();
    view.progress.hidden = !has(progress);
    if (has(progress)) {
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
    channel.onmessage = (message) => {
      if (!active) return;
      progress = message;
      render();
    };
    return {
      channel,
      close() {
        active = false;
      },
    };
  }

  async function sync(requested, manual = false) {
    if (requested || manual) found = null;
    mode = requested ? "install" : "checking";
    render();
    let stream = null;
    let outcome;
    try {
      stream = openStream();
      const countInstall = requested && view.countInstall.checked;
      outcome = { state: await invoke("synchronize", { requested, manual, countInstall, channel: stream.channel }) };
    } catch (error) {
      outcome = { error };
    }
    stream?.close();
    if ("state" in outcome) {
      state = outcome.state;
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
    button(mode === "moving" ? t("Moving…", "Перенос…") : t("Working…", "Выполняется…"), null, true);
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
    kind === "missing" ? t("missing", "отсутствует") : kind === "extra" ? t("added", "добавлен") : t("changed", "изменён");

  function foundText() {
    if (found.kind === "verified") {
      const damaged = found.files.filter((file) => file.kind !== "extra").length;
      if (damaged > 0) return t(`Files that differ from the release: ${damaged}. Repair restores them.`, `Файлов с отличиями от сборки: ${damaged}. Восстановление вернёт их.`);
      return t("All game files are intact.", "Все файлы игры в порядке.");
    }
    if (found.kind === "repaired") return t("The game was repaired.", "Игра восстановлена.");
    if (found.kind === "uninstalled") return t("The game was uninstalled.", "Игра удалена.");
    return t("The game was moved.", "Игра перенесена.");
  }

  function drawTools() {
    const installed = mode === "ready" && !has(progress) && has(state?.installed);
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
    runTool("verifying", "verify_files", (channel) => ({ channel }), (result) => {
      found = { kind: "verified", files: Array.isArray(result?.files) ? result.files : [] };
      ready(null);
    });

  const repairGame = () =>
    runTool("repairing", "repair_game", (channel) => ({ channel }), async () => {
      await sync(false);
      found = { kind: "repaired" };
      render();
    });

  const uninstallGame = () =>
    runTool("uninstalling", "uninstall_game", () => ({}), async () => {
      await sync(false);
      found = { kind: "uninstalled" };
      render();
    });

  const moveGame = () =>
    runTool("moving", "move_game", (channel) => ({ lang, channel }), async () => {
      const before = state?.path;
      await sync(false);
      if (has(state) && state.path !== before) found = { kind: "moved" };
      render();
    });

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
    if (has(state?.installed)) return play();
    return sync(has(state?.available));
  }

  function applyLanguage() {
    document.documentElement.lang = lang;
    view.languages.setAttribute("aria-label", t("Language", "Язык"));
    for (const choice of languageButtons) choice.setAttribute("aria-pressed", String(choice.lang === lang));
    view.brand.textContent = t("Launcher", "Лаунчер");
    view.refreshLabel.textContent = t("Check for updates", "Проверить обновления");
    view.alpha.textContent = t("Free alpha", "Бесплатная альфа");
    view.genre.textContent = t("Co-op shooter", "Кооперативный шутер");
    view.players.textContent = t("1–4 players", "1–4 игрока");
    view.choose.textContent = t("Change", "Изменить");
    view.countLabel.textContent = t("Report successful installation (platform only)", "Сообщить об установке (только платформа)");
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
  view.refresh.addEventListener("click", whenReady(() => sync(false, true)));
  view.choose.addEventListener("click", whenReady(() => (has(state?.installed) ? moveGame() : chooseFolder())));
  view.verify.addEventListener("click", whenReady(verifyFiles));
  view.repair.addEventListener("click", whenReady(repairGame));
  view.uninstall.addEventListener("click", whenReady(askUninstall));
  view.confirmKeep.addEventListener("click", () => view.confirm.close());
  view.confirmUninstall.addEventListener("click", () => {
    view.confirm.close();
    whenReady(uninstallGame)();
  });
  for (const choice of languageButtons) choice.addEventListener("click", () => chooseLanguage(choice.lang));

  lang = storedLanguage();
  applyLanguage();
  sync(false);
})();
