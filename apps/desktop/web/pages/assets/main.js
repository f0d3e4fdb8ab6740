// The main window: routes, navigation, start-up sequence, timers, events and drops.
import {
  appendAll, brandLockup, button, clearNode, commands, el, errorPanel, field, focusIfLost, icon, note, onEvent,
  outside, reloadNotice, reveal, setPersonalMode, stoppedNotice, takeReloadMark, toCommandError, watchPanelLevels,
  withBusy,
} from "./components.js";
import { openRunning, renderOpen } from "./open.js";
import { renderAdmin } from "./admin.js";
import { renderFile, renderHistory, renderRequests } from "./history.js";
import { renderSendOrg, renderSendPersonal } from "./send.js";
import { renderSettings } from "./settings.js";
import { renderSetup } from "./setup.js";
import { backupStepShowing, renderSignedIn, renderWelcome } from "./welcome.js";

const PERSONAL_NAV = [["send", "Send"], ["open", "Open"], ["history", "History"], ["requests", "Requests"], ["settings", "Settings"]];
const ORG_NAV = [["open", "Open"], ["send", "Protect & send"], ["admin", "Admin"], ["settings", "Settings"]];

const SUSPENSION_PROBE_MS = 60_000;
const FOCUS_PROBE_AFTER_MS = 30_000;
const REQUESTS_MS = 20_000;
const UPDATE_CHECK_MS = 10_800_000;
const FOCUS_UPDATE_AFTER_MS = 3_600_000;

let route = "open";
let requestCount = 0;
let offered = null;
let dismissed = false;
let lastUpdateCheck = 0;
let suspended = false;
let nameState = "unknown";
let nameProbeRunning = false;
let reloaded = takeReloadMark();
let stopped = [];

const frame = {
  state: null,
  // The screen that was shown before this one.
  from: null,
  refreshState,
  go,
  pickUpPending,
  onFiles: null,
  refreshRequests,
  checkForUpdate,
};

const configured = () => Boolean(frame.state?.configured);
const personal = () => configured() && Boolean(frame.state?.personal);

async function refreshState() {
  frame.state = await commands.state();
  setPersonalMode(Boolean(frame.state?.personal));
  return frame.state;
}

function go(next, argument) {
  // Leaving the open screen, or drawing it anew for another file, stops the open it runs.
  if (route === "open" && (next !== "open" || openRunning())) commands.cancelOpen().catch(() => {});
  frame.from = route;
  route = next;
  renderRoute(argument);
}

async function pickUpPending() {
  if (!configured() || suspended) return;
  let paths = [];
  try {
    paths = (await commands.takePending()) ?? [];
  } catch {
    paths = [];
  }
  if (paths.length) go("open", paths[paths.length - 1]);
}

function navItem(target, label) {
  const current = route === target || (target === "history" && route === "file");
  const item = el("button", {
    type: "button",
    class: current ? "nav-item is-current" : "nav-item",
    "aria-current": current ? "page" : undefined,
    "data-route": target,
    onclick: () => go(target),
  }, el("span", null, label));
  if (target === "requests" && requestCount > 0) {
    item.appendChild(el("span", { class: "nav-badge", "aria-label": `${requestCount} waiting` }, String(requestCount)));
  }
  return item;
}

async function refreshRequests() {
  if (!personal()) return;
  let count;
  try {
    count = ((await commands.requests()) ?? []).length;
  } catch (e) {
    if (toCommandError(e).kind === "suspended") probeSuspension();
    return;
  }
  if (count === requestCount) return;
  requestCount = count;
  const shown = document.querySelector('.nav-item[data-route="requests"]');
  if (shown) shown.replaceWith(navItem("requests", "Requests"));
}

async function checkForUpdate(force = false) {
  if (!frame.state?.updates_available) return null;
  lastUpdateCheck = Date.now();
  let found;
  try {
    found = await commands.checkUpdate();
  } catch (e) {
    if (force) throw e;
    return null;
  }
  if (found && (!offered || found.version !== offered.version || (force && dismissed))) {
    offered = found;
    dismissed = false;
    if (!force) renderRoute();
  }
  return found;
}

async function probeSuspension() {
  if (!personal()) return;
  let now = suspended;
  try {
    await commands.account();
    now = false;
  } catch (e) {
    if (toCommandError(e).kind === "suspended") now = true;
  }
  if (now === suspended) return;
  suspended = now;
  if (!suspended) route = "send";
  renderRoute();
}

async function probeAccountName() {
  if (nameProbeRunning || nameState !== "unknown") return;
  nameProbeRunning = true;
  try {
    const name = await commands.accountName();
    if (name?.first_name || name?.last_name) {
      nameState = "yes";
    } else {
      nameState = "missing";
      renderRoute();
    }
  } catch {
    // stays unknown: the next draw asks again
  } finally {
    nameProbeRunning = false;
  }
}

