// Every screen of both pages, filled with long and hostile outside data, walked once: what
// fits the window, what isolates outside names, and what axe-core finds in either scheme.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AXE_SOURCE, axeViolations } from "../support/axe.js";
import { startBrowser } from "../support/browser.js";
import { cutOff } from "../support/layout.js";
import { SCENES, enterScene, goOn } from "../support/scenes.js";

// Moderate findings that are as much a barrier here as the serious ones.
const NAMED = new Set(["heading-order", "page-has-heading-one", "empty-table-header", "landmark-one-main", "region"]);
const WIDTHS = [980, 761, 760];

// Outside names carry a direction override, which must show as "\uFFFD"; the text nodes
// holding one that are not isolated from their surroundings: isolated means an isolating
// element holds exactly that text, or the text is its block's all.
function unisolated() {
  const isolating = (e) => ["isolate", "isolate-override", "plaintext"].includes(getComputedStyle(e).unicodeBidi);
  const inline = (e) => getComputedStyle(e).display === "inline";
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (t.data.includes("\u202E")) found.push(`a direction override shown in "${t.data.slice(0, 60)}"`);
    if (!t.data.includes("\uFFFD") || !t.parentElement.checkVisibility()) continue;
    let e = t.parentElement;
    while (inline(e) && !isolating(e)) e = e.parentElement;
    const ok = (isolating(e) && e.textContent === t.data) || (!inline(e) && e.textContent.trim() === t.data.trim());
    if (!ok) found.push(`"${e.textContent.slice(0, 60)}" in ${e.tagName.toLowerCase()}.${e.className}`);
  }
  return found;
}

let env;
const seen = new Map();
before(async () => {
  env = await startBrowser();
  let view = null;
  let last = null;
  for (const scene of SCENES) {
    try {
      // A scene that goes on from the one before takes its page as it is.
      if (view && scene.from === last) {
        await view.page.setViewportSize({ width: 980, height: 740 });
        await view.page.emulateMedia({ colorScheme: "light" });
        view = await goOn(view, scene);
      } else {
        await view?.close();
        view = await enterScene(env, scene, { initScript: AXE_SOURCE });
      }
    } catch (e) {
      seen.set(scene.name, { widths: [], isolation: [], axe: [], problems: [`not drawn: ${e.message}`] });
      last = null;
      continue;
    }
    last = scene.name;
    const found = { widths: [], isolation: await view.page.evaluate(unisolated), axe: [] };
    for (const colorScheme of ["light", "dark"]) {
      await view.page.emulateMedia({ colorScheme });
      // Only the colours differ between the schemes.
      found.axe.push(...(await axeViolations(view.page, colorScheme === "dark" ? ["color-contrast"] : null))
        .map((v) => ({ ...v, colorScheme })));
    }
    if (scene.long) {
      for (const width of WIDTHS) {
        await view.page.setViewportSize({ width, height: 740 });
        found.widths.push({ width, ...(await view.page.evaluate(cutOff)) });
      }
    }
    found.problems = await view.problems();
    seen.set(scene.name, found);
  }
  await view?.close();
});
after(() => env.close());

test("no screen is wider than its window or cuts anything off, at 980, 761 and 760 px with long data", () => {
  const wrong = [];
  for (const [name, { widths }] of seen) {
    for (const w of widths) if (w.pageWidth > w.width || w.cut.length) wrong.push(`${name} at ${w.width}: ${w.pageWidth} px ${w.cut.join("; ")}`);
  }
  assert.deepEqual(wrong, []);
  assert.ok([...seen.values()].filter((s) => s.widths.length).length >= 15, "the long-data screens were measured");
});

test("outside names never reorder the text around them", () => {
  const wrong = [...seen].flatMap(([name, { isolation }]) => isolation.map((w) => `${name}: ${w}`));
  assert.deepEqual(wrong, []);
});

test("axe-core: nothing serious or critical, and no named moderate finding, on any screen in either scheme", () => {
  const wrong = [...seen].flatMap(([name, { axe }]) => axe
    .filter((v) => v.impact === "serious" || v.impact === "critical" || NAMED.has(v.id))
    .map((v) => `${name} (${v.colorScheme}): ${v.id} ${v.impact}: ${v.nodes.join(" | ")}`));
  assert.deepEqual(wrong, []);
  assert.equal(seen.size, SCENES.length);
});

test("every screen is drawn without a policy violation, a page error or a console error", () => {
  assert.deepEqual([...seen].filter(([, s]) => s.problems.length).map(([name, s]) => `${name}: ${s.problems}`), []);
});
