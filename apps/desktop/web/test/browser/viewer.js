import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, finish, openPage, settle, startBrowser, texts, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

// A w × h page answer filled with one grey.
function bitmap(w, h, trim = 0) {
  const bytes = new Uint8Array(8 + w * h * 4 - trim);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, w, true);
  view.setUint32(4, h, true);
  bytes.fill(180, 8);
  return bytes;
}

function viewerCore(pages, extra = (core) => core) {
  const core = new FakeCore();
  core.answer("view_info", (args) => {
    if (args.id !== 1) throw appError("other", "this view has been closed");
    return { file_name: "Q3 forecast.pdf", sender: "Bea Ortiz", pages };
  });
  core.answer("view_page", () => bitmap(4, 4));
  core.answer("view_share", { state: "not_requested" });
  core.answer("view_close", null);
  return extra(core);
}

async function viewer(core, options = {}) {
  const view = await openPage(env, options.path ?? "/viewer.html?id=1", { viewport: { width: 900, height: 700 }, core, ...options });
  await until(view.page, () => document.querySelector("#viewer").children.length > 0);
  if (!options.path) await eventually(() => core.callsOf("view_page").length > 0 && core.callsOf("view_share").length > 0);
  await settle(view.page);
  return view;
}

test("a 900 px column at device pixel ratio 2 asks for 1720 px bitmaps", async () => {
  const core = viewerCore([[860, 300]]);
  const view = await viewer(core, { deviceScaleFactor: 2 });
  assert.equal(await view.page.$eval(".view-pages", (n) => n.clientWidth), 900);
  assert.deepEqual(core.callsOf("view_page"), [{ id: 1, page: 0, width: 1720 }]);
  assert.deepEqual(await view.page.$eval(".view-page", (n) => [n.style.width, n.style.height]), ["860px", "300px"]);
  assert.deepEqual(await view.page.$eval(".view-canvas", (c) => [c.width, c.height]), [4, 4]);
  assert.equal(await view.page.title(), "\u2068Q3 forecast.pdf\u2069 (view only)", "the name is isolated in the title");
  assert.equal(await view.page.textContent(".view-page-label"), "Page 1 of 1");
  assert.equal(await view.page.textContent(".view-zoom-label"), "100%");
  assert.equal(await view.page.evaluate(() => document.activeElement.className), "view-pages");
  assert.match(await view.page.textContent(".view-foot"), /^Opened .+\. Each page carries your email and the time\. Closing this window ends the view\.$/);
  await view.page.keyboard.press("+");
  await eventually(() => core.callsOf("view_page").length === 2);
  assert.deepEqual(core.callsOf("view_page").at(-1), { id: 1, page: 0, width: 2150 });
  await finish(view);
});

test("a stale answer is dropped; a short answer is unexpected page data", async () => {
  const core = viewerCore([[860, 300]]);
  const first = core.defer("view_page");
  const view = await viewer(core);
  await view.page.keyboard.press("+");
  await until(view.page, () => document.querySelector(".view-zoom-label").textContent === "125%");
  await eventually(() => core.callsOf("view_page").length === 2);
  assert.deepEqual(await view.page.$eval(".view-canvas", (c) => [c.width, c.height]), [4, 4]);
  first.resolve(bitmap(5, 5));
  await settle(view.page);
  assert.deepEqual(await view.page.$eval(".view-canvas", (c) => [c.width, c.height]), [4, 4], "the older answer is not drawn");

  core.answer("view_page", () => bitmap(6, 6, 1));
  await view.page.keyboard.press("+");
  await until(view.page, () => document.querySelector(".view-message .panel"));
  assert.equal(await view.page.textContent(".view-message h3"), "Something went wrong");
  assert.equal(await view.page.textContent(".view-message p"), "unexpected page data");
  assert.deepEqual(await view.page.$eval(".view-canvas", (c) => [c.width, c.height]), [4, 4]);
  await finish(view);
});

