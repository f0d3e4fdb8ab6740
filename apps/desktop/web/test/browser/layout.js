import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { SYMBOL_PATHS } from "../../pages/assets/components.js";
import { finish, openPage, startBrowser, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";
import { personalState, quietCore } from "../support/fixtures.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

async function mainPage(options = {}) {
  const view = await openPage(env, "/", { core: quietCore(new FakeCore(), personalState()), ...options });
  await until(view.page, () => document.querySelector(".sidebar"));
  return view;
}

const boxes = (page) => page.evaluate(() => {
  const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
  return { sidebar: box(".sidebar"), main: box(".main") };
});

test("the sidebar is a row above the content at 760 px and beside it at 761 px", async () => {
  const narrow = await mainPage({ viewport: { width: 760, height: 600 } });
  const n = await boxes(narrow.page);
  assert.ok(n.sidebar.bottom <= n.main.top && n.sidebar.width === 760, JSON.stringify(n));
  assert.ok(n.sidebar.height < 120, `the row takes its natural height, not ${n.sidebar.height}`);
  await finish(narrow);
  const wide = await mainPage({ viewport: { width: 761, height: 600 } });
  const w = await boxes(wide.page);
  assert.ok(w.sidebar.right <= w.main.left && w.sidebar.width === 220, JSON.stringify(w));
  await finish(wide);
});

test("both palettes follow the system, brand shapes included", async () => {
  const colours = (page) => page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    ink: getComputedStyle(document.querySelector(".brand-ink")).fill,
    signal: getComputedStyle(document.querySelector(".brand-signal")).fill,
  }));
  const light = await mainPage({ colorScheme: "light" });
  assert.deepEqual(await colours(light.page), { body: "rgb(246, 245, 242)", ink: "rgb(29, 31, 36)", signal: "rgb(207, 74, 31)" });
  await light.page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(await colours(light.page), { body: "rgb(22, 23, 27)", ink: "rgb(243, 241, 236)", signal: "rgb(255, 106, 61)" });
  await finish(light);
});

test("printing hides the whole body of both pages", async () => {
  const main = await mainPage();
  await main.page.emulateMedia({ media: "print" });
  assert.equal(await main.page.evaluate(() => getComputedStyle(document.body).display), "none");
  await finish(main);
  const core = new FakeCore().fail("view_info", appError("other", "this view has been closed"));
  const viewer = await openPage(env, "/viewer.html?id=3", { core });
  await viewer.page.emulateMedia({ media: "print" });
  assert.equal(await viewer.page.evaluate(() => getComputedStyle(document.body).display), "none");
  await finish(viewer);
});

test("element builders", async () => {
  const view = await mainPage();
  const built = await view.page.evaluate(async () => {
    const m = await import("/assets/components.js");
    let clicks = 0;
    const node = m.el("input", { class: "a b", onclick: () => { clicks += 1; }, required: true, hidden: false, title: undefined, maxlength: 64 });
    node.click();
    const parent = m.appendAll(m.el("div"), "text", 5, null, undefined, false, m.el("b", null, "bold"));
    const panel = (record) => m.errorPanel(record, [m.button("Open another file", () => {})]);
    const details = (record) => panel(record).querySelector("details")?.textContent ?? null;
    const hidden = m.el("div", { class: "presence-hint", hidden: true });
    document.body.appendChild(hidden);
    return {
      input: node.outerHTML,
      clicks,
      parent: parent.innerHTML,
      field: m.field("First name", m.el("input"), "As on your passport").outerHTML,
      button: m.button("Go", () => {}).outerHTML,
      note: m.note("Careful", "warn").outerHTML,
      dropzone: m.dropzone("Drop", "Hint", [m.button("Choose", () => {}, "primary")]).outerHTML,
      card: m.card(null, "x").outerHTML,
      facts: m.facts([["From", "Bea"], ["To", m.el("i", null, "You")]]).outerHTML,
      panelHead: panel(m.toCommandError("kaput")).outerHTML,
      details: [
        details({ kind: "config", message: "bad url", deny_reason: null, exit_code: 2, path: null }),
        details({ kind: "config", message: "Bad url.", deny_reason: null, exit_code: 2, path: null }),
        details({ kind: "io", message: "disk full", deny_reason: null, exit_code: 2, path: null }),
        details({ kind: "suspended", message: "", deny_reason: null, exit_code: 1, path: null }),
      ],
      hiddenDisplay: getComputedStyle(hidden).display,
      symbol: m.brandSymbol().outerHTML,
      labelled: m.brandSymbol("brand-symbol-lg", "Velmora").getAttribute("aria-label"),
    };
  });
  assert.equal(built.input, '<input class="a b" required="" maxlength="64">');
  assert.equal(built.clicks, 1);
  assert.equal(built.parent, "text5<b>bold</b>");
  assert.equal(built.field, '<label class="field"><span class="field-label">First name</span><input><span class="field-hint">As on your passport</span></label>');
  assert.equal(built.button, '<button type="button" class="btn btn-secondary">Go</button>');
  assert.equal(built.note, '<p class="note note-warn"><span class="icon icon-warn" aria-hidden="true">!</span><span>Careful</span></p>');
  assert.equal(built.dropzone, '<div class="dropzone"><div class="dropzone-icon" aria-hidden="true">⇣</div><p class="dropzone-title">Drop</p><p class="dropzone-hint">Hint</p><div class="actions"><button type="button" class="btn btn-primary">Choose</button></div></div>');
  assert.equal(built.card, '<section class="card">x</section>');
  assert.equal(built.facts, "<dl class=\"facts\"><dt>From</dt><dd>Bea</dd><dt>To</dt><dd><i>You</i></dd></dl>");
  assert.equal(built.panelHead, '<div class="panel panel-warn" role="alert"><div class="panel-head"><span class="icon icon-warn" aria-hidden="true">!</span><h3>Something went wrong</h3></div><p>kaput</p><div class="actions"><button type="button" class="btn btn-secondary">Open another file</button></div></div>');
  assert.deepEqual(built.details, ["Detailsbad url", null, null, "Details"]);
  assert.equal(built.hiddenDisplay, "none");
  assert.match(built.symbol, /^<svg class="brand-symbol" viewBox="0 0 64 64" aria-hidden="true"><path class="brand-ink"/);
  assert.equal(built.labelled, "Velmora");
  await finish(view);
});

