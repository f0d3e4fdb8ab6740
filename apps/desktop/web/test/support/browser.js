// Headless Chromium with the pages served under their real policy, the prototype
// frozen as the shell does, and the command bridge wired to a FakeCore in this process.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { FakeCore } from "./fake-core.js";
import { startServer } from "./server.js";

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Runs in the page before its own scripts, as the shell's initialisation scripts do.
function pageBridge() {
  Object.freeze(Object.prototype);
  const listeners = new Map();
  const violations = [];
  window.__cspViolations = violations;
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__fakeEmit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  };
  window.__fakeListenerCount = (event) => listeners.get(event)?.size ?? 0;
  window.__KYV_TRANSPORT__ = {
    async invoke(name, args) {
      const answer = await window.__fakeInvoke(name, args);
      if ("error" in answer) throw answer.error;
      if ("bytes" in answer) return Uint8Array.from(atob(answer.bytes), (c) => c.charCodeAt(0));
      return answer.value;
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}

// One browser for the whole process, whichever page files it runs; closing is idempotent.
let shared = null;

export function startBrowser() {
  shared ??= (async () => {
    const server = await startServer();
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
    let closed = null;
    return {
      server,
      browser,
      close() {
        closed ??= Promise.all([browser.close(), server.close()]);
        return closed;
      },
    };
  })();
  return shared;
}

// Opens `path` with a FakeCore behind the bridge. Options: viewport, deviceScaleFactor,
// colorScheme, userAgent, reducedMotion, clock (fake timers from before the load), and
// initScript (a script the driver runs in every page of its kind, such as axe-core).
// Starting a renderer is the slow part, so pages are kept per kind and navigated anew.
export async function openPage(env, path, options = {}) {
  const core = options.core ?? new FakeCore();
  const slot = await pageFor(env, options);
  slot.core = core;
  slot.problems = [];
  const { page } = slot;
  core.emitter = (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
  await page.setViewportSize(options.viewport ?? { width: 980, height: 740 });
  await page.emulateMedia({
    media: "screen",
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  await page.goto(env.server.url + path);
  return {
    page,
    core,
    // Every policy violation, page error or console error seen so far.
    async problems() {
      const seen = await page.evaluate(() => window.__cspViolations.map((v) => `csp: ${v}`)).catch(() => []);
      return [...slot.problems, ...seen];
    },
    async close() {
      page.removeAllListeners("dialog");
      // The page is kept for the next test: what the last one left in its storage goes.
      await page.evaluate(() => sessionStorage.clear()).catch(() => {});
      await page.goto("about:blank");
    },
  };
}

async function pageFor(env, options) {
  const key = JSON.stringify([options.deviceScaleFactor ?? 1, options.userAgent ?? null, Boolean(options.clock), options.initScript?.length ?? 0]);
  env.pages ??= new Map();
  if (env.pages.has(key)) return env.pages.get(key);
  const context = await env.browser.newContext({
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    userAgent: options.userAgent,
  });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const slot = { page, core: null, problems: [] };
  page.on("pageerror", (e) => slot.problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) slot.problems.push(`console: ${m.text()}`);
  });
  await page.exposeFunction("__fakeInvoke", async (name, args) => {
    try {
      const value = await slot.core.invoke(name, args);
      if (value instanceof Uint8Array) return { bytes: Buffer.from(value).toString("base64") };
      return { value: value === undefined ? null : value };
    } catch (error) {
      return { error };
    }
  });
  await page.addInitScript(pageBridge);
  if (options.initScript) await page.addInitScript(options.initScript);
  if (options.clock) {
    // Paused at once: time moves only when a test runs the clock, across navigations too.
    const start = Date.UTC(2026, 11, 16, 9, 30);
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 60_000);
  }
  env.pages.set(key, slot);
  return slot;
}

// Ends a test's page: it must have seen no policy violation, page error or console error.
export async function finish(view) {
  assert.deepEqual(await view.problems(), []);
  await view.close();
}

// Polls `fn` in the page until it returns a truthy value; the page's own clock may be fake.
export async function until(page, fn, arg, { timeout = 5000, what = String(fn) } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Polls a condition on this side (the fake core's calls, say) until it holds.
export async function eventually(fn, { timeout = 5000, what = String(fn) } = {}) {
  const end = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Lets answers that are already due reach the page (bridge round trips are real).
export const settle = (page, ms = 60) => page.waitForTimeout(ms);

export const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
