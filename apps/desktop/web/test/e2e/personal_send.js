// One end-to-end run of the real program: two instances under Xvfb, each with its own
// configuration, against the local development service, driven through the WebKit WebDriver.
// Alice and Bob sign up as development users, Alice sends Bob a file that needs her approval,
// Bob opens it once she approves, and Alice's history shows it opened.
//
// Usage: node personal_send.js KYV_DESKTOP KYV_DEV_SERVICE
// Prints "skipped: <reason>" and ends with 0 where the display, the session bus, the keyring
// or the driver cannot start.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [desktop, devService] = process.argv.slice(2);
const CHILD = "KYV_E2E_CHILD";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const onPath = (name) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(0);
}

// The first run sets up a private home, session bus and unlocked keyring, then runs itself in it.
if (!process.env[CHILD]) {
  if (!desktop || !devService) {
    console.error("usage: node personal_send.js KYV_DESKTOP KYV_DEV_SERVICE");
    process.exit(2);
  }
  for (const tool of ["Xvfb", "WebKitWebDriver", "dbus-run-session", "gnome-keyring-daemon"]) {
    if (!onPath(tool)) skip(`${tool} is not installed`);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kyv-e2e-"));
  const run = path.join(home, "run");
  fs.mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, [CHILD]: "1", HOME: home, XDG_RUNTIME_DIR: run,
    XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache") };
  delete env.WAYLAND_DISPLAY;
  const inner = "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; "
    + "exec \"$0\" \"$1\" \"$2\" \"$3\"";
  const child = spawnSync("dbus-run-session", ["--", "sh", "-c", inner, process.execPath, process.argv[1], desktop, devService],
    { env, stdio: "inherit", timeout: 150_000 });
  fs.rmSync(home, { recursive: true, force: true });
  if (child.status === 77) skip("gnome-keyring-daemon could not start");
  if (child.error) {
    console.error(`end-to-end run: ${child.error.message}`);
    process.exit(1);
  }
  process.exit(child.status ?? 1);
}

const children = [];
let root = null;  // the run's folders, removed at the end whatever the outcome
// Output nobody reads is not piped, so that no child stalls on a full pipe.
function start(cmd, args, stdio, env) {
  const c = spawn(cmd, args, { env: env ?? process.env, stdio });
  children.push(c);
  return c;
}
function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill("SIGTERM");
  children.length = 0;
  if (root) fs.rmSync(root, { recursive: true, force: true });
  root = null;
}
process.on("exit", stopAll);

// Lines of a child's output until `pick` returns a value.
function firstLine(stream, pick, ms, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), ms);
    rl.on("line", (line) => {
      const v = pick(line);
      if (v !== undefined) {
        clearTimeout(timer);
        resolve(v);
      }
    });
    rl.on("close", () => reject(new Error(`${what} ended`)));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function startDisplay() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  children.push(x);
  try {
    return `:${await firstLine(x.stdio[3], (l) => (l.trim() ? l.trim() : undefined), 10_000, "Xvfb")}`;
  } catch {
    return null;
  }
}

// A WebDriver session on its own driver, so that each instance gets its own environment.
class Driver {
  static async launch(env, name) {
    const port = await freePort();
    const d = start("WebKitWebDriver", [`--port=${port}`], ["ignore", "ignore", "pipe"], env);
    d.stderr.on("data", (b) => process.stderr.write(`[${name} driver] ${b}`));
    const driver = new Driver(`http://127.0.0.1:${port}`, name);
    for (let i = 0; i < 100; i++) {
      try {
        await fetch(`${driver.base}/status`);
        return driver;
      } catch {
        await sleep(100);
      }
    }
    throw new Error("the WebDriver did not start");
  }

  constructor(base, name) {
    this.base = base;
    this.name = name;
  }

