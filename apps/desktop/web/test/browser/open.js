import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, finish, openPage, settle, startBrowser, texts, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";
import { openResult, orgState, personalState, quietCore, statusView } from "../support/fixtures.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

// Boots the main page and hands `path` over, as a double-click on a sealed file does.
async function openScreen(core, path = "/home/ana/Downloads/report.kyv") {
  core.answerOnce("take_pending", [path]);
  const view = await openPage(env, "/", { core });
  await until(view.page, () => document.querySelector(".file-head"));
  await settle(view.page);
  return view;
}

const marks = (page) => page.$$eval(".timeline .step", (items) => items.map((li) =>
  [...li.classList].filter((c) => c.startsWith("is-")).join(" ")));
const actionLabels = (page) => texts(page, ".panel .actions .btn");

// The open answers only when the test says so; progress goes out as the core would send it.
function scriptedOpen(core, command = "open") {
  return core.defer(command);
}

test("personal open: the rules step awaits approval, Stop waiting, then the next step", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", statusView());
  const view = await openScreen(core);
  assert.deepEqual(await texts(view.page, ".facts dt"), ["From", "To", "Sent", "Expires", "Protection"]);
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(2)", (n) => n.textContent), "You and 2 others");
  assert.match(await view.page.$eval(".facts dd:nth-of-type(5)", (n) => n.textContent), /^✓Maximum \(KYV-2\) ML-KEM/);
  assert.equal(await view.page.evaluate(() => document.activeElement.textContent), "Open securely");

  const open = scriptedOpen(core);
  await view.page.click('button:text-is("Open securely")');
  await until(view.page, () => window.__fakeListenerCount("open-progress") === 1);
  assert.deepEqual(await texts(view.page, ".step-label"), ["Checking the file", "Sender's signature verified",
    "Connecting to the KYV service", "Checking the sender's rules", "Access approved", "Decrypting on this device"]);
  await core.emit("open-progress", { step: "verifying", index: 1, sender: null });
  await core.emit("open-progress", { step: "signature_valid", index: 2, sender: "Bea Ortiz" });
  await core.emit("open-progress", { step: "authenticating", index: 4, sender: null });
  assert.deepEqual(await marks(view.page), ["is-done", "is-active", "is-pending", "is-pending", "is-pending", "is-pending"],
    "an organisation-only step changes nothing");
  assert.equal(await view.page.textContent('[data-step="signature_valid"] .step-label'), "Sender's signature verified (Bea Ortiz)");

  await core.emit("open-progress", { step: "connecting", index: 3, sender: null });
  await core.emit("open-progress", { step: "awaiting_approval", index: 5, sender: "Bea Ortiz" });
  assert.deepEqual(await marks(view.page), ["is-done", "is-done", "is-done", "is-active", "is-pending", "is-pending"]);
  assert.equal(await view.page.textContent('[data-step="checking_authorization"] .step-label'), "Waiting for Bea Ortiz to approve");
  assert.equal(await view.page.textContent('[data-step="checking_authorization"] .step-hint-show'),
    "They've been notified in the app and by email. You can wait here, or cancel and open the file again later.");
  await view.page.click('button:text-is("Stop waiting")');
  await eventually(() => core.callsOf("cancel_open").length >= 1);
  assert.equal(core.callsOf("cancel_open").length, 1);

  await core.emit("open-progress", { step: "access_approved", index: 6, sender: null });
  assert.equal(await view.page.$('button:text-is("Stop waiting")'), null);
  await core.emit("open-progress", { step: "decrypting", index: 7, sender: null });
  open.resolve(openResult({ can_open: false, classification: "internal" }));
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.deepEqual(await marks(view.page), Array(6).fill("is-done"));
  assert.equal(await view.page.textContent(".panel-ok h3"), "File opened");
  assert.deepEqual(await texts(view.page, ".panel-ok dt"), ["File", "Size", "From", "Classification", "Saved to"]);
  assert.deepEqual(await texts(view.page, ".panel-ok dd"), ["report.pdf", "1.5 KB", "Bea Ortiz", "internal", "/home/ana/KYV/report.pdf"]);
  assert.equal(await view.page.textContent(".panel-ok p.muted"),
    "This kind of file isn't opened automatically. Use Show in folder and open it yourself if you trust it.");
  assert.deepEqual(await actionLabels(view.page), ["Show in folder", "Open another file"]);
  assert.equal(await view.page.getAttribute('button:text-is("Show in folder")', "class"), "btn btn-primary");
  assert.equal(await view.page.evaluate(() => window.__fakeListenerCount("open-progress")), 0);
  await view.page.click('button:text-is("Show in folder")');
  await eventually(() => core.callsOf("reveal").length >= 1);
  assert.deepEqual(core.callsOf("reveal"), [{ path: "/home/ana/KYV/report.pdf" }]);
  assert.deepEqual(core.callsOf("open"), [{ path: "/home/ana/Downloads/report.kyv", outputDir: null, devUser: null }]);
  await finish(view);
});

