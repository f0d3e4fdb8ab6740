// The open screen: check a sealed file, confirm, open it with live steps, show the outcome.
import {
  appendAll, baseName, button, card, clearNode, commands, dropzone, el, errorPanel, facts, field, focusWithin,
  formatSize, formatTime, icon, note, onEvent, outside, retryButton, revealLabel, toCommandError, visuallyHidden,
  withBusy,
} from "./components.js";

export const PERSONAL_STEPS = [
  { step: "verifying", label: "Checking the file" },
  { step: "signature_valid", label: "Sender's signature verified" },
  { step: "connecting", label: "Connecting to the KYV service" },
  { step: "checking_authorization", label: "Checking the sender's rules" },
  { step: "access_approved", label: "Access approved" },
  { step: "decrypting", label: "Decrypting on this device" },
];

export const ORG_STEPS = [
  { step: "verifying", label: "Checking the file" },
  { step: "signature_valid", label: "Sender's signature verified" },
  { step: "connecting", label: "Connecting to the KYV service" },
  { step: "authenticating", label: "Signing you in", hint: "Finish signing in in your browser, then come back here." },
  { step: "checking_authorization", label: "Checking you're allowed to open it" },
  { step: "access_approved", label: "Access approved" },
  { step: "decrypting", label: "Decrypting on this device" },
];

const RETRYABLE = new Set(["unavailable", "login", "other", "cancelled"]);

export const isRetryable = (kind) => RETRYABLE.has(kind);

// What each mark of the step list says to assistive technology.
export const STEP_STATES = Object.freeze({
  "is-pending": "not started yet", "is-active": "in progress", "is-done": "done", "is-failed": "failed",
});

// Opens under way on any open screen; the frame stops them before the screen is drawn anew.
let running = 0;
export const openRunning = () => running > 0;

const record = (kind, message, exitCode) => ({ kind, message, deny_reason: null, exit_code: exitCode, path: null });

