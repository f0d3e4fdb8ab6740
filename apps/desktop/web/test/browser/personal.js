// History, requests, the file detail screen and the personal send screen.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, finish, openPage, settle, startBrowser, texts, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";
import { personalState, quietCore, recipientView, sentView } from "../support/fixtures.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const PAST = 1_000_000_000;
const FUTURE = 4_000_000_000;

async function boot(core, route, options = {}) {
  const view = await openPage(env, "/", { core, ...options });
  await until(view.page, () => document.querySelector(".sidebar"));
  if (route) await view.page.click(`[data-route="${route}"]`);
  await settle(view.page);
  return view;
}

const noteText = (page, sel = ".note-warn") => page.$eval(sel, (n) => n.textContent.slice(1));

test("history: summaries by priority, names, tabs asking again", async () => {
  const core = quietCore(new FakeCore(), personalState());
  const sent = [
    sentView({ file_name: null, revoked_at: PAST + 5, signed_expires_at: PAST }),
    sentView({ signed_expires_at: PAST, recipients: [recipientView("a", "opened"), recipientView("b", "opened")] }),
    sentView({ rules: { ...sentView().rules, expires_at: PAST } }),
    sentView({ recipients: [recipientView("a", "requested"), recipientView("b", "requested"), recipientView("c", "opened")] }),
    sentView({ recipients: [recipientView("a", "opened"), { ...recipientView("acct-b", "not_opened"), email: null }, recipientView("c", "declined")] }),
    sentView({ signed_expires_at: FUTURE, rules: { ...sentView().rules, view_only: true } }),
  ];
  const received = [
    { artifact_id: "fe".repeat(16), file_name: null, view_only: true, sender: "acct-x", sender_email: null, created_at: 1_797_000_000, opened_at: null, state: "requested" },
    { artifact_id: "ab".repeat(16), file_name: "plan.txt", view_only: false, sender: "acct-y", sender_email: "cy@example.com", created_at: 1_797_000_000, opened_at: 1_797_000_100, state: "opened" },
  ];
  core.answerHistory({ sent, received });
  const view = await boot(core, "history");
  const { page } = view;
  await until(page, () => document.querySelector(".list-row .status"));
  assert.deepEqual(await texts(page, ".list-row .status"),
    ["Revoked", "Expired", "Expired", "2 waiting for you", "Opened by 1 of 3", "Not opened yet"]);
  assert.deepEqual(await page.$$eval(".list-row .status", (n) => n.map((x) => x.className)),
    ["status status-revoked", "status status-expired", "status status-expired", "status status-requested", "status status-opened", "status status-not_opened"]);
  assert.equal(await page.textContent(".list-row:first-child .list-title"), "File 01234567… ");
  assert.match(await page.textContent("li:nth-child(5) .list-main .muted"), /^To a@example\.com, acct-b, c@example\.com · /);
  assert.equal(await page.getAttribute("li:nth-child(6) .badge", "title"), "Can be viewed in the app, not saved");
  assert.equal(await page.getAttribute('[role="tab"].is-current', "aria-selected"), "true");

  await page.click('[role="tab"]:text-is("Received")');
  await until(page, () => document.querySelector(".list-row.is-static"));
  assert.equal(core.callsOf("history").length, 2, "switching tabs asks again");
  const lines = await texts(page, ".list-row .list-main .muted");
  assert.doesNotMatch(lines[0], /opened/);
  assert.match(lines[0], /^From acct-x · sent /);
  assert.match(lines[1], /^From cy@example\.com · sent .* · opened /);
  assert.deepEqual(await texts(page, ".list-row .status"), ["Waiting for sender", "Opened"]);
  assert.deepEqual(core.callsOf("history"), [{ tab: "sent", count: 100 }, { tab: "received", count: 100 }]);

  // A failed filter shows why in place of the list; the next one brings the list back.
  core.failOnce("history_rows", appError("unavailable", "timed out"));
  await page.fill('input[type="search"]', "plan");
  await until(page, () => document.querySelector(".panel-warn h3")?.textContent === "Can't reach the KYV service");
  assert.equal(await page.isVisible(".list"), false);
  await page.fill('input[type="search"]', "PLAN");
  await until(page, () => document.querySelectorAll(".list > li").length === 1 && !document.querySelector(".panel-warn"));
  assert.deepEqual(core.callsOf("history_rows").at(-1), { view: 2, tab: "received", from: 0, count: 100, filter: "PLAN" });
  assert.equal(await page.textContent('[role="status"]'), "1 file matches.");

  core.answerHistory({ sent: [], received: [] });
  await page.click('[role="tab"]:text-is("Sent")');
  await until(page, () => document.querySelector(".note-info")?.textContent.includes("Nothing sent yet"));
  core.fail("history", appError("suspended", "your KYV account is suspended", { exit_code: 1 }));
  await page.click('[role="tab"]:text-is("Received")');
  await until(page, () => document.querySelector(".panel-stop"));
  assert.equal(await page.textContent(".panel-stop h3"), "Your KYV account is suspended");
  await finish(view);
});