test("the action set per error kind", async () => {
  const cases = [
    [appError("output_exists", "x already exists", { path: "/home/ana/KYV/report.pdf" }), ["Choose another folder…", "Open another file"]],
    [appError("view_unsupported", "view-only files can't be shown on this computer"), ["Open another file"]],
    [appError("denied", "access denied: declined", { deny_reason: "declined", exit_code: 1 }), ["Open another file"]],
    [appError("unavailable", "KYV service unavailable: timed out"), ["Try again", "Open another file"]],
    [appError("cancelled", "cancelled"), ["Try again", "Open another file"]],
    [appError("rejected", "artifact rejected: bad signature", { exit_code: 1 }), ["Open another file"]],
  ];
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", statusView());
  const view = await openScreen(core);
  for (const [failure, labels] of cases) {
    core.failOnce("open", failure);
    await view.page.click('button:text-is("Open securely")');
    await until(view.page, () => document.querySelector(".panel[role=alert]"));
    assert.deepEqual(await actionLabels(view.page), labels, failure.kind);
    assert.deepEqual(await marks(view.page), ["is-failed", ...Array(5).fill("is-pending")], "failed before any progress");
    if (labels[0] === "Try again") await view.page.click('button:text-is("Try again")');
    else await view.page.click('button:text-is("Open another file")').then(() => openAgain(view.page, core));
  }
  assert.equal(core.callsOf("status").length, 5, "Try again goes back to the confirmation without a new status");

  core.failOnce("open", cases[0][0]);
  core.answerOnce("pick", "/home/ana/Elsewhere");
  core.answerOnce("open", openResult({ path: "/home/ana/Elsewhere/report.pdf" }));
  await view.page.click('button:text-is("Open securely")');
  await view.page.click('button:text-is("Choose another folder…")');
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.deepEqual(core.callsOf("pick").at(-1), { kind: "output_dir" });
  assert.deepEqual(core.callsOf("open").at(-1), { path: "/home/ana/Downloads/report.kyv", outputDir: "/home/ana/Elsewhere", devUser: null });
  await finish(view);
});

// From the drop area, choose the same file again.
async function openAgain(page, core, shown = ".card .facts") {
  core.answerOnce("pick", "/home/ana/Downloads/report.kyv");
  await page.click('button:text-is("Choose file…")');
  await until(page, (selector) => document.querySelector(selector), shown);
}

