// The settings screen, in an organisation and a personal version.
import {
  appendAll, button, callCommand, card, clearNode, commands, el, facts, failIn, field, formatTime,
  note, screenHead, toCommandError, warnIn, withBusy,
} from "./components.js";
import { emailAccountForm, formInput, passwordChangeCard } from "./account.js";

export const RELOCK_CHOICES = Object.freeze([5, 15, 30, 60, 240]);
export const MIN_RECOVERY_PASSWORD = 10;
const PRODUCT = "Velmora";
const EMAIL_ISSUER = "kyv:email";
const RESET_DONE = "New keys are ready. Save a new backup: the old one no longer matches.";

export function relockLabel(minutes) {
  if (minutes < 60) return `${minutes} minutes`;
  const hours = minutes / 60;
  return `${hours} hour${minutes > 60 ? "s" : ""}`;
}

const dash = (v) => (v === null || v === undefined || v === "" ? "–" : v);
const small = (text) => el("span", { class: "mono small" }, text);
const checkbox = (checked = false) => {
  const box = el("input", { type: "checkbox" });
  box.checked = checked;
  return box;
};

// The shell's own application-version query.
async function appVersion() {
  return callCommand("plugin:app|version", {});
}

export function aboutText(sentence) {
  const p = el("p", null, `${PRODUCT}. ${sentence}`);
  appVersion().then((version) => {
    if (typeof version === "string" && version !== "") p.textContent = `${PRODUCT} ${version}. ${sentence}`;
  }, () => {});
  return p;
}

async function redraw(frame) {
  await frame.refreshState().catch(() => {});
  frame.go("settings");
}

// A button whose command opens a dialog: a chosen answer changes the state, so the screen
// is drawn again; a cancelled dialog (null) changes nothing.
function dialogButton(frame, label, command, message) {
  return button(label, async () => {
    clearNode(message);
    let chosen;
    try {
      chosen = await command();
    } catch (e) {
      failIn(message, e);
      return;
    }
    if (chosen !== null && chosen !== undefined) await redraw(frame);
  });
}

function outputCard(frame) {
  const message = el("div", { class: "stack-tight" });
  const change = dialogButton(frame, "Change folder…", () => commands.setOutputDir(), message);
  return card("Opened files",
    facts([["Saved to", frame.state?.output_dir ? small(frame.state.output_dir) : "–"]]),
    el("p", { class: "muted" }, "Opened files are private to your user account and never replace an existing file."),
    el("div", { class: "actions" }, change),
    message);
}

export function presenceCard(frame) {
  const state = frame.state ?? {};
  if (!state.presence_available) return null;
  const prefs = state.prefs ?? {};
  const on = checkbox(prefs.ask_presence !== false);
  const relock = el("select", null, ...RELOCK_CHOICES.map((m) => el("option", { value: String(m) }, relockLabel(m))));
  relock.value = String(RELOCK_CHOICES.includes(prefs.relock_minutes) ? prefs.relock_minutes : 15);
  const message = el("div", { class: "stack-tight" });
  const save = button("Save", async () => {
    clearNode(message);
    try {
      await withBusy(save, "Saving…", () => commands.setPresence(on.checked, Number(relock.value)));
    } catch (e) {
      failIn(message, e);
      return;
    }
    await frame.refreshState().catch(() => {});
    message.appendChild(note("Saved.", "ok"));
  }, "primary");
  const lock = button("Lock now", async () => {
    try {
      await commands.lockNow();
    } catch {
      return;
    }
    // A development service never asks, so it gets no promise of a prompt.
    clearNode(message).appendChild(note(state.dev
      ? "Locked. Viewer windows are closed; a development service still doesn't ask you to confirm."
      : "Locked. The next send or open asks you to confirm.", "ok"));
  });
  return card("Confirm it's you",
    el("p", { class: "muted" }, "Before sending or opening files, approving someone, saving a backup or changing keys, the app asks for Touch ID, your computer's password or Windows Hello. It stops someone using your unlocked computer."),
    state.dev ? note("Not asked on a development service, so test windows don't keep prompting.") : null,
    el("label", { class: "check" }, on, el("span", null, "Ask me to confirm it's me")),
    field("Ask again after", relock, "of not using the app. Approving someone, backups and key changes always ask."),
    el("div", { class: "actions" }, save, lock),
    message);
}

// The note the updates card shows once the screen is drawn again after an offered update.
let updateNotice = null;

