// How History does at length in the real program (a benchmark, not a test: ctest does not run
// it). Alice signs up; the development service then gives her N sent and N received files
// (--history) and is started once more to time its restore. Over `--visits` visits the script
// measures, in the page, on each tab: the click until the first rows are drawn (the command
// bridge and the service included), a scroll to the end of the list and typing into the filter,
// each with the longest stretch in which the page answered nothing; and the page process's
// memory before the first visit and after each.
//
// Usage: node history_bench.js KYV_DESKTOP_DRIVEN KYV_DEV_SERVICE [--files 50000] [--visits 3]
//          [--filter contact-07] [--log FILE]
// Everything runs on 127.0.0.1 under Xvfb, as the other end-to-end runs do.
import fs from "node:fs";

import {
  devStack, drive, inPrivateSession, memory, programOf, run, signUp, sleep, startService,
} from "./harness.js";

const argv = process.argv.slice(2);
const [desktop, devService] = argv;
const option = (name, fallback) => {
  const at = argv.indexOf(`--${name}`);
  return at < 0 ? fallback : argv[at + 1];
};
const files = Number(option("files", "50000"));
const visits = Number(option("visits", "3"));
const filterText = option("filter", "contact-07");
const logFile = option("log", null);
const boundMs = 600_000 + visits * 240_000;
inPrivateSession(process.argv[1], argv, "KYV_DESKTOP_DRIVEN KYV_DEV_SERVICE [options]", boundMs);

const log = (line) => {
  console.log(line);
  if (logFile) fs.appendFileSync(logFile, `${line}\n`);
};

// ---------------------------------------------------------------------------
// The development service, stopped and started again on its state

function stopped(child, ms = 120_000) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => reject(new Error("the development service did not stop")), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

async function restarted(service, stateDir, extra = []) {
  await stopped(service);
  const started = Date.now();
  const { process: next } = await startService(devService, stateDir, extra);
  return { service: next, ms: Date.now() - started };
}

// ---------------------------------------------------------------------------
// What the page measures itself: times from performance.now(), so that no WebDriver round trip
// counts; the longest stretch between two turns of a zero-delay timer stands for the longest
// task (WebKit has no long-task entries).