// A date formatter holds memory the page engine's collector does not see: a long history shown
// again and again must not build one per time it shows.
test("history: a long list shown again and again builds at most one date formatter", async () => {
  const core = quietCore(new FakeCore(), personalState());
  const rows = 300;
  const sent = Array.from({ length: rows }, (_, i) => sentView({ artifact_id: i.toString(16).padStart(32, "0"), created_at: 1_797_000_000 + i * 60 }));
  const received = Array.from({ length: rows }, (_, i) => ({
    artifact_id: i.toString(16).padStart(32, "f"), file_name: `f${i}.txt`, view_only: false, sender: "acct-y",
    sender_email: "cy@example.com", created_at: 1_797_000_000 + i * 60, opened_at: 1_797_000_100 + i * 60, state: "opened",
  }));
  core.answerHistory({ sent, received });
  const view = await boot(core);
  const { page } = view;
  await page.evaluate(() => {
    window.__formatters = 0;
    const count = () => { window.__formatters += 1; };
    const Native = Intl.DateTimeFormat;
    Intl.DateTimeFormat = new Proxy(Native, {
      construct: (target, args) => (count(), Reflect.construct(target, args)),
      apply: (target, self, args) => (count(), Reflect.apply(target, self, args)),
    });
    for (const name of ["toLocaleString", "toLocaleDateString", "toLocaleTimeString"]) {
      const native = Date.prototype[name];
      Date.prototype[name] = function (...args) {
        count();
        return native.apply(this, args);
      };
    }
  });
  // Each visit draws the rows at the top and those at the end of both lists.
  const drawBoth = async (row) => {
    await until(page, ([sel, n]) => document.querySelector(`.list > li[aria-setsize="${n}"] ${sel}`), [row, rows]);
    await page.focus(`.list > li ${row}`);
    await page.keyboard.press("End");
    await until(page, ([sel, n]) => document.querySelector(`.list > li[aria-posinset="${n}"] ${sel}`), [row, rows]);
  };
  for (let visit = 0; visit < 4; visit++) {
    await page.click('[data-route="history"]');
    await drawBoth(".list-row:not(.is-loading)");
    await page.click('[role="tab"]:text-is("Received")');
    await drawBoth(".list-row.is-static:not(.is-loading)");
  }
  const shown = await page.textContent(`.list > li[aria-posinset="${rows}"] .list-main .muted`);
  assert.ok(shown.includes(new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(new Date((1_797_000_000 + (rows - 1) * 60) * 1000))), shown);
  const built = await page.evaluate(() => window.__formatters);
  assert.ok(built <= 1, `${built} date formatters built`);
  await finish(view);
});

// A history of `n` sent and `n` received files, as the core would hold it.
const longHistory = (n) => ({
  sent: Array.from({ length: n }, (_, i) => ({
    artifact_id: i.toString(16).padStart(32, "0"), file_name: `report-${i}.pdf`, created_at: 1_797_000_000 + i * 60,
    revoked_at: null, signed_expires_at: null, signed_view_only: false,
    rules: { require_approval: true, one_time: true, expires_at: null, view_only: false, allow_share_requests: false },
    recipients: [{ account: `acct-${i}`, email: i % 2 ? `bea${i}@example.com` : null, state: i % 3 ? "opened" : "not_opened",
      requested_at: null, opened_at: null }],
  })),
  received: Array.from({ length: n }, (_, i) => ({
    artifact_id: i.toString(16).padStart(32, "f"), file_name: `scan-${i}.png`, view_only: false, sender: `acct-y${i}`,
    sender_email: `cy${i}@example.com`, created_at: 1_797_000_000 + i * 60, opened_at: null, state: "opened",
  })),
});

// The list's rows as drawn: [place, set size, title].
const drawnRows = (page) => page.$$eval(".list > li", (rows) => rows.map((li) =>
  [Number(li.getAttribute("aria-posinset")), Number(li.getAttribute("aria-setsize")), li.querySelector(".list-title").textContent.trim()]));
const nodeCount = (page) => page.evaluate(() => document.getElementsByTagName("*").length);
const focusedPlace = (page) => page.evaluate(() => document.activeElement.closest(".list > li")?.getAttribute("aria-posinset") ?? null);
// Every drawn row has its data: none is still loading.
const allLoaded = (page) => until(page, () => document.querySelector(".list > li") && !document.querySelector(".list .is-loading"));
const scrollToShare = (page, share) => page.evaluate((f) => window.scrollTo(0, document.documentElement.scrollHeight * f), share);
const heard = (page) => page.textContent('[role="status"]');

// Types into the filter as a person does.
const filterTo = (page, text) => page.evaluate((t) => {
  const box = document.querySelector('input[type="search"]');
  box.value = t;
  box.dispatchEvent(new Event("input", { bubbles: true }));
}, text);

