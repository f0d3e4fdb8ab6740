// Shared by the main page and the viewer page: the command bridge, the element
// builders, the formatters and the texts the user sees for every command error.

// The address named in the suspension text: the same build setting as the client's
// (KYV_SUPPORT_EMAIL), and what the service sends.
export const SUPPORT_EMAIL = "support@velmora.app";

// ---------------------------------------------------------------------------
// Command calls

// The desktop shell installs `__KYV_TRANSPORT__` in every page before the page's
// own scripts run: `invoke(name, args)` resolves with the command's JSON answer
// (a Uint8Array for raw bytes) or rejects with the core's error value, and
// `listen(event, handler)` resolves with a function that ends the subscription.
function transport() {
  const t = globalThis.__KYV_TRANSPORT__;
  if (!t) throw "the command bridge of the desktop shell is not available";
  return t;
}

export function toCommandError(value) {
  if (value !== null && typeof value === "object" && "kind" in value && "message" in value) return value;
  const message = value instanceof Error ? value.message : String(value);
  return { kind: "other", message, deny_reason: null, exit_code: 2, path: null };
}

export async function callCommand(name, args = {}) {
  try {
    return await transport().invoke(name, args);
  } catch (e) {
    throw toCommandError(e);
  }
}

// Subscribes to a shell event; resolves with the function that unsubscribes.
export async function onEvent(name, handler) {
  return transport().listen(name, handler);
}

// Every command in table order with its argument keys in the order they are passed.
const COMMAND_TABLE = [
  ["state"], ["take_pending"], ["take_stopped"], ["setup_verify", "form"], ["setup_save", "form", "replace"],
  ["read_config_file", "path"], ["status", "path"], ["open", "path", "outputDir", "devUser"],
  ["recipient", "org"], ["send", "req"], ["login", "devUser"], ["logout"], ["whoami"],
  ["revoke", "target"], ["audit", "limit"], ["policies"], ["onboard_register", "req"],
  ["onboard_complete", "devUser", "replace"], ["onboard_cancel"], ["admin_overview"],
  ["update_org", "form"], ["add_admin", "subject"], ["remove_admin", "subject"],
  ["set_policy", "name", "policy"], ["delete_policy", "name"],
  ["audit_page", "limit", "beforeSeq", "event"], ["export_audit", "event"], ["create_signing_key"],
  ["import_signing_key"], ["register_signing_public"], ["export_encryption_key"],
  ["activate_encryption_key"], ["discard_pending_encryption_key"], ["set_key_status", "keyId", "status"],
  ["providers"], ["sign_up", "issuer", "reset", "devUser", "replace"],
  ["restore", "issuer", "password", "devUser", "replace"], ["check_update"], ["set_check_updates", "on"],
  ["install_update"], ["set_presence", "on", "relockMinutes"], ["lock_now"],
  ["request_email_code", "email", "purpose"], ["email_sign_up", "form", "reset", "replace"],
  ["email_restore", "form", "recoveryPassword", "replace"],
  ["reset_password", "email", "challenge", "code", "newPassword"], ["change_password", "current", "new"],
  ["password_strength", "password", "inputs"], ["save_backup", "password"], ["account"], ["account_name"],
  ["set_account_name", "first", "last"], ["lookup", "email"], ["send_personal", "req"], ["requests"],
  ["approve", "requestId"], ["decline", "requestId"], ["history", "tab", "count", "filter"],
  ["history_rows", "view", "tab", "from", "count", "filter"], ["file", "artifactId"],
  ["update_file", "artifactId", "update"], ["cancel_open"], ["view_check", "path"], ["view_open", "path"],
  ["view_info", "id"], ["view_page", "id", "page", "width"], ["view_share", "id", "ask"], ["view_save", "id"],
  ["view_close"], ["set_output_dir"], ["sign_out"], ["pick", "kind"], ["reveal", "path"],
  ["open_document", "path"],
];

const camelCase = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

function commandMethod(name, keys) {
  return (...values) => {
    const args = {};
    keys.forEach((key, i) => {
      if (i < values.length && values[i] !== undefined) args[key] = values[i];
    });
    return callCommand(name, args);
  };
}

export const commands = Object.freeze(
  Object.fromEntries(COMMAND_TABLE.map(([name, ...keys]) => [camelCase(name), commandMethod(name, keys)])),
);

// ---------------------------------------------------------------------------
// Element builders

export function appendAll(parent, ...children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (typeof child === "string" || typeof child === "number") parent.appendChild(document.createTextNode(String(child)));
    else parent.appendChild(child);
  }
  return parent;
}

