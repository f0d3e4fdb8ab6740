// What the end-to-end runs share: a private home, session bus and unlocked keyring to run in;
// a display; the development service; program instances driven through the WebKit WebDriver,
// each with its own environment; and the clean-up of all of it whatever the outcome.
// A run prints "skipped: <reason>" and ends with 0 where Xvfb, the session bus, the keyring or
// the driver cannot start.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const CHILD = "KYV_E2E_CHILD";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const onPath = (name) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(0);
}

// The first run of a script sets up a private home, session bus and unlocked keyring, then runs
// the script again inside them and ends with its status; inside, this returns.
export function inPrivateSession(script, args, usage, boundMs) {
  if (process.env[CHILD]) return;
  if (args.length === 0 || args.some((a) => !a)) {
    console.error(`usage: node ${path.basename(script)} ${usage}`);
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
  delete env.KYV_CONFIG;
  const inner = "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; exec \"$@\"";
  const child = spawnSync("dbus-run-session", ["--", "sh", "-c", inner, "sh", process.execPath, script, ...args],
    { env, stdio: "inherit", timeout: boundMs + 30_000 });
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
export function start(cmd, args, stdio, env) {
  const c = spawn(cmd, args, { env: env ?? process.env, stdio });
  children.push(c);
  return c;
}

function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  children.length = 0;
  if (root) fs.rmSync(root, { recursive: true, force: true });
  root = null;
}
process.on("exit", stopAll);

// A folder for this run, removed at its end.
export function runFolder() {
  root ??= fs.mkdtempSync(path.join(os.tmpdir(), "kyv-e2e-run-"));
  return root;
}

// Lines of a stream until `pick` returns a value.
export function firstLine(stream, pick, ms, what) {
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

export async function startDisplay() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  children.push(x);
  try {
    return `:${await firstLine(x.stdio[3], (l) => (l.trim() ? l.trim() : undefined), 10_000, "Xvfb")}`;
  } catch {
    skip("the display server did not start");
  }
}

// The development service on a state folder: its printed addresses by name ("service",
// "registry", "org-config", ...).
export async function startService(devService, stateDir, extra = []) {
  const svc = start(devService, [...extra, stateDir], ["ignore", "pipe", "inherit"]);
  const lines = {};
  await firstLine(svc.stdout, (l) => {
    const [key, value] = l.split(/\s+/);
    lines[key] = value;
    return key === "ready" ? true : undefined;
  }, 20_000, "the development service");
  return { process: svc, lines };
}

// A display, a run folder and the development service in it. profile(name) gives one program
// instance's folder (its home), the file its dialogs answer from and its environment against
// that service, as scripts/run sets a profile up; with `org` it starts from the development
// organisation's configuration.
export async function devStack(devService) {
  const display = await startDisplay();
  const root = runFolder();
  const stateDir = path.join(root, "service");
  const { process: service, lines } = await startService(devService, stateDir);
  const profile = (name, { org = false } = {}) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir, { recursive: true });
    const env = { ...process.env, HOME: dir, DISPLAY: display, KYV_DEV: "1",
      KYV_WEBDRIVER_DIALOGS: path.join(dir, "dialog-answer"), KYV_CONFIG: path.join(dir, "config.toml"),
      KYV_SERVICE_URL: lines.service, KYV_REGISTRY_FINGERPRINT: lines.registry };
    if (org) fs.copyFileSync(lines["org-config"], env.KYV_CONFIG);
    return { dir, dialogs: env.KYV_WEBDRIVER_DIALOGS, env };
  };
  return { display, root, stateDir, service, lines, profile };
}

// ---------------------------------------------------------------------------
// Memory of a program and its children, from /proc

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, "utf8");
  } catch {
    return null;
  }
}

function processes() {
  const all = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, "stat");
    if (!stat) continue;
    const close = stat.lastIndexOf(")");
    const comm = stat.slice(stat.indexOf("(") + 1, close);
    const ppid = Number(stat.slice(close + 2).split(" ")[1]);
    all.push({ pid: Number(name), ppid, comm });
  }
  return all;
}

const kib = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(text ?? "")?.[1] ?? NaN);

// Resident, proportional and private (what this process alone holds) memory, in KiB.
export function memory(pid) {
  const rollup = readProc(pid, "smaps_rollup");
  return { rss: kib(readProc(pid, "status"), "VmRSS"), pss: kib(rollup, "Pss"),
    priv: kib(rollup, "Private_Clean") + kib(rollup, "Private_Dirty") };
}