test("pages load near the visible part; one scrolled away mid-render stays empty", async () => {
  const pages = Array.from({ length: 12 }, () => [600, 800]);
  const core = viewerCore(pages);
  const pending = core.defer("view_page");
  const view = await viewer(core);
  await eventually(() => core.callsOf("view_page").length >= 2);
  await settle(view.page);
  const requested = core.callsOf("view_page").map((c) => c.page);
  assert.ok(requested.includes(0) && requested.includes(1) && !requested.includes(5), `loaded ${requested}`);
  await view.page.$eval(".view-pages", (n) => {
    n.scrollTop = n.scrollHeight;
  });
  await until(view.page, () => document.querySelector(".view-page-label").textContent === "Page 12 of 12");
  pending.resolve(bitmap(5, 5));
  await settle(view.page);
  assert.deepEqual(await view.page.$eval(".view-canvas", (c) => [c.width, c.height]), [0, 0]);
  await eventually(() => core.callsOf("view_page").some((c) => c.page === 11));

  await view.page.keyboard.press("Home");
  await until(view.page, () => document.querySelector(".view-page-label").textContent === "Page 1 of 12");
  await until(view.page, () => document.querySelector(".view-canvas").width === 4);
  await view.page.keyboard.press("PageDown");
  await until(view.page, () => document.querySelector(".view-page-label").textContent === "Page 2 of 12");
  await view.page.click('button[aria-label="Next page"]');
  await until(view.page, () => document.querySelector(".view-page-label").textContent === "Page 3 of 12");
  for (let i = 0; i < 4; i += 1) await view.page.keyboard.press("+");
  assert.equal(await view.page.textContent(".view-zoom-label"), "300%");
  assert.equal(await view.page.textContent(".view-page-label"), "Page 3 of 12", "the current page stays on top after a zoom");
  await view.page.keyboard.press("+");
  assert.equal(await view.page.textContent(".view-zoom-label"), "300%");
  await view.page.keyboard.press("0");
  assert.equal(await view.page.textContent(".view-zoom-label"), "100%");
  for (let i = 0; i < 4; i += 1) await view.page.keyboard.press("-");
  assert.equal(await view.page.textContent(".view-zoom-label"), "50%");
  await finish(view);
});

test("keep a copy: pending polls every 5 s until approved, a failed poll changes nothing", async () => {
  const core = viewerCore([[600, 800]]);
  core.answerOnce("view_share", { state: "pending" }, { state: "pending" });
  core.failOnce("view_share", appError("unavailable", "KYV service unavailable: timed out"));
  core.answerOnce("view_share", { state: "approved" });
  const view = await viewer(core, { clock: true });
  assert.equal(await view.page.textContent(".view-share"), "Waiting for the sender to answer…");
  await view.page.clock.runFor(5000);
  await settle(view.page);
  await view.page.clock.runFor(5000);
  await settle(view.page);
  assert.equal(await view.page.textContent(".view-share"), "Waiting for the sender to answer…");
  await view.page.clock.runFor(5000);
  await until(view.page, () => document.querySelector(".view-share .btn"));
  assert.equal(await view.page.textContent(".view-share .btn"), "Save a copy");
  assert.deepEqual(core.callsOf("view_share"), Array(4).fill({ id: 1, ask: false }));
  await view.page.clock.runFor(20_000);
  await settle(view.page);
  assert.equal(core.callsOf("view_share").length, 4, "no poll once the state is settled");

  core.failOnce("view_save", appError("denied", "access denied: already opened", { deny_reason: "already_opened" }));
  await view.page.click('button:text-is("Save a copy")');
  await until(view.page, () => document.querySelector(".view-message .note"));
  assert.equal(await view.page.textContent(".view-message .note-warn"),
    "!This was a one-time file and you've already viewed it, so it can't be saved now. Ask the sender to send it again with one-time turned off.");
  core.answerOnce("view_save", { path: "/home/ana/KYV/Q3 forecast.pdf", name: "Q3 forecast.pdf" });
  await view.page.click('button:text-is("Save a copy")');
  await until(view.page, () => document.querySelector(".view-message .panel-ok"));
  assert.equal(await view.page.textContent(".view-message .panel-ok p"), "Saved Q3 forecast.pdf to /home/ana/KYV/Q3 forecast.pdf.");
  await view.page.click('button:text-is("Show in folder")');
  await eventually(() => core.callsOf("reveal").length >= 1);
  assert.deepEqual(core.callsOf("reveal"), [{ path: "/home/ana/KYV/Q3 forecast.pdf" }]);
  await finish(view);
});

