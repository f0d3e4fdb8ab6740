// scripts/run starts and stops as a person uses it: under Xvfb, `scripts/run` reaches the
// personal profile's welcome screen and `scripts/run --org` the organisation profile's first
// screen, each time with the development service it starts; when the window closes the
// service stops, and the next start takes the same address again. The script runs the program
// for tests (KYV_RUN_DESKTOP), so that the WebKit WebDriver can look at its window.
//
// Usage: node run_script.js SCRIPTS_RUN KYV_DESKTOP BUILD_DIR
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import fs from "node:fs";
import path from "node:path";

import { Driver, inPrivateSession, run, runFolder, sleep, startDisplay } from "./harness.js";

const [script, desktop, build] = process.argv.slice(2);
inPrivateSession(process.argv[1], [script, desktop, build], "SCRIPTS_RUN KYV_DESKTOP BUILD_DIR", 120_000);

run("scripts/run", 120_000, async () => {
  const display = await startDisplay();
  const devRun = path.join(runFolder(), "dev-run");
  const endpoints = path.join(devRun, "service", "endpoints");
  const env = { ...process.env, DISPLAY: display, KYV_BUILD_DIR: build, KYV_DEV_RUN: devRun, KYV_RUN_DESKTOP: desktop };
  const field = (name) => fs.readFileSync(endpoints, "utf8").match(new RegExp(`^${name} (\\S+)$`, "m"))?.[1];

  const addresses = [];
  for (const [args, firstScreen] of [[[], ["button", "Continue with Test ID"]], [["--org"], ["h1", "Open a secure file"]]]) {
    const d = await Driver.launch(env, `scripts/run ${args.join(" ")}`.trim());
    await d.open(script, args);
    await d.find(...firstScreen, 60_000);
    if (args.includes("--org")) await d.find('.nav-item[data-route="admin"]', null);
    addresses.push(field("service"));
    const pid = Number(field("pid"));
    await d.quit();
    // The last window gone, the service stops.
    for (let i = 0; ; i++) {
      let alive = true;
      try {
        process.kill(pid, 0);
      } catch {
        alive = false;
      }
      if (!alive && !fs.existsSync(endpoints)) break;
      if (i > 150) throw new Error(`the development service (pid ${pid}) still runs after its last window closed`);
      await sleep(100);
    }
  }
  if (addresses[0] !== addresses[1]) throw new Error(`the service moved from ${addresses[0]} to ${addresses[1]}`);
  if (!fs.existsSync(path.join(devRun, "profiles", "personal")) || !fs.existsSync(path.join(devRun, "profiles", "org", "config.toml")))
    throw new Error(`the profiles are not where scripts/run says: ${fs.readdirSync(path.join(devRun, "profiles"))}`);
});