test("history: 50,000 sent and 50,000 received draw only the rows in view, ask only for those, reach every row, filter and come back", async () => {
  const N = 50_000;
  const core = quietCore(new FakeCore(), personalState());
  core.answerHistory(longHistory(N));
  core.answer("file", ({ artifactId }) => sentView({ artifact_id: artifactId }));
  const view = await boot(core);
  const { page } = view;
  await page.click('[data-route="history"]');
  await allLoaded(page);
  await settle(page, 100);

  // Bounded: a few dozen rows of 50,000 drawn, a page of them asked for, and the scroll bar
  // standing for all of them.
  const bounded = async () => {
    const rows = await drawnRows(page);
    assert.ok(rows.length > 5 && rows.length < 100, `${rows.length} rows drawn`);
    assert.ok(await nodeCount(page) < 3000, `${await nodeCount(page)} nodes`);
    assert.ok(rows.every(([, size]) => size === N));
    return rows;
  };
  assert.deepEqual((await bounded()).slice(0, 2), [[1, N, "report-0.pdf"], [2, N, "report-1.pdf"]]);
  assert.deepEqual(core.callsOf("history"), [{ tab: "sent", count: 100 }]);
  assert.ok(core.historyRowsAsked() <= 300, `${core.historyRowsAsked()} rows asked for the first screen`);
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) > N * 40);

  // Scrolling: the end of the page is the end of the list, its rows asked for when they show.
  await scrollToShare(page, 1);
  await until(page, (n) => document.querySelector(`.list > li[aria-posinset="${n}"]`), N);
  await allLoaded(page);
  assert.deepEqual((await bounded()).at(-1), [N, N, `report-${N - 1}.pdf`]);
  assert.equal(await page.evaluate(() => {
    const last = document.querySelector(".list > li:last-child").getBoundingClientRect();
    return Math.round(last.bottom) <= document.documentElement.clientHeight;
  }), true, "the last row is in view");
  assert.deepEqual(core.callsOf("history_rows").map((c) => [c.from, c.count]), [[N - 100, 100]]);

  // Keyboard: Home and End, arrows, and Tab from the last row drawn to the next one.
  await page.focus('.list > li:last-child button');
  await page.keyboard.press("Home");
  assert.equal(await focusedPlace(page), "1");
  const lastDrawn = (await drawnRows(page)).at(-1)[0];
  await page.evaluate((n) => document.querySelector(`.list > li[aria-posinset="${n}"] button`).focus({ preventScroll: true }), lastDrawn);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focusedPlace(page), String(lastDrawn + 2));
  await page.keyboard.press("End");
  assert.equal(await focusedPlace(page), String(N));
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedPlace(page), String(N - 1));
  await page.evaluate(() => window.scrollTo(0, 0));
  await until(page, () => document.querySelector('.list > li[aria-posinset="1"]'));
  assert.equal(await focusedPlace(page), String(N - 1), "the focused row stays when the view scrolls away");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focusedPlace(page), null, "Tab leaves the list after its last row");
  await bounded();

  // Far places: each asks for its own page or two; only the pages nearest the view are kept,
  // so that a place left long ago is asked for again and one just left is not.
  const asks = () => core.callsOf("history_rows").length;
  const visit = async (share) => {
    const before = asks();
    await scrollToShare(page, share);
    await settle(page, 30);
    await allLoaded(page);
    return asks() - before;
  };
  for (let tenth = 1; tenth <= 9; tenth++) {
    const asked = await visit(tenth / 10);
    assert.ok(asked >= 1 && asked <= 2, `${asked} pages asked at ${tenth}/10`);
  }
  assert.equal(await visit(0.8), 0, "a page near the view is kept");
  assert.ok(await visit(0.1) >= 1, "a page far from the view was let go");
  await bounded();

  // A page that comes after the list it was asked for was replaced is dropped: the rows not
  // come yet show as loading meanwhile. The first page, let go by now, is asked for again.
  const late = core.defer("history_rows");
  await scrollToShare(page, 0);
  await eventually(() => late.args);
  assert.equal(late.args.from, 0);
  assert.equal((await drawnRows(page))[0][2], "Loading…");
  await filterTo(page, "report-4999");
  await until(page, () => document.querySelector('[role="status"]').textContent === "11 files match.");
  await late.release();
  await settle(page);
  assert.deepEqual((await drawnRows(page)).map(([, , title]) => title),
    ["report-4999.pdf", ...Array.from({ length: 10 }, (_, i) => `report-4999${i}.pdf`)]);

  // The filter, labelled so: name, address and account, any case; the newest answer wins.
  assert.equal(await page.getByLabel("Filter", { exact: true }).getAttribute("type"), "search");
  const cases = [["REPORT-4999", 11], ["bea4999@EXAMPLE", 1], ["acct-12345", 1], ["report-1", 11_111], ["report-4999 ", 11]];
  for (const [text, count] of cases) {
    const said = count === 1 ? "1 file matches." : `${count} files match.`;
    const slow = core.defer("history_rows");
    await filterTo(page, "report-");
    await eventually(() => slow.args?.filter === "report-");
    await filterTo(page, text);
    await until(page, (t) => document.querySelector('[role="status"]').textContent === t, said);
    await slow.release();
    await settle(page);
    assert.equal(await heard(page), said, text);
    assert.equal((await drawnRows(page))[0][1], count, text);
  }
  await filterTo(page, "no such file");
  await until(page, () => !document.querySelector(".note-info").hidden);
  assert.equal(await page.isVisible(".list"), false);
  assert.equal(await noteText(page, ".note-info"), "No files match this filter.");
  assert.equal(await heard(page), "No files match this filter.");

  // Back from a file's screen: the same filter, the same row at the same height, the focus on it.
  await filterTo(page, "report-1");
  await until(page, () => document.querySelector('[role="status"]').textContent === "11111 files match.");
  await visit(0.5);
  const [place, top] = await page.evaluate(() => {
    const row = [...document.querySelectorAll(".list > li")].find((li) => li.getBoundingClientRect().top > 100);
    return [row.getAttribute("aria-posinset"), row.getBoundingClientRect().top];
  });
  const title = await page.textContent(`.list > li[aria-posinset="${place}"] .list-title`);
  await page.click(`.list > li[aria-posinset="${place}"] button`);
  await until(page, () => document.querySelector(".file-head h1"));
  await page.click('button:text-is("‹ History")');
  await until(page, (p) => document.activeElement.matches(`.list > li[aria-posinset="${p}"] button`), place);
  assert.deepEqual(core.callsOf("history").at(-1), { tab: "sent", count: 100, filter: "report-1" });
  assert.equal(await page.inputValue('input[type="search"]'), "report-1");
  assert.equal(await page.textContent(`.list > li[aria-posinset="${place}"] .list-title`), title);
  assert.equal(await page.evaluate((p) => Math.round(document.querySelector(`.list > li[aria-posinset="${p}"]`).getBoundingClientRect().top), place), Math.round(top));

  // The received tab: the same list; its rows have no control, so the list is one Tab stop.
  await page.click('[role="tab"]:text-is("Received")');
  await allLoaded(page);
  await page.focus('input[type="search"]');
  await page.keyboard.press("Tab");
  assert.equal(await focusedPlace(page), "1");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedPlace(page), "2");
  await page.keyboard.press("End");
  assert.equal(await focusedPlace(page), String(N));
  await allLoaded(page);
  assert.deepEqual((await bounded()).at(-1), [N, N, `scan-${N - 1}.png`]);
  assert.equal(await focusedPlace(page), String(N), "the focus goes from the loading row to its real one");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedPlace(page), String(N - 1));

  // A page that fails shows why in place of the list.
  core.failOnce("history_rows", appError("other", "History has changed since it was shown. Open History again to see it."));
  await scrollToShare(page, 0.3);
  await until(page, () => document.querySelector(".panel[role=alert]"));
  assert.equal(await page.isVisible(".list"), false);
  assert.match(await page.textContent(".panel[role=alert]"), /History has changed since it was shown\. Open History again to see it\./);
  await finish(view);
});

