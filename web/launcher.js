"use strict";
/* global TEXTS */

// The launcher's page: it draws what the core reports and forwards the player's
// choices to it. Every decision about installing and updating is the core's; the page
// only keeps the last answer, the running call's progress and the last failure.
(() => {
  const $ = (id) => document.getElementById(id);
  const view = {
    refresh: $("refresh"),
    languages: $("languages"),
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
    version: $("version"),
    note: $("note"),
    findings: $("findings"),
    findingsList: $("findingsList"),
    manage: $("manage"),
    verify: $("verify"),
    repair: $("repair"),
    uninstall: $("uninstall"),
    confirm: $("confirm"),
    confirmKeep: $("confirmKeep"),
    confirmUninstall: $("confirmUninstall"),
    remedy: $("remedy"),
    news: $("news"),
    notes: $("notes"),
    notesTitle: $("notesTitle"),
    notesText: $("notesText"),
    notesClose: $("notesClose"),
    limit: $("limit"),
    limitDialog: $("limitDialog"),
    limitForm: $("limitForm"),
    limitValue: $("limitValue"),
    limitError: $("limitError"),
    limitClose: $("limitClose"),
    autoChoice: $("autoChoice"),
    autoUpdate: $("autoUpdate"),
    update: $("update"),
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
  // A manual check found nothing newer than the installed build: said until the next call.
  let latest = false;
  // The build this page's last call installed ({ build, updated: it replaced one }), said
  // until the next call; its notes open once when it has some.
  let finished = null;
  // The bar of the running call: the share of the whole job done, never less than shown.
  let bar = { floor: 0, weight: 1 };

  // The shell places its bridge into the page before any script runs; looking it up at
  // each call turns a missing bridge into an ordinary failure shown on the page.
  const bridge = () => window.__KV__;
  const invoke = (command, args) => bridge().invoke(command, args);

  // A text of the catalogue (texts.js) in the page's language, its {name} places filled.
  function say(key, values = {}) {
    const entry = TEXTS[key];
    const text = entry ? entry[lang === "ru" ? 1 : 0] : key;
    return text.replace(/\{(\w+)\}/g, (_, name) => String(values[name] ?? ""));
  }

  const grouping = { en: new Intl.NumberFormat("en"), ru: new Intl.NumberFormat("ru") };

  // Whole megabytes of 1,000,000 bytes, rounded up. The remainder is taken with % so
  // the rounding stays exact where a floating division would already have rounded.
  function mb(bytes) {
    const count = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
    const whole = (count - (count % 1e6)) / 1e6 + (count % 1e6 > 0 ? 1 : 0);
    return say("mb", { n: grouping[lang].format(whole) });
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

  // The player's stored choice; before they have made one (or where storage fails), the
  // system's preferred language when it is Russian. The page reads it from the browser,
  // which takes it from the desktop's locale, so the shell needs to pass nothing.
  function startLanguage() {
    try {
      const stored = window.localStorage.getItem("language");
      if (stored !== null) return stored === "ru" ? "ru" : "en";
    } catch {
      // Unknown then: the system's language decides.
    }
    const preferred = navigator.languages?.[0] ?? navigator.language ?? "";
    return /^ru(-|$)/i.test(preferred) ? "ru" : "en";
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

  const amountText = (done, total) => say("of", { done: mb(done), total: mb(total) });

  // ---- download controls: speed, time left, Pause, Resume, Cancel ----------------

  const decimals = {
    en: new Intl.NumberFormat("en", { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    ru: new Intl.NumberFormat("ru", { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  };

  // Megabytes (of 1,000,000 bytes, as everywhere on the page) per second: one decimal
  // below 100, whole numbers above; below one megabyte, whole kilobytes.
  function speedText(perSecond) {
    if (perSecond < 1e6)
      return say("speed.kB", {
        n: grouping[lang].format(Math.max(1, Math.round(perSecond / 1e3))),
      });
    const megabytes = perSecond / 1e6;
    const shown =
      megabytes < 99.95
        ? decimals[lang].format(megabytes)
        : grouping[lang].format(Math.round(megabytes));
    return say("speed.MB", { n: shown });
  }

  // Rounded up, so the estimate reaches zero only when the download does.
  function timeLeftText(seconds) {
    const whole = Math.max(1, Math.ceil(seconds));
    if (whole < 60) return say("left.seconds", { n: whole });
    const minutes = Math.ceil(seconds / 60);
    if (minutes < 60) return say("left.minutes", { n: minutes });
    return say("left.hours", { h: Math.floor(minutes / 60), m: minutes % 60 });
  }

  // The core measures the speed over several seconds and tells the time left only once
  // that figure has settled; until then the line shows the speed alone, and the moment
  // a time left comes it is shown, without waiting for the next redraw.
  function drawRate() {
    const { speed, seconds_left: left } = progress;
    const settled = typeof left === "number";
    const now = performance.now();
    if (
      speed > 0 &&
      (now - rate.at >= RATE_EVERY || rate.text === "" || (settled && !rate.settled))
    ) {
      const text = settled ? `${speedText(speed)} · ${timeLeftText(left)}` : speedText(speed);
      rate = { text, at: now, lang, settled };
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
    // The cap can change whenever the page waits for the player or a download runs.
    view.limit.hidden = !(mode === "ready" || (running && stopAsked === null));
    drawLimit();
    if (!running || !has(progress) || progress.phase !== "download") {
      view.speed.hidden = true;
    }
  }

  function drawPaused() {
    const { done, total } = paused;
    button(say("action.resume"), "install");
    info(say("status.paused"), total > 0 ? amountText(done, total) : (state?.path ?? ""));
    // The bar stays where the stopped call left it; a pause kept from before stands where
    // that call's bar would have.
    const fraction = total > 0 ? Math.min(Math.max(done / total, 0), 1) : 0;
    view.progress.hidden = false;
    view.progress.value = bar.floor > 0 ? bar.floor : (1 - unpackWeight(total)) * fraction;
  }

  // While a stop is on its way to the core: the running call answers once it has stopped.
  // The speed of a transfer that is ending would be a figure of the past.
  function drawStopping() {
    const pausing = stopAsked === "pause";
    button(say(pausing ? "action.pausing" : "action.cancelling"), null, true);
    info(say(pausing ? "status.pausing" : "status.cancelling"), state?.path ?? "");
    view.speed.hidden = true;
    view.speed.textContent = "";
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
      if (state) state = { ...state, error: null, stopped: null, partial: 0 };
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
    if (has(build)) view.version.append(say("build"), document.createElement("br"), String(build));
    view.version.title = has(state?.launcher) ? String(state.launcher) : "";
  }

  // ---- next steps: the action that can mend a failure -----------------------------

  // Failures by the catalogue key of their notice, with the step that can mend each. The
  // key names the message, not its wording, so a reworded notice keeps its step.
  const REMEDIES = {
    repair: [
      "game_executable_not_found",
      "uebridge_not_found",
      "game_app_not_found",
      "missing_bundle_executable",
      "incomplete_game_package",
      "cannot_start_game",
      "invalid_installation_record",
    ],
    retry: [
      "cannot_check_updates",
      "manifest_unavailable",
      "cannot_download",
      "wrong_range",
      "download_interrupted",
      "block_verification_failed",
      "checksum_mismatch",
      "signature_failed",
      "invalid_manifest",
      "manifest_too_large",
      "cannot_extract",
      "cannot_extract_because",
      "launcher_update_failed",
    ],
    folder: ["not_enough_space", "cannot_create_game_folder"],
  };
  const STEP_OF_KEY = new Map(
    Object.entries(REMEDIES).flatMap(([step, keys]) => keys.map((key) => [key, step])),
  );

  const REMEDY_TEXTS = { repair: "remedy.repair", retry: "remedy.retry", folder: "remedy.folder" };

  // The step for an error, where the page can take it now.
  function remedyFor(error) {
    const step = isNotice(error) ? STEP_OF_KEY.get(error.key) : undefined;
    if (step === undefined) return null;
    // Repair mends an installed build; without one the next check installs afresh.
    if (step === "repair" && !has(state?.installed)) return "retry";
    if (step === "repair" && gameRunning()) return null;
    return step;
  }

  const isPauseNotice = (error) => isNotice(error) && error.key === "download_paused";

  function shownError() {
    // A paused download's status carries the pause as its error: not an error to show.
    // Another error that came with the pause is.
    if (has(failure)) return failure;
    return has(paused) && isPauseNotice(state?.error) ? null : state?.error;
  }

  // The core's word alone says a download waits for Resume: this call stopped for a
  // pause, or a pause kept from before (perhaps by a launcher since quit) still holds it.
  // What it holds: where this call's download stood, else the partial download's bytes.
  function heldDownload(last) {
    if (state.stopped !== "pause" && !isPauseNotice(state.error)) return null;
    if (has(last)) return { done: last.done, total: last.total };
    return { done: Math.min(state.partial ?? 0, state.size ?? 0), total: state.size ?? 0 };
  }

  function drawError() {
    const error = shownError();
    const shown = mode === "ready" && has(error);
    view.error.hidden = !shown;
    view.error.textContent = shown ? errorText(error) : "";
    // The main button is Retry already when nothing is installed or offered: one Retry.
    const retrying = !has(state?.installed) && !has(state?.available) && !has(paused);
    const found = shown ? remedyFor(error) : null;
    const step = found === "retry" && retrying ? null : found;
    view.remedy.hidden = step === null;
    view.remedy.dataset.step = step ?? "";
    view.remedy.textContent = step === null ? "" : say(REMEDY_TEXTS[step]);
  }

  function mend() {
    const step = view.remedy.dataset.step;
    if (step === "repair") return repairGame();
    if (step === "folder") return has(state?.installed) ? moveGame() : chooseFolder();
    // Retry what failed: the install that was asked for, else the check.
    if (!has(state?.installed) && has(state?.available)) return sync(true);
    return sync(false, true);
  }

  // ---- the bar: one figure for the whole job that never runs backwards ------------

  // The download and the unpack share the bar in proportion to their bytes, so the bar
  // goes on from where the download left it instead of starting again. `bar.weight` is
  // the unpack's share: all of the bar when no download came first in this call.
  const hold = (value) => (bar.floor = Math.max(bar.floor, value));

  function barValue({ phase, done, total }) {
    const fraction = total > 0 ? Math.min(Math.max(done / total, 0), 1) : 0;
    if (phase === "launcher" || phase === "verify") return fraction;
    if (phase === "extract") return hold(1 - bar.weight + bar.weight * fraction);
    bar.weight = unpackWeight(total);
    return hold((1 - bar.weight) * fraction);
  }

  // The unpack's share of a job whose download is `total` bytes: none when the status
  // knows no unpack of that release.
  function unpackWeight(total) {
    const unpacked = has(state?.available) && state.size === total ? (state.unpacked ?? 0) : 0;
    return total + unpacked > 0 ? unpacked / (total + unpacked) : 0;
  }

  // The whole percentage of the share the bar shows, so the two never disagree. With the
  // bar all the phase's own, multiplying before dividing keeps whole byte counts exact
  // (29 of 100 is 29%); a share of the whole job is a fraction already.
  function percentText({ phase, done, total }, share) {
    const own = phase === "launcher" || phase === "verify" || bar.weight === 0;
    const exact = total > 0 ? Math.floor((done * 100) / total) : 0;
    const whole = own ? exact : Math.floor(share * 100 + 1e-9);
    return `${Math.min(Math.max(whole, 0), 100)}%`;
  }

  function drawProgress() {
    const { phase, done, total, downloaded } = progress;
    const amount = amountText(done, total);
    view.progress.value = barValue(progress);
    const percent = percentText(progress, view.progress.value);

    if (phase === "launcher") {
      button(percent, null, true);
      info(say(done === total ? "status.launcherRestarting" : "status.launcherUpdating"), amount);
      return;
    }
    if (drawToolProgress(phase, percent, amount)) return;
    if (phase === "extract") {
      button(say("action.installing"), null, true);
      info(say("status.unpacking"), amount);
      return;
    }
    // The work, as far as the page knows it: an update replaces an installed build; a
    // first install, asked for now or resumed by a check, only downloads.
    button(percent, null, true);
    info(
      say(has(state?.installed) ? "status.updating" : "status.downloading"),
      `${amount} · ${say("downloaded", { amount: mb(downloaded) })}`,
    );
    drawRate();
  }

  // Verify found the game's executable (or its bridge) gone: Play cannot start it.
  function executableMissing() {
    if (found?.kind !== "verified") return false;
    return found.files.some(
      (file) =>
        file.kind === "missing" &&
        typeof file.path === "string" &&
        (/\.app\/Contents\/MacOS\/[^/]+$/.test(file.path) || /(^|\/)uebridge$/.test(file.path)),
    );
  }

  // The game an earlier launcher started still runs: the core refuses to start it again
  // or to change its files until it quits; the next check tells when it has.
  const gameRunning = () => state?.running === true;

  // While the page shows a game running that it did not start itself (a check found it),
  // it asks every second whether the game still runs, and checks afresh once it has
  // quit: Play opens again, and an update that waited for the game is installed.
  const GAME_WATCH_EVERY = 1000;
  let gameWatch = null;

  function watchGame() {
    if (gameWatch !== null || mode !== "ready" || !gameRunning()) return;
    gameWatch = setTimeout(async () => {
      let running = true;
      if (mode === "ready" && gameRunning()) {
        try {
          running = (await invoke("game_running", {})) !== false;
        } catch {
          // Asked again at the next tick; the page goes on showing what it knows.
        }
      }
      gameWatch = null;
      if (mode !== "ready" || !gameRunning()) return;
      if (running) return watchGame();
      state = { ...state, running: false };
      sync(false);
    }, GAME_WATCH_EVERY);
  }

  // The space the disk check requires, as the core reports it (reserve included).
  const spaceNeeded = () =>
    state.needed > 0 ? state.needed : (state.size ?? 0) + (state.unpacked ?? 0);

  // Resume only continues something: a partial download the status says is there.
  const resumable = () => has(state?.error) && state.partial > 0;

  // With automatic updates off, a newer build waits for the player's Update; the
  // installed one stays playable meanwhile.
  const updateOffered = () =>
    state?.autoUpdate === false &&
    has(state.installed) &&
    has(state.available) &&
    state.available > state.installed &&
    !has(state.error) &&
    !gameRunning();

  function drawReady() {
    const path = state?.path ?? "";
    if (has(state?.installed)) {
      button(say("action.play"), "play");
      if (executableMissing() || gameRunning()) view.action.disabled = true;
      const title = gameRunning()
        ? "status.gameOpen"
        : executableMissing()
          ? "status.needsRepair"
          : state.error
            ? "status.installedAvailable"
            : updateOffered()
              ? "status.updateOffered"
              : has(finished)
                ? finished.updated
                  ? "status.updatedTo"
                  : "status.installedBuild"
                : latest
                  ? "status.latest"
                  : "status.ready";
      info(say(title, { build: updateOffered() ? state.available : finished?.build }), path);
    } else if (has(state?.available)) {
      button(say(resumable() ? "action.resume" : "action.install"), "install");
      const sizes = { size: mb(state.size), space: mb(spaceNeeded()) };
      info(say(state.local ? "offer.archive" : "offer.download", sizes), path);
    } else {
      // The error line tells what failed; the status line does not say it again.
      button(say("action.retry"), null);
      info(view.error.hidden ? say("status.unchecked") : "", path);
    }
  }

  // ---- the player's download speed cap ---------------------------------------------

  // Megabytes of 1,000,000 bytes per second, as the speed line counts them; either
  // decimal mark. Empty or 0 lifts the cap. From a kilobyte per second (the finest unit
  // kvl takes) to a terabyte per second, the range the message names. Null otherwise.
  const MIN_CAP_MB = 0.001;
  const MAX_CAP_MB = 1e6;
  function capBytes(typed) {
    const text = typed.trim().replace(",", ".");
    if (text === "") return 0;
    if (!/^\d+(\.\d+)?$/.test(text)) return null;
    const megabytes = Number(text);
    if (megabytes === 0) return 0;
    if (megabytes < MIN_CAP_MB || megabytes > MAX_CAP_MB) return null;
    return Math.round(megabytes * 1e6);
  }

  // The link to the editor names the cap while one is on, so a slow download never
  // looks like a slow server.
  const capOn = () => state?.cap > 0;
  function drawLimit() {
    view.limit.classList.toggle("capped", capOn());
    view.limit.textContent = capOn()
      ? say("limitOn", { rate: speedText(state.cap) })
      : say("limit");
  }

  // Megabytes to three decimals: kilobytes, the finest unit kvl takes, so a cap set in
  // K, M or G shows as it was given. A finer one shows rounded, to one significant digit
  // at least, so a small cap never reads as none.
  function capText(bytes) {
    if (!(bytes > 0)) return "";
    const digits = bytes < 500 ? { maximumSignificantDigits: 1 } : { maximumFractionDigits: 3 };
    return new Intl.NumberFormat(lang, { ...digits, useGrouping: false }).format(bytes / 1e6);
  }

  // The cap the editor opened with and the text it showed for it: saved unchanged, the
  // cap stays as stored rather than as rounded for the eye.
  let shownCap = { text: "", bytes: 0 };

  function limitMessage(text) {
    view.limitError.hidden = text === "";
    view.limitError.textContent = text;
  }

  // The editor shows the cap the core keeps, read when it opens.
  async function openLimit() {
    limitMessage("");
    view.limitValue.value = "";
    shownCap = { text: "", bytes: 0 };
    view.limitDialog.showModal();
    view.limitValue.focus();
    try {
      const cap = Number(await invoke("speed_cap", {})) || 0;
      shownCap = { text: capText(cap), bytes: cap };
      if (view.limitValue.value === "") view.limitValue.value = shownCap.text;
    } catch (error) {
      limitMessage(errorText(error));
    }
  }

  async function saveLimit(event) {
    event.preventDefault();
    const typed = view.limitValue.value;
    const bytes = typed !== "" && typed === shownCap.text ? shownCap.bytes : capBytes(typed);
    if (bytes === null) {
      limitMessage(
        say("limitInvalid", {
          min: capText(MIN_CAP_MB * 1e6),
          max: grouping[lang].format(MAX_CAP_MB),
        }),
      );
      view.limitValue.focus();
      return;
    }
    try {
      await invoke("set_speed_cap", { bytesPerSecond: bytes });
      if (state) state = { ...state, cap: bytes };
      view.limitDialog.close();
      render();
    } catch (error) {
      limitMessage(errorText(error));
    }
  }

  // ---- patch notes: "What's new" ---------------------------------------------------

  // The notes of the build the player is about to get, else of the one they have.
  function newsShown() {
    const notes = state?.notes;
    if (!isNotice(notes?.available ?? null) && !isNotice(notes?.installed ?? null)) return null;
    const offered = has(state.available) && state.available !== state.installed;
    if (offered && isNotice(notes.available))
      return { build: state.available, notes: notes.available };
    if (has(state.installed) && isNotice(notes.installed))
      return { build: state.installed, notes: notes.installed };
    return null;
  }

  function drawNews() {
    const news = mode === "ready" ? newsShown() : null;
    view.news.hidden = news === null;
    view.news.textContent = say("news");
    if (news === null) return;
    view.notesTitle.textContent = say("newsTitle", { build: news.build });
    view.notesText.textContent = news.notes[lang];
  }

  function showNews() {
    drawNews();
    if (!view.news.hidden) view.notes.showModal();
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
      button(say("action.inGame"), null, true);
      info(say("status.running"), state?.path ?? "");
    } else if (drawToolMode()) {
      // a tool for the installed game is at work
    } else if (mode === "choosing") {
      button(say("action.choosing"), null, true);
      info(say("status.choose"), state?.path ?? "");
    } else if (mode === "install") {
      // Install or Resume pressed: the manifest is on its way, the download next.
      button(say("action.starting"), null, true);
      info(say("status.starting"), state?.path ?? "");
    } else if (mode !== "ready") {
      button(say("action.checking"), null, true);
      info(say("status.checking"));
    } else if (has(paused)) {
      drawPaused();
    } else {
      drawReady();
    }
    if (stopAsked !== null) view.speed.hidden = true;
    drawTools();
    drawAutoUpdate();
    drawNews();
    watchGame();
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
    let unpacked = false; // the call reached the unpack: a build was being installed
    channel.onmessage = (message) => {
      if (!active) return;
      progress = message;
      if (message?.phase === "download") lastDownload = message;
      if (message?.phase === "extract") unpacked = true;
      render();
    };
    return {
      channel,
      lastDownload: () => lastDownload,
      unpacked: () => unpacked,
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
    latest = false;
    finished = null;
    rate = { text: "", at: -Infinity };
    bar = { floor: 0, weight: 1 };
    const before = state;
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
    stopAsked = null;
    if ("state" in outcome) {
      state = outcome.state;
      paused = heldDownload(last);
      latest =
        manual && !has(state.error) && has(state.installed) && state.installed === state.available;
      const installed = stream.unpacked() && has(state.installed) && !has(state.error);
      if (installed) {
        finished = { build: state.installed, updated: isUpdate(before, requested) };
        tellFinished();
      }
      ready(null);
      if (installed && newsShown()?.build === state.installed) showNews();
    } else {
      state = null;
      ready(outcome.error);
    }
  }

  // A check that installs is an update, unless it resumed a first install the page knew
  // of; the player's Install is always a first one, their Update never.
  const isUpdate = (before, requested) => has(before?.installed) || (!requested && before === null);

  // A long install or update that ends while the player is elsewhere is told on the
  // desktop; the shell shows it only while the window is not the active one.
  function tellFinished() {
    if (document.hasFocus()) return;
    const title = say(finished.updated ? "notify.updated" : "notify.installed");
    const body = say("notify.body", { build: state.installed });
    Promise.resolve()
      .then(() => invoke("notify", { title, body }))
      .catch(() => {
        // A desktop that shows no notifications changes nothing on the page.
      });
  }

  async function play() {
    found = null;
    finished = null;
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

  const TOOL_TITLES = {
    verifying: "status.verifying",
    repairing: "status.repairing",
    uninstalling: "status.uninstalling",
    moving: "status.moving",
  };
  const toolTitle = () => say(TOOL_TITLES[mode]);

  function drawToolMode() {
    if (!toolModes.has(mode)) return false;
    button(say(mode === "moving" ? "action.moving" : "action.working"), null, true);
    info(toolTitle(), state?.path ?? "");
    return true;
  }

  // Progress of a tool: its own phases, and the download and unpacking of a repair.
  function drawToolProgress(phase, percent, amount) {
    if (!toolModes.has(mode)) return false;
    button(phase === "extract" ? say("action.installing") : percent, null, true);
    info(toolTitle(), amount);
    return true;
  }

  const KINDS = { missing: "kind.missing", extra: "kind.extra" };
  const kindText = (kind) => say(KINDS[kind] ?? "kind.changed");

  const FOUND = {
    repaired: "found.repaired",
    uninstalled: "found.uninstalled",
    moved: "found.moved",
  };

  function foundText() {
    if (found.kind !== "verified") return say(FOUND[found.kind]);
    const damaged = found.files.filter((file) => file.kind !== "extra").length;
    return damaged > 0 ? say("found.damaged", { n: damaged }) : say("found.intact");
  }

  function drawAutoUpdate() {
    view.autoChoice.hidden = !has(state);
    view.autoUpdate.checked = state?.autoUpdate !== false;
    view.update.hidden = !(mode === "ready" && !has(progress) && !has(paused) && updateOffered());
  }

  // The choice counts from the next check; a failure to store it puts the box back.
  async function chooseAutoUpdate() {
    const on = view.autoUpdate.checked;
    try {
      await invoke("set_auto_update", { on });
      if (state) state = { ...state, autoUpdate: on };
      render();
    } catch (error) {
      view.autoUpdate.checked = !on;
      if (mode === "ready") ready(error);
    }
  }

  function drawTools() {
    const installed = mode === "ready" && !has(progress) && !has(paused) && has(state?.installed);
    view.manage.hidden = !installed;
    // Verify only reads the files, so it stays open while the game runs.
    view.repair.disabled = gameRunning();
    view.uninstall.disabled = gameRunning();
    if (installed && gameRunning()) view.choose.hidden = true;
    const shown = mode === "ready" && has(found);
    // A launcher build that a self-update has just started says so, once.
    const renewed = mode === "ready" && !shown && state?.launcherUpdated === true;
    view.note.hidden = !(shown || renewed);
    view.note.textContent = shown
      ? foundText()
      : renewed
        ? say("launcherUpdated", { build: String(state.launcher).replace(/^\D+/, "") })
        : "";
    const files = shown && found.kind === "verified" ? found.files : [];
    view.findings.hidden = files.length === 0;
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

  function act() {
    if (has(paused)) return sync(true);
    if (has(state?.installed)) return play();
    return sync(has(state?.available));
  }

  // Every fixed text of the markup, named there by its key.
  function applyLanguage() {
    document.documentElement.lang = lang;
    for (const node of document.querySelectorAll("[data-text]"))
      node.textContent = say(node.dataset.text);
    for (const node of document.querySelectorAll("[data-label]"))
      node.setAttribute("aria-label", say(node.dataset.label));
    for (const node of document.querySelectorAll("[data-tip]")) node.title = say(node.dataset.tip);
    for (const choice of languageButtons)
      choice.setAttribute("aria-pressed", String(choice.lang === lang));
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
  view.remedy.addEventListener("click", whenReady(mend));
  view.update.addEventListener(
    "click",
    whenReady(() => sync(true)),
  );
  view.autoUpdate.addEventListener("change", chooseAutoUpdate);
  view.news.addEventListener("click", showNews);
  view.notesClose.addEventListener("click", () => view.notes.close());
  view.limit.addEventListener("click", openLimit);
  view.limitForm.addEventListener("submit", saveLimit);
  view.limitClose.addEventListener("click", () => view.limitDialog.close());
  view.pause.addEventListener("click", pauseDownload);
  view.cancel.addEventListener("click", cancelDownload);
  for (const choice of languageButtons)
    choice.addEventListener("click", () => chooseLanguage(choice.lang));

  lang = startLanguage();
  applyLanguage();
  sync(false);
})();