export function updatesCard(frame) {
  const state = frame.state ?? {};
  if (!state.updates_available) return null;
  const auto = checkbox(state.prefs?.check_updates !== false);
  auto.addEventListener("change", async () => {
    try {
      await commands.setCheckUpdates(auto.checked);
      await frame.refreshState();
    } catch {
      // not shown: the box keeps the user's choice until the next draw
    }
  });
  const message = el("div", { class: "stack-tight" });
  if (updateNotice) {
    message.appendChild(note(`Version ${updateNotice} is available: see the banner above.`));
    updateNotice = null;
  }
  const check = button("Check now", async () => {
    clearNode(message);
    let found;
    try {
      found = await withBusy(check, "Checking…", () => frame.checkForUpdate(true));
    } catch (e) {
      const err = toCommandError(e);
      message.appendChild(note(err.kind === "unavailable"
        ? "Couldn't reach the update server. Check your internet connection and try again."
        : `Couldn't check for updates: ${err.message}`, "warn"));
      return;
    }
    if (found) {
      updateNotice = found.version;
      frame.go("settings");
    } else {
      message.appendChild(note("You have the latest version.", "ok"));
    }
  });
  return card("Updates",
    el("p", { class: "muted" }, "Updates are installed only if they're signed with the KYV release key built into this app, and the download matches the signed release exactly."),
    el("label", { class: "check" }, auto, el("span", null, "Check for updates automatically")),
    el("div", { class: "actions" }, check),
    message);
}


export function renderSettings(frame, host) {
  const state = frame.state ?? {};
  if (state.personal) {
    renderSettingsPersonal(frame, host);
    return;
  }
  const prefs = state.prefs ?? {};
  const keyMessage = el("div", { class: "stack-tight" });
  const importKey = dialogButton(frame, "Move a key file into the keychain…", () => commands.importSigningKey(), keyMessage);
  const changeSetup = button("Change setup…", async () => {
    let form;
    try {
      form = await commands.readConfigFile(state.config_path);
    } catch {
      frame.go("setup", { replace: true });
      return;
    }
    frame.go("setup", { replace: true, form });
  });
  appendAll(host, screenHead("Settings"),
    card("Setup",
      facts([["Organization", dash(state.org_id)], ["KYV service", dash(state.service_url)],
        ["Company sign-in", dash(state.idp_issuer)], ["Configuration file", small(state.config_path ?? "")]]),
      state.dev ? note("Development mode is on: http and test users are allowed. Never use this with real data.", "warn") : null,
      el("div", { class: "actions" }, changeSetup)),
    outputCard(frame),
    card("Signing key",
      facts([["Used for sending", prefs.signing_key ? small(prefs.signing_key) : "None yet"]]),
      el("p", { class: "muted" }, "Keys kept in this computer's keychain can't be copied off it as a file. You can move an existing .sign.key file into the keychain; delete the file afterwards."),
      el("div", { class: "actions" }, importKey),
      keyMessage),
    presenceCard(frame),
    updatesCard(frame),
    card("About",
      aboutText("All checks, sign-in binding and decryption run in the KYV client library on this device; this window only shows the results."),
      el("p", { class: "muted small" }, "The kyv command-line tool uses the same setup and sign-in session.")));
}

// The recovery backup's two password fields and button; shared with the welcome screen.
export function backupControls(onSaved) {
  const pw = formInput("password", "new-password");
  const again = formInput("password", "new-password");
  const message = el("div", { class: "stack-tight" });
  const save = button("Save backup…", async () => {
    clearNode(message);
    if (pw.value.length < MIN_RECOVERY_PASSWORD) return warnIn(message, "Use at least 10 characters. A few random words work well.");
    if (pw.value !== again.value) return warnIn(message, "The two passwords don't match.");
    let path;
    try {
      path = await withBusy(save, "Encrypting…", () => commands.saveBackup(pw.value));
    } catch (e) {
      return failIn(message, e);
    }
    if (path === null || path === undefined) return undefined;
    pw.value = "";
    again.value = "";
    message.appendChild(note("Backup saved. Keep it somewhere safe, away from this computer.", "ok"));
    onSaved?.();
    return undefined;
  }, "primary");
  return {
    fields: el("div", { class: "grid2" }, field("Recovery password", pw), field("Repeat password", again)),
    save,
    message,
  };
}

