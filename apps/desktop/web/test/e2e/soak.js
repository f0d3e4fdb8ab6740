// A long run of the real program, for watching its memory (not a test: ctest does not run it).
// Alice sends Bob a file of 64 KiB to 3 MiB and Bob opens it, round after round; every
// `--approve-every`th round asks for her approval, and every `--history-every`th both show
// History (Bob its Received tab). At the chosen rounds it prints the resident and proportional
// memory of each program and of each of its WebKit processes, and what the pages hold.
//
// Usage: node soak.js KYV_DESKTOP_DRIVEN KYV_DEV_SERVICE [--rounds 500] [--samples 10,50,250,500]
//          [--approve-every 5] [--history-every 10] [--no-open] [--log FILE]
// Every output is compared with its input. Everything runs on 127.0.0.1 under Xvfb, as the
// other end-to-end runs do.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { aliceAndBob, inPrivateSession, memory, openSealed, programOf, run } from "./harness.js";

const argv = process.argv.slice(2);
const [desktop, devService] = argv;
const option = (name, fallback) => {
  const at = argv.indexOf(`--${name}`);
  return at < 0 ? fallback : argv[at + 1];
};
const rounds = Number(option("rounds", "500"));
const approveEvery = Number(option("approve-every", "5"));
const historyEvery = Number(option("history-every", "10"));
const opens = !argv.includes("--no-open");
const samples = new Set(option("samples", "1,10,50,100,250,500,750,1000").split(",").map(Number));
const logFile = option("log", null);
const boundMs = rounds * 20_000 + 300_000;
inPrivateSession(process.argv[1], argv, "KYV_DESKTOP_DRIVEN KYV_DEV_SERVICE [options]", boundMs);

const log = (line) => {
  console.log(line);
  if (logFile) fs.appendFileSync(logFile, `${line}\n`);
};

// What the page holds: elements in the document, resource timings, the JS heap where known.
const PAGE_COUNTS = `return { nodes: document.getElementsByTagName("*").length,
  resources: performance.getEntriesByType("resource").length };`;

async function sample(round, who) {
  const cells = [];
  for (const [name, profile, driver] of who) {
    const found = programOf(desktop, profile);
    if (!found) {
      cells.push(`${name}: no program`);
      continue;
    }
    const m = memory(found.program.pid);
    const parts = [`${name} program rss ${m.rss} pss ${m.pss} private ${m.priv}`];
    for (const c of found.children) {
      const cm = memory(c.pid);
      parts.push(`${c.comm}[${c.pid}] rss ${cm.rss} pss ${cm.pss} private ${cm.priv}`);
    }
    const counts = await driver.script(PAGE_COUNTS).catch((e) => ({ error: e.message }));
    parts.push(`page ${JSON.stringify(counts)}`);
    cells.push(parts.join(", "));
  }
  log(`round ${round} ${new Date().toISOString()} | ${cells.join(" | ")}`);
}

// ---------------------------------------------------------------------------
// The rounds

// A file of 64 KiB to 3 MiB, its bytes and size from the round number.
function inputFile(dir, round) {
  const seed = crypto.createHash("sha256").update(`round ${round}`).digest();
  const size = 65_536 + (seed.readUInt32BE(0) % (3 * 1_048_576 - 65_536 + 1));
  const bytes = Buffer.alloc(size);
  for (let at = 0; at < size; at += 32) {
    crypto.createHash("sha256").update(seed).update(String(at)).digest().copy(bytes, at);
  }
  const file = path.join(dir, `soak-${String(round).padStart(5, "0")}.bin`);
  fs.writeFileSync(file, bytes);
  return { file, bytes };
}

async function send(alice, a, input, approval) {
  fs.writeFileSync(a.dialogs, `${input}\n`);
  await alice.click('.nav-item[data-route="send"]', null, 30_000);
  await alice.click("button", "Choose file…");
  await alice.find("*", path.basename(input));
  const box = await alice.find('label.toggle input[type="checkbox"]', null);
  const checked = await alice.script("return arguments[0].checked;", { "element-6066-11e4-a52e-4f735466cecf": box });
  if (checked !== approval) await alice.call("POST", `${alice.route}/element/${box}/click`, {});
  await alice.type('.email-input input[type="email"]', "bob@example.org ");
  await alice.find(".chip", "bob@example.org");
  await alice.click("button", "Encrypt and send", 30_000);
  await alice.find("h3", "Encrypted and ready to share", 60_000);
  const sealed = `${input.slice(0, -".bin".length)}.kyv`;
  if (!fs.existsSync(sealed)) throw new Error(`no sealed file ${sealed}`);
  return sealed;
}

async function approve(alice) {
  await alice.click('.nav-item[data-route="requests"]', null, 30_000);
  await alice.click('input[type="checkbox"]', null, 30_000);
  await alice.click("button", "Approve");
  await alice.find("*", "No requests waiting", 30_000);
}

async function showHistory(alice, bob) {
  await alice.click('.nav-item[data-route="history"]', null, 30_000);
  await alice.find(".list-row", null, 30_000);
  await bob.click('.nav-item[data-route="history"]', null, 30_000);
  await bob.click('button[role="tab"]', "Received", 30_000);
  await bob.find(".list-row", null, 30_000);
}

run("soak run", boundMs, async () => {
  const { a, b, alice, bob } = await aliceAndBob(desktop, devService);
  const who = [["alice", a, alice], ["bob", b, bob]];
  log(`soak: ${rounds} rounds, approval every ${approveEvery || "never"}, History every ${historyEvery || "never"}, opens ${opens}`);
  await sample(0, who);
  const started = Date.now();
  for (let round = 1; round <= rounds; round++) {
    const approval = opens && approveEvery > 0 && round % approveEvery === 0;
    const { file, bytes } = inputFile(a.dir, round);
    const sealed = await send(alice, a, file, approval);
    if (opens) {
      await openSealed(bob, b, sealed);
      if (approval) {
        await bob.find(".step-label", "to approve", 30_000);
        await approve(alice);
      }
      await bob.find("button", "Open another file", 60_000);
      const copy = path.join(b.dir, "KYV", path.basename(file));
      if (!fs.readFileSync(copy).equals(bytes)) throw new Error(`round ${round}: Bob's copy differs`);
      fs.rmSync(copy);
    }
    fs.rmSync(file);
    fs.rmSync(sealed);
    if (historyEvery > 0 && round % historyEvery === 0) await showHistory(alice, bob);
    if (samples.has(round)) await sample(round, who);
    if (round % 50 === 0) log(`round ${round}: ${((Date.now() - started) / round / 1000).toFixed(2)} s a round`);
  }
  await alice.quit();
  await bob.quit();
});
