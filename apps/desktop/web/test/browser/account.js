// Welcome, the e-mail account forms and their meter, settings, setup and the wizard.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, finish, openPage, settle, startBrowser, texts, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";
import { orgState, personalState, quietCore, unconfiguredState } from "../support/fixtures.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const GOOGLE = { name: "Google", issuer: "https://accounts.google.com" };
const account = (extra = {}) => ({
  email: "ana@example.com", provider: "Google", account: "acct-ana", created_at: 1_797_000_000,
  signing_key_id: "sig-1", kem_key_id: "kem-1", kem_public: "PUBLIC-KEY", ...extra,
});

async function welcome(core, providers) {
  quietCore(core, unconfiguredState());
  if (providers) core.answer("providers", providers);
  const view = await openPage(env, "/", { core });
  await until(view.page, () => document.querySelector(".welcome-head"));
  await settle(view.page);
  return view;
}

const warnText = (page, sel = ".note-warn") => page.$eval(sel, (n) => n.textContent.slice(1));
// A strength rating: ok from score 3 on.
const rating = (password) => {
  const score = Math.min(4, Math.floor(password.length / 4));
  return { score, ok: score >= 3, feedback: score >= 3 ? [] : ["Add another word or two.", "Uncommon words are better."] };
};

test("the backup step after signing up is drawn again when the window reloads, until Later", async () => {
  const core = new FakeCore();
  core.answer("sign_up", account());
  const view = await welcome(core, { service_url: "https://kyv.example", dev: false, providers: [GOOGLE] });
  const { page } = view;
  quietCore(core, personalState());
  await page.click('button:text-is("Continue with Google")');
  await until(page, () => document.querySelector(".panel-ok"));
  const step = () => page.$$eval("h2", (h) => h.map((x) => x.textContent));

  await page.goto(`${env.server.url}/?reloaded=1`);
  await until(page, () => document.querySelector(".panel-ok h3"));
  await settle(page);
  assert.equal(await page.textContent(".panel-ok h3"), "Signed in as ana@example.com");
  assert.deepEqual(await step(), ["Save a backup of your keys"]);
  assert.equal(await page.$(".sidebar"), null);
  assert.equal(await page.$$eval(".main > .reload-notice:first-child", (n) => n.length), 1);
  await page.click('button:text-is("Later")');
  await until(page, () => document.querySelector(".sidebar"));

  await page.reload();
  await until(page, () => document.querySelector(".sidebar"));
  await settle(page);
  assert.equal(await page.$eval(".nav-item.is-current", (n) => n.dataset.route), "send");
  assert.equal((await step()).includes("Save a backup of your keys"), false);
  await finish(view);
});

test("welcome: providers, focus, sign-up, the existing-account block and restore", async () => {
  const core = new FakeCore();
  const view = await welcome(core, { service_url: "http://localhost:8080", dev: true, providers: [GOOGLE, { name: "Apple", issuer: "https://appleid.apple.com" }] });
  const { page } = view;
  assert.equal(await page.textContent(".welcome-head h1"), "Velmora");
  assert.deepEqual(await texts(page, ".provider-buttons > *"), ["Continue with Google", "Continue with Apple", "or", "Create account with email"]);
  assert.equal(await page.getAttribute(".provider-buttons .btn:first-child", "class"), "btn btn-provider btn-google");
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), "alice", "the test account gets the focus on a development service");

  await page.click('button:text-is("Restore a Google account from a backup")');
  await page.click('button:text-is("Restore a Google account from a backup")');
  assert.equal(await page.$$eval('h2:text-is("Restore from your backup")', (h) => h.length), 1, "the restore card is added once");

  core.failOnce("sign_up", appError("account_exists", "this account already has keys on another device"));
  await page.fill('[placeholder="alice"]', " bob ");
  await page.click('button:text-is("Continue with Apple")');
  await until(page, () => document.querySelector(".panel-info h3"));
  assert.deepEqual(core.callsOf("sign_up"), [{ issuer: "https://appleid.apple.com", reset: false, devUser: "bob", replace: false }]);
  assert.equal(await page.textContent(".panel-info h3"), "Your account is set up on another device");
  await page.click('.card:has-text("No backup?") button:text-is("Reset my keys")');
  assert.equal(await warnText(page), "Tick the box to confirm first.");
  assert.equal(core.callsOf("sign_up").length, 1);

  const pending = core.defer("sign_up");
  await page.check('.card:has-text("No backup?") input[type="checkbox"]');
  await page.click('.card:has-text("No backup?") button:text-is("Reset my keys")');
  await until(page, () => !document.querySelector(".panel-info"));
  assert.equal(await page.textContent(".provider-buttons .btn:nth-child(2)"), "Signing in…", "the block goes while the sign-in runs");
  assert.deepEqual(core.callsOf("sign_up")[1], { issuer: "https://appleid.apple.com", reset: true, devUser: "bob", replace: false });
  pending.resolve(account());
  await until(page, () => document.querySelector(".panel-ok h3"));
  assert.equal(await page.textContent(".panel-ok h3"), "Signed in as ana@example.com");
  assert.equal(await page.$(".sidebar"), null, "the route is not drawn again");
  await finish(view);
});

