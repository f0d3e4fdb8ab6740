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

async function boot(core, options = {}) {
  const view = await openPage(env, "/", { core, ...options });
  await until(view.page, () => document.querySelector("#app").children.length > 0);
  await settle(view.page);
  return view;
}

const navLabels = (page) => texts(page, ".nav-item > span:first-child");
const current = (page) => page.$eval(".nav-item.is-current", (n) => n.dataset.route);

test("navigation per account state", async () => {
  const personal = await boot(quietCore(new FakeCore(), personalState()));
  assert.deepEqual(await navLabels(personal.page), ["Send", "Open", "History", "Requests", "Settings"]);
  assert.equal(await current(personal.page), "send");
  assert.equal(await personal.page.$eval(".nav-item.is-current", (n) => n.getAttribute("aria-current")), "page");
  assert.equal(await personal.page.textContent(".who-name"), "ana@example.com");
  await finish(personal);

  const org = await boot(quietCore(new FakeCore(), orgState({ dev: true })));
  assert.deepEqual(await navLabels(org.page), ["Open", "Protect & send", "Admin", "Settings"]);
  assert.equal(await current(org.page), "open");
  assert.equal(await org.page.textContent(".who"), "acmedev");
  await org.page.click('[data-route="admin"]');
  assert.equal(await current(org.page), "admin");
  await finish(org);

  const bare = await boot(quietCore(new FakeCore(), unconfiguredState()));
  assert.equal(await bare.page.$(".sidebar"), null);
  assert.equal(await bare.page.$eval(".shell", (n) => n.className), "shell shell-bare");
  assert.equal(await bare.page.textContent("h1"), "Velmora");
  assert.deepEqual(bare.core.callsOf("account"), [], "no suspension probe without a personal account");
  await finish(bare);
});

test("requests badge: absent at 0, the count above, kept when a refresh fails", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("requests", []);
  const view = await boot(core, { clock: true });
  assert.equal(await view.page.$(".nav-badge"), null);
  core.failOnce("requests", appError("suspended", "your KYV account is suspended", { exit_code: 1 }));
  await view.page.clock.runFor(20_000);
  await eventually(() => core.callsOf("account").length >= 2);
  assert.equal(core.callsOf("account").length, 2, "a suspended answer starts the suspension probe");
  core.answer("requests", [{ request_id: "r1" }, { request_id: "r2" }]);
  await view.page.clock.runFor(20_000);
  await until(view.page, () => document.querySelector(".nav-badge"));
  assert.equal(await view.page.textContent(".nav-badge"), "2");
  assert.equal(await view.page.getAttribute(".nav-badge", "aria-label"), "2 waiting");
  core.fail("requests", appError("unavailable", "KYV service unavailable: timed out"));
  await view.page.clock.runFor(20_000);
  await eventually(() => core.callsOf("requests").length >= 4);
  assert.equal(core.callsOf("requests").length, 4);
  assert.equal(await view.page.textContent(".nav-badge"), "2");
  await finish(view);
});

test("handed-over files: only the last is opened; leaving the open screen cancels", async () => {
  const core = quietCore(new FakeCore(), orgState());
  core.answerOnce("take_pending", ["/tmp/a.kyv", "/tmp/b.kyv", "/tmp/c.kyv"]);
  core.answer("status", () => new Promise(() => {}));
  const view = await boot(core);
  await until(view.page, () => document.querySelector(".file-head h1")?.textContent === "c.kyv");
  assert.deepEqual(core.callsOf("status"), [{ path: "/tmp/c.kyv" }]);

  core.answerOnce("take_pending", ["/tmp/d.kyv"]);
  await core.emit("open-file", null);
  await until(view.page, () => document.querySelector(".file-head h1")?.textContent === "d.kyv");
  assert.equal(core.callsOf("cancel_open").length, 0, "drawing the open screen again does not cancel");

  await view.page.click('[data-route="settings"]');
  await eventually(() => core.callsOf("cancel_open").length >= 1);
  assert.equal(core.callsOf("cancel_open").length, 1);
  await view.page.click('[data-route="admin"]');
  await settle(view.page);
  assert.equal(core.callsOf("cancel_open").length, 1, "only leaving the open screen cancels");
  await finish(view);
});