test("a failure after progress marks the running step; the organisation's steps and sign-in", async () => {
  const core = quietCore(new FakeCore(), orgState());
  core.answer("status", statusView());
  const view = await openScreen(core);
  assert.deepEqual(await texts(view.page, ".facts dt"), ["From", "To", "Sent", "Expires", "Policy", "Protection"]);
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(1)", (n) => n.textContent), "globex ✓signature verified");
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(2)", (n) => n.textContent), "acme (your organization)");
  const open = scriptedOpen(core);
  await view.page.click('button:text-is("Open securely")');
  await until(view.page, () => window.__fakeListenerCount("open-progress") === 1);
  await core.emit("open-progress", { step: "connecting", index: 3, sender: null });
  await core.emit("open-progress", { step: "authenticating", index: 4, sender: null });
  assert.equal(await view.page.isVisible('[data-step="authenticating"] .step-hint'), true);
  assert.equal(await view.page.isVisible('[data-step="verifying"] .step-hint'), false);
  open.reject(appError("login", "login failed: the browser sign-in timed out"));
  await until(view.page, () => document.querySelector(".panel[role=alert]"));
  assert.deepEqual(await marks(view.page), ["is-done", "is-done", "is-done", "is-failed", "is-pending", "is-pending", "is-pending"]);
  assert.equal(await view.page.textContent(".panel h3"), "Sign-in didn't complete");
  assert.equal(await view.page.textContent(".panel details code"), "login failed: the browser sign-in timed out");
  assert.deepEqual(core.callsOf("open"), [{ path: "/home/ana/Downloads/report.kyv", outputDir: null, devUser: null }]);
  await finish(view);
});

test("refusals before opening: another organisation, expired, view-only for an organisation", async () => {
  const core = quietCore(new FakeCore(), orgState());
  core.answerOnce("status", statusView({ for_you: false, recipient_org: "initech", my_org: "acme" }));
  const view = await openScreen(core);
  assert.equal(await view.page.textContent(".panel h3"), "This file wasn't sent to your organization");
  assert.equal(await view.page.textContent(".panel p"),
    "It's addressed to initech, not to your organization (acme). Only the organization it was sent to can open it.");
  assert.equal(await view.page.$(".panel details"), null);
  assert.deepEqual(await actionLabels(view.page), ["Open another file"]);

  core.answerOnce("status", statusView({ expired: true }));
  await view.page.click('button:text-is("Open another file")');
  await openAgain(view.page, core, ".panel[role=alert]");
  assert.equal(await view.page.textContent(".panel h3"), "This file has expired");

  core.answerOnce("status", statusView({ view_only: true }));
  await view.page.click('button:text-is("Open another file")');
  await openAgain(view.page, core, ".panel[role=alert]");
  assert.equal(await view.page.textContent(".panel h3"), "The service didn't accept this");
  assert.equal(await view.page.textContent(".panel p"), "View-only files can only be shown to a personal account in the app.");

  core.failOnce("status", appError("unavailable", "KYV service unavailable: connection refused"));
  core.answerOnce("status", statusView());
  await view.page.click('button:text-is("Open another file")');
  await openAgain(view.page, core, ".panel[role=alert]");
  assert.deepEqual(await actionLabels(view.page), ["Try again", "Open another file"]);
  await view.page.click('button:text-is("Try again")');
  await until(view.page, () => document.querySelector(".card .facts"));
  await finish(view);
});

test("personal account: not sent to you; a view-only file on a computer that can't show it", async () => {
  const core = quietCore(new FakeCore(), personalState({ view_supported: false }));
  core.answerOnce("status", statusView({ for_you: false }));
  core.answer("status", statusView({ view_only: true, recipients: ["ana", "bea"] }));
  const view = await openScreen(core);
  assert.equal(await view.page.textContent(".panel h3"), "This file wasn't sent to you");
  await view.page.click('button:text-is("Open another file")');
  await openAgain(view.page, core);
  assert.deepEqual(await texts(view.page, ".facts dt"), ["From", "To", "Sent", "Expires", "Kind", "Protection"]);
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(2)", (n) => n.textContent), "You and 1 other");
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(5)", (n) => n.textContent), "View only shown in this app, can't be saved");
  assert.equal(await view.page.textContent(".note-stop"),
    "✕This computer can't show view-only files: it can't block screenshots. Open the file on a Mac or a Windows computer.");
  assert.equal(await view.page.isDisabled('button:text-is("View securely")'), true);
  assert.match(await view.page.textContent(".card p.muted"), /decrypted only on this device, in memory, and nothing is written to disk\.$/);
  await finish(view);
});

