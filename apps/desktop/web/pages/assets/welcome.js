// The welcome screen of an unconfigured app: sign-in providers, the e-mail account,
// restoring from a backup, and the signed-in panel with the first backup.
import {
  appendAll, brandSymbol, button, card, clearNode, commands, el, errorPanel, field, icon, note, outside, reveal,
  takeFocus, toCommandError, withBusy,
} from "./components.js";
import { emailAccountForm, noBackupCard, restoreCard } from "./account.js";
import { backupControls } from "./settings.js";

// Whose backup step is showing, kept by the browser for this window: the shell reloads a
// window whose page stopped, and the step must not go with the page's memory.
const BACKUP_STEP = "kyv.backup-step";

export function backupStepShowing(email) {
  try {
    return email !== null && email !== undefined && sessionStorage.getItem(BACKUP_STEP) === String(email);
  } catch {
    return false;
  }
}

function keepBackupStep(email) {
  try {
    if (email === null) sessionStorage.removeItem(BACKUP_STEP);
    else sessionStorage.setItem(BACKUP_STEP, String(email));
  } catch {
    // without storage the step is only not drawn again after a reload
  }
}

const existsRecord = () => ({ kind: "account_exists", message: "", deny_reason: null, exit_code: 2, path: null });

export function renderSignedIn(frame, account) {
  keepBackupStep(account?.email ?? "");
  const later = button("Later", async () => {
    keepBackupStep(null);
    frame.go("send");
    await frame.pickUpPending();
  });
  const backup = backupControls(() => {
    keepBackupStep(null);
    later.textContent = "Continue";
  });
  return el("div", { class: "stack" },
    el("div", { class: "panel panel-ok", role: "status" },
      el("div", { class: "panel-head" }, icon("ok"), el("h3", null, "Signed in as ", outside(account?.email ?? ""))),
      el("p", null, "This device's keys are ready. People can now send you files by your email address.")),
    card("Save a backup of your keys",
      el("p", null, "Your private keys never leave this device, so if you lose it, files sent to you can't be opened. One backup file, locked with a recovery password, lets you restore them on a new computer."),
      backup.fields,
      el("p", { class: "muted small" }, "There's no way to recover this password. Nobody else, including KYV, can open the backup without it."),
      el("div", { class: "actions" }, backup.save, later),
      backup.message));
}

export function renderWelcome(frame, host) {
  const providersArea = el("div", { class: "stack" }, note("Connecting to the KYV service…"));
  const results = el("div", { class: "stack" });
  appendAll(host,
    el("header", { class: "welcome-head" }, brandSymbol("brand-symbol brand-symbol-lg"), el("h1", null, "Velmora"),
      el("p", { class: "lede" }, "Send files that only the people you choose can open, and stay in control after you send them.")),
    providersArea,
    results,
    el("p", { class: "muted small center" }, "Setting up for a company? ",
      button("Company or test server setup", () => frame.go("setup"), "link")));

  const signedIn = async (account) => {
    await frame.refreshState().catch(() => {});
    clearNode(results);
    const panel = renderSignedIn(frame, account);
    clearNode(providersArea).appendChild(panel);
    takeFocus(panel.querySelector("h3"));
  };

  commands.providers().then((answer) => drawProviders(answer), (e) => {
    clearNode(providersArea).appendChild(errorPanel(toCommandError(e)));
  });

  function drawProviders(answer) {
    const dev = Boolean(answer?.dev);
    const providers = answer?.providers ?? [];
    const testAccount = dev ? el("input", { type: "text", placeholder: "alice", autocomplete: "off", spellcheck: "false" }) : null;
    const devUser = () => (dev && testAccount.value.trim() !== "" ? testAccount.value.trim() : null);
    const restoreHolder = el("div", { class: "stack" });
    const formHolder = el("div", { class: "stack" });

    function showForm(mode) {
      clearNode(results);
      clearNode(formHolder).appendChild(emailAccountForm({ mode, done: signedIn, onSwitch: showForm }));
      formHolder.scrollIntoView({ behavior: "smooth", block: "start" });
    }

    const providerRestore = (provider) => restoreCard(`You'll sign in with ${provider.name}, then choose your .kyvbackup file.`,
      async (password, choose) => {
        const account = await withBusy(choose, "Restoring…", () => commands.restore(provider.issuer, password, devUser(), false));
        if (account) await signedIn(account);
      });

    async function signUp(provider, btn, reset) {
      clearNode(results);
      let account;
      try {
        account = await withBusy(btn, dev ? "Signing in…" : "Finish signing in in your browser…",
          () => commands.signUp(provider.issuer, reset, devUser(), false));
      } catch (e) {
        const err = toCommandError(e);
        results.appendChild(err.kind === "account_exists" ? existingBlock(provider, btn) : errorPanel(err));
        reveal(results);
        return;
      }
      await signedIn(account);
    }

    // Resetting signs up with the provider again; that empties the results area, so the
    // block goes while the sign-in runs.
    const existingBlock = (provider, btn) => el("div", { class: "stack" },
      errorPanel(existsRecord()),
      providerRestore(provider),
      noBackupCard(async () => signUp(provider, btn, true)));

    const buttons = providers.map((p) => {
      const b = el("button", { type: "button", class: `btn btn-provider btn-${String(p.name).toLowerCase()}`, onclick: () => signUp(p, b, false) },
        `Continue with ${p.name}`);
      return b;
    });
    const emailButton = el("button", { type: "button", class: "btn btn-provider btn-email", onclick: () => showForm("sign_up") },
      "Create account with email");
    let restoreShown = false;
    const line = (text) => el("li", null, icon("ok"), el("span", null, text));
    clearNode(providersArea);
    appendAll(providersArea,
      card(null,
        el("div", { class: "provider-buttons" }, ...buttons, buttons.length ? el("div", { class: "or" }, "or") : null, emailButton),
        el("p", { class: "muted small center" }, "Already have an email account? ",
          button("Sign in with email", () => showForm("sign_in"), "link")),
        dev ? field("Test account", testAccount, "Development stack: alice, bob or carol") : null,
        el("ul", { class: "promise" },
          line("Your keys are made on this device and stay in its keychain."),
          line("Files are encrypted and opened only in this app, never in a browser."),
          line("Send by email address: the app finds the right keys for you.")),
        el("p", { class: "muted small" }, "New computer? ", button("Restore a Google account from a backup", () => {
          if (restoreShown || !providers.length) return;
          restoreShown = true;
          restoreHolder.appendChild(providerRestore(providers[0]));
        }, "link"))),
      restoreHolder,
      formHolder);
    (testAccount ?? buttons[0] ?? emailButton).focus();
  }
}