test("drops: a sealed file opens, other files are ignored, only drop events count", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", () => new Promise(() => {}));
  const view = await boot(core);
  await view.page.click('[data-route="history"]');
  await core.emit("drag-drop", { type: "drop", paths: ["/home/ana/notes.txt"] });
  await core.emit("drag-drop", { type: "over", paths: ["/home/ana/x.kyv"] });
  await settle(view.page);
  assert.equal(await current(view.page), "history");
  await core.emit("drag-drop", { type: "drop", paths: ["/home/ana/notes.txt", "/home/ana/Report.KYV", "/home/ana/b.kyv"] });
  await until(view.page, () => document.querySelector(".file-head h1")?.textContent === "Report.KYV");
  assert.equal(await current(view.page), "open");
  await finish(view);
});

test("focus probes: none at 20 s, one at 40 s, none 10 s later", async () => {
  const core = quietCore(new FakeCore(), personalState());
  const view = await boot(core, { clock: true });
  const probes = () => core.callsOf("account").length;
  assert.equal(probes(), 1, "the start-up probe");
  const focusAt = async (ms) => {
    await view.page.clock.runFor(ms);
    await view.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(view.page);
  };
  await focusAt(20_000);
  assert.equal(probes(), 1);
  await focusAt(20_000);
  assert.equal(probes(), 2);
  await focusAt(10_000);
  assert.equal(probes(), 2);
  await view.page.clock.runFor(20_000);
  await eventually(() => probes() >= 3);
  assert.equal(probes(), 3, "the 60-second probe");
  await finish(view);
});

test("update banner: Later keeps the same version dismissed; another version comes back", async () => {
  const core = quietCore(new FakeCore(), personalState({ updates_available: true }));
  core.answer("check_update", { version: "0.1.8", notes: "Faster opening.", released_at: 1, platform: "linux-x86_64", package: {} });
  const view = await boot(core, { clock: true });
  await until(view.page, () => document.querySelector(".update-banner"));
  assert.equal(await view.page.textContent(".update-banner h3"), "Version 0.1.8 is available");
  assert.deepEqual(await texts(view.page, ".update-banner .btn"), ["Install 0.1.8 and restart", "Later"]);
  await view.page.click('button:text-is("Later")');
  assert.equal(await view.page.$(".update-banner"), null);
  assert.equal(await view.page.textContent(".nav-update"), "iUpdate to 0.1.8");

  await view.page.clock.runFor(10_800_000);
  await eventually(() => core.callsOf("check_update").length >= 2);
  assert.equal(core.callsOf("check_update").length, 2);
  assert.equal(await view.page.$(".update-banner"), null, "the same version stays dismissed");

  core.answer("check_update", { version: "0.1.9", notes: "", released_at: 2, platform: "linux-x86_64", package: {} });
  await view.page.clock.runFor(10_800_000);
  await until(view.page, () => document.querySelector(".update-banner"));
  assert.equal(await view.page.textContent(".update-banner h3"), "Version 0.1.9 is available");
  assert.equal(await view.page.$(".nav-update"), null);

  core.failOnce("install_update", appError("other", "the package signature does not match"));
  await view.page.click('button:text-is("Install 0.1.9 and restart")');
  await until(view.page, () => document.querySelector(".update-banner .panel-warn"));
  assert.equal(await view.page.textContent(".update-banner .panel-warn h3"), "Something went wrong");
  await finish(view);
});

test("suspended account: the suspended screen on every route, Check again", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.fail("account", appError("suspended", "your KYV account is suspended", { exit_code: 1 }));
  const view = await boot(core);
  await until(view.page, () => document.querySelector(".panel-stop h3"));
  assert.equal(await view.page.textContent(".panel-stop h3"), "Your KYV account is suspended");
  assert.equal(await view.page.$(".sidebar"), null);
  assert.equal(await view.page.textContent(".main > p:last-child"), "Signed in as ana@example.com.");
  await view.page.click('button:text-is("Check again")');
  await until(view.page, () => document.querySelector(".main > p.muted.small")?.textContent === "Still suspended.");
  await core.emit("drag-drop", { type: "drop", paths: ["/a.kyv"] });
  await settle(view.page);
  assert.deepEqual(core.callsOf("status"), [], "drops do nothing while suspended");

  core.answer("account", { email: "ana@example.com" });
  await view.page.click('button:text-is("Check again")');
  await until(view.page, () => document.querySelector(".sidebar"));
  assert.equal(await current(view.page), "send");
  await finish(view);
});