// A filter holds for the whole list, not its first page: every page asked for past it carries
// the filter, and each row drawn is the match at its place.
test("history: scrolled past the first page of matches, a filtered list asks and draws only matches", async () => {
  const N = 2_000;
  const filter = "report-1";
  const matches = Array.from({ length: N }, (_, i) => `report-${i}.pdf`).filter((t) => t.includes(filter));
  assert.equal(matches.length, 1_111);
  const core = quietCore(new FakeCore(), personalState());
  core.answerHistory(longHistory(N));
  const view = await boot(core, "history");
  const { page } = view;
  await allLoaded(page);
  const before = core.callsOf("history_rows").length;
  await filterTo(page, filter);
  await until(page, () => document.querySelector('[role="status"]').textContent === "1111 files match.");

  const seen = new Set();
  for (const share of [0.3, 0.6, 1]) {
    await scrollToShare(page, share);
    await settle(page, 30);
    await allLoaded(page);
    const rows = await drawnRows(page);
    assert.ok(rows.length > 5, `${rows.length} rows drawn at ${share}`);
    assert.deepEqual(rows.filter(([place, size, title]) => size !== matches.length || title !== matches[place - 1]), [],
      `only matches, each at its place, at ${share}`);
    for (const [place] of rows) seen.add(place);
  }
  assert.ok(seen.has(matches.length), "the last match was drawn");
  const asked = core.callsOf("history_rows").slice(before);
  assert.ok(asked.filter((c) => c.from >= 100).length >= 3, "pages past the first were asked for");
  assert.deepEqual(asked.filter((c) => c.filter !== filter), [], "every page asked for carries the filter");
  await finish(view);
});

// Rows of other heights than those measured first: the list grows shorter as End draws the
// short ones, or the last row grows once its data comes. Either way the row End went to ends
// up in view, whole.
test("history: the row End goes to is in view whole, whatever the heights of the rows before it", async () => {
  const N = 5_000;
  const many = Array.from({ length: 6 }, (_, k) => ({
    account: `acct-${k}`, email: `someone-with-a-longer-address-${k}@example.com`, state: "opened", requested_at: null, opened_at: null,
  }));
  for (const [what, tall] of [["the first rows taller", (i) => i < 100], ["the last rows taller", (i) => i >= N - 100]]) {
    const history = longHistory(N);
    history.sent.forEach((sent, i) => { if (tall(i)) sent.recipients = many; });
    const core = quietCore(new FakeCore(), personalState());
    core.answerHistory(history);
    const view = await boot(core);
    const { page } = view;
    await page.click('[data-route="history"]');
    await allLoaded(page);
    await page.focus(".list > li button");
    await page.keyboard.press("End");
    await until(page, (n) => document.querySelector(`.list > li[aria-posinset="${n}"] .list-row:not(.is-loading)`), N);
    await settle(page, 100);
    assert.equal(await focusedPlace(page), String(N), what);
    const [top, bottom, height] = await page.evaluate(() => {
      const row = document.activeElement.closest("li").getBoundingClientRect();
      return [row.top, row.bottom, document.documentElement.clientHeight];
    });
    assert.ok(top >= 0 && bottom <= height + 2, `${what}: the last row stands at ${top}..${bottom} of a view ${height} high`);
    await finish(view);
  }
});

