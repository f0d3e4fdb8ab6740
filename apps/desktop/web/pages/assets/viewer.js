// The viewer window: watermarked page bitmaps rendered on request, paging, zoom,
// and the keep-a-copy flow. Nothing here can copy, print, select or drag content.
import {
  appendAll, button, clearNode, commands, el, errorPanel, formatTime, note, outside, reloadNotice, revealLabel,
  shownText, takeReloadMark, toCommandError, watchPanelLevels,
} from "./components.js";

export const ZOOM_STEPS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];
const DEFAULT_ZOOM = 2;
const LOAD_MARGIN = "900px 0px";
const POLL_MS = 5000;
const RELAYOUT_MS = 150;
const CURRENT_LINE_PX = 60;
// First strong isolate and pop directional isolate: a window title cannot hold markup.
const FSI = "\u2068";
const PDI = "\u2069";

// CSS width of every page box for a pages column of `inner` px (its padding is 20 on each side).
export function pageWidthFor(inner, zoom) {
  return Math.round(Math.min(Math.max(240, inner - 40), 1100) * zoom);
}

export function pageHeightFor(width, [pageW, pageH]) {
  return Math.round((width * pageH) / Math.max(1, pageW));
}

// The page answer: width and height as u32 little-endian, then RGBA rows.
export function decodePage(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (data.length < 8) throw new Error("unexpected page data");
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const w = view.getUint32(0, true);
  const h = view.getUint32(4, true);
  if (w === 0 || h === 0 || data.length !== 8 + w * h * 4) throw new Error("unexpected page data");
  return { w, h, rgba: new Uint8ClampedArray(data.buffer, data.byteOffset + 8, w * h * 4) };
}

const BLOCKED_EVENTS = ["contextmenu", "copy", "cut", "dragstart", "dragover", "drop", "selectstart"];
const BLOCKED_KEYS = new Set(["a", "c", "p", "s", "x", "u", "o"]);

function suppress() {
  for (const type of BLOCKED_EVENTS) document.addEventListener(type, (e) => e.preventDefault());
  document.addEventListener("keydown", (e) => {
    if (e.key === "PrintScreen" || ((e.ctrlKey || e.metaKey) && BLOCKED_KEYS.has(String(e.key).toLowerCase()))) {
      e.preventDefault();
    }
  });
}