  async call(method, route, body) {
    const res = await fetch(`${this.base}${route}`, {
      method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`${this.name}: ${method} ${route}: ${answer.value?.error} ${answer.value?.message}`);
    return answer.value;
  }

  async open(binary) {
    const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } } } };
    this.session = (await this.call("POST", "/session", caps)).sessionId;
    this.route = `/session/${this.session}`;
  }

  script(body, ...args) {
    return this.call("POST", `${this.route}/execute/sync`, { script: body, args });
  }

  // Waits for the nth visible element whose text contains `text` (CSS `selector` narrows it down).
  async find(selector, text, ms = 20_000, nth = 0) {
    const until = Date.now() + ms;
    for (;;) {
      const found = await this.script(`
        const [sel, text, nth] = arguments;
        return [...document.querySelectorAll(sel)].filter((e) => e.offsetParent !== null && !e.disabled
          && (text === null || e.textContent.includes(text)))[nth] ?? null;`, selector, text ?? null, nth);
      if (found) return found[ELEMENT];
      if (Date.now() > until) {
        const page = await this.script("return document.body.innerText;");
        throw new Error(`${this.name}: no ${selector} with "${text}" on the page:\n${page}`);
      }
      await sleep(200);
    }
  }

  async click(selector, text, ms) {
    const id = await this.find(selector, text, ms);
    await this.call("POST", `${this.route}/element/${id}/click`, {});
  }

  async type(selector, value, nth = 0) {
    const id = await this.find(selector, null, 20_000, nth);
    await this.call("POST", `${this.route}/element/${id}/value`, { text: value });
  }

  async quit() {
    if (this.session) await this.call("DELETE", this.route).catch(() => {});
  }
}

async function main() {
  const deadline = setTimeout(() => {
    console.error("end-to-end run: over its time bound");
    stopAll();
    process.exit(1);
  }, 120_000);
  const display = await startDisplay();
  if (!display) skip("the display server did not start");

  root = fs.mkdtempSync(path.join(os.tmpdir(), "kyv-e2e-run-"));
  const svc = start(devService, [path.join(root, "service", "config.toml")], ["ignore", "pipe", "inherit"]);
  const lines = {};
  await firstLine(svc.stdout, (l) => {
    const [key, value] = l.split(/\s+/);
    lines[key] = value;
    return key === "configuration" ? true : undefined;
  }, 20_000, "the development service");

  const instance = (name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir, { recursive: true });
    return {
      dir, dialogs: path.join(dir, "dialog-answer"),
      env: { ...process.env, HOME: dir, DISPLAY: display, KYV_DEV: "1",
        KYV_WEBDRIVER_DIALOGS: path.join(dir, "dialog-answer"), KYV_CONFIG: path.join(dir, "config.toml"),
        KYV_SERVICE_URL: lines.service, KYV_REGISTRY_FINGERPRINT: lines.registry },
    };
  };
  const a = instance("alice");
  const b = instance("bob");
  let alice;
  let bob;
  try {
    alice = await Driver.launch(a.env, "alice");
    bob = await Driver.launch(b.env, "bob");
  } catch (e) {
    skip(e.message);
  }
  await alice.open(desktop);
  await bob.open(desktop);

  // A development-user sign-up in each.
  for (const [d, who] of [[alice, "alice"], [bob, "bob"]]) {
    await d.type('input[placeholder="alice"]', who);
    await d.click("button", "Continue with");
    await d.find("*", `Signed in as ${who}@example.org`);
    await d.click("button", "Later");
    await d.find("h2", "What's your name?");
    await d.type(".grid2 input", who === "alice" ? "Alice" : "Bob", 0);
    await d.type(".grid2 input", "Example", 1);
    await d.click("button", "Continue");
    await d.find('.nav-item[data-route="send"]', null);
  }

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
  fs.writeFileSync(b.dialogs, `${path.join(a.dir, sent)}\n`);
  await bob.click('.nav-item[data-route="open"]', null);
  await bob.click("button", "Choose file…");
  await bob.click("button", "Open securely", 30_000);
  await bob.find(".step-label", "to approve", 30_000);

  await alice.click('.nav-item[data-route="requests"]', null, 30_000);
  await alice.click('input[type="checkbox"]', null);
  await alice.click("button", "Approve");

  await bob.find("button", "Open another file", 60_000);
  const copy = path.join(b.dir, "KYV", "plan.txt");
  if (!fs.existsSync(copy) || fs.readFileSync(copy, "utf8") !== "the plan, in confidence\n")
    throw new Error(`Bob's copy is missing or differs:\n${await bob.script("return document.body.innerText;")}`);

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