test("requests: approval needs the box, the list reloads and the badge follows", async () => {
  const core = quietCore(new FakeCore(), personalState());
  const open = { request_id: "r1", kind: "open", requester: "acct-1", requester_email: null, artifact_id: "11".repeat(16), file_name: "a.pdf", requested_at: 1_797_000_000, expires_at: 1_797_086_400 };
  const share = { ...open, request_id: "r2", kind: "share", requester_email: "cy@example.com", file_name: null };
  core.answer("requests", [open, share]);
  core.answer("approve", {});
  core.failOnce("decline", appError("unavailable", "timed out"));
  const view = await boot(core, "requests");
  const { page } = view;
  await until(page, () => document.querySelectorAll(".request-line").length === 2);
  assert.deepEqual(await texts(page, ".request-line"), ["acct-1 wants to open a.pdf", "cy@example.com wants to keep a copy of File 11111111…"]);
  assert.equal(await page.$$eval(".card", (cards) => cards.filter((c) => c.textContent.includes("You can't take that back.")).length), 1);
  assert.equal(await page.textContent(".card:nth-of-type(2) .check span"),
    "I checked with cy@example.com (by phone, in person or another channel) that it's really them.");
  assert.equal(await page.textContent(".nav-badge"), "2");

  await page.click('.card:nth-of-type(1) button:text-is("Approve")');
  assert.equal(await noteText(page), "Tick the box to confirm you checked it's them.");
  assert.deepEqual(core.callsOf("approve"), []);

  await page.click('.card:nth-of-type(2) button:text-is("Decline")');
  await until(page, () => document.querySelector(".card:nth-of-type(2) .panel-warn"));
  assert.deepEqual(core.callsOf("decline"), [{ requestId: "r2" }], "declining needs no tick");

  core.answer("requests", []);
  await page.check(".card:nth-of-type(1) .check input");
  await page.click('.card:nth-of-type(1) button:text-is("Approve")');
  await until(page, () => document.querySelector(".note-info")?.textContent.includes("No requests waiting."));
  assert.deepEqual(core.callsOf("approve"), [{ requestId: "r1" }]);
  await until(page, () => !document.querySelector(".nav-badge"));
  await finish(view);
});

// The paused fake clock's time in seconds; earlier tests may have moved it on.
const pageNow = (page) => page.evaluate(() => Math.floor(Date.now() / 1000));

// The detail screen of the file `sent(now)` describes.
async function fileScreen(core, sent) {
  core.answer("file", () => core.sent);
  core.answerHistory(() => ({ sent: [core.sent], received: [] }));
  const view = await boot(core, null, { clock: true });
  core.now = await pageNow(view.page);
  core.sent = sent(core.now);
  await view.page.click('[data-route="history"]');
  await until(view.page, () => document.querySelector(".list-row"));
  await view.page.click(".list-row");
  await until(view.page, () => document.querySelector(".file-head h1"));
  return view;
}

test("file detail: one key per change, sooner choices, confirmations, failures keep the screen", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("update_file", ({ update }) => ({ ...core.sent, rules: { ...core.sent.rules, ...update } }));
  const view = await fileScreen(core, (now) => sentView({
    signed_expires_at: now + 2 * 86400, signed_view_only: true,
    rules: { require_approval: true, one_time: false, expires_at: null, view_only: true, allow_share_requests: true },
    recipients: [recipientView("bea", "opened", { opened_at: now - 60 }), { ...recipientView("acct-c", "requested", { requested_at: now - 30 }), email: null },
      recipientView("dee", "revoked")],
  }));
  const { page } = view;
  const NOW = core.now;
  assert.deepEqual(core.callsOf("file"), [{ artifactId: core.sent.artifact_id }]);
  assert.equal(await page.textContent(".file-icon"), "KYV");
  assert.deepEqual(await texts(page, ".list .list-main .muted"), [
    `Opened ${await page.evaluate((t) => new Date(t * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), NOW - 60)}`,
    `Asked ${await page.evaluate((t) => new Date(t * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), NOW - 30)}`,
    "Hasn't tried to open it"]);
  assert.equal(await page.$$eval(".list-row", (rows) => rows.filter((r) => r.querySelector("button")).length), 2, "a revoked recipient has no Revoke");
  assert.deepEqual(await texts(page, "select option"), ["Now", "In 1 hour", "In 1 day"]);
  assert.equal(await page.textContent(".stack-tight p"), "View only: on People view it in the app and can't save, copy or print it.");

  await page.uncheck('.toggle:has-text("Ask me before each open") input');
  await eventually(() => core.callsOf("update_file").length === 1);
  await page.selectOption("select", { label: "In 1 hour" });
  await page.click('button:text-is("Set")');
  await eventually(() => core.callsOf("update_file").length === 2);
  await page.click('button:text-is("Turn off view-only")');
  assert.equal(await noteText(page), "Tick the box to confirm first.");
  await page.click('button:text-is("Revoke for everyone")');
  assert.equal(core.callsOf("update_file").length, 2, "unticked confirmations send nothing");
  await page.click('.list-row:has-text("acct-c") button:text-is("Revoke")');
  await eventually(() => core.callsOf("update_file").length === 3);
  assert.deepEqual(core.callsOf("update_file"), [
    { artifactId: core.sent.artifact_id, update: { require_approval: false } },
    { artifactId: core.sent.artifact_id, update: { expires_at: NOW + 3600 } },
    { artifactId: core.sent.artifact_id, update: { revoke_recipients: ["acct-c"] } },
  ]);

  core.failOnce("update_file", appError("not_confirmed", "presence refused"));
  await page.check('.toggle:has-text("One-time") input');
  await until(page, () => document.querySelector(".panel-info h3"));
  assert.equal(await page.textContent(".panel-info h3"), "Not confirmed");
  assert.equal(await page.isChecked('.toggle:has-text("One-time") input'), true, "the content is not redrawn");

  core.answerOnce("update_file", { ...core.sent, revoked_at: NOW });
  await page.check('.check:has-text("Revoke this file for everyone") input');
  await page.click('button:text-is("Revoke for everyone")');
  await until(page, () => document.querySelector(".note-info")?.textContent.includes("This file is revoked"));
  assert.deepEqual(core.callsOf("update_file").at(-1).update, { revoke: true });
  assert.equal(await page.$$eval(".list-row button", (b) => b.length), 0);
  assert.equal(await page.$("select"), null);
  assert.equal(await page.$$eval(".toggle input", (boxes) => boxes.every((b) => b.disabled)), true);
  assert.match(await page.textContent(".file-head .muted"), / · revoked /);

  await page.click('button:text-is("Send a new copy…")');
  await until(page, () => document.querySelectorAll(".chip-email").length === 2);
  assert.deepEqual(await texts(page, ".chip-email > span:nth-child(2)"), ["bea@example.com", "dee@example.com"]);
  await finish(view);
});