function startViewer() {
  const viewId = Number(new URLSearchParams(location.search).get("id") ?? 0);
  const reloaded = takeReloadMark();
  const root = document.getElementById("viewer");
  watchPanelLevels(root);
  let info = null;
  let zoomIndex = DEFAULT_ZOOM;
  let slots = [];
  let pollTimer = null;
  let relayoutTimer = null;
  let labelScheduled = false;
  const pages = el("div", { class: "view-pages", tabindex: 0 });
  const message = el("div", { class: "view-message" });
  const share = el("div", { class: "view-share" });
  const pageLabel = el("span", { class: "view-page-label" });
  const zoomLabel = el("span", { class: "view-zoom-label" }, "100%");
  const notice = reloaded ? el("div", { class: "view-message" }, reloadNotice(() => pages.focus())) : null;

  const close = () => commands.viewClose().catch(() => {});

  const pageWidth = () => pageWidthFor(pages.clientWidth, ZOOM_STEPS[zoomIndex]);

  function showMessage(...children) {
    clearNode(message);
    appendAll(message, ...children);
  }

  async function draw(index) {
    const slot = slots[index];
    const width = Math.round(pageWidth() * (window.devicePixelRatio || 1));
    const key = `${zoomIndex}:${width}`;
    if (slot.drawn === key) return;
    slot.gen += 1;
    const gen = slot.gen;
    try {
      const answer = await commands.viewPage(viewId, index, width);
      if (slot.gen !== gen || !slot.visible) return;
      const { w, h, rgba } = decodePage(answer);
      const context = slot.canvas.getContext("2d");
      if (!context) throw new Error("unexpected page data");
      slot.canvas.width = w;
      slot.canvas.height = h;
      context.putImageData(new ImageData(rgba, w, h), 0, 0);
      slot.drawn = key;
    } catch (e) {
      if (slot.gen !== gen) return;
      showMessage(errorPanel(toCommandError(e)));
    }
  }

  function relayout() {
    if (!info) return;
    const width = pageWidth();
    slots.forEach((slot, i) => {
      slot.wrap.style.width = `${width}px`;
      slot.wrap.style.height = `${pageHeightFor(width, info.pages[i])}px`;
    });
    zoomLabel.textContent = `${Math.round(ZOOM_STEPS[zoomIndex] * 100)}%`;
    slots.forEach((slot, i) => {
      if (slot.visible) draw(i);
    });
  }

  function currentPage() {
    const line = pages.getBoundingClientRect().top + CURRENT_LINE_PX;
    const at = slots.findIndex((slot) => slot.wrap.getBoundingClientRect().bottom > line);
    return at < 0 ? slots.length - 1 : at;
  }

  function goTo(n) {
    if (!slots.length) return;
    const at = Math.min(Math.max(n, 0), slots.length - 1);
    slots[at].wrap.scrollIntoView({ block: "start", behavior: "instant" });
  }

  function updatePageLabel() {
    if (!info) return;
    pageLabel.textContent = `Page ${currentPage() + 1} of ${slots.length}`;
  }

  function zoomTo(step) {
    const page = currentPage();
    zoomIndex = Math.min(Math.max(step, 0), ZOOM_STEPS.length - 1);
    relayout();
    goTo(page);
    updatePageLabel();
  }

  function showShare(status) {
    clearNode(share);
    if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
    switch (status?.state) {
      case "not_requested": {
        const ask = button("Ask to keep a copy", askToKeep);
        share.appendChild(ask);
        break;
      }
      case "pending":
        share.appendChild(el("span", { class: "small muted" }, "Waiting for the sender to answer…"));
        pollTimer = setInterval(poll, POLL_MS);
        break;
      case "approved":
      case "unrestricted":
        share.appendChild(button("Save a copy", save, "primary"));
        break;
      case "declined":
        share.appendChild(el("span", { class: "small muted" }, "The sender declined to let you keep a copy."));
        break;
      case "forbidden":
        share.appendChild(el("span", { class: "small muted" }, "The sender doesn't allow copies."));
        break;
      default:
        break;
    }
  }

  async function poll() {
    let status;
    try {
      status = await commands.viewShare(viewId, false);
    } catch {
      return;
    }
    showShare(status);
  }

  async function askToKeep() {
    clearNode(message);
    let status;
    try {
      status = await commands.viewShare(viewId, true);
    } catch (e) {
      showMessage(errorPanel(toCommandError(e)));
      return;
    }
    showShare(status);
  }

  async function save() {
    clearNode(message);
    let saved;
    try {
      saved = await commands.viewSave(viewId);
    } catch (e) {
      const failure = toCommandError(e);
      if (failure.kind === "denied" && failure.deny_reason === "already_opened") {
        showMessage(note("This was a one-time file and you've already viewed it, so it can't be saved now. Ask the sender to send it again with one-time turned off.", "warn"));
      } else {
        showMessage(errorPanel(failure));
      }
      return;
    }
    showMessage(el("div", { class: "panel panel-ok", role: "status" },
      el("p", null, "Saved ", outside(saved.name), " to ", el("span", { class: "mono" }, outside(saved.path)), "."),
      el("div", { class: "actions" },
        button(revealLabel(), () => commands.reveal(saved.path).catch(() => {}), "primary"))));
  }

  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const slot = slots.find((s) => s.wrap === entry.target);
      if (!slot) continue;
      if (entry.isIntersecting) {
        slot.visible = true;
        draw(slot.index);
      } else {
        slot.visible = false;
        slot.gen += 1;
        slot.canvas.width = 0;
        slot.canvas.height = 0;
        slot.drawn = null;
      }
    }
  }, { root: pages, rootMargin: LOAD_MARGIN });

  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const actions = {
      "+": () => zoomTo(zoomIndex + 1),
      "=": () => zoomTo(zoomIndex + 1),
      "-": () => zoomTo(zoomIndex - 1),
      0: () => zoomTo(DEFAULT_ZOOM),
      PageDown: () => goTo(currentPage() + 1),
      ArrowRight: () => goTo(currentPage() + 1),
      PageUp: () => goTo(currentPage() - 1),
      ArrowLeft: () => goTo(currentPage() - 1),
      Home: () => goTo(0),
      End: () => goTo(slots.length - 1),
      Escape: close,
    };
    if (!Object.hasOwn(actions, e.key)) return;
    e.preventDefault();
    actions[e.key]();
  });

  pages.addEventListener("scroll", () => {
    if (labelScheduled) return;
    labelScheduled = true;
    requestAnimationFrame(() => {
      labelScheduled = false;
      updatePageLabel();
    });
  });

  window.addEventListener("resize", () => {
    clearTimeout(relayoutTimer);
    relayoutTimer = setTimeout(relayout, RELAYOUT_MS);
  });

  async function start() {
    try {
      info = await commands.viewInfo(viewId);
    } catch (e) {
      root.appendChild(el("main", { class: "view-main view-refused" },
        el("h1", { class: "visually-hidden" }, "View only"), notice, errorPanel(toCommandError(e))));
      return;
    }
    document.title = `${FSI}${shownText(info.file_name)}${PDI} (view only)`;
    const link = (label, name, action) => {
      const b = button(label, action, "link");
      b.setAttribute("aria-label", name);
      return b;
    };
    const bar = el("header", { class: "view-bar" },
      el("div", { class: "view-title" },
        el("h1", { class: "view-name", title: shownText(info.file_name) }, outside(info.file_name)),
        el("span", { class: "badge badge-warn" }, "View only"),
        el("span", { class: "small muted view-sender", title: `from ${shownText(info.sender)}` }, "from ", outside(info.sender))),
      el("div", { class: "view-tools" },
        link("‹", "Previous page", () => goTo(currentPage() - 1)),
        pageLabel,
        link("›", "Next page", () => goTo(currentPage() + 1)),
        link("−", "Zoom out", () => zoomTo(zoomIndex - 1)),
        zoomLabel,
        link("+", "Zoom in", () => zoomTo(zoomIndex + 1))),
      share,
      button("Close", close));
    slots = info.pages.map((_, index) => {
      const canvas = el("canvas", { class: "view-canvas" });
      const wrap = el("div", { class: "view-page" }, canvas);
      pages.appendChild(wrap);
      return { index, wrap, canvas, drawn: null, gen: 0, visible: false };
    });
    appendAll(root, bar, el("main", { class: "view-main" }, notice, message, pages));
    for (const slot of slots) observer.observe(slot.wrap);
    relayout();
    updatePageLabel();
    pages.focus();
    poll();
    root.appendChild(el("footer", { class: "view-foot small muted" },
      `Opened ${formatTime(Math.floor(Date.now() / 1000))}. Each page carries your email and the time. Closing this window ends the view.`));
  }

  start();
}

if (typeof document !== "undefined") {
  suppress();
  startViewer();
}