const PROBE = `
  if (window.__bench) return;
  const b = window.__bench = { result: null };
  let probe = null;
  const watch = () => {
    const p = probe = { gap: 0, last: performance.now(), on: true };
    const turn = () => {
      const t = performance.now();
      p.gap = Math.max(p.gap, t - p.last);
      p.last = t;
      if (p.on) setTimeout(turn, 0);
    };
    setTimeout(turn, 0);
    return p;
  };
  // After the next frame has been drawn.
  const drawn = (then) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => then(performance.now());
    ch.port2.postMessage(0);
  });
  const finish = (p, at, more) => setTimeout(() => {
    p.on = false;
    b.result = { ms: Math.round(at), longest: Math.round(p.gap), ...more };
  }, 1000);
  const rowsOf = () => [...document.querySelectorAll("ul.list > li")];
  const shown = () => rowsOf().filter((li) => li.offsetParent !== null);
  const sizeOf = (rows) => Number(rows[0]?.getAttribute("aria-setsize") ?? rows.length);

  // The next click until rows that were not there before it show.
  b.armClick = () => {
    b.result = null;
    const before = new WeakSet(rowsOf());
    let clicked = null;
    let p = null;
    document.addEventListener("click", () => { clicked = performance.now(); p = watch(); }, { capture: true, once: true });
    const seen = new MutationObserver(() => {
      if (clicked === null || !shown().some((li) => !before.has(li))) return;
      seen.disconnect();
      drawn((t) => finish(p, t - clicked, { rows: sizeOf(shown()), elements: document.getElementsByTagName("*").length }));
    });
    seen.observe(document.body, { childList: true, subtree: true });
  };

  // The history command alone, as the screen asks it, through the bridge, its answer parsed
  // and nothing drawn; then the whole list as one answer, as it was asked before.
  b.command = (args) => {
    b.result = null;
    const p = watch();
    const started = performance.now();
    globalThis.__KYV_TRANSPORT__.invoke("history", args).then((h) => {
      const at = performance.now() - started;
      finish(p, at, h.rows ? { rows: h.rows.length, total: h.total } : { sent: h.sent.length, received: h.received.length });
    }, (e) => { b.result = { error: e?.message ?? String(e) }; });
  };

  // The same call taken apart: the bridge until the answer's head, its body as bytes, the
  // bytes as text and the text parsed, each after the one before.
  b.split = () => {
    b.result = null;
    const at = [performance.now()];
    fetch("ipc://localhost/history", { method: "POST", body: JSON.stringify({ tab: "sent", count: 100 }) }).then(async (res) => {
      at.push(performance.now());
      const bytes = await res.arrayBuffer();
      at.push(performance.now());
      const text = new TextDecoder().decode(bytes);
      at.push(performance.now());
      const h = JSON.parse(text);
      at.push(performance.now());
      const ms = at.slice(1).map((t, i) => Math.round(t - at[i]));
      b.result = { head: ms[0], body: ms[1], decode: ms[2], parse: ms[3], kib: (bytes.byteLength / 1024).toFixed(1), rows: h.rows.length };
    }, (e) => { b.result = { error: e?.message ?? String(e) }; });
  };

  // The list's scroller moved to its end until its last row shows.
  b.scrollToEnd = () => {
    b.result = null;
    const list = document.querySelector("ul.list");
    if (!list) return (b.result = { error: "no list" });
    let s = list.parentElement;
    while (s && !(s.scrollHeight > s.clientHeight && /auto|scroll/.test(getComputedStyle(s).overflowY))) s = s.parentElement;
    const scroller = s ?? document.scrollingElement;
    const p = watch();
    const started = performance.now();
    const step = () => {
      const rows = shown();
      const last = rows[rows.length - 1];
      // The end shows once the last row's own data has come, not its placeholder.
      const end = last && !last.querySelector(".is-loading")
        && (!last.hasAttribute("aria-setsize") || last.getAttribute("aria-posinset") === last.getAttribute("aria-setsize"));
      if (end && last.getBoundingClientRect().bottom <= document.documentElement.clientHeight + 1) {
        return drawn((t) => finish(p, t - started, { rows: sizeOf(rows), last: last.querySelector(".list-title")?.textContent }));
      }
      if (performance.now() - started > 20000) return (b.result = { error: "the end did not show" });
      scroller.scrollTop = scroller.scrollHeight;
      requestAnimationFrame(step);
    };
    step();
  };

  // Typing into the filter: the last keystroke (seen before the page's own handler) until the
  // frame after the list's last change.
  b.armFilter = () => {
    b.result = null;
    const input = document.querySelector('input[type="search"]');
    if (!input) return (b.result = { error: "no filter on this page" });
    input.scrollIntoView({ block: "center" });
    const p = watch();
    let typed = null;
    let painted = null;
    document.addEventListener("input", () => { typed = performance.now(); }, { capture: true });
    const seen = new MutationObserver(() => drawn((t) => { painted = t; }));
    seen.observe(document.body, { childList: true, subtree: true, characterData: true });
    b.filterDone = () => {
      seen.disconnect();
      const rows = shown();
      finish(p, painted !== null && painted > typed ? painted - typed : 0,
        { rows: rows.length ? sizeOf(rows) : 0, note: rows.length ? null : document.querySelector(".note")?.textContent });
    };
  };
`;

async function result(d, what) {
  const r = await d.until("return window.__bench.result;", what, 60_000);
  if (r.error) throw new Error(`${what}: ${r.error}`);
  return r;
}

const mb = (kib) => (kib / 1024).toFixed(0);

// User and system time of a process so far, in seconds (the kernel counts in hundredths).
function cpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function pageMemory(profile) {
  const found = programOf(desktop, profile);
  const page = found?.children.find((c) => c.comm.startsWith("WebKitWebProces"));
  if (!page) throw new Error("no page process");
  return memory(page.pid);
}

async function sampleMemory(d, profile, when) {
  const m = pageMemory(profile);
  const nodes = await d.script('return document.getElementsByTagName("*").length;');
  log(`page process ${when}: rss ${mb(m.rss)} MB, pss ${mb(m.pss)} MB, private ${mb(m.priv)} MB; ${nodes} elements`);
  return m;
}

async function firstRows(d, selector, text, what) {
  await d.script("window.__bench.armClick();");
  await d.click(selector, text, 30_000);
  const r = await result(d, what);
  log(`  ${what}: first rows after ${r.ms} ms (longest stretch ${r.longest} ms), ${r.rows} rows, ${r.elements} elements`);
  return r;
}