test("welcome: no providers, a failing service, and the first backup", async () => {
  const bare = await welcome(new FakeCore(), { service_url: "https://kyv.example", dev: false, providers: [] });
  assert.equal(await bare.page.$(".or"), null);
  assert.equal(await bare.page.evaluate(() => document.activeElement.textContent), "Create account with email");
  await bare.page.click('button:text-is("Restore a Google account from a backup")');
  assert.equal(await bare.page.$('h2:text-is("Restore from your backup")'), null);
  assert.equal(await bare.page.$('[placeholder="alice"]'), null);
  await finish(bare);

  const core = new FakeCore();
  core.fail("providers", appError("unavailable", "connection refused"));
  const down = await welcome(core);
  await until(down.page, () => document.querySelector(".panel-warn"));
  assert.equal(await down.page.textContent(".panel-warn h3"), "Can't reach the KYV service");
  await down.page.click('button:text-is("Company or test server setup")');
  await until(down.page, () => document.querySelector("h1")?.textContent === "Set up Velmora");
  await finish(down);

  const signing = new FakeCore();
  signing.answer("sign_up", account());
  signing.answerOnce("save_backup", null, "/home/ana/ana.kyvbackup");
  const view = await welcome(signing, { service_url: "https://kyv.example", dev: false, providers: [GOOGLE] });
  const { page } = view;
  signing.answer("state", personalState());
  signing.answer("account_name", { first_name: "Ana", last_name: "Lind" });
  await page.click('button:text-is("Continue with Google")');
  await until(page, () => document.querySelector(".panel-ok"));
  assert.deepEqual(signing.callsOf("sign_up"), [{ issuer: GOOGLE.issuer, reset: false, devUser: null, replace: false }]);
  const [pw, again] = await page.$$('input[type="password"]');
  await pw.fill("123456789");
  await again.fill("123456789");
  await page.click('button:text-is("Save backup…")');
  assert.equal(await warnText(page), "Use at least 10 characters. A few random words work well.");
  await pw.fill("1234567890");
  await page.click('button:text-is("Save backup…")');
  assert.equal(await warnText(page), "The two passwords don't match.");
  await again.fill("1234567890");
  await page.click('button:text-is("Save backup…")');
  await eventually(() => signing.callsOf("save_backup").length === 1);
  await settle(page);
  assert.equal(await pw.inputValue(), "1234567890", "a cancelled dialog keeps the inputs");
  await page.click('button:text-is("Save backup…")');
  await until(page, () => document.querySelector(".card .note-ok"));
  assert.deepEqual(signing.callsOf("save_backup"), [{ password: "1234567890" }, { password: "1234567890" }]);
  assert.equal(await pw.inputValue(), "");
  assert.equal(await page.textContent(".card .note-ok"), "✓Backup saved. Keep it somewhere safe, away from this computer.");
  assert.equal(await page.$(".sidebar"), null);
  await page.click('button:text-is("Continue")');
  await until(page, () => document.querySelector(".sidebar"));
  await eventually(() => signing.callsOf("take_pending").length >= 1);
  await finish(view);
});

test("meter: the bar, labels and tips, and stale answers dropped", async () => {
  const core = new FakeCore();
  core.answer("password_strength", ({ password }) => rating(password));
  const view = await welcome(core, { service_url: "x", dev: false, providers: [] });
  const { page } = view;
  await page.click('button:text-is("Create account with email")');
  await until(page, () => document.querySelector(".meter-tips")?.textContent.startsWith("At least"));
  assert.equal(await page.textContent(".meter-tips"), "At least 12 characters. A few unrelated words work well.");
  assert.equal(await page.$eval(".meter-bar", (b) => b.style.width), "0px");

  const older = core.defer("password_strength");
  const newer = core.defer("password_strength");
  await page.fill('input[autocomplete="new-password"] >> nth=0', "abcd");
  await page.fill('input[autocomplete="new-password"] >> nth=0', "correct horse battery");
  await eventually(() => core.callsOf("password_strength").length >= 3);
  newer.resolve({ score: 4, ok: true, feedback: [] });
  await until(page, () => document.querySelector(".meter")?.dataset.score === "4");
  older.resolve({ score: 0, ok: false, feedback: ["Too short."] });
  await settle(page);
  assert.equal(await page.getAttribute(".meter", "data-score"), "4", "the older answer changes nothing");
  assert.equal(await page.textContent(".meter-label"), "Very strong: good to use");
  assert.equal(await page.$eval(".meter-bar", (b) => b.style.width), "100%");
  assert.equal(await page.getAttribute(".meter", "class"), "meter meter-ok");
  assert.deepEqual(core.callsOf("password_strength").at(-1), { password: "correct horse battery", inputs: ["", "", ""] });

  await page.fill('input[autocomplete="given-name"]', "Ana");
  await page.fill('input[autocomplete="new-password"] >> nth=0', "abcdefgh");
  await until(page, () => document.querySelector(".meter-label")?.textContent === "Fair");
  assert.equal(await page.$eval(".meter-bar", (b) => b.style.width), "60%");
  assert.equal(await page.textContent(".meter-tips"), "Add another word or two. Uncommon words are better.");
  assert.deepEqual(core.callsOf("password_strength").at(-1).inputs, ["", "Ana", ""]);
  await page.fill('input[autocomplete="new-password"] >> nth=0', "");
  await until(page, () => document.querySelector(".meter-label")?.textContent === "");
  assert.equal(await page.$eval(".meter-bar", (b) => b.style.width), "0px");
  await finish(view);
});