export function renderSettingsPersonal(frame, host) {
  const state = frame.state ?? {};
  const accountBody = el("div", { class: "stack-tight" }, note("Checking your account with the service…"));
  const keysBody = el("div", { class: "stack-tight" });

  function fill(account) {
    clearNode(accountBody).appendChild(facts([
      ["Email", account.email ?? "–"], ["Signed in with", account.provider ?? "–"],
      ["Account ID", small(account.account ?? "")], ["Since", formatTime(account.created_at)],
    ]));
    const copy = button("Copy public key", async () => {
      try {
        await navigator.clipboard.writeText(String(account.kem_public ?? ""));
      } catch {
        return;
      }
      copy.textContent = "Copied";
      setTimeout(() => {
        copy.textContent = "Copy public key";
      }, 1500);
    });
    clearNode(keysBody);
    appendAll(keysBody,
      facts([["Signing key", small(account.signing_key_id ?? "")], ["Encryption key", small(account.kem_key_id ?? "")]]),
      el("p", { class: "muted" }, "Both private keys are in this computer's keychain and are never shown, even to you. People don't need your public key: they find it from your email address in the signed directory."),
      el("div", { class: "actions" }, copy));
  }
  commands.account().then(fill, (e) => failIn(accountBody, e));

  const backup = backupControls();
  const emailAccount = state.idp_issuer === EMAIL_ISSUER;

  let reset;
  if (emailAccount) {
    const message = el("div", { class: "stack-tight" });
    reset = el("div", { class: "stack" },
      el("p", { class: "muted small" }, "Lost a computer? Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened."),
      emailAccountForm({
        mode: "reset_keys", email: state.email ?? "", replace: true,
        done: async (account) => {
          await frame.refreshState().catch(() => {});
          if (account) fill(account);
          clearNode(message).appendChild(note(RESET_DONE, "ok"));
        },
      }),
      message);
  } else {
    const testAccount = state.dev ? el("input", { type: "text", placeholder: "alice", autocomplete: "off", spellcheck: "false" }) : null;
    const sure = checkbox();
    const message = el("div", { class: "stack-tight" });
    const go = button("Reset my keys…", async () => {
      clearNode(message);
      if (!sure.checked) return warnIn(message, "Tick the box to confirm first.");
      const devUser = state.dev && testAccount.value.trim() !== "" ? testAccount.value.trim() : null;
      let account;
      try {
        account = await withBusy(go, state.dev ? "Resetting…" : "Finish signing in in your browser…",
          () => commands.signUp(state.idp_issuer, true, devUser, true));
      } catch (e) {
        return failIn(message, e);
      }
      await frame.refreshState().catch(() => {});
      if (account) fill(account);
      message.appendChild(note(RESET_DONE, "ok"));
      return undefined;
    }, "danger");
    reset = card("Lost a computer?",
      el("p", null, "Resetting gives your account new keys and signs out your other computers. Files sent to your old keys can no longer be opened."),
      testAccount ? field("Test account", testAccount) : null,
      el("label", { class: "check" }, sure, el("span", null, "I understand that files sent to my old keys will no longer open")),
      el("div", { class: "actions" }, go),
      message);
  }

  const outSure = checkbox();
  const outMessage = el("div", { class: "stack-tight" });
  const signOut = button("Sign out of this computer", async () => {
    clearNode(outMessage);
    if (!outSure.checked) return warnIn(outMessage, "Tick the box to confirm first.");
    try {
      await commands.signOut();
    } catch (e) {
      return failIn(outMessage, e);
    }
    await frame.refreshState().catch(() => {});
    frame.go("welcome");
    return undefined;
  }, "danger");

  appendAll(host, screenHead("Settings"),
    card("Account", accountBody,
      state.dev ? note("Development service: test accounts only. Never use this with real data.", "warn") : null),
    card("Your keys", keysBody),
    card("Backup",
      el("p", null, "One backup file, locked with a recovery password, restores your keys on a new computer. Without it, a lost computer means files sent to you can't be opened."),
      backup.fields,
      el("p", { class: "muted small" }, "There's no way to recover this password."),
      el("div", { class: "actions" }, backup.save),
      backup.message),
    outputCard(frame),
    emailAccount && state.email ? passwordChangeCard(state.email) : null,
    reset,
    card("Sign out",
      el("p", null, "Removes your keys and settings from this computer. You can sign in again later with your backup."),
      el("label", { class: "check" }, outSure, el("span", null, "I have a backup, or I accept I can't open files sent to me before")),
      el("div", { class: "actions" }, signOut),
      outMessage),
    presenceCard(frame),
    updatesCard(frame),
    card("About", aboutText("All checks, key handling and decryption run in the KYV client library on this device; this window only shows the results.")));
}
