// The sender stays in control after sending, end to end: two instances of the real program
// against the development service, driven through the WebKit WebDriver. Alice sends Bob three
// files: a one-time file opens once and its second open is refused; a file she must approve
// asks her again for a second open; a file she revokes is refused.
//
// Usage: node sender_rules.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import fs from "node:fs";
import path from "node:path";

import { aliceAndBob, inPrivateSession, openSealed, run } from "./harness.js";

const [desktop, devService] = process.argv.slice(2);
inPrivateSession(process.argv[1], [desktop, devService], "KYV_DESKTOP KYV_DEV_SERVICE", 150_000);

run("sender's rules", 150_000, async () => {
  // Both sign up as development users, each in a profile of their own.
  const { a, b, alice, bob } = await aliceAndBob(desktop, devService);

  // Alice sends Bob a file with the two rules as given; the sealed file lies beside it.
  const send = async (name, { ask, oneTime }) => {
    const input = path.join(a.dir, name);
    fs.writeFileSync(input, `${name}, for Bob\n`);
    fs.writeFileSync(a.dialogs, `${input}\n`);
    await alice.click('.nav-item[data-route="send"]', null);
    await alice.click("button", "Choose file…");
    await alice.find(".chosen", name);
    await alice.type('.email-input input[type="email"]', "bob@example.org ");
    await alice.find(".chip", "bob@example.org");
    for (const [title, wanted] of [["Ask me before each open", ask], ["One-time", oneTime]]) {
      const ticked = await alice.script(`return [...document.querySelectorAll("label.toggle")]
        .find((l) => l.querySelector("strong")?.textContent === arguments[0]).querySelector("input").checked;`, title);
      if (ticked !== wanted) await alice.click("label.toggle", title);
    }
    await alice.click("button", "Encrypt and send", 30_000);
    await alice.find("h3", "Encrypted and ready to share", 30_000);
    return path.join(a.dir, `${path.parse(name).name}.kyv`);
  };
  const open = (sealed) => openSealed(bob, b, sealed);
  const opened = async (name) => {
    await bob.find("h3", "File opened", 60_000);
    const copy = path.join(b.dir, "KYV", name);
    if (fs.readFileSync(copy, "utf8") !== `${name}, for Bob\n`) throw new Error(`Bob's ${name} differs`);
    fs.rmSync(copy);  // so that the next open of the same file has somewhere to go
  };
  const approve = async () => {
    await alice.click('.nav-item[data-route="requests"]', null, 30_000);
    await alice.click(".request-line", "wants to open", 30_000);
    await alice.click('label.check input[type="checkbox"]', null);
    await alice.click("button", "Approve");
    await alice.find(".note", "No requests waiting", 30_000);
  };

  // One-time: the second open is refused.
  const once = await send("once.txt", { ask: false, oneTime: true });
  await open(once);
  await opened("once.txt");
  await open(once);
  await bob.find("*", "You've already opened this file", 30_000);

  // Ask before each open: each of two opens waits for its own approval.
  const asked = await send("asked.txt", { ask: true, oneTime: false });
  for (let i = 0; i < 2; i++) {
    await open(asked);
    await bob.find(".step-label", "to approve", 30_000);
    await approve();
    await opened("asked.txt");
  }

  // Revoked: refused.
  const revoked = await send("revoked.txt", { ask: false, oneTime: false });
  await alice.click('.nav-item[data-route="history"]', null);
  await alice.click(".list-row", "revoked.txt", 30_000);
  await alice.click("label.check", "Revoke this file for everyone");
  await alice.click("button", "Revoke for everyone");
  await alice.find("*", "This file is revoked: nobody can open it any more.", 30_000);
  await open(revoked);
  await bob.find("*", "Access to this file has ended", 30_000);

  await alice.quit();
  await bob.quit();
});