test("file detail: a file never sealed view-only, ending within the hour, then Now", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("update_file", ({ update }) => ({ ...core.sent, rules: { ...core.sent.rules, ...update } }));
  const view = await fileScreen(core, (now) => sentView({ signed_expires_at: now + 1800 }));
  const { page } = view;
  assert.deepEqual(await texts(page, "select option"), ["Now"]);
  assert.equal(await page.$('.toggle:has-text("Let them ask")'), null);
  assert.equal(await page.$("text=View only:"), null);
  await page.click('button:text-is("Set")');
  await until(page, () => document.querySelector(".note-info")?.textContent.includes("This file has expired"));
  assert.deepEqual(core.callsOf("update_file"), [{ artifactId: core.sent.artifact_id, update: { expires_at: core.now } }]);
  assert.equal(await page.$("select"), null);
  await finish(view);
});

test("file detail: view-only turned off keeps the ask-to-keep toggle visible but disabled", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.sent = sentView({ signed_view_only: true, signed_expires_at: PAST,
    rules: { ...sentView().rules, view_only: false } });
  const view = await fileScreen(core, () => core.sent);
  const { page } = view;
  assert.equal(await noteText(page, ".note-info"), "This file has expired: nobody can open it any more.");
  assert.equal(await page.isDisabled('.toggle-sub input'), true);
  assert.equal(await page.$('button:text-is("Turn view-only back on")'), null, "an ended file offers no change");
  assert.equal(await page.$('h2:text-is("Revoke")'), null);
  await finish(view);
});