function setAttributes(node, attrs) {
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "class") node.setAttribute("class", value);
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
}

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  setAttributes(node, attrs);
  return appendAll(node, ...children);
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  setAttributes(node, attrs);
  for (const child of children) node.appendChild(child);
  return node;
}

export function clearNode(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function field(label, control, hint) {
  return el("label", { class: "field" },
    el("span", { class: "field-label" }, label),
    control,
    hint ? el("span", { class: "field-hint" }, hint) : null);
}

export function button(label, action, variant = "secondary") {
  return el("button", { type: "button", class: `btn btn-${variant}`, onclick: () => action() }, label);
}

const busyButtons = new WeakMap();

export async function withBusy(btn, busyLabel, action) {
  // Overlapping runs on one button (a reload while a page still loads) share its own label,
  // which comes back when the last of them ends.
  const busy = busyButtons.get(btn) ?? { label: btn.textContent, runs: 0 };
  busy.runs += 1;
  busyButtons.set(btn, busy);
  btn.disabled = true;
  btn.textContent = busyLabel;
  try {
    return await action();
  } finally {
    busy.runs -= 1;
    if (busy.runs === 0) {
      busyButtons.delete(btn);
      btn.textContent = busy.label;
      btn.disabled = false;
    }
  }
}

const GLYPHS = { ok: "✓", warn: "!", stop: "✕", info: "i" };

export function icon(kind) {
  return el("span", { class: `icon icon-${kind}`, "aria-hidden": "true" }, GLYPHS[kind] ?? "");
}

// `text` may be a list of texts and elements (outside names among them, isolated).
export function note(text, tone = "info") {
  return el("p", { class: `note note-${tone}` }, icon(tone), el("span", null, ...[].concat(text)));
}

// A "Loading…" note that assistive technology announces.
export function loadingNote() {
  const shown = note("Loading…", "info");
  shown.setAttribute("role", "status");
  return shown;
}

// Controls and direction marks in text from outside: shown as "\uFFFD", so that a name
// like "invoice\u202Efdp.exe" cannot pass for a PDF.
const UNSHOWN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const SHOWN_LENGTH = 500;

export function shownText(text) {
  const chars = [...String(text ?? "").replace(UNSHOWN, "\uFFFD")];
  return chars.length > SHOWN_LENGTH ? `${chars.slice(0, SHOWN_LENGTH - 1).join("")}…` : chars.join("");
}

// Text from outside (a file name, a sender, an address, a service's message), cleaned and
// isolated, so that it cannot reorder what stands around it.
export function outside(text) {
  return el("bdi", null, shownText(text));
}

// Names from outside joined by ", ", each isolated.
export function outsideList(names) {
  return names.flatMap((n, i) => (i ? [", ", outside(n)] : [outside(n)]));
}

export function visuallyHidden(text) {
  return el("span", { class: "visually-hidden" }, text);
}

// Gives `node` the focus when the redraw took it away (it sits on the body or on a removed
// element); a heading or panel becomes focusable from script only.
export function focusIfLost(node) {
  if (!node) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  takeFocus(node);
}

export function takeFocus(node) {
  if (!node?.isConnected) return;
  if (!node.matches("a[href], button, input, select, textarea, [tabindex]")) node.setAttribute("tabindex", "-1");
  node.focus({ preventScroll: true });
  node.scrollIntoView({ block: "nearest" });
}

// Moves the focus to `node` unless the person has moved it out of `scope` meanwhile.
export function focusWithin(scope, node) {
  const active = document.activeElement;
  if (!active || active === document.body || !active.isConnected || scope.contains(active)) takeFocus(node);
}

// Brings a message that appeared out of sight into view, without moving what is in view.
export function reveal(node) {
  if (node?.isConnected) node.scrollIntoView({ block: "nearest" });
}

// A panel's title is an h3, a part of a card; a panel standing directly in a screen is a
// part of the screen and takes the level below the screen's title.
export function watchPanelLevels(root) {
  const level = () => {
    for (const h of root.querySelectorAll(".panel-head > h3")) {
      if (h.closest(".card")) h.removeAttribute("aria-level");
      else h.setAttribute("aria-level", "2");
    }
  };
  level();
  new MutationObserver(level).observe(root, { childList: true, subtree: true });
}

// The shell reloads a window whose page stopped, with "reloaded" in its address. The mark
// comes off at once, so the notice belongs to that one load.
export function takeReloadMark() {
  const params = new URLSearchParams(location.search);
  if (!params.has("reloaded")) return false;
  params.delete("reloaded");
  const query = params.toString();
  history.replaceState(history.state, "", `${location.pathname}${query ? `?${query}` : ""}${location.hash}`);
  return true;
}

// What the last run was doing when it was stopped, from the start-up's clean-up: one sentence
// per job, true to how far it had got.
export function stoppedText({ job, name, asked }) {
  const what = name || "a file";
  switch (job) {
    case "open": return `Velmora stopped while opening ${what}; the unfinished copy was removed.`;
    case "send": return asked
      ? `Velmora stopped while sending ${what}; the sealed file wasn't saved, so nobody has it. Send it again.`
      : `Velmora stopped while sending ${what}; nothing was sent.`;
    case "seal": return asked
      ? `Velmora stopped while sealing ${what}; it may have been recorded with the KYV service, but the sealed file wasn't saved. Seal it again.`
      : `Velmora stopped while sealing ${what}; nothing was sent.`;
    default: return "Velmora stopped before it finished; the unfinished files were removed.";
  }
}

// Says what the last run left unfinished, until it is dismissed.
export function stoppedNotice(stopped, onDismiss) {
  const texts = stopped.map(stoppedText);
  const notice = el("div", { class: "panel panel-info reload-notice stopped-notice", role: "status" },
    icon("info"),
    texts.length === 1 ? el("p", null, texts[0]) : el("ul", { class: "stopped-list" }, ...texts.map((t) => el("li", null, t))),
    button("Dismiss", () => {
      notice.remove();
      onDismiss?.();
    }));
  return notice;
}

// Says that the window reloaded, until it is dismissed.
export function reloadNotice(onDismiss) {
  const notice = el("div", { class: "panel panel-info reload-notice", role: "status" },
    icon("info"),
    el("p", null, "This window had to reload: its page stopped unexpectedly."),
    button("Dismiss", () => {
      notice.remove();
      onDismiss?.();
    }));
  return notice;
}

export function facts(pairs) {
  const list = el("dl", { class: "facts" });
  for (const [term, value] of pairs) appendAll(list, el("dt", null, term), el("dd", null, value));
  return list;
}

export function dropzone(title, hint, buttons) {
  return el("div", { class: "dropzone" },
    el("div", { class: "dropzone-icon", "aria-hidden": "true" }, "⇣"),
    el("p", { class: "dropzone-title" }, title),
    el("p", { class: "dropzone-hint" }, ...[].concat(hint)),
    el("div", { class: "actions" }, ...buttons));
}

export function card(title, ...children) {
  return el("section", { class: "card" }, title ? el("h2", null, title) : null, ...children);
}

// A screen's header: its title, the lede under it when there is one, then anything else.
export function screenHead(title, lede, ...rest) {
  return el("header", { class: "screen-head" }, el("h1", null, title), lede ? el("p", { class: "lede" }, lede) : null, ...rest);
}

let ids = 0;

// An id for a label's `for`, unique within the page.
export function uniqueId(prefix) {
  ids += 1;
  return `${prefix}-${ids}`;
}

export function textInput(attrs = {}) {
  return el("input", { type: "text", spellcheck: "false", autocomplete: "off", ...attrs });
}

// A message area showing only one warning note, or only the error panel of a failure.
export function warnIn(area, text) {
  clearNode(area).appendChild(note(text, "warn"));
}

export function failIn(area, failure) {
  clearNode(area).appendChild(errorPanel(toCommandError(failure)));
}

export function retryButton(action) {
  return button("Try again", action, "primary");
}

let personalMode = false;

export function setPersonalMode(on) {
  personalMode = Boolean(on);
}

// ---------------------------------------------------------------------------
// Windowed list

// A list of any length that draws only the rows near the window's view. The list keeps the
// height of all its rows, so the page's scroll bar stands for the whole list; a row takes its
// measured height once drawn, and the rows' mean height until then. The row that holds the
// focus stays drawn wherever the page scrolls, so the focus is never lost with it.
const ROW_GUESS = 64;
const MOST_DRAWN = 300;
const OWN_CONTROL = "a[href], button, input, select, textarea";

// `drawRow(index)` builds the content of one row; the list wraps it in a list item that tells
// assistive technology its place ("12 of 50,000"). A row without a control of its own is
// focusable itself, the list being one stop of the Tab order; rows with one keep theirs.
// Arrow keys, Home and End move between rows, and Tab past the last drawn row brings the next.
export function windowedList(count, drawRow) {
  const node = el("ul", { class: "list is-windowed" });
  const drawn = new Map();
  let total = 0;
  let heights = new Float64Array(0);
  let offsets = new Float64Array(1);
  let measuredSum = 0;
  let measuredRows = 0;
  let prior = ROW_GUESS;
  let width = -1;
  let active = -1;
  let scheduled = 0;

  const guess = () => (measuredRows ? measuredSum / measuredRows : prior);
  const indexOf = (li) => Number(li.getAttribute("aria-posinset")) - 1;
  const rowOf = (target) => {
    const li = target instanceof Element ? target.closest("li") : null;
    return li?.parentElement === node ? li : null;
  };
  const ownControl = (li) => li.querySelector(OWN_CONTROL);
  // Rows without a control of their own were made focusable when drawn.
  const roving = (li) => li.hasAttribute("tabindex");
  // The one row of the Tab order: the focused one, else the first in view.
  const rove = (seen) => {
    const entry = drawn.has(active) ? active : seen;
    for (const [i, li] of drawn) if (roving(li)) li.tabIndex = i === entry ? 0 : -1;
  };

  function layout() {
    const g = guess();
    let y = 0;
    for (let i = 0; i < total; i += 1) {
      offsets[i] = y;
      y += heights[i] || g;
    }
    offsets[total] = y;
  }

  // The last row that starts at or above `y`.
  function indexAt(y) {
    let lo = 0;
    let hi = total - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  function measure(rows) {
    let changed = false;
    for (const [i, li] of rows) {
      const h = li.offsetHeight;
      if (h <= 0 || h === heights[i]) continue;
      if (!heights[i]) measuredRows += 1;
      measuredSum += h - heights[i];
      heights[i] = h;
      changed = true;
    }
    return changed;
  }

  // The window's view in the list's own coordinates.
  function view() {
    const top = node.getBoundingClientRect().top + node.clientTop;
    return { top, from: -top, to: document.documentElement.clientHeight - top };
  }

  function newRow(i) {
    const li = el("li", { "aria-setsize": total, "aria-posinset": i + 1 }, drawRow(i));
    if (!ownControl(li)) li.tabIndex = -1;
    return li;
  }

  // Puts row `held`, which stood at `before` with the window scrolled to `y`, back where it
  // stood in the view. Absolute, not by the difference: a list grown shorter has already pulled
  // the window up by itself.
  function keep(held, before, y) {
    if (offsets[held] !== before) window.scrollTo(window.scrollX, y + offsets[held] - before);
  }

  // Draws the rows near the view and keeps `anchor` (else the focused row when it is in
  // view, else the first row in view) where it stands while rows above it are measured.
  function draw(anchor = null) {
    if (!node.isConnected || total === 0) return;
    if (node.clientWidth === 0) return;
    if (node.clientWidth !== width && measuredRows === 0) width = node.clientWidth;
    if (node.clientWidth !== width) {
      // Heights follow the width: those measured at another width are guesses again.
      const held = anchor ?? indexAt(Math.max(0, view().from));
      const before = offsets[held];
      const y = window.scrollY;
      width = node.clientWidth;
      prior = guess();
      heights.fill(0);
      measuredSum = 0;
      measuredRows = 0;
      measure(drawn);
      layout();
      keep(held, before, y);
    }
    let seen = 0;
    for (let pass = 0; pass < 3; pass += 1) {
      const { from, to } = view();
      const margin = (to - from) / 2;
      const first = indexAt(Math.max(0, from - margin));
      const last = Math.min(indexAt(Math.max(0, to + margin)), first + MOST_DRAWN - 1);
      seen = indexAt(Math.max(0, from));
      const held = anchor ?? (active >= 0 && active < total && offsets[active + 1] > from && offsets[active] < to ? active : seen);
      const before = offsets[held];
      const y = window.scrollY;

      for (const [i, li] of drawn) {
        if ((i < first || i > last) && i !== active) {
          li.remove();
          drawn.delete(i);
        }
      }
      const wanted = [];
      if (active >= 0 && active < first) wanted.push(active);
      for (let i = first; i <= last; i += 1) wanted.push(i);
      if (active > last && active < total) wanted.push(active);
      const added = new Map();
      let cursor = node.firstElementChild;
      for (const i of wanted) {
        if (cursor && indexOf(cursor) === i) {
          cursor = cursor.nextElementSibling;
          continue;
        }
        const li = newRow(i);
        node.insertBefore(li, cursor);
        drawn.set(i, li);
        added.set(i, li);
      }

      const changed = measure(added);
      if (changed) layout();
      for (const [i, li] of drawn) li.style.top = `${offsets[i]}px`;
      node.style.height = `${offsets[total]}px`;
      keep(held, before, y);
      if (!changed) break;
    }
    rove(seen);
  }

  function schedule() {
    if (!node.isConnected) {
      stop();
      return;
    }
    if (!scheduled) {
      scheduled = requestAnimationFrame(() => {
        scheduled = 0;
        draw();
      });
    }
  }

  // A list taken off the page lets go of the window, and with it of its rows' data.
  const watcher = new ResizeObserver(() => {
    if (node.isConnected) schedule();
    else stop();
  });

  function stop() {
    cancelAnimationFrame(scheduled);
    scheduled = 0;
    window.removeEventListener("scroll", schedule);
    window.removeEventListener("resize", schedule);
    watcher.disconnect();
  }

  function setCount(n) {
    for (const li of drawn.values()) li.remove();
    drawn.clear();
    prior = guess();
    total = n;
    heights = new Float64Array(n);
    offsets = new Float64Array(n + 1);
    measuredSum = 0;
    measuredRows = 0;
    active = -1;
    layout();
    node.style.height = `${offsets[total]}px`;
    draw();
  }

  // The element of row `i` that takes the focus, when the row is drawn.
  const target = (i) => {
    const li = drawn.get(i);
    return li ? ownControl(li) ?? li : null;
  };

  function focusRow(i) {
    if (i < 0 || i >= total) return;
    active = i;
    draw();
    drawn.get(i)?.scrollIntoView({ block: "nearest" });
    draw(i);
    target(i)?.focus({ preventScroll: true, focusVisible: true });
  }

  node.addEventListener("focusin", (e) => {
    const li = rowOf(e.target);
    if (!li) return;
    active = indexOf(li);
    rove(active);
  });

  node.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const li = rowOf(e.target);
    if (!li || e.target.matches("input, select, textarea")) return;
    const i = indexOf(li);
    let to;
    if (e.key === "ArrowDown") to = i + 1;
    else if (e.key === "ArrowUp") to = i - 1;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = total - 1;
    else if (e.key === "Tab" && ownControl(li) === e.target) {
      to = e.shiftKey ? i - 1 : i + 1;
      // The browser's own Tab order serves the rows already drawn and the ends of the list.
      if (to < 0 || to >= total || drawn.has(to)) return;
    } else return;
    e.preventDefault();
    focusRow(Math.min(Math.max(to, 0), total - 1));
  });

  window.addEventListener("scroll", schedule, { passive: true });
  window.addEventListener("resize", schedule);
  watcher.observe(node);
  setCount(count);

  return Object.freeze({
    node,
    draw: () => draw(),
    setCount,
    target,
    // Where the view stands: the first row in view and how far its top is from the view's.
    place() {
      if (!total) return { index: 0, shift: 0 };
      const { top, from } = view();
      const index = indexAt(Math.max(0, from));
      return { index, shift: top + offsets[index] };
    },
    // Scrolls the window so that the row of a `place` stands where it stood.
    restore({ index, shift }) {
      if (!total) return;
      const i = Math.min(index, total - 1);
      draw();
      window.scrollBy(0, view().top + offsets[i] - shift);
      draw(i);
    },
    // Builds the drawn rows of [from, to) again, their data having changed; the focus on one
    // of them goes to its new self.
    renew(from, to) {
      let focused = -1;
      for (const [i, li] of drawn) {
        if (i < from || i >= to) continue;
        if (li.contains(document.activeElement)) focused = i;
        li.remove();
        drawn.delete(i);
      }
      draw();
      if (focused < 0) return;
      // The row that took the focused one's place may be taller: it is brought into view whole.
      drawn.get(focused)?.scrollIntoView({ block: "nearest" });
      draw(focused);
      target(focused)?.focus({ preventScroll: true, focusVisible: true });
    },
  });
}

