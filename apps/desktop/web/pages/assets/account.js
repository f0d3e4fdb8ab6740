// Pieces of e-mail accounts: the password strength meter, the four-mode account form
// with its e-mailed code, and the password card of the settings.
import {
  appendAll, button, card, clearNode, commands, el, errorPanel, failIn, field, note, outside, reveal, toCommandError,
  warnIn, withBusy,
} from "./components.js";

export const STRENGTH_LABELS = Object.freeze(["Very weak", "Weak", "Fair", "Strong", "Very strong"]);

export const EXAMPLE_EMAIL = "name@example.com";

const TITLES = {
  sign_up: "Create an account with your email",
  sign_in: "Sign in with your email",
  forgot: "Choose a new password",
  reset_keys: "Reset your keys",
};
const PURPOSES = { sign_up: "sign_up", forgot: "reset_password", sign_in: "sign_in", reset_keys: "sign_in" };
const SUBMIT_LABELS = { sign_up: "Create account", sign_in: "Sign in", forgot: "Set new password", reset_keys: "Reset my keys" };
const WEAK = "Choose a stronger password (see the tips under the meter).";

export function formInput(type, autocomplete, placeholder) {
  return el("input", { type, autocomplete, placeholder, spellcheck: "false" });
}

export function passwordMeter() {
  const bar = el("div", { class: "meter-bar" });
  const label = el("div", { class: "meter-label" });
  const tips = el("p", { class: "meter-tips muted small" });
  const node = el("div", { class: "meter", "aria-live": "polite" }, el("div", { class: "meter-track" }, bar), label, tips);
  let counter = 0;
  async function update(password, inputs) {
    counter += 1;
    const mine = counter;
    const answer = await commands.passwordStrength(password, inputs);
    if (mine !== counter) return answer;
    const empty = password === "";
    const score = Number(answer?.score ?? 0);
    node.dataset.score = String(score);
    node.classList.toggle("meter-ok", Boolean(answer?.ok));
    bar.style.width = empty ? "0" : `${(score + 1) * 20}%`;
    const name = STRENGTH_LABELS[score] ?? "";
    label.textContent = empty ? "" : answer?.ok ? `${name}: good to use` : name;
    tips.textContent = empty ? "At least 12 characters. A few unrelated words work well." : (answer?.feedback ?? []).join(" ");
    return answer;
  }
  update("", []).catch(() => {});
  return { el: node, update };
}

// Whether the meter, asked again for this password, accepts it; a failed rating does not.
async function strongEnough(meter, password, inputs) {
  try {
    return Boolean((await meter.update(password, inputs))?.ok);
  } catch {
    return false;
  }
}


