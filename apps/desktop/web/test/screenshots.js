// Takes the screenshots that are looked at before a change to the pages is called done:
// the open screen idle, mid-open and done, light and dark, at 760 and 761 px wide,
// printing, and the viewer. Usage: node test/screenshots.js [folder]
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { openPage, settle, startBrowser, until } from "./support/browser.js";
import { FakeCore } from "./support/fake-core.js";
import { openResult, personalState, quietCore, statusView } from "./support/fixtures.js";

const out = resolve(process.argv[2] ?? "../../../build/web-screenshots");
mkdirSync(out, { recursive: true });
const env = await startBrowser();

async function openScreen(stage, colorScheme, width) {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("requests", [{ request_id: "r1" }]);
  core.answer("status", statusView());
  const pending = core.defer("open");
  if (stage !== "idle") core.answerOnce("take_pending", ["/home/ana/Downloads/Q3 forecast.pdf.kyv"]);
  const view = await openPage(env, "/", { core, colorScheme, viewport: { width, height: 740 } });
  await until(view.page, () => document.querySelector(".main h1"));
  if (stage === "idle") await view.page.click('[data-route="open"]');
  if (stage !== "idle") {
    await until(view.page, () => document.querySelector(".card .facts"));
    await view.page.click('button:text-is("Open securely")');
    await until(view.page, () => window.__fakeListenerCount("open-progress") === 1);
    for (const [step, sender] of [["verifying"], ["signature_valid", "Bea Ortiz"], ["connecting"], ["awaiting_approval", "Bea Ortiz"]]) {
      await core.emit("open-progress", { step, index: 0, sender: sender ?? null });
    }
    if (stage === "done") {
      await core.emit("open-progress", { step: "access_approved", index: 6, sender: null });
      await core.emit("open-progress", { step: "decrypting", index: 7, sender: null });
      pending.resolve(openResult({ name: "Q3 forecast.pdf", path: "/home/ana/KYV/Q3 forecast.pdf", size: 2_411_724, classification: "Internal", description: "Figures for the board meeting" }));
      await until(view.page, () => document.querySelector(".panel-ok"));
    }
  }
  await settle(view.page, 150);
  return view;
}

for (const colorScheme of ["light", "dark"]) {
  for (const width of [760, 761]) {
    for (const stage of ["idle", "mid-open", "done"]) {
      const view = await openScreen(stage, colorScheme, width);
      await view.page.screenshot({ path: join(out, `open-${stage}-${colorScheme}-${width}.png`), fullPage: true, animations: "disabled" });
      const problems = await view.problems();
      if (problems.length) console.error(stage, colorScheme, width, problems);
      await view.close();
    }
  }
}

// The confirmation of a view-only file on this computer, and a refusal with Details.
for (const [name, status, failure] of [
  ["open-view-only-unsupported", statusView({ view_only: true }), null],
  ["open-failed-unavailable", statusView(), { kind: "unavailable", message: "KYV service unavailable: connection refused", deny_reason: null, exit_code: 3, path: null }],
]) {
  const core = quietCore(new FakeCore(), personalState());
  core.answer("status", status);
  if (failure) core.fail("open", failure);
  core.answerOnce("take_pending", ["/home/ana/Downloads/Q3 forecast.pdf.kyv"]);
  const view = await openPage(env, "/", { core, viewport: { width: 980, height: 740 } });
  await until(view.page, () => document.querySelector(".card .facts"));
  if (failure) {
    await view.page.click('button:text-is("Open securely")');
    await until(view.page, () => document.querySelector(".panel[role=alert]"));
    await view.page.click("details summary");
  }
  await settle(view.page, 150);
  await view.page.screenshot({ path: join(out, `${name}.png`), fullPage: true, animations: "disabled" });
  await view.close();
}

// The two screens that stand in for any route, and the update banner.
for (const [name, script] of [
  ["frame-suspended", (core) => core.fail("account", { kind: "suspended", message: "", deny_reason: null, exit_code: 1, path: null })],
  ["frame-name", (core) => core.answer("account_name", { first_name: "", last_name: "" })],
  ["frame-update", (core) => core.answer("check_update", { version: "0.1.8", notes: "Opening large folders is faster, and the viewer remembers its zoom.", released_at: 1, platform: "linux-x86_64", package: {} })],
]) {
  const core = quietCore(new FakeCore(), personalState({ updates_available: true }));
  script(core);
  const view = await openPage(env, "/", { core, viewport: { width: 980, height: 740 } });
  await settle(view.page, 400);
  await view.page.screenshot({ path: join(out, `${name}.png`), fullPage: true, animations: "disabled" });
  await view.close();
}

const printed = await openScreen("done", "light", 980);
await printed.page.emulateMedia({ media: "print" });
await printed.page.screenshot({ path: join(out, "open-done-print.png") });
await printed.close();

for (const colorScheme of ["light", "dark"]) {
  const core = new FakeCore();
  core.answer("view_info", { file_name: "Q3 forecast.pdf", sender: "Bea Ortiz", pages: [[612, 792], [612, 792]] });
  core.answer("view_page", ({ width }) => {
    const w = width;
    const h = Math.round((width * 792) / 612);
    const bytes = new Uint8Array(8 + w * h * 4);
    const dv = new DataView(bytes.buffer);
    dv.setUint32(0, w, true);
    dv.setUint32(4, h, true);
    for (let y = 0; y < h; y += 1) {
      for (let x = 0; x < w; x += 1) {
        const i = 8 + (y * w + x) * 4;
        const line = y > 60 && y % 28 < 10 && x > 50 && x < w - 50 - (y % 84 === 0 ? 120 : 0);
        const v = line ? 205 : 255;
        bytes.set([v, v, v, 255], i);
      }
    }
    return bytes;
  });
  core.answer("view_share", { state: "pending" });
  const view = await openPage(env, "/viewer.html?id=1", { core, colorScheme, viewport: { width: 920, height: 1000 } });
  await until(view.page, () => document.querySelector(".view-canvas")?.width > 300);
  await settle(view.page, 150);
  await view.page.screenshot({ path: join(out, `viewer-${colorScheme}.png`) });
  await view.close();
}

await env.close();
console.log(`screenshots in ${out}`);
