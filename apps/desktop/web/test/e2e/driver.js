// What an end-to-end run of the real program needs: a private home, session bus and unlocked
// keyring, a display, the development service, and a WebDriver session per instance.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const CHILD = "KYV_E2E_CHILD";
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const onPath = (name) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(0);
}

// The first run sets up a private home, session bus and unlocked keyring and runs the script
// again inside them; answers true in that inner run.
export function isolated(script, args, bound) {
  if (process.env[CHILD]) return true;
  for (const tool of ["Xvfb", "WebKitWebDriver", "dbus-run-session", "gnome-keyring-daemon"]) {
    if (!onPath(tool)) skip(`${tool} is not installed`);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kyv-e2e-"));
  const run = path.join(home, "run");
  fs.mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, [CHILD]: "1", HOME: home, XDG_RUNTIME_DIR: run,
    XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache") };
  delete env.WAYLAND_DISPLAY;
  const inner = "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; exec \"$0\" \"$@\"";
  const child = spawnSync("dbus-run-session", ["--", "sh", "-c", inner, process.execPath, script, ...args],
    { env, stdio: "inherit", timeout: bound });
  fs.rmSync(home, { recursive: true, force: true });
  if (child.status === 77) skip("gnome-keyring-daemon could not start");
  if (child.error) {
    console.error(`end-to-end run: ${child.error.message}`);
    process.exit(1);
  }
  process.exit(child.status ?? 1);
}

const children = [];
let root = null;

function start(cmd, args, stdio, env) {
  const c = spawn(cmd, args, { env: env ?? process.env, stdio });
  children.push(c);
  return c;
}

export function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill("SIGTERM");
  children.length = 0;
  if (root) fs.rmSync(root, { recursive: true, force: true });
  root = null;
}
process.on("exit", stopAll);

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

// The display, the development service and a folder for the run; skips where the display
// cannot start.
export async function startWorld(devService) {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  children.push(x);
  let display;
  try {
    display = `:${await firstLine(x.stdio[3], (l) => (l.trim() ? l.trim() : undefined), 10_000, "Xvfb")}`;
  } catch {
    skip("the display server did not start");
  }
  root = fs.mkdtempSync(path.join(os.tmpdir(), "kyv-e2e-run-"));
  const svc = start(devService, [path.join(root, "service", "config.toml")], ["ignore", "pipe", "inherit"]);
  const lines = {};
  await firstLine(svc.stdout, (l) => {
    const [key, value] = l.split(/\s+/);
    lines[key] = value;
    return key === "configuration" ? true : undefined;
  }, 20_000, "the development service");
  return {
    // One program instance's folder and environment.
    instance(name) {
      const dir = path.join(root, name);
      fs.mkdirSync(dir, { recursive: true });
      return {
        dir, dialogs: path.join(dir, "dialog-answer"),
        env: { ...process.env, HOME: dir, DISPLAY: display, KYV_DEV: "1",
          KYV_WEBDRIVER_DIALOGS: path.join(dir, "dialog-answer"), KYV_CONFIG: path.join(dir, "config.toml"),
          KYV_SERVICE_URL: lines.service, KYV_REGISTRY_FINGERPRINT: lines.registry },
      };
    },
  };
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

  // Polls `body` (a script answering a value) until it answers something truthy.
  async until(body, what, ms = 20_000, ...args) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await this.script(body, ...args);
      if (value) return value;
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${what}:\n${await this.script("return document.body.innerText;")}`);
      await sleep(200);
    }
  }

  // The nth visible, enabled element whose text contains `text` (CSS `selector` narrows it down).
  async find(selector, text, ms = 20_000, nth = 0) {
    const found = await this.until(`
      const [sel, text, nth] = arguments;
      return [...document.querySelectorAll(sel)].filter((e) => e.offsetParent !== null && !e.disabled
        && (text === null || e.textContent.includes(text)))[nth] ?? null;`, `${selector} "${text}"`, ms, selector, text ?? null, nth);
    return found[ELEMENT];
  }

  async click(selector, text, ms) {
    const id = await this.find(selector, text, ms);
    await this.call("POST", `${this.route}/element/${id}/click`, {});
  }

  async type(selector, value, nth = 0) {
    const id = await this.find(selector, null, 20_000, nth);
    await this.call("POST", `${this.route}/element/${id}/value`, { text: value });
  }

  // Saves the window as a PNG into the folder KYV_E2E_SHOTS names, when it names one.
  async shot(name) {
    const folder = process.env.KYV_E2E_SHOTS;
    if (!folder) return;
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, `${this.name}-${name}.png`), Buffer.from(await this.call("GET", `${this.route}/screenshot`), "base64"));
  }

  async quit() {
    if (this.session) await this.call("DELETE", this.route).catch(() => {});
  }
}