// ---------------------------------------------------------------------------
// Paged list

// A windowed list whose rows' data comes a page at a time: a page is asked for when one of its
// rows is drawn, and only the pages nearest the view are kept, so that a list of any length
// holds a bounded part of it.
export const PAGE_ROWS = 100;
const MOST_PAGES = 8;

// Stands for a row whose data has not come: a row's shape and height, so that the row taking
// its place moves nothing around it.
function placeholderRow() {
  return el("div", { class: "list-row is-static is-loading" },
    el("div", { class: "list-main" },
      el("span", { class: "list-title muted" }, "Loading…"),
      el("span", { class: "muted small" }, "\u00a0")));
}

// `drawRow(data, index)` builds a row. `show(count, first, fetch)` replaces the list: `count`
// rows, the data of the first page in `first`, the others asked of `fetch(from, count)`, which
// resolves with their data. A failed fetch calls `failed(error)`. Answers for a list since
// replaced or taken off the page are dropped.
export function pagedList(drawRow, failed) {
  let pages = new Map();
  let asking = new Set();
  let fetch = null;
  let shown = 0;

  const list = windowedList(0, (i) => {
    const page = Math.floor(i / PAGE_ROWS);
    const rows = pages.get(page);
    if (!rows) ask(page);
    const data = rows?.[i - page * PAGE_ROWS];
    return data === undefined ? placeholderRow() : drawRow(data, i);
  });

  // Drops the pages farthest from the view, once their rows are drawn.
  function trim() {
    if (pages.size <= MOST_PAGES) return;
    const near = Math.floor(list.place().index / PAGE_ROWS);
    const far = [...pages.keys()].sort((a, b) => Math.abs(b - near) - Math.abs(a - near));
    for (const page of far.slice(0, pages.size - MOST_PAGES)) pages.delete(page);
  }

  function ask(page) {
    if (!fetch || asking.has(page)) return;
    asking.add(page);
    const mine = shown;
    const from = page * PAGE_ROWS;
    fetch(from, PAGE_ROWS).then((rows) => {
      if (mine !== shown) return;
      asking.delete(page);
      if (!list.node.isConnected) return;
      pages.set(page, rows ?? []);
      list.renew(from, from + PAGE_ROWS);
      trim();
    }, (e) => {
      if (mine !== shown) return;
      asking.delete(page);
      if (list.node.isConnected) failed(e);
    });
  }

  return Object.freeze({
    node: list.node,
    list,
    show(count, first, fetchRows) {
      shown += 1;
      pages = new Map([[0, first]]);
      asking = new Set();
      fetch = fetchRows;
      list.setCount(count);
    },
  });
}

