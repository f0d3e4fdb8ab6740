// axe-core run inside a page under test. It is evaluated through the driver, never served,
// so the pages' policy and their shipped files stay as they are.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

// Given to `openPage` as its init script, so that each page compiles it once as it loads.
export const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// WCAG 2.1 A and AA plus the best practices, or only the `rules` named; the violations
// found, each with its nodes.
export async function axeViolations(page, rules = null) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(`${AXE_SOURCE}\n;true`);
  return page.evaluate(async (only) => {
    const result = await window.axe.run(document, {
      runOnly: only ? { type: "rule", values: only } : { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`),
    }));
  }, rules);
}