test("confirmPanel: Cancel clears, a failed action shows the error panel", async () => {
  const view = await mainPage();
  const seen = await view.page.evaluate(async () => {
    const m = await import("/assets/components.js");
    const host = document.createElement("div");
    document.body.appendChild(host);
    let release;
    m.confirmPanel("Revoke this file?", "Nobody can open it afterwards.", "Revoke", () => new Promise((_, reject) => {
      release = reject;
    }), host);
    const first = host.innerHTML;
    host.querySelector(".btn-danger").click();
    const busy = [host.querySelector(".btn-danger").textContent, host.querySelector(".btn-danger").disabled];
    release({ kind: "not_confirmed", message: "not confirmed: confirm it's you to continue", deny_reason: null, exit_code: 2, path: null });
    await new Promise((r) => setTimeout(r, 0));
    const failed = host.querySelector(".panel h3").textContent;
    m.confirmPanel("Again?", "Body", "Go", async () => {}, host);
    host.querySelector(".btn-secondary").click();
    return { first, busy, failed, cleared: host.innerHTML };
  });
  assert.equal(seen.first, '<div class="panel panel-warn"><div class="panel-head"><span class="icon icon-warn" aria-hidden="true">!</span><h3 tabindex="-1">Revoke this file?</h3></div><p>Nobody can open it afterwards.</p><div class="actions"><button type="button" class="btn btn-danger">Revoke</button><button type="button" class="btn btn-secondary">Cancel</button></div></div>');
  assert.deepEqual(seen.busy, ["Working…", true]);
  assert.equal(seen.failed, "Not confirmed");
  assert.equal(seen.cleared, "");
  await finish(view);
});

test("the favicon draws the module's symbol", () => {
  const svg = readFileSync(new URL("../../pages/favicon.svg", import.meta.url), "utf8");
  assert.ok(svg.includes(`d="${SYMBOL_PATHS.ink}"`) && svg.includes(`d="${SYMBOL_PATHS.signal}"`));
  assert.match(svg, /viewBox="0 0 64 64" width="64" height="64"/);
  assert.match(svg, /<rect width="64" height="64" rx="14" fill="#1D1F24"\/>/);
  assert.match(svg, /transform="translate\(6 6\) scale\(0\.8125\)"/);
});

test("the active step spins unless the system asks for reduced motion", async () => {
  const spin = (page) => page.evaluate(() => {
    const list = document.createElement("ol");
    list.className = "timeline";
    list.innerHTML = '<li class="step is-active"><span class="step-mark"></span></li>';
    document.body.appendChild(list);
    const style = getComputedStyle(list.querySelector(".step-mark"));
    return [style.animationName, style.borderTopColor];
  });
  const moving = await mainPage();
  assert.deepEqual(await spin(moving.page), ["spin", "rgba(0, 0, 0, 0)"]);
  await finish(moving);
  const still = await mainPage({ reducedMotion: "reduce" });
  assert.deepEqual(await spin(still.page), ["none", "rgb(207, 74, 31)"]);
  await finish(still);
});