test("e-mail sign-up: local checks in order, the code step, a new code, the account", async () => {
  const core = new FakeCore();
  core.answer("password_strength", ({ password }) => rating(password));
  core.answerOnce("request_email_code", { challenge: "ch-1", expires_at: 1 }, { challenge: "ch-2", expires_at: 2 });
  core.failOnce("request_email_code", appError("unavailable", "the service did not answer"));
  core.answer("email_sign_up", account({ provider: "email" }));
  const view = await welcome(core, { service_url: "x", dev: false, providers: [] });
  const { page } = view;
  await page.click('button:text-is("Create account with email")');
  assert.equal(await page.textContent(".card h2 >> nth=-1"), "Create an account with your email");
  const step = async (expected) => {
    await page.click('button:text-is("Continue")');
    await until(page, () => document.querySelector(".note-warn"));
    assert.equal(await warnText(page), expected);
  };
  await page.fill('input[type="email"]', "ana.example.com");
  await step("Enter your email address.");
  await page.fill('input[type="email"]', " ana@example.com ");
  await step("Enter your first and last name.");
  await page.fill('input[autocomplete="given-name"]', " Ana ");
  await page.fill('input[autocomplete="family-name"]', "Lind");
  await step("Enter your password.");
  const [pw, confirm] = await page.$$('input[autocomplete="new-password"]');
  await pw.fill("short");
  await step("Choose a stronger password (see the tips under the meter).");
  await pw.fill("a long enough password");
  await confirm.fill("a long enough passw0rd");
  await step("The two passwords don't match.");
  assert.deepEqual(core.callsOf("request_email_code"), []);
  await confirm.fill("a long enough password");
  await page.click('button:text-is("Continue")');
  await until(page, () => document.querySelector(".code-input"));
  assert.deepEqual(core.callsOf("request_email_code"), [{ email: "ana@example.com", purpose: "sign_up" }]);
  assert.equal(await page.textContent(".card .stack > p:first-child"), "We sent a 6-digit code to ana@example.com. It expires in 10 minutes.");
  assert.equal(await page.textContent(".card .note-info"),
    "iCan't find it? Check your Spam or Junk folder. If it's there, open it and choose “Not spam” (or “Report not spam”), so future emails from KYV reach your inbox.");
  assert.equal(await page.evaluate(() => document.activeElement.className), "code-input");
  assert.deepEqual(await page.$eval(".code-input", (c) => [c.inputMode, c.autocomplete, c.maxLength, c.placeholder]), ["numeric", "one-time-code", 6, "123456"]);

  for (const bad of ["12345", "12345a"]) {
    await page.fill(".code-input", bad);
    await page.click('button:text-is("Create account")');
    assert.equal(await warnText(page), "Enter the 6 digits from the email.");
  }
  await page.click('button:text-is("Send a new code")');
  await until(page, () => document.querySelector(".card p.small .muted")?.textContent === "Sent. Use the newest code.");
  await page.click('button:text-is("Send a new code")');
  await until(page, () => document.querySelector(".card p.small .muted")?.textContent === "the service did not answer");
  await page.$eval(".code-input", (c) => {
    c.value = " 123456 ";
  });
  await page.click('button:text-is("Create account")');
  await until(page, () => document.querySelector(".panel-ok h3"));
  assert.deepEqual(core.callsOf("email_sign_up"), [{
    form: { email: "ana@example.com", password: "a long enough password", first_name: "Ana", last_name: "Lind", challenge: "ch-2", code: "123456" },
    reset: false, replace: false,
  }]);
  assert.equal(await page.textContent(".panel-ok h3"), "Signed in as ana@example.com");
  await finish(view);
});