// ---------------------------------------------------------------------------
// Formatters

// One formatter for the page's life: toLocaleString with options builds a new one for every
// call, and the engine's collector does not see the memory each one takes, so a long list
// drawn again and again left it growing.
let timeFormat = null;

export function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return "Never";
  timeFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return timeFormat.format(new Date(seconds * 1000));
}

const SIZE_UNITS = ["bytes", "KB", "MB", "GB", "TB"];

export function formatSize(bytes) {
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export function baseName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

export function revealLabel() {
  const agent = globalThis.navigator?.userAgent ?? "";
  if (agent.includes("Mac")) return "Show in Finder";
  if (agent.includes("Windows")) return "Show in Explorer";
  return "Show in folder";
}

export function asSentence(text) {
  const s = String(text);
  const first = s.charAt(0).toUpperCase() + s.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// ---------------------------------------------------------------------------
// Error texts

const DENIED = {
  already_opened: ["You've already opened this file",
    "The sender made it one-time: it opens once for each person. Use the copy you saved, or ask the sender to send it again."],
  unfinished_open: ["Your earlier open of this file didn't finish",
    "Velmora stopped before the file was saved, and the sender made it one-time, so it can't be opened again. The sender can send it to you again."],
  view_only: ["This file is view-only",
    "The sender only lets you view it, so it can't be saved as a file. Ask them to allow sharing if you need a copy."],
  declined: ["The sender declined",
    "The sender didn't approve opening this file. Nothing was decrypted. Contact them if you think this was a mistake."],
  expired_or_revoked: ["Access to this file has ended", "The file has been revoked or has expired. Nothing was decrypted."],
};

const DENIED_OTHER = ["You're not allowed to open this file",
  "You signed in, but your organization's policy doesn't allow your account to open this file. Nothing was decrypted. If you think you should have access, contact your administrator."];

const KINDS = {
  rejected: ["stop", "This file can't be trusted",
    () => "It has been changed since it was sent, is damaged, or doesn't come from a verified organization. Nothing was decrypted and you weren't asked to sign in. Ask the sender to send it again."],
  not_recipient: ["stop", "This file wasn't sent to your organization",
    (r) => `${String(r.message).replace(/^this artifact is/i, "It's")}. Only the organization it was sent to can open it.`],
  expired: ["stop", "This file has expired",
    () => "The sender set an expiry date that has passed. Ask them to send a new copy if you still need it."],
  unavailable: ["warn", "Can't reach the KYV service",
    () => "The service or your organization's key agent didn't respond. Check your connection and try again. Nothing was decrypted."],
  login: ["warn", "Sign-in didn't complete",
    () => "The sign-in was cancelled, timed out or was refused by your company login. You can try again."],
  not_logged_in: ["info", "Administrator sign-in needed", () => "Sign in on the Admin page first, then try again."],
  output_exists: ["info", "A file with this name is already there",
    (r) => `${r.path ?? "The destination"} already exists and is never overwritten. Choose another folder to save into.`],
  account_exists: ["info", "Your account is set up on another device",
    () => "Restore your backup to use it here, or reset your keys (files sent to your old keys can't be opened after a reset)."],
  suspended: ["stop", "Your KYV account is suspended",
    () => `You can't send or open files, and files you sent can't be opened, until the suspension is lifted. Check your email for details, or write to ${SUPPORT_EMAIL} if you think this is a mistake.`],
  cancelled: ["info", "Stopped waiting",
    () => "Nothing was decrypted. You can open the file again later; if the sender approves in the meantime, it opens straight away."],
  not_confirmed: ["info", "Not confirmed",
    () => "Nothing was done. Confirm it's you with Touch ID, your computer's password or Windows Hello to continue."],
  view_unsupported: ["stop", "This computer can't show view-only files",
    () => "View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer. Nothing was decrypted."],
  not_configured: ["info", "Set up needed", () => "Finish setup first."],
  config: ["warn", "Check the details", (r) => asSentence(r.message)],
  invalid: ["warn", "The service didn't accept this", (r) => asSentence(r.message)],
  io: ["warn", "A file problem occurred", (r) => r.message],
};

// A write the system refused, told apart by the core's fixed texts. The core's text is the
// body: it names the folder, what was being done and the sizes.
const WRITE_TITLES = [
  [/^There isn't enough free space\b/, "Not enough free space"],
  [/^Your disk quota is used up\b/, "Your disk quota is full"],
  [/ is on a read-only disk\b|^You don't have permission to write in\b/, "This folder can't be written to"],
  [/ reported an input\/output error\b/, "The disk reported an error"],
];

// Cases that the core reports under a broader kind, told apart by its fixed message texts.
const BY_MESSAGE = [
  [(k, m) => k === "rejected" && /\(bad magic bytes\)/.test(m), ["warn", "This isn't a sealed file",
    "It isn't a .kyv file, so there is nothing in it to open. Choose the .kyv file you were sent."]],
  [(k, m) => k === "invalid" && /^wrong recovery password\b/.test(m), ["warn", "The recovery password didn't open this backup",
    "Check the recovery password you chose when you saved the backup, and that you chose the right .kyvbackup file. Nothing was changed."]],
  [(k, m) => (k === "config" && /^the system keychain is unavailable\b/.test(m))
    || (k === "other" && /^(reading|writing|deleting from) the keychain: /.test(m)), ["warn", "The system keyring is locked or missing",
    "Velmora keeps your keys in the system keyring, which didn't answer. Unlock it with your login password (in your desktop's Passwords and Keys app), or sign out of the desktop and in again, then try again."]],
  [(k, m) => k === "other" && m === "Your history is too long to show here.", ["info", "Your history is too long to show here",
    "This account has sent and received more files than Velmora can list at once. Nothing was changed, and your files can still be opened."]],
  // What the sender refuses before anything is sealed: the core's text says what to change.
  [(k, m) => k === "invalid" && / can't be sent: rename .+ first$/s.test(m), ["info", "Rename it before sending", asSentence]],
  [(k, m) => k === "invalid" && /^cannot send .+; only regular files and folders can be sent$/s.test(m),
    ["warn", "Only files and folders can be sent", asSentence]],
  [(k, m) => k === "invalid" && / changed while it was being sealed, so nothing was sent\b/.test(m),
    ["warn", "The file changed while it was being sealed", asSentence]],
];

export function describeError(record) {
  const { kind, deny_reason: reason } = record;
  const special = BY_MESSAGE.find(([matches]) => matches(kind, String(record.message ?? "")));
  if (special) {
    const [tone, title, body] = special[1];
    return { tone, title, body: typeof body === "function" ? body(record.message) : body };
  }
  if (personalMode && kind === "not_recipient") {
    return { tone: "stop", title: "This file wasn't sent to you",
      body: "Only the people it was sent to can open it, each with their own account. Nothing was decrypted." };
  }
  if (personalMode && kind === "denied" && reason === "not_authorized") {
    return { tone: "stop", title: "You can't open this file",
      body: "The service didn't release it to your account. Nothing was decrypted. Ask the sender to check who they sent it to." };
  }
  if (kind === "write_failed") {
    const message = String(record.message ?? "");
    const title = WRITE_TITLES.find(([pattern]) => pattern.test(message))?.[1] ?? "The file couldn't be written";
    return { tone: "warn", title, body: asSentence(message) };
  }
  if (kind === "denied") {
    const [title, body] = Object.hasOwn(DENIED, reason) ? DENIED[reason] : DENIED_OTHER;
    return { tone: "stop", title, body };
  }
  if (Object.hasOwn(KINDS, kind)) {
    const [tone, title, body] = KINDS[kind];
    return { tone, title, body: body(record) };
  }
  return { tone: "warn", title: "Something went wrong", body: record.message };
}

// Whether the panel adds the raw message under "Details".
export function showsDetails(record, body) {
  return !["rejected", "not_recipient", "write_failed"].includes(record.kind) && body !== record.message;
}

export function errorPanel(record, actions = []) {
  const { tone, title, body } = describeError(record);
  const panel = el("div", { class: `panel panel-${tone}`, role: "alert" },
    el("div", { class: "panel-head" }, icon(tone), el("h3", null, title)),
    el("p", null, body));
  if (showsDetails(record, body)) {
    panel.appendChild(el("details", null, el("summary", null, "Details"), el("code", { class: "mono" }, record.message)));
  }
  if (actions.length) panel.appendChild(el("div", { class: "actions" }, ...actions));
  return panel;
}

// Escape closes the newest confirmation panel or editor that is still shown.
const escapable = [];

function closeNewest(e) {
  if (e.key !== "Escape") return;
  while (escapable.length) {
    const { node, close } = escapable.pop();
    if (node.isConnected) {
      e.preventDefault();
      close();
      return;
    }
  }
}

// `close` runs on Escape while `node` is shown; the focus then goes back where it was.
// Panels already gone are let go here, so that a long session does not keep them.
export function closeOnEscape(node, close) {
  for (let i = escapable.length - 1; i >= 0; i -= 1) if (!escapable[i].node.isConnected) escapable.splice(i, 1);
  if (!escapable.length) document.addEventListener("keydown", closeNewest);
  escapable.push({ node, close });
}

export function confirmPanel(title, body, confirmLabel, action, host) {
  const opener = document.activeElement;
  clearNode(host);
  const cancel = () => {
    clearNode(host);
    if (opener?.isConnected) opener.focus();
  };
  const confirm = button(confirmLabel, async () => {
    try {
      await withBusy(confirm, "Working…", action);
    } catch (e) {
      clearNode(host);
      host.appendChild(errorPanel(toCommandError(e)));
      reveal(host);
    }
  }, "danger");
  const heading = el("h3", null, ...[].concat(title));
  const panel = el("div", { class: "panel panel-warn" },
    el("div", { class: "panel-head" }, icon("warn"), heading),
    el("p", null, body),
    el("div", { class: "actions" }, confirm, button("Cancel", cancel)));
  host.appendChild(panel);
  closeOnEscape(panel, cancel);
  takeFocus(heading);
}

// ---------------------------------------------------------------------------
// Brand

// The symbol: a sealed sheet above the seal's bar; the favicon draws the same two shapes.
const SYMBOL_INK = "M14 6h26l14 14v22a4 4 0 0 1-4 4H14a4 4 0 0 1-4-4V10a4 4 0 0 1 4-4zm24 4v12h12z"
  + "M21 24a3 3 0 0 0 0 6h22a3 3 0 0 0 0-6z";
const SYMBOL_SIGNAL = "M14 50h36a4 4 0 0 1 0 8H14a4 4 0 0 1 0-8z";
const WORDMARK = "M100 11.5 115.1 11.5 115.1 35.3 141 11.5 161.6 11.5 131.3 38.5 162.6 72 142.1 72 115.1 42.8 115.1 72 100 72z"
  + "M184.6 11.5 201.9 11.5 219.2 39.6 236.5 11.5 253.8 11.5 226.8 52.5 226.8 72 211.6 72 211.6 52.5z"
  + "M275.8 11.5 292 11.5 310.3 54.7 328.7 11.5 344.9 11.5 317.9 72 302.8 72z";

export const SYMBOL_PATHS = Object.freeze({ ink: SYMBOL_INK, signal: SYMBOL_SIGNAL });

function symbolShapes() {
  return [
    svg("path", { class: "brand-ink", d: SYMBOL_INK, "fill-rule": "evenodd" }),
    svg("path", { class: "brand-signal", d: SYMBOL_SIGNAL }),
  ];
}

export function brandSymbol(className = "brand-symbol", label) {
  const attrs = { class: className, viewBox: "0 0 64 64" };
  if (label) Object.assign(attrs, { role: "img", "aria-label": label });
  else attrs["aria-hidden"] = "true";
  return svg("svg", attrs, ...symbolShapes());
}

export function brandLockup(className = "brand-lockup", label = "KYV") {
  return svg("svg", { class: className, viewBox: "0 0 366.6 82.5", role: "img", "aria-label": label },
    svg("g", { transform: "translate(-10.313 -5.893) scale(1.4732)" }, ...symbolShapes()),
    svg("path", { class: "brand-ink", d: WORDMARK }));
}
