// Screenshots of the screens with long and reversed outside data, at the window's default
// width and just beside the narrow layout: History, a file's detail and Admin › Keys, light
// and dark, and the viewer bar. Usage: node test/screenshots-long.js [folder]
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startBrowser } from "./support/browser.js";
import { SCENES, enterScene } from "./support/scenes.js";

const out = resolve(process.argv[2] ?? "../../../build/web-screenshots");
mkdirSync(out, { recursive: true });
const env = await startBrowser();
const shots = [["history", [980, 761]], ["history-received", [980, 761]], ["history-filtered", [761]], ["history-no-match", [761]], ["history-loading", [980, 761]], ["file", [980, 761]], ["admin-keys", [980, 761]],
  ["admin-audit", [761]], ["requests", [761]], ["send-filled", [980]], ["open-progress", [980]], ["viewer", [920, 761]]];
for (const [name, widths] of shots) {
  for (const colorScheme of ["light", "dark"]) {
    for (const width of widths) {
      const view = await enterScene(env, SCENES.find((s) => s.name === name), { colorScheme, viewport: { width, height: 740 } });
      // A long list is shown as far as the window goes.
      const fullPage = name !== "history-loading";
      await view.page.screenshot({ path: join(out, `long-${name}-${colorScheme}-${width}.png`), fullPage, animations: "disabled" });
      const problems = await view.problems();
      if (problems.length) console.error(name, colorScheme, width, problems);
      await view.close();
    }
  }
}
await env.close();