test("e-mail sign-in, forgot password and the existing-account block", async () => {
  const core = new FakeCore();
  core.answer("password_strength", ({ password }) => rating(password));
  core.answer("request_email_code", { challenge: "ch", expires_at: 1 });
  core.answer("reset_password", null);
  core.failOnce("email_sign_up", appError("account_exists", "keys elsewhere"));
  core.answerOnce("email_restore", null);
  const view = await welcome(core, { service_url: "x", dev: false, providers: [] });
  const { page } = view;
  await page.click('button:text-is("Sign in with email")');
  await page.click('button:text-is("Forgot your password?")');
  assert.equal(await page.$$eval(".card h2", (h) => h.filter((x) => x.textContent === "Choose a new password").length), 1);
  assert.equal(await page.$('h2:text-is("Sign in with your email")'), null, "the form is replaced in place");
  assert.equal(await page.$('input[type="password"]'), null, "no password before the code");
  await page.fill('input[type="email"]', "ana@example.com");
  await page.click('button:text-is("Email me a code")');
  await until(page, () => document.querySelector(".code-input"));
  assert.deepEqual(core.callsOf("request_email_code"), [{ email: "ana@example.com", purpose: "reset_password" }]);
  assert.equal(await page.$$eval('input[type="password"]', (p) => p.length), 2);
  assert.ok(await page.$(".meter"));
  await page.fill(".code-input", "654321");
  const [pw, confirm] = await page.$$('input[type="password"]');
  await pw.fill("a long new password");
  await confirm.fill("a long new password");
  await page.click('button:text-is("Set new password")');
  await until(page, () => document.querySelector(".note-ok"));
  assert.deepEqual(core.callsOf("reset_password"), [{ email: "ana@example.com", challenge: "ch", code: "654321", newPassword: "a long new password" }]);
  assert.equal(await page.textContent(".note-ok"), "✓Your password is changed. Sign in with it now.");
  await page.click('.card button:text-is("Sign in")');
  await until(page, () => document.querySelector('input[autocomplete="current-password"]'));
  await page.fill('input[type="email"]', "ana@example.com");
  await page.fill('input[autocomplete="current-password"]', "a long new password");
  await page.click('button:text-is("Continue")');
  await until(page, () => document.querySelector(".code-input"));
  assert.equal(core.callsOf("request_email_code").at(-1).purpose, "sign_in");
  await page.fill(".code-input", "111111");
  await page.click('.card button:text-is("Sign in")');
  await until(page, () => document.querySelector(".panel-info h3"));
  assert.equal(await page.textContent(".panel-info h3"), "Your account is set up on another device");
  await page.click('button:text-is("Choose backup file…")');
  assert.equal(await warnText(page), "Enter the recovery password first.");
  await page.fill('[placeholder="Recovery password"]', "my recovery words");
  await page.click('button:text-is("Choose backup file…")');
  await eventually(() => core.callsOf("email_restore").length === 1);
  assert.deepEqual(core.callsOf("email_restore"), [{
    form: { email: "ana@example.com", password: "a long new password", first_name: null, last_name: null, challenge: "ch", code: "111111" },
    recoveryPassword: "my recovery words", replace: false,
  }]);
  await settle(page);
  assert.equal(await page.$(".panel-ok"), null, "no backup chosen does nothing");
  await finish(view);
});

async function settings(core, state, beforeScreen) {
  quietCore(core, state);
  const view = await openPage(env, "/", { core });
  await until(view.page, () => document.querySelector(".sidebar"));
  await eventually(() => core.callsOf("account").length >= 1 || !state.personal);
  beforeScreen?.();
  await view.page.click('[data-route="settings"]');
  await settle(view.page);
  return view;
}