async function scrollEnd(d, what) {
  await d.script("window.__bench.scrollToEnd();");
  const r = await result(d, what);
  log(`  ${what}: scrolled to the end in ${r.ms} ms (longest stretch ${r.longest} ms), last "${r.last}"`);
  return r;
}

async function filter(d, what) {
  await d.script("window.__bench.armFilter();");
  const early = await d.script("return window.__bench.result;");
  if (early?.error) {
    log(`  ${what}: ${early.error}`);
    return null;
  }
  await d.type('input[type="search"]', filterText);
  await sleep(500);
  await d.script("window.__bench.filterDone();");
  const r = await result(d, what);
  log(`  ${what}: "${filterText}" shown ${r.ms} ms after the last keystroke (longest stretch ${r.longest} ms), `
    + `${r.rows} rows${r.note ? ` (${r.note})` : ""}`);
  return r;
}

run("history benchmark", boundMs, async () => {
  const { stateDir, service, profile } = await devStack(devService);
  const a = profile("alice");
  const alice = await drive(desktop, a, "alice");
  await signUp(alice, "alice", "Alice");

  const filled = await restarted(service, stateDir, ["--history", `alice@example.org:${files}`]);
  log(`history: ${files} sent and ${files} received files; the service started with them in ${filled.ms} ms`);
  const again = await restarted(filled.service, stateDir);
  log(`the service started again, restoring them, in ${again.ms} ms`);

  await alice.click('.nav-item[data-route="send"]', null, 30_000);
  await alice.script(PROBE);
  await sleep(2000);
  // Where its time goes: the processor time of the service, the program and its page process.
  const found = programOf(desktop, a);
  const page = found.children.find((c) => c.comm.startsWith("WebKitWebProces"));
  const parts = [["service", again.service.pid], ["program", found.program.pid], ["page process", page.pid]];
  for (const [args, what] of [[{ tab: "sent", count: 100 }, "a window of the sent files"], [{ tab: "sent", count: 100 }, "a window of the sent files"],
    [{}, "the whole list"]]) {
    const spent = parts.map(([, pid]) => cpu(pid));
    await alice.script(`window.__bench.command(${JSON.stringify(args)});`);
    const r = await result(alice, "the history command");
    const used = parts.map(([name, pid], k) => `${name} ${(cpu(pid) - spent[k]).toFixed(2)} s`).join(", ");
    const got = r.rows !== undefined ? `${r.rows} of ${r.total} rows` : `${r.sent} sent and ${r.received} received`;
    log(`the history command alone, ${what}: ${r.ms} ms through the bridge (longest stretch ${r.longest} ms), `
      + `${got}; processor time ${used}`);
  }
  await sleep(2000);
  const before = await sampleMemory(alice, a, "before the first visit");
  const figures = { sent: [], received: [], longest: 0 };
  let after = before;
  for (let visit = 1; visit <= visits; visit++) {
    log(`visit ${visit}`);
    for (const [tab, selector, text] of [["sent", '.nav-item[data-route="history"]', null],
      ["received", 'button[role="tab"]', "Received"]]) {
      const rows = await firstRows(alice, selector, text, tab);
      const end = await scrollEnd(alice, tab);
      const typed = await filter(alice, tab);
      figures[tab].push(rows.ms);
      figures.longest = Math.max(figures.longest, rows.longest, end.longest, typed?.longest ?? 0);
    }
    await alice.click('.nav-item[data-route="send"]', null, 30_000);
    await sleep(2000);
    after = await sampleMemory(alice, a, `after visit ${visit}`);
  }
  const growth = after.rss - before.rss;
  // After the memory is taken, so that this call's garbage does not count in it.
  await alice.script("window.__bench.split();");
  const split = await result(alice, "the history call taken apart");
  log(`the history call taken apart: ${split.head} ms until the answer's head, ${split.body} ms for its body `
    + `(${split.kib} KiB), ${split.decode} ms to decode it, ${split.parse} ms to parse it`);
  // Stopped here, so that its last save is over before the run's folder goes.
  await stopped(again.service);
  log(`summary: first rows sent ${figures.sent.join(", ")} ms, received ${figures.received.join(", ")} ms `
    + `(goal 1500 ms); longest stretch ${figures.longest} ms; page process ${mb(before.rss)} -> ${mb(after.rss)} MB rss, `
    + `${growth >= 0 ? "+" : ""}${mb(growth)} MB (goal at most +150 MB)`);
  await alice.quit();
});