export function emailAccountForm({ mode, email = "", replace = false, done, onSwitch }) {
  const body = el("div", { class: "stack" });
  const message = el("div", { class: "stack-tight" });
  const result = card(TITLES[mode], body, message);

  const first = formInput("text", "given-name");
  const last = formInput("text", "family-name");
  const address = formInput("email", "email", EXAMPLE_EMAIL);
  address.value = email ?? "";
  const currentLike = mode === "sign_in" || mode === "reset_keys";
  const password = formInput("password", currentLike ? "current-password" : "new-password");
  const confirm = formInput("password", "new-password");
  const meter = mode === "sign_up" || mode === "forgot" ? passwordMeter() : null;
  const userInputs = () => [address.value, first.value, last.value];
  let challenge = null;

  if (meter) {
    for (const input of [address, first, last, password]) {
      input.addEventListener("input", () => meter.update(password.value, userInputs()).catch(() => {}));
    }
  }

  const form = (code) => ({
    email: address.value.trim(),
    password: password.value,
    first_name: mode === "sign_up" ? first.value.trim() : null,
    last_name: mode === "sign_up" ? last.value.trim() : null,
    challenge,
    code,
  });

  const proceed = button(mode === "forgot" ? "Email me a code" : "Continue", async () => {
    clearNode(message);
    if (!address.value.trim().includes("@")) return warnIn(message, "Enter your email address.");
    if (mode === "sign_up" && (!first.value.trim() || !last.value.trim())) return warnIn(message, "Enter your first and last name.");
    if (mode !== "forgot" && password.value === "") return warnIn(message, "Enter your password.");
    if (mode === "sign_up") {
      if (!(await strongEnough(meter, password.value, userInputs()))) return warnIn(message, WEAK);
      if (password.value !== confirm.value) return warnIn(message, "The two passwords don't match.");
    }
    let sent;
    try {
      sent = await withBusy(proceed, "Sending the code…", () => commands.requestEmailCode(address.value.trim(), PURPOSES[mode]));
    } catch (e) {
      return failIn(message, e);
    }
    challenge = sent?.challenge ?? null;
    codeStep();
    return undefined;
  }, "primary");

  appendAll(body,
    mode === "sign_up" ? el("div", { class: "grid2" }, field("First name", first), field("Last name", last)) : null,
    field("Email address", address),
    mode !== "forgot" ? field("Password", password) : null,
    mode === "sign_up" ? field("Confirm password", confirm) : null,
    mode === "sign_up" ? meter.el : null,
    el("div", { class: "actions" }, proceed),
    mode === "sign_in" && onSwitch
      ? el("p", { class: "muted small" }, button("Forgot your password?", () => onSwitch("forgot"), "link")) : null,
    mode === "sign_up"
      ? el("p", { class: "muted small" }, "Your name is shown to people you send files to, next to your verified email address.") : null);

  function codeStep() {
    clearNode(body);
    clearNode(message);
    const shownAddress = address.value.trim();
    const code = el("input", {
      type: "text", inputmode: "numeric", autocomplete: "one-time-code", maxlength: 6, placeholder: "123456",
      class: "code-input", spellcheck: "false",
    });
    const stepMessage = el("div", { class: "stack-tight" });
    const status = el("span", { class: "muted small" });
    const submit = button(SUBMIT_LABELS[mode], async () => {
      clearNode(stepMessage);
      const digits = code.value.trim();
      if (!/^[0-9]{6}$/.test(digits)) return warnIn(stepMessage, "Enter the 6 digits from the email.");
      if (mode === "forgot") {
        if (!(await strongEnough(meter, password.value, userInputs()))) return warnIn(stepMessage, WEAK);
        if (password.value !== confirm.value) return warnIn(stepMessage, "The two passwords don't match.");
      }
      const busy = mode === "sign_up" ? "Creating your keys…" : "Checking…";
      try {
        if (mode === "forgot") {
          await withBusy(submit, busy, () => commands.resetPassword(shownAddress, challenge, digits, password.value));
          password.value = "";
          confirm.value = "";
          clearNode(body);
          appendAll(body, note("Your password is changed. Sign in with it now.", "ok"),
            onSwitch ? el("div", { class: "actions" }, button("Sign in", () => onSwitch("sign_in"), "primary")) : null);
          return undefined;
        }
        const account = await withBusy(submit, busy, () => commands.emailSignUp(form(digits), mode === "reset_keys", replace));
        password.value = "";
        confirm.value = "";
        done?.(account);
      } catch (e) {
        const err = toCommandError(e);
        clearNode(stepMessage);
        if (err.kind === "account_exists") stepMessage.appendChild(existingAccount(err, () => form(code.value.trim())));
        else stepMessage.appendChild(errorPanel(err));
        reveal(stepMessage);
      }
      return undefined;
    }, mode === "reset_keys" ? "danger" : "primary");

    const again = button("Send a new code", async () => {
      status.textContent = "";
      try {
        const sent = await commands.requestEmailCode(shownAddress, PURPOSES[mode]);
        challenge = sent?.challenge ?? challenge;
        status.textContent = "Sent. Use the newest code.";
      } catch (e) {
        status.textContent = toCommandError(e).message;
      }
    }, "link");

    appendAll(body,
      el("p", null, "We sent a 6-digit code to ", el("strong", null, outside(shownAddress)), ". It expires in 10 minutes."),
      note("Can't find it? Check your Spam or Junk folder. If it's there, open it and choose “Not spam” (or “Report not spam”), so future emails from KYV reach your inbox.", "info"),
      field("Code", code),
      mode === "forgot" ? field("New password", password) : null,
      mode === "forgot" ? field("Confirm new password", confirm) : null,
      mode === "forgot" ? meter.el : null,
      el("div", { class: "actions" }, submit),
      el("p", { class: "small" }, again, " ", status),
      stepMessage);
    if (mode === "forgot") meter.update(password.value, userInputs()).catch(() => {});
    code.focus();
  }

  function existingAccount(err, currentForm) {
    return el("div", { class: "stack" },
      errorPanel(err),
      restoreCard(null, async (recovery, restore) => {
        const account = await withBusy(restore, "Restoring…", () => commands.emailRestore(currentForm(), recovery, replace));
        if (account) done?.(account);
      }),
      noBackupCard(async (reset) => {
        done?.(await withBusy(reset, "Resetting…", () => commands.emailSignUp(currentForm(), true, replace)));
      }));
  }

  return result;
}