test("asking to keep a copy; the other states", async () => {
  const core = viewerCore([[600, 800]]);
  core.failOnce("view_share", "network");
  const view = await viewer(core);
  assert.equal(await view.page.textContent(".view-share"), "", "a failed first poll leaves the area empty");
  await view.close();

  for (const [state, shown] of [["declined", "The sender declined to let you keep a copy."],
    ["forbidden", "The sender doesn't allow copies."], ["unrestricted", "Save a copy"], ["something_new", ""]]) {
    const c = viewerCore([[600, 800]]);
    c.answer("view_share", { state });
    const v = await viewer(c);
    assert.equal(await v.page.textContent(".view-share"), shown, state);
    await finish(v);
  }

  const asking = viewerCore([[600, 800]]);
  asking.answerOnce("view_share", { state: "not_requested" });
  asking.failOnce("view_share", appError("not_confirmed", "not confirmed: confirm it's you to continue"));
  asking.answerOnce("view_share", { state: "pending" });
  const v = await viewer(asking);
  await v.page.click('button:text-is("Ask to keep a copy")');
  await until(v.page, () => document.querySelector(".view-message .panel"));
  assert.equal(await v.page.textContent(".view-message h3"), "Not confirmed");
  assert.equal(await v.page.textContent(".view-share"), "Ask to keep a copy");
  await v.page.click('button:text-is("Ask to keep a copy")');
  await until(v.page, () => document.querySelector(".view-share").textContent === "Waiting for the sender to answer…");
  assert.equal(await v.page.textContent(".view-message"), "");
  assert.deepEqual(asking.callsOf("view_share").slice(1), [{ id: 1, ask: true }, { id: 1, ask: true }]);
  await finish(v);
});

test("copying, selecting, printing and dragging are suppressed; Escape closes", async () => {
  const core = viewerCore([[600, 800]]);
  const view = await viewer(core);
  const prevented = await view.page.evaluate(() => {
    const fire = (type) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      document.querySelector(".view-page").dispatchEvent(e);
      return e.defaultPrevented;
    };
    const key = (init) => {
      const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return {
      events: ["contextmenu", "copy", "cut", "dragstart", "dragover", "drop", "selectstart"].map(fire),
      blocked: [{ key: "c", ctrlKey: true }, { key: "P", ctrlKey: true }, { key: "s", metaKey: true },
        { key: "a", ctrlKey: true }, { key: "PrintScreen" }, { key: "u", metaKey: true }].map(key),
      passed: [{ key: "c" }, { key: "b", ctrlKey: true }].map(key),
    };
  });
  assert.deepEqual(prevented, { events: Array(7).fill(true), blocked: Array(6).fill(true), passed: [false, false] });
  assert.equal(await view.page.$eval("body", (b) => getComputedStyle(b).userSelect), "none");
  assert.equal(await view.page.$eval(".view-canvas", (c) => getComputedStyle(c).pointerEvents), "none");

  await view.page.keyboard.press("Control++");
  assert.equal(await view.page.textContent(".view-zoom-label"), "100%", "a zoom key with Ctrl is left alone");
  await view.page.keyboard.press("Escape");
  await eventually(() => core.callsOf("view_close").length >= 1);
  assert.deepEqual(core.callsOf("view_close"), [{}]);
  await view.page.click('button:text-is("Close")');
  await eventually(() => core.callsOf("view_close").length >= 2);
  assert.equal(core.callsOf("view_close").length, 2);
  await finish(view);
});

