// The sender stays in control after sending, end to end: two instances of the real program
// against the development service, driven through the WebKit WebDriver. Alice sends Bob three
// files: a one-time file opens once and its second open is refused; a file she must approve
// asks her again for a second open; a file she revokes is refused. Then Bob's program is killed
// while it decrypts a large one-time file: started again, it has removed the unfinished copy
// and says so, and the file's next open says that the earlier one did not finish.
//
// Usage: node sender_rules.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import fs from "node:fs";
import path from "node:path";

import { aliceAndBob, drive, inPrivateSession, openSealed, run, sleep } from "./harness.js";

const [desktop, devService] = process.argv.slice(2);
inPrivateSession(process.argv[1], [desktop, devService], "KYV_DESKTOP KYV_DEV_SERVICE", 180_000);

// The process of the program running in `profile`, found by its configuration.
function programOf(profile) {
  const wanted = `KYV_CONFIG=${profile.env.KYV_CONFIG}`;
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) !== path.basename(desktop)) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(wanted)) return Number(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}

run("sender's rules", 180_000, async () => {
  // Both sign up as development users, each in a profile of their own.
  const { a, b, alice, bob } = await aliceAndBob(desktop, devService);

  // Alice sends Bob a file with the two rules as given; the sealed file lies beside it.
  const send = async (name, { ask, oneTime }, write = (input) => fs.writeFileSync(input, `${name}, for Bob\n`)) => {
    const input = path.join(a.dir, name);
    write(input);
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

  // Killed while decrypting a one-time file: the release is spent, the copy unfinished.
  const big = await send("big.bin", { ask: false, oneTime: true }, (input) => {
    const block = Buffer.alloc(1 << 20, 7);
    const fd = fs.openSync(input, "w");
    for (let i = 0; i < 768; i++) fs.writeSync(fd, block);
    fs.closeSync(fd);
  });
  const kyvFolder = path.join(b.dir, "KYV");
  const partials = () => fs.readdirSync(kyvFolder).filter((n) => n.startsWith(".kyv-partial-"));
  const program = programOf(b);
  if (!program) throw new Error("Bob's program was not found");
  await open(big);
  await bob.find(".is-active .step-label", "Decrypting", 60_000);
  for (let i = 0; partials().length === 0; i++) {
    if (i > 2000) throw new Error("no partial copy appeared while decrypting");
    await sleep(5);
  }
  process.kill(program, "SIGKILL");
  for (let i = 0; programOf(b) === program; i++) {
    if (i > 400) throw new Error("Bob's program outlived SIGKILL");
    await sleep(25);
  }
  if (partials().length !== 1) throw new Error("the killed open left no partial copy to clean up");
  await bob.quit();
  const again = await drive(desktop, b, "bob again");
  await again.find(".stopped-notice", "Velmora stopped while opening big.kyv; the unfinished copy was removed.", 30_000);
  await again.shot("stopped");
  const left = fs.readdirSync(kyvFolder);
  if (left.length !== 0) throw new Error(`Bob's KYV folder still holds ${left.join(", ")}`);
  await openSealed(again, b, big);
  await again.find("h3", "Your earlier open of this file didn't finish", 30_000);
  await again.quit();

  await alice.quit();
  await bob.quit();
});