function bareShell(app) {
  const main = el("main", { class: "main" });
  app.appendChild(el("div", { class: "shell shell-bare" }, main));
  return main;
}

// Each heads every screen until it is dismissed.
function noteReload(main) {
  if (stopped.length) {
    main.prepend(stoppedNotice(stopped, () => {
      stopped = [];
      focusIfLost(main.querySelector("h1") ?? main);
    }));
  }
  if (!reloaded) return;
  main.prepend(reloadNotice(() => {
    reloaded = false;
    focusIfLost(main.querySelector("h1") ?? main);
  }));
}

// The step after signing up, drawn again when the window reloaded during it.
function renderBackupStep(app) {
  const main = bareShell(app);
  noteReload(main);
  appendAll(main,
    el("h1", { class: "visually-hidden" }, "Velmora"),
    el("div", { class: "brand center-brand" }, brandLockup()),
    renderSignedIn(frame, { email: frame.state?.email }));
  focusIfLost(main.querySelector("h1"));
}

function updateBanner(update) {
  const failure = el("div", { class: "stack-tight" });
  const install = button(`Install ${update.version} and restart`, async () => {
    try {
      await withBusy(install, "Installing…", () => commands.installUpdate());
    } catch (e) {
      clearNode(failure).appendChild(errorPanel(toCommandError(e)));
    }
  }, "primary");
  return el("div", { class: "panel panel-info update-banner", role: "status" },
    el("div", { class: "panel-head" }, icon("info"), el("h3", null, `Version ${update.version} is available`)),
    update.notes ? el("p", null, update.notes) : null,
    el("p", { class: "muted small" }, "Signed by the KYV release key built into this app; the download is checked before it's installed."),
    el("div", { class: "actions" }, install, button("Later", () => {
      dismissed = true;
      renderRoute();
    })),
    failure);
}

function renderSuspended(app) {
  const main = bareShell(app);
  noteReload(main);
  if (offered) main.appendChild(updateBanner(offered));
  const line = el("p", { class: "muted small" });
  const again = button("Check again", async () => {
    await withBusy(again, "Checking…", probeSuspension);
    if (suspended) line.textContent = "Still suspended.";
  });
  const record = { kind: "suspended", message: "", deny_reason: null, exit_code: 1, path: null };
  appendAll(main,
    el("h1", { class: "visually-hidden" }, "Velmora"),
    el("div", { class: "brand center-brand" }, brandLockup()),
    errorPanel(record, [again]),
    line,
    el("p", { class: "muted small" }, "Signed in as ", outside(frame.state?.email ?? ""), "."));
}

function renderNameScreen(host, onSaved) {
  const input = (hint) => el("input", { type: "text", autocomplete: hint, spellcheck: "false", maxlength: 64 });
  const first = input("given-name");
  const last = input("family-name");
  const message = el("div", { class: "stack-tight" });
  const save = button("Continue", () => withBusy(save, "Saving…", async () => {
    clearNode(message);
    if (!first.value.trim() || !last.value.trim()) {
      message.appendChild(note("Enter your first and last name.", "warn"));
      reveal(message);
      return;
    }
    try {
      await commands.setAccountName(first.value, last.value);
    } catch (e) {
      message.appendChild(errorPanel(toCommandError(e)));
      reveal(message);
      return;
    }
    onSaved();
  }), "primary");
  for (const box of [first, last]) {
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter") save.click();
    });
  }
  appendAll(host,
    el("h1", { class: "visually-hidden" }, "Velmora"),
    el("div", { class: "brand center-brand" }, brandLockup()),
    el("section", { class: "card" },
      el("h2", null, "What's your name?"),
      el("p", null, "People you send files to see it next to your email address, ",
        el("strong", null, outside(frame.state?.email ?? "")), ", so they know the file is from you."),
      el("div", { class: "grid2" }, field("First name", first), field("Last name", last)),
      el("p", { class: "muted small" }, "Use your real name. It can't be changed later."),
      el("div", { class: "actions" }, save),
      message));
  first.focus();
}

function sidebar(argument) {
  const entries = frame.state?.personal ? PERSONAL_NAV : ORG_NAV;
  const who = frame.state?.personal ? frame.state?.email : frame.state?.org_id;
  return el("aside", { class: "sidebar" },
    el("div", { class: "brand" }, brandLockup(), el("span", { class: "brand-name" }, "Velmora")),
    el("nav", { class: "nav", "aria-label": "Main" }, ...entries.map(([r, label]) => navItem(r, label))),
    offered && dismissed
      ? el("button", { type: "button", class: "nav-update", onclick: () => {
        dismissed = false;
        renderRoute(argument);
      } }, icon("info"), el("span", null, `Update to ${offered.version}`))
      : null,
    el("div", { class: "who" },
      el("span", { class: "who-name" }, outside(who ?? "")),
      frame.state?.dev ? el("span", { class: "badge badge-warn" }, "dev") : null));
}