test("personal send: chips, lookups, the newest view check, the request and the result", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("lookup", ({ email }) => {
    if (email === "nobody@x.com") throw appError("invalid", "nobody@x.com doesn't have an KYV account yet");
    if (email === "bad") throw appError("config", "not an email address");
    return { email, account: `acct-${email}` };
  });
  const view = await boot(core, null, { clock: true });
  const { page } = view;
  const NOW = await pageNow(page);
  await page.click('button:text-is("Encrypt and send")');
  assert.equal(await noteText(page), "To continue, choose a file or folder, add at least one email address.");

  await page.fill('input[type="email"]', "a@x.com, b@x.com;c@x.com");
  await until(page, () => document.querySelectorAll(".chip-email").length === 3);
  await page.type('input[type="email"]', "B@X.COM");
  await page.press('input[type="email"]', "Enter");
  await page.type('input[type="email"]', "nobody@x.com");
  await page.keyboard.press(" ");
  await page.type('input[type="email"]', "bad,");
  await until(page, () => document.querySelectorAll(".chip-email.is-bad").length === 2);
  assert.equal(await page.inputValue('input[type="email"]'), "");
  assert.deepEqual(core.callsOf("lookup").map((a) => a.email), ["a@x.com", "b@x.com", "c@x.com", "nobody@x.com", "bad"]);
  assert.deepEqual(await page.$$eval(".chip-email", (c) => c.map((x) => x.title)),
    ["Verified account", "Verified account", "Verified account", "nobody@x.com doesn't have an KYV account yet", "Not an email address"]);

  const first = core.defer("view_check");
  const second = core.defer("view_check");
  core.answerOnce("pick", "/home/ana/big.mp4", "/home/ana/Q3.docx");
  await page.click('button:text-is("Choose file…")');
  await page.click('button:text-is("Choose file…")');
  await eventually(() => core.callsOf("view_check").length === 2);
  second.resolve({ ok: true, office: true, reason: null });
  await until(page, () => [...document.querySelectorAll(".toggle")].find((t) => t.textContent.includes("View only"))?.querySelector("input").disabled === false);
  first.resolve({ ok: false, office: false, reason: "this file is larger than 100 MB, the limit for view-only files" });
  await settle(page);
  const viewOnly = '.toggle:has-text("View only") input';
  assert.equal(await page.isDisabled(viewOnly), false, "the older answer is dropped");
  assert.match(await page.textContent('.toggle:has-text("View only") .muted'), /turned into a PDF on this computer/);
  assert.equal(await page.textContent(".chosen .note-ok"), "✓Selected: Q3.docx");

  const askKeep = '.toggle-sub input';
  assert.equal(await page.isVisible(askKeep), false);
  await page.check(viewOnly);
  await page.check(askKeep);
  assert.match(await noteText(page, ".card .note-warn"), /^With one-time on, someone who has viewed the file once/);
  await page.uncheck(viewOnly);
  assert.equal(await page.isVisible(askKeep), false);
  assert.equal(await page.$(".card .note-warn"), null);
  await page.check(viewOnly);
  assert.equal(await page.isChecked(askKeep), false, "unticking view-only unticked ask-to-keep");
  await page.check(askKeep);

  await page.click('button:text-is("Encrypt and send")');
  assert.equal(await noteText(page, ".actions-end + div .note-warn"), "To continue, remove the addresses marked in red.");
  for (const bad of ["nobody@x.com", "bad"]) await page.click(`[aria-label="Remove ${bad}"]`);
  await page.focus('input[type="email"]');
  await page.press('input[type="email"]', "Backspace");
  assert.equal(await page.$$eval(".chip-email", (c) => c.length), 2, "Backspace in the empty input removes the last");
  await page.uncheck('.toggle:has-text("One-time") input');
  await page.selectOption(".card:nth-of-type(3) select", { label: "7 days" });

  core.failOnce("send_personal", appError("unavailable", "timed out"));
  await page.click('button:text-is("Encrypt and send")');
  await until(page, () => document.querySelector(".panel-warn"));
  assert.equal(await page.$$eval(".chip-email", (c) => c.length), 2, "a failed send keeps the form");

  core.answer("send_personal", {
    path: "/home/ana/KYV/Q3.docx.kyv", artifact_id: "ab".repeat(16), recipients: [{ email: "a@x.com" }, { email: "b@x.com" }],
    rules: { require_approval: true, one_time: false, view_only: true, allow_share_requests: true }, expires_at: null,
    protection: "ML-KEM-1024 + P-384",
  });
  await page.click('button:text-is("Encrypt and send")');
  await until(page, () => document.querySelector(".panel-ok[role=status]"));
  assert.deepEqual(core.callsOf("send_personal").at(-1), { req: {
    input: "/home/ana/Q3.docx", to: ["a@x.com", "b@x.com"], require_approval: true, one_time: false,
    expires_at: NOW + 7 * 86400, view_only: true, allow_share_requests: true,
  } });
  assert.deepEqual(await texts(page, ".panel-ok .facts dd"),
    ["Q3.docx.kyv", "a@x.com, b@x.com", "Yes", "No", "Yes, they can ask to keep a copy", "Never (you can revoke it)", "ML-KEM-1024 + P-384"]);
  assert.equal(await page.textContent(".panel-ok > p"),
    "Now share Q3.docx.kyv any way you like: email, chat, a USB stick. It's useless to anyone but a@x.com, b@x.com, and you can change the rules or revoke it from History.");
  core.answer("reveal", null);
  await page.click('button:text-is("Show in folder")');
  await eventually(() => core.callsOf("reveal").length === 1);
  assert.deepEqual(core.callsOf("reveal"), [{ path: "/home/ana/KYV/Q3.docx.kyv" }]);
  await page.click('button:text-is("Send another")');
  await until(page, () => document.querySelector(".dropzone"));
  assert.equal(await page.$$eval(".chip-email", (c) => c.length), 0);
  await finish(view);
});

test("personal send: a suspended own account, a refused view check, Never, and dropped files", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.fail("lookup", appError("suspended", "your KYV account is suspended", { exit_code: 1 }));
  core.answer("view_check", { ok: false, office: false, reason: null });
  core.answer("send_personal", ({ req }) => ({ path: `${req.input}.kyv`, artifact_id: "cd".repeat(16), recipients: req.to.map((email) => ({ email })),
    rules: { require_approval: true, one_time: true, view_only: false, allow_share_requests: false }, expires_at: null, protection: "x" }));
  const view = await boot(core);
  const { page } = view;
  await page.fill('input[type="email"]', "a@x.com b@x.com ");
  await until(page, () => document.querySelectorAll(".chip-email.is-bad").length === 2);
  assert.equal(await page.$$eval(".panel-stop", (p) => p.length), 1, "the suspension panel shows once");
  assert.equal(await page.getAttribute(".chip-email", "title"), "Couldn't check: your own account is suspended");
  await core.emit("drag-drop", { type: "drop", paths: ["/home/ana/one.txt", "/home/ana/two.txt"] });
  await until(page, () => document.querySelector(".chosen .note-ok"));
  assert.equal(await page.textContent(".chosen .note-ok"), "✓Selected: one.txt");
  await until(page, () => [...document.querySelectorAll(".toggle")].find((t) => t.textContent.includes("View only"))
    ?.querySelector(".muted").textContent === "This file can't be sent view-only.");
  assert.equal(await page.isDisabled('.toggle:has-text("View only") input'), true);

  core.answer("lookup", ({ email }) => ({ email }));
  for (const bad of ["a@x.com", "b@x.com"]) await page.click(`[aria-label="Remove ${bad}"]`);
  await page.fill('input[type="email"]', "c@x.com");
  await page.click('button:text-is("Encrypt and send")');
  await until(page, () => document.querySelector(".panel-ok[role=status]"));
  assert.deepEqual(core.callsOf("send_personal"), [{ req: {
    input: "/home/ana/one.txt", to: ["c@x.com"], require_approval: true, one_time: true,
    expires_at: null, view_only: false, allow_share_requests: false,
  } }], "typed text is taken on send; a lookup still running does not hold it back");
  await finish(view);
});