test("settings (organisation): setup, presence with its choices, updates, About", async () => {
  const core = new FakeCore();
  core.answer("plugin:app|version", "0.1.7");
  core.answer("set_presence", orgState());
  core.answer("lock_now", null);
  core.answer("set_check_updates", orgState());
  core.fail("read_config_file", appError("io", "unreadable"));
  core.answerOnce("check_update", null, null);
  core.failOnce("check_update", appError("unavailable", "offline"));
  const view = await settings(core, orgState({ dev: true, presence_available: true, updates_available: true,
    prefs: { relock_minutes: 20, ask_presence: null, check_updates: false, signing_key: "keychain:kyv/acme/abc" } }));
  const { page } = view;
  assert.deepEqual(await texts(page, ".card h2"), ["Setup", "Opened files", "Signing key", "Confirm it's you", "Updates", "About"]);
  assert.deepEqual(await texts(page, ".card:first-of-type dd"), ["acme", "https://kyv.example", "https://login.acme.example", "/home/ana/.config/kyv/config.toml"]);
  assert.equal(await page.textContent(".card:nth-of-type(2) dd"), "–");
  assert.deepEqual(await texts(page, "select option"), ["5 minutes", "15 minutes", "30 minutes", "1 hour", "4 hours"]);
  assert.equal(await page.inputValue("select"), "15", "a stored value outside the choices shows 15");
  assert.equal(await page.isChecked('.check:has-text("Ask me to confirm") input'), true);
  assert.equal(await page.isChecked('.check:has-text("Check for updates") input'), false);
  await until(page, () => document.querySelector('.card:last-of-type p')?.textContent.startsWith("Velmora 0.1.7. "));
  assert.equal(await page.textContent(".card:last-of-type p"),
    "Velmora 0.1.7. All checks, sign-in binding and decryption run in the KYV client library on this device; this window only shows the results.");

  await page.click('.card:has-text("Confirm it\'s you") button:text-is("Save")');
  await until(page, () => document.querySelector(".card .note-ok"));
  assert.deepEqual(core.callsOf("set_presence"), [{ on: true, relockMinutes: 15 }]);
  await page.click('button:text-is("Lock now")');
  await until(page, () => document.querySelector(".card .note-ok")?.textContent.startsWith("✓Locked."));
  assert.doesNotMatch(await page.textContent(".card .note-ok"), /asks you to confirm/, "a development service never asks");
  await page.check('.check:has-text("Check for updates") input');
  await eventually(() => core.callsOf("set_check_updates").length === 1);
  assert.deepEqual(core.callsOf("set_check_updates"), [{ on: true }]);

  await page.click('button:text-is("Check now")');
  await until(page, () => document.querySelector('.card:has(.check) .note-ok, .card .note-warn'));
  assert.equal(await page.textContent('.card:nth-of-type(5) .note-ok'), "✓You have the latest version.");
  await page.click('button:text-is("Check now")');
  await until(page, () => document.querySelector(".card:nth-of-type(5) .note-warn"));
  assert.equal(await warnText(page, ".card:nth-of-type(5) .note-warn"), "Couldn't reach the update server. Check your internet connection and try again.");
  core.answer("check_update", { version: "0.1.8", notes: "", released_at: 1, platform: "linux-x86_64", package: {} });
  await page.click('button:text-is("Check now")');
  await until(page, () => document.querySelector(".update-banner"));
  await until(page, () => document.querySelector(".card:nth-of-type(5) .note-info"));
  assert.equal(await page.textContent(".card:nth-of-type(5) .note-info"), "iVersion 0.1.8 is available: see the banner above.");

  core.answerOnce("set_output_dir", null, "/srv/opened");
  const states = core.callsOf("state").length;
  await page.click('button:text-is("Change folder…")');
  await eventually(() => core.callsOf("set_output_dir").length === 1);
  await settle(page);
  assert.equal(core.callsOf("state").length, states, "a cancelled dialog changes nothing");
  await page.click('button:text-is("Change folder…")');
  await eventually(() => core.callsOf("state").length === states + 1, { what: "the state refreshed after a new folder" });
  await until(page, () => document.querySelector(".card h2")?.textContent === "Setup");

  await page.click('button:text-is("Change setup…")');
  await until(page, () => document.querySelector("h1")?.textContent === "Change setup");
  assert.deepEqual(core.callsOf("read_config_file"), [{ path: "/home/ana/.config/kyv/config.toml" }]);
  assert.ok(await page.$('button:text-is("Cancel")'), "an unreadable configuration still opens setup in replace mode");
  await finish(view);
});