test("name screen until a name is saved", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("account_name", { first_name: "", last_name: "" });
  core.answer("set_account_name", { first_name: "Ana", last_name: "Lind" });
  const view = await boot(core);
  await until(view.page, () => document.querySelector(".card h2")?.textContent === "What's your name?");
  assert.equal(await view.page.$(".sidebar"), null);
  assert.equal(await view.page.evaluate(() => document.activeElement.autocomplete), "given-name");
  await view.page.fill('input[autocomplete="given-name"]', "Ana");
  await view.page.click('button:text-is("Continue")');
  await until(view.page, () => document.querySelector(".note-warn"));
  assert.equal(await view.page.textContent(".note-warn"), "!Enter your first and last name.");
  assert.deepEqual(core.callsOf("set_account_name"), []);
  await view.page.fill('input[autocomplete="family-name"]', " Lind ");
  await view.page.press('input[autocomplete="family-name"]', "Enter");
  await until(view.page, () => document.querySelector(".sidebar"));
  assert.deepEqual(core.callsOf("set_account_name"), [{ first: "Ana", last: " Lind " }]);
  assert.equal(await current(view.page), "send");
  await finish(view);
});

test("presence hint exists only under Windows and follows the event", async () => {
  const linux = await boot(quietCore(new FakeCore(), personalState()));
  assert.equal(await linux.page.$(".presence-hint"), null);
  await finish(linux);

  const core = quietCore(new FakeCore(), personalState());
  const windows = await boot(core, { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36" });
  assert.equal(await windows.page.isVisible(".presence-hint"), false);
  await core.emit("presence", true);
  assert.equal(await windows.page.isVisible(".presence-hint"), true);
  await windows.page.click('[data-route="open"]');
  assert.equal(await windows.page.isVisible(".presence-hint"), true, "drawing the window keeps the hint");
  await core.emit("presence", false);
  assert.equal(await windows.page.isVisible(".presence-hint"), false);
  await finish(windows);
});

test("a window the shell reloaded says so until dismissed, and the mark leaves its address", async () => {
  const view = await openPage(env, "/?reloaded=1", { core: quietCore(new FakeCore(), personalState()) });
  const { page } = view;
  await until(page, () => document.querySelector(".sidebar"));
  await settle(page);
  assert.equal(await page.evaluate(() => location.pathname + location.search), "/");
  const notice = ".main > .reload-notice:first-child";
  assert.equal(await page.getAttribute(notice, "role"), "status");
  assert.equal(await page.textContent(`${notice} p`), "This window had to reload: its page stopped unexpectedly.");
  await page.click('[data-route="open"]');
  assert.equal(await page.$$eval(".reload-notice", (n) => n.length), 1, "it stays on the next screen");
  await page.click(`${notice} button:text-is("Dismiss")`);
  assert.equal(await page.$(".reload-notice"), null);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "H1");
  await page.click('[data-route="send"]');
  assert.equal(await page.$(".reload-notice"), null);
  await finish(view);

  const plain = await boot(quietCore(new FakeCore(), personalState()));
  assert.equal(await plain.page.$(".reload-notice"), null);
  await finish(plain);
});

test("what the last run left unfinished heads every screen once, until dismissed", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answerOnce("take_stopped", [
    { job: "open", name: "big.kyv", asked: true },
    { job: "send", name: "report.pdf", asked: false },
  ]);
  const view = await boot(core);
  const { page } = view;
  const notice = ".main > .stopped-notice:first-child";
  assert.equal(await page.getAttribute(notice, "role"), "status");
  assert.deepEqual(await texts(page, `${notice} li`), [
    "Velmora stopped while opening big.kyv; the unfinished copy was removed.",
    "Velmora stopped while sending report.pdf; nothing was sent.",
  ]);
  await page.click('[data-route="open"]');
  assert.equal(await page.$$eval(".stopped-notice", (n) => n.length), 1, "it stays on the next screen");
  await page.click(`${notice} button:text-is("Dismiss")`);
  assert.equal(await page.$(".stopped-notice"), null);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "H1");
  // Taken once: a page loaded again is not told again.
  await page.reload();
  await until(page, () => document.querySelector(".sidebar"));
  await settle(page);
  assert.equal(await page.$(".stopped-notice"), null);
  assert.equal(core.callsOf("take_stopped").length, 2);
  await finish(view);
});