test("addresses: the label, the hint and the box's free space remove nothing; a chip's × removes only its own", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("lookup", ({ email }) => ({ email }));
  const view = await boot(core);
  const { page } = view;
  await page.fill('input[type="email"]', "a@x.com b@x.com c@x.com ");
  await until(page, () => document.querySelectorAll(".chip-email .icon-ok").length === 3);
  const chips = () => texts(page, ".chip-email > span:nth-child(2)");
  await page.click('.field-label:text-is("Email addresses")');
  assert.deepEqual(await chips(), ["a@x.com", "b@x.com", "c@x.com"]);
  assert.equal(await page.evaluate(() => document.activeElement.type), "email", "the label leads to the input");
  await page.click('.field-hint:has-text("Press Enter after each one")');
  assert.deepEqual(await chips(), ["a@x.com", "b@x.com", "c@x.com"]);
  const box = await page.$eval(".email-input", (b) => b.getBoundingClientRect().toJSON());
  await page.mouse.click(box.right - 4, box.top + 4);
  assert.deepEqual(await chips(), ["a@x.com", "b@x.com", "c@x.com"]);
  assert.equal(await page.evaluate(() => document.activeElement.type), "email", "the free space types into the input");
  await page.click('[aria-label="Remove b@x.com"]');
  assert.deepEqual(await chips(), ["a@x.com", "c@x.com"]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove c@x.com",
    "the focus moves to the next chip");
  assert.deepEqual(await page.$$eval(".chip-email", (c) => c.map((x) => x.textContent)),
    ["✓a@x.com: Verified account×", "✓c@x.com: Verified account×"], "each chip tells its state in words");
  await finish(view);
});

test("personal send: choosing a file and ticking view-only move nothing below; the missing list follows the form", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("lookup", ({ email }) => ({ email }));
  core.answer("pick", "/home/ana/Q3.pdf");
  core.answer("view_check", { ok: true, office: false, reason: null });
  const view = await boot(core);
  const { page } = view;
  const top = (selector) => page.$eval(selector, (n) => Math.round(n.getBoundingClientRect().top + window.scrollY));
  await page.click('button:text-is("Encrypt and send")');
  assert.equal(await noteText(page), "To continue, choose a file or folder, add at least one email address.");
  const field = await top(".email-input");
  await page.click('button:text-is("Choose file…")');
  await until(page, () => document.querySelector(".chosen .note-ok"));
  assert.equal(await top(".email-input"), field, "the address field stays where it was");
  assert.equal(await noteText(page), "To continue, add at least one email address.");
  await page.fill('input[type="email"]', "a@x.com b@x.com ");
  await until(page, () => document.querySelectorAll(".chip-email").length === 2);
  assert.equal(await page.$(".actions-end + div .note-warn"), null, "nothing is missing any more");
  const send = await top('button:text-is("Encrypt and send")');
  await until(page, () => [...document.querySelectorAll(".toggle")].find((t) => t.textContent.includes("View only"))?.querySelector("input").disabled === false);
  await page.check('.toggle:has-text("View only") input');
  assert.equal(await top('button:text-is("Encrypt and send")'), send, "ticking view-only moves nothing");
  assert.equal(await page.isVisible(".toggle-sub input"), true);
  await finish(view);
});

test("file detail: a redraw keeps the focus on the control, a message sits below it; a screen starts at its title", async () => {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("update_file", ({ update }) => ({ ...core.sent, rules: { ...core.sent.rules, ...update } }));
  const view = await fileScreen(core, (now) => sentView({ signed_expires_at: now + 2 * 86400 }));
  const { page } = view;
  const focused = () => page.evaluate(() => document.activeElement.dataset.focus ?? document.activeElement.textContent);
  assert.equal(await focused(), "report.pdf ", "the new screen's title has the focus");
  await page.focus('.toggle:has-text("One-time") input');
  await page.keyboard.press("Space");
  await eventually(() => core.callsOf("update_file").length === 1);
  await until(page, () => document.activeElement.dataset.focus === "one_time");
  assert.equal(await page.isChecked('.toggle:has-text("One-time") input'), false, "drawn again from the answer");
  core.failOnce("update_file", appError("unavailable", "timed out"));
  await page.keyboard.press("Space");
  await until(page, () => document.querySelector(".panel-warn"));
  assert.equal(await page.evaluate(() => document.querySelector('[data-focus="one_time"]').closest(".toggle").nextElementSibling
    .querySelector(".panel-warn h3").textContent), "Can't reach the KYV service", "the failure stands right below its toggle");
  await page.click('button:text-is("Revoke for everyone")');
  assert.equal(await page.evaluate(() => document.querySelector('[data-focus="revoke"]').closest(".actions").nextElementSibling.textContent),
    "!Tick the box to confirm first.", "the warning stands below its button");
  await page.click('[data-route="requests"]');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Requests", "choosing a screen starts at its title");
  await finish(view);
});