test("a view-only open where the computer can show it", async () => {
  const core = quietCore(new FakeCore(), personalState({ view_supported: true }));
  core.answer("status", statusView({ view_only: true, recipients: ["ana"] }));
  core.answer("view_open", null);
  const view = await openScreen(core);
  assert.equal(await view.page.$eval(".facts dd:nth-of-type(2)", (n) => n.textContent), "You");
  assert.match(await view.page.textContent(".note-info"), /^iIt opens in a separate window/);
  await view.page.click('button:text-is("View securely")');
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.equal(await view.page.textContent('[data-step="decrypting"] .step-label'), "Decrypting in memory on this device");
  assert.equal(await view.page.textContent(".panel-ok h3"), "Open in a protected window");
  assert.match(await view.page.textContent(".panel-ok p.small"), /^The sender's expiry: .+\.$/);
  assert.deepEqual(await actionLabels(view.page), ["View again", "Open another file"]);
  await view.page.click('button:text-is("View again")');
  await eventually(() => core.callsOf("view_open").length >= 2);
  assert.deepEqual(core.callsOf("view_open"), [{ path: "/home/ana/Downloads/report.kyv" }, { path: "/home/ana/Downloads/report.kyv" }]);
  assert.deepEqual(core.callsOf("open"), []);
  await finish(view);
});

test("development sign-in: the test user field, Enter opens, a folder result", async () => {
  const core = quietCore(new FakeCore(), orgState({ dev: true }));
  core.answer("status", statusView());
  core.answer("open", openResult({ is_folder: true, name: "Q3", path: "/home/ana/KYV/Q3", can_open: false }));
  const view = await openScreen(core);
  assert.equal(await view.page.evaluate(() => document.activeElement.placeholder), "alice");
  assert.equal(await view.page.textContent(".field-hint"), "Dev stack users: alice (allowed), bob (not allowed)");
  await view.page.fill(".field input", "  bob ");
  await view.page.press(".field input", "Enter");
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.deepEqual(core.callsOf("open"), [{ path: "/home/ana/Downloads/report.kyv", outputDir: null, devUser: "bob" }]);
  assert.equal(await view.page.textContent(".panel-ok h3"), "Folder opened");
  assert.equal(await view.page.$(".panel-ok p.muted"), null, "a folder never gets the not-opened paragraph");
  assert.equal(await view.page.$('[data-step="authenticating"] .step-hint'), null, "no browser hint in development mode");
  await finish(view);
});

test("a file saved under another name than the sender's says which", async () => {
  const core = quietCore(new FakeCore(), orgState({ dev: true }));
  core.answer("status", statusView());
  core.answer("open", openResult({ name: "_bashrc", path: "/home/ana/KYV/_bashrc", can_open: false, sent_as: ".bashrc" }));
  const view = await openScreen(core);
  await view.page.press(".field input", "Enter");
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.equal(await view.page.textContent(".panel-ok p.renamed"),
    "The sender named it .bashrc, which isn't a safe name to save under, so it was saved as _bashrc.");
  await finish(view);
});

test("markup in a file name or a sender is shown as text", async () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", statusView({ sender_name: hostile }));
  core.answer("open", openResult({ name: `${hostile}.pdf`, path: `/home/ana/KYV/${hostile}.pdf` }));
  const view = await openScreen(core, `/home/ana/${hostile}.kyv`);
  let dialogs = 0;
  view.page.on("dialog", (d) => {
    dialogs += 1;
    d.dismiss();
  });
  assert.equal(await view.page.textContent(".file-head h1"), `${hostile}.kyv`);
  await view.page.click('button:text-is("Open securely")');
  await until(view.page, () => document.querySelector(".panel-ok"));
  assert.equal(await view.page.$eval(".panel-ok dd", (n) => n.textContent), `${hostile}.pdf`);
  assert.equal(await view.page.$$eval("img", (n) => n.length), 0);
  assert.equal(dialogs, 0);
  await finish(view);
});

