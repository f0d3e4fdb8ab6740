// One end-to-end run of the real program: two instances under Xvfb, each with its own
// configuration, against the local development service, driven through the WebKit WebDriver.
// Alice and Bob sign up as development users, Alice sends Bob a file that needs her approval,
// Bob opens it once she approves, and Alice's history shows it opened.
//
// Usage: node personal_send.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import fs from "node:fs";
import path from "node:path";

import { aliceAndBob, inPrivateSession, openSealed, run } from "./harness.js";

const [desktop, devService] = process.argv.slice(2);
inPrivateSession(process.argv[1], [desktop, devService], "KYV_DESKTOP KYV_DEV_SERVICE", 120_000);

run("end-to-end run", 120_000, async () => {
  // Both sign up as development users, each in a profile of their own.
  const { a, b, alice, bob } = await aliceAndBob(desktop, devService);

  // Alice sends Bob a file; she must approve each open (the default).
  const input = path.join(a.dir, "plan.txt");
  fs.writeFileSync(input, "the plan, in confidence\n");
  fs.writeFileSync(a.dialogs, `${input}\n`);
  await alice.click('.nav-item[data-route="send"]', null);
  await alice.click("button", "Choose file…");
  await alice.find("*", "plan.txt");
  await alice.type('.email-input input[type="email"]', "bob@example.org ");
  await alice.find(".chip", "bob@example.org");
  await alice.click("button", "Encrypt and send", 30_000);
  await alice.find("h3", "Encrypted and ready to share", 30_000);
  const sent = fs.readdirSync(a.dir).find((f) => f.endsWith(".kyv"));
  if (!sent) throw new Error(`no .kyv file next to the input: ${fs.readdirSync(a.dir)}`);

  // Bob opens it and waits for Alice's approval.
  await openSealed(bob, b, path.join(a.dir, sent));
  await bob.find(".step-label", "to approve", 30_000);

  await alice.click('.nav-item[data-route="requests"]', null, 30_000);
  await alice.click('input[type="checkbox"]', null);
  await alice.click("button", "Approve");

  await bob.find("button", "Open another file", 60_000);
  const copy = path.join(b.dir, "KYV", "plan.txt");
  if (!fs.existsSync(copy) || fs.readFileSync(copy, "utf8") !== "the plan, in confidence\n")
    throw new Error(`Bob's copy is missing or differs:\n${await bob.text()}`);

  // Alice's history shows the receipt.
  for (let i = 0; ; i++) {
    await alice.click('.nav-item[data-route="history"]', null);
    try {
      await alice.find(".list-row", "Opened by 1 of 1", 3_000);
      break;
    } catch (e) {
      if (i >= 5) throw e;
    }
  }
  await alice.quit();
  await bob.quit();
});