function drawScreen(main, argument) {
  const state = frame.state ?? {};
  switch (route) {
    case "welcome": return renderWelcome(frame, main);
    case "setup": return renderSetup(frame, main, argument?.replace ?? Boolean(state.config_error), argument?.form);
    case "open": return renderOpen(frame, main, typeof argument === "string" ? argument : null);
    case "send":
      return state.personal ? renderSendPersonal(frame, main, argument ?? null) : renderSendOrg(frame, main);
    case "history": return renderHistory(frame, main, argument === "received" ? "received" : "sent");
    case "file": return renderFile(frame, main, argument === undefined || argument === null ? "" : String(argument));
    case "requests": return renderRequests(frame, main);
    case "admin": return renderAdmin(frame, main);
    case "settings": return renderSettings(frame, main);
    default: return undefined;
  }
}

function renderRoute(argument) {
  const app = clearNode(document.getElementById("app"));
  frame.onFiles = null;
  const state = frame.state ?? {};
  if (suspended && configured()) {
    renderSuspended(app);
    return;
  }
  if (personal() && route === "backup") {
    renderBackupStep(app);
    return;
  }
  if (personal() && nameState === "missing") {
    const host = bareShell(app);
    noteReload(host);
    renderNameScreen(host, () => {
      nameState = "yes";
      route = "send";
      renderRoute();
    });
    return;
  }
  if (personal() && nameState === "unknown") probeAccountName();
  let main;
  if (!configured()) {
    nameState = "unknown";
    if (route !== "welcome" && route !== "setup") route = "welcome";
    main = bareShell(app);
  } else {
    main = el("main", { class: "main" });
    app.appendChild(el("div", { class: "shell" }, sidebar(argument), main));
  }
  noteReload(main);
  if (offered && !dismissed) main.appendChild(updateBanner(offered));
  if (state.config_error && route === "setup") {
    main.appendChild(errorPanel({
      kind: "config",
      message: `The existing configuration (${state.config_path}) couldn't be loaded: ${state.config_error}`,
      deny_reason: null, exit_code: 2, path: null,
    }));
  }
  drawScreen(main, argument);
  // The control that was clicked is gone with the old content: start again at the new title.
  focusIfLost(main.querySelector("h1") ?? main);
}

function presenceHint() {
  const hint = el("div", { class: "presence-hint", role: "status", hidden: true },
    icon("info"),
    el("span", null, "Windows Hello is waiting for you. If you don't see it, click ",
      el("strong", null, "Windows Security"), " in the taskbar."));
  document.body.appendChild(hint);
  return hint;
}

function onDrop(payload) {
  if (payload?.type !== "drop" || !configured() || suspended) return;
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  if (route === "send" && frame.onFiles) {
    frame.onFiles(paths);
    return;
  }
  const sealed = paths.find((p) => String(p).toLowerCase().endsWith(".kyv"));
  if (sealed !== undefined) go("open", sealed);
}

async function bootMainPage() {
  watchPanelLevels(document.getElementById("app"));
  // Handed over once: a page that loads again does not tell it again.
  try {
    const taken = await commands.takeStopped();
    stopped = Array.isArray(taken) ? taken : [];
  } catch {
    stopped = [];
  }
  try {
    await refreshState();
  } catch (e) {
    const main = bareShell(clearNode(document.getElementById("app")));
    noteReload(main);
    main.appendChild(errorPanel(toCommandError(e)));
    return;
  }
  if (personal()) route = backupStepShowing(frame.state.email) ? "backup" : "send";
  else route = configured() ? "open" : "welcome";
  renderRoute();

  await probeSuspension();
  setInterval(probeSuspension, SUSPENSION_PROBE_MS);
  let focusProbeAt = Date.now();
  window.addEventListener("focus", () => {
    if (Date.now() - focusProbeAt < FOCUS_PROBE_AFTER_MS) return;
    focusProbeAt = Date.now();
    probeSuspension();
  });

  await onEvent("open-file", () => pickUpPending());

  if ((globalThis.navigator?.userAgent ?? "").includes("Windows")) {
    const hint = presenceHint();
    await onEvent("presence", (shown) => {
      hint.hidden = shown !== true;
    });
  }

  await pickUpPending();

  refreshRequests();
  setInterval(refreshRequests, REQUESTS_MS);

  checkForUpdate();
  setInterval(() => checkForUpdate(), UPDATE_CHECK_MS);
  window.addEventListener("focus", () => {
    if (Date.now() - lastUpdateCheck > FOCUS_UPDATE_AFTER_MS) checkForUpdate();
  });

  await onEvent("drag-drop", onDrop);
}

bootMainPage();