test("a file handed over, dropped or the Open entry during an open stops the running open first", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", statusView());
  // As the core does: a cancelled open ends as cancelled.
  const running = [];
  core.answer("cancel_open", () => {
    for (const open of running.splice(0)) open.reject(appError("cancelled", "cancelled"));
    return null;
  });
  const view = await openScreen(core);
  const { page } = view;
  const starts = [
    async () => {
      core.answerOnce("take_pending", ["/home/ana/Downloads/second.kyv"]);
      await core.emit("open-file", null);
    },
    () => core.emit("drag-drop", { type: "drop", paths: ["/home/ana/Downloads/third.kyv"] }),
    () => page.click('[data-route="open"]'),
  ];
  for (const [i, start] of starts.entries()) {
    running.push(core.defer("open"));
    await until(page, () => document.querySelector(".card .facts") && !document.querySelector(".timeline"));
    await page.click('button:text-is("Open securely")');
    await until(page, () => window.__fakeListenerCount("open-progress") >= 1);
    await start();
    await eventually(() => core.callsOf("cancel_open").length === i + 1, { what: `cancel_open after start ${i}` });
  }
  await until(page, () => document.querySelector(".dropzone"));
  assert.equal(core.callsOf("cancel_open").length, 3);
  core.answerOnce("take_pending", ["/home/ana/Downloads/idle.kyv"]);
  await core.emit("open-file", null);
  await until(page, () => document.querySelector(".card .facts"));
  assert.equal(core.callsOf("cancel_open").length, 3, "no open runs, nothing to stop");
  await finish(view);
});

test("open steps tell their state in words, mark the running one and announce a failure; the focus follows", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", statusView());
  const view = await openScreen(core);
  const { page } = view;
  const states = () => page.$$eval(".timeline .step", (items) => items.map((li) =>
    `${li.querySelector(".step-state").textContent}${li.getAttribute("aria-current") ? " [current]" : ""}`));
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  const open = core.defer("open");
  await page.click('button:text-is("Open securely")');
  await until(page, () => window.__fakeListenerCount("open-progress") === 1);
  assert.equal(await focused(), "report.kyv", "the focus goes to the file's title, not the body");
  for (const step of ["verifying", "signature_valid", "connecting", "awaiting_approval"]) await core.emit("open-progress", { step, index: 0, sender: "Bea" });
  assert.deepEqual(await states(), [", done", ", done", ", done", ", in progress [current]", ", not started yet", ", not started yet"]);
  assert.equal(await page.getAttribute(".timeline", "aria-live"), "polite");
  assert.equal(await focused(), "Stop waiting", "Stop waiting comes with the focus");
  await core.emit("open-progress", { step: "access_approved", index: 6, sender: null });
  assert.equal(await focused(), "report.kyv", "its removal leaves the focus on the title");
  open.reject(appError("unavailable", "KYV service unavailable: timed out"));
  await until(page, () => document.querySelector(".panel[role=alert]"));
  assert.deepEqual((await states()).slice(4), [", failed [current]", ", not started yet"]);
  assert.equal(await focused(), "Can't reach the KYV service", "the failure's title takes the focus");
  await page.click('button:text-is("Try again")');
  core.answerOnce("open", openResult());
  await page.click('button:text-is("Open securely")');
  await until(page, () => document.querySelector(".panel-ok"));
  assert.equal(await focused(), "File opened");
  assert.deepEqual(await states(), Array(6).fill(", done"));
  await finish(view);
});