export function renderOpen(frame, host, path) {
  const state = frame.state ?? {};
  const personal = Boolean(state.personal);
  const dev = Boolean(state.dev);
  const stack = el("div", { class: "stack" });
  host.appendChild(stack);
  let senderName = null;

  // Each state replaces the last; the focus goes to its title unless the person
  // has moved it elsewhere meanwhile.
  const show = (...children) => {
    clearNode(stack);
    appendAll(stack, ...children);
    focusWithin(stack, stack.querySelector("h1"));
  };
  const focusOn = (node) => focusWithin(stack, node);

  const fileHeader = (p) => el("header", { class: "screen-head file-head" },
    el("div", { class: "file-icon", "aria-hidden": "true" }, "KYV"),
    el("div", { class: "file-title" }, el("h1", null, outside(baseName(p))), el("p", { class: "muted mono small" }, outside(p))));

  const another = () => button("Open another file", idle);

  async function pickPath(kind) {
    try {
      return await commands.pick(kind);
    } catch {
      return null;
    }
  }

  function idle() {
    const choose = button("Choose file…", async () => {
      const chosen = await withBusy(choose, "Choosing…", () => pickPath("artifact"));
      if (chosen) check(chosen);
    }, "primary");
    show(
      el("header", { class: "screen-head" },
        el("h1", null, "Open a secure file"),
        el("p", { class: "lede" }, personal
          ? "Double-click any .kyv file sent to you, drop it here, or choose it. Every open is checked with the sender's rules."
          : "Double-click any .kyv file, drop it here, or choose it. The file is checked before you're asked to sign in.")),
      dropzone("Drop an .kyv file here", ["Files you open are saved to ", state.output_dir ? outside(state.output_dir) : "your KYV folder"], [choose]));
  }

  function failedBefore(p, failure) {
    const actions = [];
    if (failure.kind === "unavailable") actions.push(retryButton(() => check(p)));
    actions.push(another());
    const panel = errorPanel(failure, actions);
    show(fileHeader(p), panel);
    focusOn(panel.querySelector("h3"));
  }

  async function check(p) {
    show(fileHeader(p), note("Checking the file against the registry…", "info"));
    let status;
    try {
      status = await commands.status(p);
    } catch (e) {
      failedBefore(p, toCommandError(e));
      return;
    }
    if (!status.for_you) {
      failedBefore(p, record("not_recipient",
        `this artifact is addressed to ${status.recipient_org}, not to your organization (${status.my_org})`, 1));
    } else if (status.expired) {
      failedBefore(p, record("expired", "artifact expired", 1));
    } else {
      confirm(p, status);
    }
  }

  const verified = () => el("span", { class: "badge badge-ok" }, icon("ok"), "signature verified");

  function protection(status) {
    const badge = status.post_quantum
      ? el("span", { class: "badge badge-ok" }, icon("ok"), status.suite_id === 4 ? "Maximum (KYV-2)" : "post-quantum")
      : el("span", { class: "badge badge-warn" }, "classical");
    return el("span", null, badge, " ", status.protection ?? "");
  }

  function confirm(p, status) {
    if (status.view_only && !personal) {
      failedBefore(p, record("invalid", "view-only files can only be shown to a personal account in the app", 2));
      return;
    }
    if (!personal) {
      const user = el("input", { type: "text", placeholder: "alice", autocomplete: "off", spellcheck: "false" });
      const go = button("Open securely", () => {
        const typed = user.value.trim();
        runOpen(p, status, null, dev && typed ? typed : null, false);
      }, "primary");
      user.addEventListener("keydown", (e) => {
        if (e.key === "Enter") go.click();
      });
      show(fileHeader(p), card(null,
        facts([
          ["From", el("span", null, outside(status.sender_org ?? "–"), " ", verified())],
          ["To", el("span", null, outside(status.recipient_org), " (your organization)")],
          ["Sent", formatTime(status.created_at)],
          ["Expires", formatTime(status.expires_at)],
          ["Policy", outside(status.policy ?? "–")],
          ["Protection", protection(status)],
        ]),
        el("p", { class: "muted" }, dev
          ? "Development mode: sign in as a test user of your organization."
          : "Next, your browser opens your company sign-in. The file is decrypted only if your organization allows it."),
        dev ? field("Test user", user, "Dev stack users: alice (allowed), bob (not allowed)") : null,
        el("div", { class: "actions" }, go, button("Cancel", idle))));
      focusOn(dev ? user : go);
      return;
    }
    senderName = status.sender_name ?? null;
    const others = (status.recipients?.length ?? 1) - 1;
    const to = others <= 0 ? "You" : `You and ${others} other${others > 1 ? "s" : ""}`;
    const viewOnly = Boolean(status.view_only);
    const rows = [
      ["From", el("span", null, outside(status.sender_name ?? "–"), " ", verified())],
      ["To", to],
      ["Sent", formatTime(status.created_at)],
      ["Expires", formatTime(status.expires_at)],
    ];
    if (viewOnly) rows.push(["Kind", el("span", null, el("span", { class: "badge badge-warn" }, "View only"), " shown in this app, can't be saved")]);
    rows.push(["Protection", protection(status)]);
    const main = button(viewOnly ? "View securely" : "Open securely", () => runOpen(p, status, null, null, viewOnly), "primary");
    let viewNote = null;
    if (viewOnly && !state.view_supported) {
      viewNote = note("This computer can't show view-only files: it can't block screenshots. Open the file on a Mac or a Windows computer.", "stop");
      main.disabled = true;
    } else if (viewOnly) {
      viewNote = note("It opens in a separate window that screenshots and screen recordings can't capture. Every page carries your email and the time. You can't save, copy or print it unless the sender allows a copy.", "info");
    }
    show(fileHeader(p), card(null,
      facts(rows),
      viewNote,
      el("p", { class: "muted" }, "The KYV service checks the sender's rules first. If they asked to approve each open, they'll get a request now. It's decrypted only on this device"
        + (viewOnly ? ", in memory, and nothing is written to disk." : ".")),
      el("div", { class: "actions" }, main, button("Cancel", idle))));
    focusOn(main.disabled ? stack.querySelector("h1") : main);
  }

  function timeline(viewOnly) {
    const steps = personal ? PERSONAL_STEPS : ORG_STEPS;
    const items = steps.map(({ step, label, hint }) => {
      const shown = step === "decrypting" && viewOnly ? "Decrypting in memory on this device" : label;
      const stateText = visuallyHidden(`, ${STEP_STATES["is-pending"]}`);
      stateText.classList.add("step-state");
      return el("li", { class: "step is-pending", "data-step": step },
        el("span", { class: "step-mark", "aria-hidden": "true" }),
        el("div", { class: "step-text" },
          el("span", { class: "step-label" }, shown),
          stateText,
          hint && !dev ? el("span", { class: "step-hint" }, hint) : null));
    });
    return { steps, items, list: el("ol", { class: "timeline", "aria-live": "polite" }, ...items) };
  }

  // The mark shows the state; the same state is told in words, and the running step is current.
  const setMark = (item, mark) => {
    item.classList.remove("is-done", "is-active", "is-pending", "is-failed");
    item.classList.add(mark);
    item.querySelector(".step-state").textContent = `, ${STEP_STATES[mark]}`;
    if (mark === "is-active" || mark === "is-failed") item.setAttribute("aria-current", "step");
    else item.removeAttribute("aria-current");
  };
  const relabel = (item, ...parts) => {
    appendAll(clearNode(item.querySelector(".step-label")), ...parts);
  };

  async function runOpen(p, status, outputDir, devUser, viewOnly) {
    const { steps, items, list } = timeline(viewOnly);
    const actions = el("div", { class: "actions" });
    const below = el("div", { class: "stack" }, actions);
    show(fileHeader(p), card(null, list), below);
    let current = -1;
    const clearActions = () => {
      const hadFocus = actions.contains(document.activeElement);
      clearNode(actions);
      if (hadFocus) focusOn(stack.querySelector("h1"));
    };

    const onProgress = (payload) => {
      const awaiting = payload?.step === "awaiting_approval";
      const target = awaiting ? "checking_authorization" : payload?.step;
      const at = steps.findIndex((s) => s.step === target);
      if (at < 0) return;
      current = at;
      items.forEach((item, i) => setMark(item, i < at ? "is-done" : i === at ? "is-active" : "is-pending"));
      if (payload.step === "signature_valid" && payload.sender) {
        relabel(items[at], "Sender's signature verified (", outside(payload.sender), ")");
      }
      clearActions();
      if (awaiting) {
        const text = items[at].querySelector(".step-text");
        relabel(items[at], "Waiting for ", payload.sender ? outside(payload.sender) : "the sender", " to approve");
        if (!text.querySelector(".step-hint-show")) {
          text.appendChild(el("span", { class: "step-hint step-hint-show" },
            "They've been notified in the app and by email. You can wait here, or cancel and open the file again later."));
        }
        const stop = button("Stop waiting", () => withBusy(stop, "Stopping…", () => commands.cancelOpen()).catch(() => {}));
        actions.appendChild(stop);
        focusOn(stop);
      }
    };

    let unlisten = null;
    running += 1;
    try {
      unlisten = await onEvent("open-progress", onProgress);
      const result = viewOnly ? await commands.viewOpen(p) : await commands.open(p, outputDir, devUser);
      clearActions();
      items.forEach((item) => setMark(item, "is-done"));
      const panel = viewOnly ? viewResult(p, status) : openResult(result);
      below.appendChild(panel);
      focusOn(panel.querySelector("h3"));
    } catch (e) {
      clearActions();
      const failure = toCommandError(e);
      const failed = items[current < 0 ? 0 : current];
      setMark(failed, "is-failed");
      const choices = [];
      if (failure.kind === "output_exists") {
        const choose = button("Choose another folder…", async () => {
          const folder = await withBusy(choose, "Choosing…", () => pickPath("output_dir"));
          if (folder) runOpen(p, status, folder, devUser, viewOnly);
        }, "primary");
        choices.push(choose);
      } else if (isRetryable(failure.kind)) {
        choices.push(retryButton(() => confirm(p, status)));
      }
      choices.push(another());
      const panel = errorPanel(failure, choices);
      below.appendChild(panel);
      focusOn(panel.querySelector("h3"));
    } finally {
      running -= 1;
      if (unlisten) unlisten();
    }
  }

  function openResult(result) {
    const from = personal ? (senderName ?? result.sender_org) : result.sender_org;
    const rows = [
      [result.is_folder ? "Folder" : "File", outside(result.name)],
      ["Size", formatSize(result.size)],
      ["From", outside(from ?? "–")],
    ];
    if (result.classification) rows.push(["Classification", outside(result.classification)]);
    if (result.description) rows.push(["Note", outside(result.description)]);
    rows.push(["Saved to", el("span", { class: "mono" }, outside(result.path))]);
    const actions = [];
    if (result.can_open) actions.push(button("Open", () => commands.openDocument(result.path).catch(() => {}), "primary"));
    actions.push(button(revealLabel(), () => commands.reveal(result.path).catch(() => {}), result.can_open ? "secondary" : "primary"));
    actions.push(another());
    return el("div", { class: "panel panel-ok", role: "status" },
      el("div", { class: "panel-head" }, icon("ok"), el("h3", null, result.is_folder ? "Folder opened" : "File opened")),
      facts(rows),
      result.sent_as !== null && result.sent_as !== undefined
        ? el("p", { class: "renamed" }, "The sender named it ", outside(result.sent_as),
          ", which isn't a safe name to save under, so it was saved as ", outside(result.name), ".")
        : null,
      !result.can_open && !result.is_folder
        ? el("p", { class: "muted" }, `This kind of file isn't opened automatically. Use ${revealLabel()} and open it yourself if you trust it.`)
        : null,
      el("div", { class: "actions" }, ...actions));
  }

  function viewResult(p, status) {
    return el("div", { class: "panel panel-ok", role: "status" },
      el("div", { class: "panel-head" }, icon("ok"), el("h3", null, "Open in a protected window")),
      el("p", null, "The file is shown in its own window, in memory only. Closing that window ends the view; opening it again asks the service again."),
      status.expires_at !== null && status.expires_at !== undefined
        ? el("p", { class: "muted small" }, `The sender's expiry: ${formatTime(status.expires_at)}.`)
        : null,
      el("div", { class: "actions" }, button("View again", () => runOpen(p, status, null, null, true), "primary"), another()));
  }

  if (path) check(path);
  else idle();
}