test("settings (personal): account, backup, reset keys, sign-out; optional cards absent", async () => {
  const core = new FakeCore();
  let answered;
  core.answer("sign_up", account({ signing_key_id: "sig-2", kem_key_id: "kem-2" }));
  core.answer("sign_out", null);
  const view = await settings(core, personalState({ idp_issuer: "https://accounts.google.com", dev: true, presence_available: false }), () => {
    answered = core.defer("account");
  });
  const { page } = view;
  assert.equal(await page.textContent(".card:first-of-type .note-info"), "iChecking your account with the service…");
  assert.equal(await page.textContent(".card:nth-of-type(2)"), "Your keys");
  answered.resolve(account());
  await until(page, () => document.querySelector(".card:first-of-type dd"));
  assert.deepEqual(await texts(page, ".card:first-of-type dd"), ["ana@example.com", "Google", "acct-ana",
    await page.evaluate(() => new Date(1_797_000_000_000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }))]);
  assert.equal(await warnText(page, ".card:first-of-type .note-warn"), "Development service: test accounts only. Never use this with real data.");
  assert.deepEqual(await texts(page, ".card h2"), ["Account", "Your keys", "Backup", "Opened files", "Lost a computer?", "Sign out", "About"]);

  await page.click('button:text-is("Reset my keys…")');
  assert.equal(await warnText(page, '.card:has-text("Lost a computer?") .note-warn'), "Tick the box to confirm first.");
  await page.fill('[placeholder="alice"]', " carol ");
  await page.check('.card:has-text("Lost a computer?") input[type="checkbox"]');
  await page.click('button:text-is("Reset my keys…")');
  await until(page, () => document.querySelector('.card .note-ok'));
  assert.deepEqual(core.callsOf("sign_up"), [{ issuer: "https://accounts.google.com", reset: true, devUser: "carol", replace: true }]);
  assert.deepEqual(await texts(page, ".card:nth-of-type(2) dd"), ["sig-2", "kem-2"]);
  assert.equal(await page.textContent(".card .note-ok"), "✓New keys are ready. Save a new backup: the old one no longer matches.");

  await page.click('button:text-is("Sign out of this computer")');
  assert.equal(await warnText(page, '.card:has-text("Sign out") .note-warn'), "Tick the box to confirm first.");
  assert.deepEqual(core.callsOf("sign_out"), []);
  core.answer("state", unconfiguredState());
  core.answer("providers", { service_url: "x", dev: false, providers: [] });
  await page.check('.card:has-text("Sign out") input[type="checkbox"]');
  await page.click('button:text-is("Sign out of this computer")');
  await until(page, () => document.querySelector(".welcome-head"));
  await finish(view);
});

test("settings (e-mail account): password card and reset keys by code", async () => {
  const core = new FakeCore();
  core.answer("account", account({ provider: "email" }));
  core.answer("password_strength", ({ password }) => rating(password));
  core.answer("change_password", null);
  core.answer("request_email_code", { challenge: "ch-r", expires_at: 1 });
  core.answer("email_sign_up", account({ kem_key_id: "kem-9" }));
  const view = await settings(core, personalState({ idp_issuer: "kyv:email" }));
  const { page } = view;
  await until(page, () => document.querySelector(".card:first-of-type dd"));
  const card = '.card:has(h2:text-is("Password"))';
  await page.fill(`${card} input[autocomplete="current-password"]`, "old one");
  await page.fill(`${card} input[autocomplete="new-password"] >> nth=0`, "a much longer password");
  await page.fill(`${card} input[autocomplete="new-password"] >> nth=1`, "a much longer passw0rd");
  await page.click('button:text-is("Change password")');
  assert.equal(await warnText(page, `${card} .note-warn`), "The two new passwords don't match.");
  assert.deepEqual(core.callsOf("password_strength").at(-1).inputs, ["ana@example.com"]);
  await page.fill(`${card} input[autocomplete="new-password"] >> nth=1`, "a much longer password");
  await page.click('button:text-is("Change password")');
  await until(page, () => document.querySelector(".card .note-ok"));
  assert.deepEqual(core.callsOf("change_password"), [{ current: "old one", new: "a much longer password" }]);
  assert.equal(await page.inputValue(`${card} input[autocomplete="current-password"]`), "");

  const reset = '.card:has(h2:text-is("Reset your keys"))';
  assert.equal(await page.inputValue(`${reset} input[type="email"]`), "ana@example.com");
  await page.fill(`${reset} input[type="password"]`, "my password");
  await page.click(`${reset} button:text-is("Continue")`);
  await until(page, () => document.querySelector(".code-input"));
  assert.deepEqual(core.callsOf("request_email_code"), [{ email: "ana@example.com", purpose: "sign_in" }]);
  assert.equal(await page.getAttribute(`${reset} button:text-is("Reset my keys")`, "class"), "btn btn-danger");
  await page.fill(".code-input", "222222");
  await page.click(`${reset} button:text-is("Reset my keys")`);
  await until(page, () => [...document.querySelectorAll(".note-ok")].some((n) => n.textContent.includes("New keys are ready")));
  assert.deepEqual(core.callsOf("email_sign_up"), [{
    form: { email: "ana@example.com", password: "my password", first_name: null, last_name: null, challenge: "ch-r", code: "222222" },
    reset: true, replace: true,
  }]);
  assert.deepEqual(await texts(page, ".card:nth-of-type(2) dd"), ["sig-1", "kem-9"]);
  await finish(view);
});

async function setup(core, state = unconfiguredState()) {
  quietCore(core, state);
  core.answer("providers", { service_url: "x", dev: false, providers: [] });
  const view = await openPage(env, "/", { core });
  await until(view.page, () => document.querySelector(".welcome-head"));
  await view.page.click('button:text-is("Company or test server setup")');
  await until(view.page, () => document.querySelector(".screen-head h1"));
  return view;
}