// The program `desktop` of a profile (its KYV_CONFIG names the profile's folder) and its
// WebKit children.
export function programOf(desktop, profile) {
  const all = processes();
  const binary = path.basename(desktop).slice(0, 15);
  const program = all.find((p) => p.comm === binary
    && (readProc(p.pid, "environ") ?? "").split("\0").includes(`KYV_CONFIG=${profile.env.KYV_CONFIG}`));
  if (!program) return null;
  const children = all.filter((p) => p.ppid === program.pid && p.comm.startsWith("WebKit"));
  return { program, children };
}

// The program in a profile, driven on a driver of its own.
export async function drive(desktop, profile, name) {
  const d = await Driver.launch(profile.env, name);
  await d.open(desktop);
  return d;
}

// A WebDriver session on its own driver, so that each instance gets its own environment.
export class Driver {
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
    skip("the WebDriver did not start");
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

  async open(binary, args = []) {
    const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } };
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
      // An element the page replaces while it is being handed over is looked for again.
      const found = await this.script(`
        const [sel, text, nth] = arguments;
        return [...document.querySelectorAll(sel)].filter((e) => e.offsetParent !== null && !e.disabled
          && (text === null || e.textContent.includes(text)))[nth] ?? null;`, selector, text ?? null, nth)
        .catch((e) => { if (/stale element/.test(e.message)) return null; throw e; });
      if (found) return found[ELEMENT];
      if (Date.now() > until) throw new Error(`${this.name}: no ${selector} with "${text}" on the page:\n${await this.text()}`);
      await sleep(200);
    }
  }

  text() {
    return this.script("return document.body.innerText;");
  }

  async click(selector, text, ms) {
    const id = await this.find(selector, text, ms);
    await this.call("POST", `${this.route}/element/${id}/click`, {});
  }

  async type(selector, value, nth = 0) {
    const id = await this.find(selector, null, 20_000, nth);
    await this.call("POST", `${this.route}/element/${id}/value`, { text: value });
  }

  // Polls `body` (a script answering a value) until it answers something truthy.
  async until(body, what, ms = 20_000) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await this.script(body);
      if (value) return value;
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${what}:\n${await this.text()}`);
      await sleep(200);
    }
  }

  // The page as a PNG file, for a person to look at.
  async screenshot(file) {
    fs.writeFileSync(file, Buffer.from(await this.call("GET", `${this.route}/screenshot`), "base64"));
  }

  // Saves the window into the folder KYV_E2E_SHOTS names, when it names one.
  async shot(name) {
    const folder = process.env.KYV_E2E_SHOTS;
    if (!folder) return;
    fs.mkdirSync(folder, { recursive: true });
    await this.screenshot(path.join(folder, `${this.name}-${name}.png`));
  }

  async quit() {
    if (this.session) await this.call("DELETE", this.route).catch(() => {});
    this.session = null;
  }
}

// Alice and Bob, each signed up as a development user in a personal profile of their own.
export async function aliceAndBob(desktop, devService) {
  const { profile } = await devStack(devService);
  const a = profile("alice");
  const b = profile("bob");
  const alice = await drive(desktop, a, "alice");
  const bob = await drive(desktop, b, "bob");
  await signUp(alice, "alice", "Alice");
  await signUp(bob, "bob", "Bob");
  return { a, b, alice, bob };
}

// A development user signs up from the welcome screen and skips the first backup.
export async function signUp(d, who, firstName) {
  await d.type('input[placeholder="alice"]', who);
  await d.click("button", "Continue with");
  await d.find("*", `Signed in as ${who}@example.org`);
  await d.click("button", "Later");
  await d.find("h2", "What's your name?");
  await d.type(".grid2 input", firstName, 0);
  await d.type(".grid2 input", "Example", 1);
  await d.click("button", "Continue");
  await d.find('.nav-item[data-route="send"]', null);
}

// A sealed file chosen on the open screen, as the profile's file dialog answers, and opened.
export async function openSealed(d, profile, sealed) {
  fs.writeFileSync(profile.dialogs, `${sealed}\n`);
  await d.click('.nav-item[data-route="open"]', null, 30_000);
  await d.click("button", "Choose file…");
  await d.click("button", "Open securely", 30_000);
}

// Runs `body` under a time bound and ends the process with its outcome.
export function run(what, boundMs, body) {
  const deadline = setTimeout(() => {
    console.error(`${what}: over its time bound`);
    stopAll();
    process.exit(1);
  }, boundMs);
  body().then(() => {
    clearTimeout(deadline);
    console.log(`${what}: passed`);
    stopAll();
    process.exit(0);
  }, (e) => {
    console.error(`${what} failed: ${e.stack ?? e}`);
    stopAll();
    process.exit(1);
  });
}
