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

import { devStack, drive, inPrivateSession, openSealed, run, signUp } from "./harness.js";

const [desktop, devService] = process.argv.slice(2);
inPrivateSession(process.argv[1], [desktop, devService], "KYV_DESKTOP KYV_DEV_SERVICE", 120_000);

function expect(actual, expected, what) {
  const [a, e] = [JSON.stringify(actual), JSON.stringify(expected)];
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

const CHIPS = "return [...document.querySelectorAll('.chip-email > span:nth-child(2)')].map((s) => s.textContent);";
const STEPS = `return [...document.querySelectorAll('.timeline .step')].map((li) =>
  li.querySelector('.step-state').textContent + (li.getAttribute('aria-current') ? ' [' + li.getAttribute('aria-current') + ']' : ''));`;

run("end-to-end run", 120_000, async () => {
  const { profile } = await devStack(devService);
  const a = profile("alice");
  const alice = await drive(desktop, a, "alice");
  await signUp(alice, "alice", "Alice");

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

  await openSealed(alice, a, path.join(a.dir, sent));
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
});
