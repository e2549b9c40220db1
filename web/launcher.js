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
  };
  const languageButtons = [...view.languages.querySelectorAll("button[lang]")];

  let lang = "en";
  let state = null;
  let progress = null;
  let failure = null;
  let mode = "checking";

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
    view.choose.hidden = disabled || !has(state?.available) || has(state?.installed);
    view.countChoice.hidden = view.choose.hidden || state?.local === true;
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
    } else if (mode === "choosing") {
      button(t("Choosing folder…", "Выбор папки…"), null, true);
      info(t("Choose a folder", "Выберите папку"), state?.path ?? "");
    } else if (mode !== "ready") {
      button(t("Checking…", "Проверка…"), null, true);
      info(t("Checking for updates…", "Проверяем обновления…"));
    } else {
      drawReady();
    }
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
  view.choose.addEventListener("click", whenReady(chooseFolder));
  for (const choice of languageButtons) choice.addEventListener("click", () => chooseLanguage(choice.lang));

  lang = storedLanguage();
  applyLanguage();
  sync(false);
})();