// "Restore from your backup" of an account made on another device: `restore` runs with the
// recovery password and the button once one is typed; its failure shows in the card.
export function restoreCard(intro, restore) {
  const recovery = formInput("password", "current-password", "Recovery password");
  const message = el("div", { class: "stack-tight" });
  const choose = button("Choose backup file…", async () => {
    clearNode(message);
    if (recovery.value === "") return warnIn(message, "Enter the recovery password first.");
    try {
      await restore(recovery.value, choose);
    } catch (e) {
      failIn(message, e);
    }
    return undefined;
  }, "primary");
  return card("Restore from your backup", intro ? el("p", { class: "muted" }, intro) : null,
    field("Recovery password", recovery), el("div", { class: "actions" }, choose), message);
}

// "No backup?": `reset` runs with the button once the box is ticked; its failure shows in the card.
export function noBackupCard(reset) {
  const sure = el("input", { type: "checkbox" });
  const message = el("div", { class: "stack-tight" });
  const go = button("Reset my keys", async () => {
    clearNode(message);
    if (!sure.checked) return warnIn(message, "Tick the box to confirm first.");
    try {
      await reset(go);
    } catch (e) {
      failIn(message, e);
    }
    return undefined;
  }, "danger");
  return card("No backup?",
    el("p", null, "Resetting gives your account new keys. Files people sent you before can't be opened any more, and your other devices are signed out."),
    el("label", { class: "check" }, sure, el("span", null, "I understand that files sent to my old keys will no longer open")),
    el("div", { class: "actions" }, go),
    message);
}

export function passwordChangeCard(email) {
  const current = formInput("password", "current-password");
  const fresh = formInput("password", "new-password");
  const confirm = formInput("password", "new-password");
  const meter = passwordMeter();
  const message = el("div", { class: "stack-tight" });
  fresh.addEventListener("input", () => meter.update(fresh.value, [email]).catch(() => {}));
  const change = button("Change password", async () => {
    clearNode(message);
    if (!(await strongEnough(meter, fresh.value, [email]))) return warnIn(message, WEAK);
    if (fresh.value !== confirm.value) return warnIn(message, "The two new passwords don't match.");
    try {
      await withBusy(change, "Saving…", () => commands.changePassword(current.value, fresh.value));
    } catch (e) {
      return failIn(message, e);
    }
    current.value = "";
    fresh.value = "";
    confirm.value = "";
    meter.update("", [email]).catch(() => {});
    message.appendChild(note("Password changed.", "ok"));
    return undefined;
  }, "primary");
  return card("Password",
    el("p", { class: "muted" }, "Your password and an emailed code are needed to sign in on a new computer. It doesn't unlock your files: your keys stay on this device."),
    field("Current password", current),
    el("div", { class: "grid2" }, field("New password", fresh), field("Confirm new password", confirm)),
    meter.el,
    el("div", { class: "actions" }, change),
    message);
}