test("a page address without an id shows only the refusal", async () => {
  const core = viewerCore([[600, 800]]);
  const view = await viewer(core, { path: "/viewer.html" });
  assert.deepEqual(core.callsOf("view_info"), [{ id: 0 }]);
  assert.deepEqual(await texts(view.page, "#viewer > main > *"), ["View only", "!Something went wrongthis view has been closed"]);
  assert.equal(await view.page.$(".view-bar"), null);
  assert.deepEqual(core.callsOf("view_share"), []);
  await view.page.keyboard.press("Escape");
  await eventually(() => core.callsOf("view_close").length >= 1);
  assert.equal(core.callsOf("view_close").length, 1);
  await finish(view);
});

test("a resize lays the pages out again once it has paused for 150 ms", async () => {
  const core = viewerCore([[600, 300]]);
  const view = await viewer(core, { clock: true });
  assert.deepEqual(core.callsOf("view_page").map((c) => c.width), [860]);
  await view.page.evaluate(() => {
    window.__resized = 0;
    window.addEventListener("resize", () => { window.__resized += 1; });
  });
  await view.page.setViewportSize({ width: 600, height: 700 });
  await until(view.page, () => window.__resized > 0);
  await settle(view.page);
  const boxWidth = () => view.page.$eval(".view-page", (n) => n.style.width);
  await view.page.clock.runFor(100);
  assert.equal(await boxWidth(), "860px");
  await view.page.evaluate(() => window.dispatchEvent(new Event("resize")));
  await view.page.clock.runFor(100);
  assert.equal(await boxWidth(), "860px", "each resize restarts the delay");
  await view.page.clock.runFor(60);
  await until(view.page, () => document.querySelector(".view-page").style.width === "560px");
  await eventually(() => core.callsOf("view_page").at(-1).width === 560);
  await finish(view);
});

test("the bar shows the whole name and sender where there is room, and always some of the sender", async () => {
  const fits = (page) => page.$$eval(".view-title > *", (nodes) => nodes.map((n) => [n.scrollWidth <= n.clientWidth, Math.round(n.clientWidth)]));
  const core = viewerCore([[600, 800]], (c) => c.answer("view_share", { state: "pending" }));
  const view = await viewer(core, { viewport: { width: 920, height: 700 } });
  const shown = await fits(view.page);
  assert.deepEqual(shown.map(([whole]) => whole), [true, true, true], `name, badge and sender whole: ${JSON.stringify(shown)}`);
  await finish(view);

  core.answer("view_info", { file_name: "Q3 forecast.pdf", sender: `Bea Ortiz ${"Featherstonehaugh-".repeat(8)}`, pages: [[600, 800]] });
  const long = await viewer(core, { viewport: { width: 920, height: 700 } });
  const [[nameWhole], , [, senderWidth]] = await fits(long.page);
  assert.equal(nameWhole, true, `a long sender does not push the name out: ${JSON.stringify(await fits(long.page))}`);
  assert.ok(senderWidth >= 60, `"from …" stays visible (${senderWidth} px)`);
  await finish(long);
});

test("a viewer window the shell reloaded says so above its pages, for its own view", async () => {
  const core = viewerCore([[860, 300]]);
  const view = await viewer(core, { path: "/viewer.html?id=1&reloaded=1" });
  const { page } = view;
  await eventually(() => core.callsOf("view_page").length > 0);
  assert.deepEqual(core.callsOf("view_info"), [{ id: 1 }]);
  assert.equal(await page.evaluate(() => location.search), "?id=1");
  assert.equal(await page.getAttribute(".view-main > .view-message > .reload-notice", "role"), "status");
  await page.click('.reload-notice button:text-is("Dismiss")');
  assert.equal(await page.$(".reload-notice"), null);
  assert.equal(await page.evaluate(() => document.activeElement.className), "view-pages");
  await finish(view);
});