test("setup: four fields, verify with the rewritten failure, import without dev, save", async () => {
  const core = new FakeCore();
  core.answer("pick", "/home/ana/acme.toml");
  core.answer("read_config_file", { service_url: "https://kyv.acme.example", registry_key: "ab".repeat(32), org_id: "acme",
    idp_client_id: "kyv-desktop", dev: true, default_output_dir: "/srv/out" });
  core.failOnce("setup_verify", "registry key fingerprint mismatch");
  core.failOnce("setup_verify", appError("unavailable", "connection refused"));
  core.answer("setup_verify", { service_id: "kyv-eu", service_url: "https://kyv.acme.example", org_id: "acme",
    org_display_name: "Acme", idp_issuer: "https://login.acme.example", can_receive: false });
  core.answer("setup_save", {});
  const view = await setup(core);
  const { page } = view;
  assert.equal(await page.textContent("h1"), "Set up Velmora");
  assert.equal(await page.$('button:text-is("Cancel")'), null);
  await page.click('button:text-is("Verify")');
  assert.equal(await warnText(page), "Fill in all four fields.");
  await page.click('button:text-is("Import config file…")');
  await until(page, () => document.querySelector(".note-info"));
  assert.equal(await page.textContent(".note-info"), "iDetails imported. Verify them before saving.");
  assert.equal(await page.isChecked('input[type="checkbox"]'), false, "a development flag in a file counts only in development mode");

  await page.click('button:text-is("Verify")');
  await until(page, () => document.querySelector(".panel-warn"));
  assert.equal(await page.textContent(".panel-warn h3"), "Check the details");
  assert.equal(await page.textContent(".panel-warn > p"), "Couldn't verify with this registry key fingerprint: registry key fingerprint mismatch.");
  await page.click('button:text-is("Verify")');
  await until(page, () => document.querySelector(".panel-warn h3")?.textContent === "Can't reach the KYV service");
  await page.click('button:text-is("Verify")');
  await until(page, () => document.querySelector(".panel-ok"));
  assert.deepEqual(await texts(page, ".panel-ok dd"), ["kyv-eu (https://kyv.acme.example)", "Acme (acme)", "https://login.acme.example", "No (no key agent yet; you can still send)"]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Save and continue");
  const form = { service_url: "https://kyv.acme.example", registry_key: "ab".repeat(32), org_id: "acme", idp_client_id: "kyv-desktop", dev: false, default_output_dir: "/srv/out" };
  assert.deepEqual(core.callsOf("setup_verify").at(-1), { form });
  core.answer("state", orgState());
  await page.click('button:text-is("Save and continue")');
  await until(page, () => document.querySelector(".sidebar"));
  assert.deepEqual(core.callsOf("setup_save"), [{ form, replace: false }]);
  await finish(view);

  const devCore = new FakeCore();
  devCore.answer("pick", "/home/ana/acme.toml");
  devCore.answer("read_config_file", { service_url: "http://localhost:8080", registry_key: "cd".repeat(32), org_id: "acme", idp_client_id: "c", dev: true, default_output_dir: null });
  const dev = await setup(devCore, { ...unconfiguredState(), dev: true });
  await dev.page.click('button:text-is("Import config file…")');
  await until(dev.page, () => document.querySelector(".note-info"));
  assert.equal(await dev.page.isChecked('input[type="checkbox"]'), true, "in development mode the file's flag is taken");
  await finish(dev);
});

test("wizard: the id suggestion, the request, the proof step, the DNS rewrite, the keys step", async () => {
  const core = new FakeCore();
  const pendingOrg = (request) => ({ request, txt_name: "_kyv.example-labs.com", txt_value: "kyv-verify=Zm9v", registered_at: 1 });
  core.answer("onboard_register", ({ req }) => pendingOrg(req));
  core.failOnce("onboard_complete", appError("invalid", "DNS TXT record _kyv.example-labs.com not found"));
  core.failOnce("onboard_complete", appError("unavailable", "timed out"));
  core.answer("onboard_complete", {});
  core.answer("create_signing_key", { key_id: "0a1b2c3d4e5f60718293a4b5c6d7e8f9" });
  const view = await setup(core);
  const { page } = view;
  await page.click('button:text-is("Register a new organization…")');
  await until(page, () => document.querySelector(".wizard"));
  assert.deepEqual(await page.$$eval(".wizard li", (l) => l.map((x) => `${x.textContent}:${x.className}`)),
    ["Details:is-active", "Prove your domain:", "Sign in:", "Keys:"]);
  const id = '[placeholder="e.g. example-labs"]';
  await page.fill('[placeholder="e.g. Example Labs"]', "Example Labs GmbH & Co.");
  assert.equal(await page.inputValue(id), "example-labs-gmbh-co");
  await page.fill('[placeholder="e.g. Example Labs"]', "x".repeat(80));
  assert.equal((await page.inputValue(id)).length, 63);
  await page.fill('[placeholder="e.g. Example Labs"]', "Example Labs");
  await page.click('button:text-is("Register")');
  assert.equal(await warnText(page), "Fill in every field (the key agent is optional).");
  await page.fill('input[type="url"] >> nth=0', "https://kyv.example.com");
  await page.fill('[placeholder="64 hex characters"]', "ef".repeat(32));
  await page.fill('[placeholder="e.g. example.com"]', " Example-Labs.COM ");
  await page.fill('input[type="url"] >> nth=2', "https://login.example-labs.com");
  await page.fill('[placeholder="e.g. kyv-desktop"]', "kyv-desktop");
  await page.check('input[type="checkbox"]');
  await page.click('button:text-is("Register")');
  await until(page, () => document.querySelector(".wizard li.is-done"));
  assert.deepEqual(core.callsOf("onboard_register"), [{ req: {
    service_url: "https://kyv.example.com", registry_key: "ef".repeat(32), org_id: "example-labs", display_name: "Example Labs",
    domain: "example-labs.com", idp_issuer: "https://login.example-labs.com", idp_client_id: "kyv-desktop", group_claim: null,
    key_agent_url: null, dev: true, default_output_dir: null,
  } }]);
  assert.equal(await page.textContent("h1"), "Prove example-labs.com is yours");
  assert.deepEqual(await page.$$eval(".wizard li", (l) => l.map((x) => x.className)), ["is-done", "is-active", "", ""]);
  assert.deepEqual(await texts(page, ".facts dd .mono"), ["_kyv.example-labs.com", "kyv-verify=Zm9v"]);
  assert.equal(await page.textContent('.card:has-text("Then sign in") > p'),
    "Your browser opens https://login.example-labs.com. Sign in as the person who will administer Example Labs in KYV.");

  await page.evaluate(() => Object.defineProperty(navigator.clipboard, "writeText", { configurable: true, value: () => Promise.reject(new Error("denied")) }));
  await page.click('.facts button:text-is("Copy") >> nth=0');
  await until(page, () => document.querySelector(".facts button")?.textContent === "Select and copy");
  await page.evaluate(() => Object.defineProperty(navigator.clipboard, "writeText", { configurable: true, value: (t) => { window.__copied = t; return Promise.resolve(); } }));
  await page.click('.facts button:text-is("Copy") >> nth=0');
  await until(page, () => document.querySelectorAll(".facts button")[1]?.textContent === "Copied");
  assert.equal(await page.evaluate(() => window.__copied), "kyv-verify=Zm9v");

  await page.fill('[placeholder="first administrator\'s test user"]', " root ");
  await page.click('button:text-is("Verify and sign in")');
  await until(page, () => document.querySelector(".panel-stop, .panel-warn"));
  assert.equal(await page.textContent(".panel > p"), "The DNS record wasn't found yet. DNS changes can take a while; try again in a few minutes.");
  await page.click('button:text-is("Verify and sign in")');
  await until(page, () => document.querySelector(".panel-warn h3")?.textContent === "Can't reach the KYV service");
  core.answer("state", orgState({ org_id: "example-labs" }));
  await page.click('button:text-is("Verify and sign in")');
  await until(page, () => document.querySelector("h1")?.textContent === "Welcome, example-labs is verified");
  assert.deepEqual(core.callsOf("onboard_complete"), Array(3).fill({ devUser: "root", replace: false }));
  await page.click(`button:text-is("Create this computer's signing key")`);
  await until(page, () => document.querySelector(".note-ok"));
  assert.equal(await page.textContent(".note-ok"), "✓Signing key 0a1b2c3d4e5f… created in this computer's keychain and registered.");
  assert.equal(await page.isDisabled(`button:text-is("Create this computer's signing key")`), true);
  await finish(view);
});

test("setup with a registration pending resumes at the proof step; Start over", async () => {
  const core = new FakeCore();
  const request = { service_url: "s", registry_key: "k", org_id: "acme", display_name: "Acme", domain: "acme.example",
    idp_issuer: "https://login.acme.example", idp_client_id: "c", group_claim: null, key_agent_url: null, dev: false, default_output_dir: null };
  core.answer("onboard_cancel", null);
  const view = await setup(core, { ...unconfiguredState(), prefs: { pending_org: { request, txt_name: "n", txt_value: "v", registered_at: 1 } } });
  const { page } = view;
  assert.equal(await page.textContent("h1"), "Prove acme.example is yours");
  assert.equal(await page.$("[placeholder=\"first administrator's test user\"]"), null);
  core.answer("state", unconfiguredState());
  await page.click('button:text-is("Start over")');
  await until(page, () => document.querySelector("h1")?.textContent === "Register a new organization");
  assert.equal(core.callsOf("onboard_cancel").length, 1);
  await finish(view);
});
