// The organisation road end to end, as `scripts/run --org` sets it up: the development service
// and two instances of the real program with the development organisation's configuration,
// driven through the WebKit WebDriver. The administrator signs in on the Admin page, creates
// the organisation's signing key and protects a file for the organisation (recorded with the
// service); a member whom the policy allows opens it byte for byte, and one whom it does not
// allow is refused.
//
// Usage: node org_road.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { devStack, drive, inPrivateSession, run } from "./harness.js";

const [desktop, devService] = process.argv.slice(2);
inPrivateSession(process.argv[1], [desktop, devService], "KYV_DESKTOP KYV_DEV_SERVICE", 120_000);

run("organisation road", 120_000, async () => {
  const { profile } = await devStack(devService);
  const a = profile("admin", { org: true });
  const m = profile("member", { org: true });
  const admin = await drive(desktop, a, "admin");

  // The administrator signs in and creates the signing key.
  await admin.click('.nav-item[data-route="admin"]', null, 30_000);
  await admin.type('input[placeholder="example-admin"]', "example-admin");
  await admin.click("button", "Sign in");
  await admin.find("*", "Signed in as example-admin");
  await admin.click("button.tab", "Keys");
  await admin.click("button", "Create a new signing key", 30_000);
  await admin.find(".note", "in this computer's keychain and registered it.", 30_000);

  // ... and protects a file for the organisation under its policy, recorded with the service.
  const content = crypto.randomBytes(300_000);
  const input = path.join(a.dir, "design.bin");
  fs.writeFileSync(input, content);
  fs.writeFileSync(a.dialogs, `${input}\n`);
  await admin.click('.nav-item[data-route="send"]', null);
  await admin.click("button", "Choose file…");
  await admin.find(".chosen", "design.bin");
  await admin.type('input[placeholder="e.g. example-corp"]', "dev");
  await admin.click("button", "Check");
  await admin.find(".recipient", "verified by the registry");
  await admin.type('input[placeholder="e.g. incident-response"]', "default");
  await admin.click("label", "Record this file with the KYV service");
  await admin.click("button", "Protect file");
  await admin.find("*", "Protected and ready to send", 60_000);
  const recorded = await admin.text();
  if (!/Recorded with service\s*Yes/.test(recorded)) throw new Error(`not recorded with the service:\n${recorded}`);
  const sealed = path.join(a.dir, "design.kyv");
  if (!fs.existsSync(sealed)) throw new Error(`no sealed file beside the input: ${fs.readdirSync(a.dir)}`);
  await admin.quit();

  // A member the policy allows opens it: the very bytes.
  const member = await drive(desktop, m, "member");
  const openAs = async (who) => {
    fs.writeFileSync(m.dialogs, `${sealed}\n`);
    await member.click('.nav-item[data-route="open"]', null, 30_000);
    await member.click("button", "Choose file…");
    await member.type('input[placeholder="alice"]', who);
    await member.click("button", "Open securely", 30_000);
  };
  await openAs("alice");
  await member.find("h3", "File opened", 60_000);
  const copy = path.join(m.dir, "KYV", "design.bin");
  if (!fs.existsSync(copy) || !fs.readFileSync(copy).equals(content))
    throw new Error(`the opened copy is missing or differs:\n${await member.text()}`);

  // One it does not allow is refused.
  await member.click("button", "Open another file");
  await openAs("bob");
  await member.find("*", "You're not allowed to open this file", 60_000);
  await member.quit();
});
