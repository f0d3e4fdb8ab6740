// The pages in the real WebKitGTK shell where WebKit behaved differently from Chromium: the
// address chips (a click on one chip's × must remove that chip alone) and the open progress
// as assistive technology reads it. One instance signs up, sends itself a file that needs its
// approval, opens it, and stops waiting.
//
// Usage: node pages_webkit.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import fs from "node:fs";
import path from "node:path";
import { Driver, isolated, skip, stopAll } from "./driver.js";

const [desktop, devService] = process.argv.slice(2);
if (!desktop || !devService) {
  console.error("usage: node pages_webkit.js KYV_DESKTOP KYV_DEV_SERVICE");
  process.exit(2);
}
isolated(process.argv[1], [desktop, devService], 150_000);

const { startWorld } = await import("./driver.js");

function expect(actual, expected, what) {
  const [a, e] = [JSON.stringify(actual), JSON.stringify(expected)];
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

const CHIPS = "return [...document.querySelectorAll('.chip-email > span:nth-child(2)')].map((s) => s.textContent);";
const STEPS = `return [...document.querySelectorAll('.timeline .step')].map((li) =>
  li.querySelector('.step-state').textContent + (li.getAttribute('aria-current') ? ' [' + li.getAttribute('aria-current') + ']' : ''));`;

async function main() {
  const deadline = setTimeout(() => {
    console.error("end-to-end run: over its time bound");
    stopAll();
    process.exit(1);
  }, 120_000);
  const world = await startWorld(devService);
  const a = world.instance("alice");
  let alice;
  try {
    alice = await Driver.launch(a.env, "alice");
  } catch (e) {
    skip(e.message);
  }
  await alice.open(desktop);

  await alice.type('input[placeholder="alice"]', "alice");
  await alice.click("button", "Continue with");
  await alice.find("*", "Signed in as alice@example.org");
  await alice.click("button", "Later");
  await alice.find(".card", "What's your name?");
  await alice.type(".grid2 input", "Alice", 0);
  await alice.type(".grid2 input", "Example", 1);
  await alice.click("button", "Continue");
  await alice.find('.nav-item[data-route="send"]', null);

  // Three chips; the label, the hint and one chip's × each do what they say.
  await alice.type('.email-input input[type="email"]', "bob@example.org carol@example.org alice@example.org ");
  await alice.until("return document.querySelectorAll('.chip-email:not(:has(.spinner))').length === 3", "three checked chips");
  const all = ["bob@example.org", "carol@example.org", "alice@example.org"];
  await alice.click(".field-label", "Email addresses");
  await alice.shot("chips");
  expect(await alice.script(CHIPS), all, "chips after a click on the label");
  expect(await alice.script("return document.activeElement.type;"), "email", "the label's control");
  await alice.click(".field-hint", "Press Enter after each one");
  expect(await alice.script(CHIPS), all, "chips after a click on the hint");
  await alice.click('[aria-label="Remove carol@example.org"]', null);
  expect(await alice.script(CHIPS), ["bob@example.org", "alice@example.org"], "chips after one ×");
  await alice.click('[aria-label="Remove bob@example.org"]', null);
  expect(await alice.script(CHIPS), ["alice@example.org"], "chips after another ×");

  // A file for herself that waits for her own approval when she opens it.
  const input = path.join(a.dir, "plan.txt");
  fs.writeFileSync(input, "the plan\n");
  fs.writeFileSync(a.dialogs, `${input}\n`);
  await alice.click("button", "Choose file…");
  await alice.find(".chosen", "plan.txt");
  await alice.click("button", "Encrypt and send", 30_000);
  await alice.find("h3", "Encrypted and ready to share", 30_000);
  const sent = fs.readdirSync(a.dir).find((f) => f.endsWith(".kyv"));
  if (!sent) throw new Error(`no .kyv file next to the input: ${fs.readdirSync(a.dir)}`);

  fs.writeFileSync(a.dialogs, `${path.join(a.dir, sent)}\n`);
  await alice.click('.nav-item[data-route="open"]', null);
  await alice.click("button", "Choose file…");
  await alice.click("button", "Open securely", 30_000);
  await alice.find(".step-label", "to approve", 30_000);
  expect(await alice.script(STEPS), [", done", ", done", ", done", ", in progress [step]", ", not started yet", ", not started yet"],
    "the steps while waiting");
  expect(await alice.script("return document.activeElement.textContent;"), "Stop waiting", "the focus while waiting");
  await alice.shot("waiting");
  await alice.click("button", "Stop waiting");
  await alice.find(".panel[role=alert] h3", "Stopped waiting", 30_000);
  expect((await alice.script(STEPS)).slice(3, 4), [", failed [step]"], "the step that stopped");
  expect(await alice.script("return document.activeElement.textContent;"), "Stopped waiting", "the focus after stopping");
  await alice.shot("stopped");

  await alice.quit();
  clearTimeout(deadline);
  console.log("end-to-end run: passed");
}

main().then(() => {
  stopAll();
  process.exit(0);
}, (e) => {
  console.error(`end-to-end run failed: ${e.stack ?? e}`);
  stopAll();
  process.exit(1);
});
