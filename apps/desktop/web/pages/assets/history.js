// History and requests of a personal account, and the detail screen of one sent file.
import {
  appendAll, button, card, clearNode, commands, el, errorPanel, facts, field, focusIfLost, focusWithin, formatTime,
  loadingNote, note, outside, outsideList, PAGE_ROWS, pagedList, reveal, screenHead, toCommandError, withBusy,
} from "./components.js";

export const SENT_STATE_LABELS = Object.freeze({
  not_opened: "Not opened", requested: "Waiting for you", approved: "Approved",
  opened: "Opened", declined: "Declined", revoked: "Revoked",
});

export const RECEIVED_STATE_LABELS = Object.freeze({
  ...SENT_STATE_LABELS, requested: "Waiting for sender",
});

export const EXPIRY_SOONER_CHOICES = Object.freeze([
  ["Now", 0], ["In 1 hour", 3600], ["In 1 day", 86400], ["In 7 days", 7 * 86400],
]);

const nowSeconds = () => Math.floor(Date.now() / 1000);
const stateLabel = (labels, state) => (Object.hasOwn(labels, state) ? labels[state] : String(state));

export function statusPill(label, state) {
  return el("span", { class: `status status-${state}` }, label);
}

export function viewOnlyBadge(flag) {
  if (!flag) return null;
  return el("span", { class: "badge badge-warn", title: "Can be viewed in the app, not saved" }, "View only");
}

export function fileTitle(name, id) {
  return name ? name : `File ${String(id ?? "").slice(0, 8)}…`;
}

// The shown name of a file, isolated when it is the sender's own.
const shownTitle = (name, id) => (name ? outside(name) : fileTitle(name, id));

const isSet = (v) => v !== null && v !== undefined;

export function isPastExpiry(sent) {
  const now = nowSeconds();
  return [sent.signed_expires_at, sent.rules?.expires_at].some((t) => isSet(t) && t <= now);
}

export function sentSummary(sent) {
  if (isSet(sent.revoked_at)) return ["Revoked", "revoked"];
  if (isPastExpiry(sent)) return ["Expired", "expired"];
  const recipients = sent.recipients ?? [];
  const waiting = recipients.filter((r) => r.state === "requested").length;
  if (waiting > 0) return [`${waiting} waiting for you`, "requested"];
  const opened = recipients.filter((r) => r.state === "opened").length;
  if (opened > 0) return [`Opened by ${opened} of ${recipients.length}`, "opened"];
  return ["Not opened yet", "not_opened"];
}

const recipientName = (r) => r.email ?? r.account;


// ---------------------------------------------------------------------------
// History

// Where the sent list stood when one of its files was opened: coming back from that file's
// screen finds the list as it was left, filter included.
let back = null;

function sentRow(frame, sent, leave) {
  const [label, state] = sentSummary(sent);
  const open = () => {
    leave();
    frame.go("file", sent.artifact_id);
  };
  return el("button", { type: "button", class: "list-row", onclick: open },
    el("div", { class: "list-main" },
      el("span", { class: "list-title" }, shownTitle(sent.file_name, sent.artifact_id), " ", viewOnlyBadge(sent.rules?.view_only)),
      el("span", { class: "muted small" },
        "To ", ...outsideList((sent.recipients ?? []).map(recipientName)), ` · ${formatTime(sent.created_at)}`)),
    statusPill(label, state),
    el("span", { class: "chevron", "aria-hidden": "true" }, "›"));
}

function receivedRow(item) {
  const opened = isSet(item.opened_at) ? ` · opened ${formatTime(item.opened_at)}` : "";
  return el("div", { class: "list-row is-static" },
    el("div", { class: "list-main" },
      el("span", { class: "list-title" }, shownTitle(item.file_name, item.artifact_id), " ", viewOnlyBadge(item.view_only)),
      el("span", { class: "muted small" },
        "From ", outside(item.sender_email ?? item.sender), ` · sent ${formatTime(item.created_at)}${opened}`)),
    statusPill(stateLabel(RECEIVED_STATE_LABELS, item.state), item.state));
}

const NO_MATCH = "No files match this filter.";
const matchCount = (n) => (n === 1 ? "1 file matches." : `${n} files match.`);

// The files of one tab under a filter, both served by the core: `rowsOf(from, count, filter)`
// asks it for a window of the matching files. Only the newest filter's answer is shown.
function filteredList(rowsOf, drawRow) {
  const input = el("input", { type: "search", spellcheck: "false", autocomplete: "off" });
  const heard = el("div", { class: "visually-hidden", role: "status" });
  const none = note(NO_MATCH);
  none.hidden = true;
  let trouble = null;
  let filter = "";
  const failed = (e) => {
    trouble?.remove();
    trouble = errorPanel(toCommandError(e));
    rows.node.hidden = true;
    none.hidden = true;
    rows.node.after(trouble);
  };
  const rows = pagedList(drawRow, failed);

  // Shows the core's answer for `text`: how many files match it, and the first of them.
  const show = (answer, text) => {
    trouble?.remove();
    trouble = null;
    filter = text;
    const n = answer.count;
    rows.node.hidden = n === 0;
    none.hidden = n !== 0;
    rows.show(n, answer.rows, (from, count) => rowsOf(from, count, text).then((a) => a.rows));
    heard.textContent = text.trim() ? (n ? matchCount(n) : NO_MATCH) : "";
  };

  let asked = 0;
  input.addEventListener("input", () => {
    asked += 1;
    const mine = asked;
    const text = input.value;
    rowsOf(0, PAGE_ROWS, text).then((answer) => {
      if (mine === asked && input.isConnected) show(answer, text);
    }, (e) => {
      if (mine === asked && input.isConnected) failed(e);
    });
  });
  const box = field("Filter", input);
  box.classList.add("filter-field");
  return { input, list: rows.list, show, filter: () => filter, nodes: [box, heard, rows.node, none] };
}

export function renderHistory(frame, host, tab) {
  const from = frame.from === "file" && tab === "sent" ? back : null;
  back = null;
  const tabs = el("div", { class: "tabs", role: "tablist" },
    ...[["sent", "Sent"], ["received", "Received"]].map(([id, label]) => el("button", {
      type: "button", role: "tab", class: id === tab ? "tab is-current" : "tab",
      "aria-selected": id === tab ? "true" : "false", onclick: () => frame.go("history", id),
    }, label)));
  const body = el("div", { class: "stack" }, loadingNote());
  appendAll(host, screenHead("History", "Who you've exchanged files with, and what happened to each one."), tabs, body);
  commands.history(tab, PAGE_ROWS, from?.filter).then((answer) => {
    // Left meanwhile: a list built off the page would hold its rows through its listeners.
    if (!body.isConnected) return;
    clearNode(body);
    const received = tab === "received";
    if (!answer?.total) {
      body.appendChild(note(received
        ? "Nothing received yet. Files people send to your email address appear here once you open them or ask to."
        : "Nothing sent yet. Files you send appear here, and you can change their rules or revoke them."));
      return;
    }
    const rowsOf = (at, count, filter) => commands.historyRows(answer.view, tab, at, count, filter);
    const view = received ? filteredList(rowsOf, receivedRow)
      : filteredList(rowsOf, (sent, i) => sentRow(frame, sent, () => {
        back = { id: sent.artifact_id, filter: view.filter(), place: view.list.place(), row: i };
      }));
    appendAll(body, ...view.nodes);
    view.input.value = from?.filter ?? "";
    view.show(answer, view.input.value);
    if (!from) return;
    view.list.restore(from.place);
    // A row still loading takes the focus; its real row takes it on when it comes.
    const row = view.list.target(from.row);
    if (row) focusWithin(host, row);
  }, (e) => {
    clearNode(body).appendChild(errorPanel(toCommandError(e)));
  });
}

// ---------------------------------------------------------------------------
// Requests

function requestCard(frame, request, reload) {
  const who = request.requester_email ?? request.requester;
  const share = request.kind === "share";
  const box = el("input", { type: "checkbox" });
  const message = el("div", { class: "stack-tight" });
  const show = (node) => {
    message.appendChild(node);
    reveal(message);
  };
  const approve = button("Approve", async () => {
    clearNode(message);
    if (!box.checked) {
      show(note("Tick the box to confirm you checked it's them.", "warn"));
      return;
    }
    try {
      await withBusy(approve, "Approving…", () => commands.approve(request.request_id));
    } catch (e) {
      show(errorPanel(toCommandError(e)));
      return;
    }
    reload();
  }, "primary");
  const decline = button("Decline", async () => {
    clearNode(message);
    try {
      await withBusy(decline, "Declining…", () => commands.decline(request.request_id));
    } catch (e) {
      show(errorPanel(toCommandError(e)));
      return;
    }
    reload();
  });
  return card(null,
    el("p", { class: "request-line" }, el("strong", null, outside(who)), share ? " wants to keep a copy of " : " wants to open ",
      el("strong", null, shownTitle(request.file_name, request.artifact_id))),
    el("p", { class: "muted small" },
      `Asked ${formatTime(request.requested_at)} · the request lapses ${formatTime(request.expires_at)}`),
    share ? el("p", { class: "muted small" },
      "It's a view-only file. If you approve, they can save it as a normal file, which can then be copied and shared. You can't take that back.") : null,
    el("label", { class: "check" }, box,
      el("span", null, "I checked with ", outside(who), " (by phone, in person or another channel) that it's really them.")),
    el("div", { class: "actions" }, approve, decline, button("See the file", () => frame.go("file", request.artifact_id), "link")),
    message);
}

export function renderRequests(frame, host) {
  const body = el("div", { class: "stack" });
  appendAll(host, screenHead("Requests", "People waiting for your approval to open a file you sent."), body);
  // Only the newest load draws: two quick approvals must not list the cards twice.
  let loads = 0;
  const load = async () => {
    loads += 1;
    const mine = loads;
    clearNode(body).appendChild(loadingNote());
    let list;
    try {
      list = (await commands.requests()) ?? [];
    } catch (e) {
      if (mine === loads) clearNode(body).appendChild(errorPanel(toCommandError(e)));
      return;
    }
    if (mine !== loads) return;
    clearNode(body);
    focusIfLost(host.querySelector("h1"));
    frame.refreshRequests();
    if (!list.length) {
      body.appendChild(note("No requests waiting. When someone opens a file that needs your approval, it shows up here and you get an email."));
      return;
    }
    for (const request of list) body.appendChild(requestCard(frame, request, load));
  };
  load();
}

// ---------------------------------------------------------------------------
// File detail

// The end of opening: the earlier of the sealed and the current expiry.
export function endOfOpening(sent) {
  const ends = [sent.signed_expires_at, sent.rules?.expires_at].filter(isSet);
  return ends.length ? Math.min(...ends) : null;
}

export function soonerChoices(sent, now = nowSeconds()) {
  const end = endOfOpening(sent);
  return EXPIRY_SOONER_CHOICES.filter(([, secs]) => end === null || now + secs < end);
}

function toggle(key, checked, disabled, title, hint, onchange, sub = false) {
  const box = el("input", { type: "checkbox", "data-focus": key, onchange: () => onchange(box.checked, box) });
  box.checked = Boolean(checked);
  box.disabled = Boolean(disabled);
  return el("label", { class: sub ? "toggle toggle-sub" : "toggle" }, box,
    el("span", null, el("strong", null, title), el("span", { class: "muted small" }, hint)));
}

export function renderFile(frame, host, artifactId) {
  // Another file's screen, reached some other way, leads back to the top of the list.
  if (back?.id !== artifactId) back = null;
  const content = el("div", { class: "stack" }, loadingNote());
  const message = el("div", { class: "stack-tight" });
  appendAll(host, el("div", null, button("‹ History", () => frame.go("history"), "link")), content, message);

  // A message sits right below the control that caused it, and is brought into view.
  const place = (control) => {
    const near = control?.closest(".toggle, .check, .actions, .row, .list") ?? content;
    near.after(message);
  };
  const say = (control, node) => {
    place(control);
    clearNode(message).appendChild(node);
    reveal(message);
  };

  // Changes may overlap (two boxes ticked quickly); only the newest answer redraws.
  let changes = 0;
  const apply = async (update, control, busy = true) => {
    clearNode(message);
    changes += 1;
    const mine = changes;
    let answer;
    try {
      const run = () => commands.updateFile(artifactId, update);
      answer = busy ? await withBusy(control, "Saving…", run) : await run();
    } catch (e) {
      if (mine === changes) say(control, errorPanel(toCommandError(e)));
      return;
    }
    if (mine !== changes) return;
    const key = control.dataset.focus;
    draw(answer);
    // The redraw replaced the control; its new copy takes the focus back.
    const again = content.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (again && !again.disabled) again.focus();
    else focusWithin(host, content.querySelector("h1"));
  };
  const warn = (control, text) => say(control, note(text, "warn"));

  function draw(sent) {
    content.after(message);
    clearNode(content);
    const revoked = isSet(sent.revoked_at);
    const expired = isPastExpiry(sent);
    const ended = revoked || expired;
    const rules = sent.rules ?? {};
    const recipients = sent.recipients ?? [];
    const suffix = revoked ? ` · revoked ${formatTime(sent.revoked_at)}` : expired ? " · expired" : "";

    const head = el("header", { class: "screen-head file-head" },
      el("div", { class: "file-icon", "aria-hidden": "true" }, "KYV"),
      el("div", { class: "file-title" },
        el("h1", null, shownTitle(sent.file_name, sent.artifact_id), " ", viewOnlyBadge(rules.view_only)),
        el("p", { class: "muted" }, `Sent ${formatTime(sent.created_at)}${suffix}`)));

    const people = el("ul", { class: "list" }, ...recipients.map((r) => {
      const when = isSet(r.opened_at) ? `Opened ${formatTime(r.opened_at)}`
        : isSet(r.requested_at) ? `Asked ${formatTime(r.requested_at)}` : "Hasn't tried to open it";
      const revokeOne = ended || r.state === "revoked" ? null
        : button("Revoke", () => apply({ revoke_recipients: [r.account] }, revokeOne));
      revokeOne?.setAttribute("data-focus", `revoke:${r.account}`);
      return el("li", null, el("div", { class: "list-row is-static" },
        el("div", { class: "list-main" }, el("span", { class: "list-title" }, outside(recipientName(r))), el("span", { class: "muted small" }, when)),
        statusPill(stateLabel(SENT_STATE_LABELS, r.state), r.state),
        revokeOne));
    }));
    const peopleCard = card("People", people,
      el("div", { class: "actions" }, button("Send a new copy…", () => frame.go("send", { to: recipients.map((r) => r.email).filter(Boolean) }))),
      el("p", { class: "muted small" }, "People can't be added to a file after it's sent: their keys are sealed into it. Send a new copy instead."));

    const controls = card("Controls");
    if (ended) {
      controls.appendChild(note(revoked ? "This file is revoked: nobody can open it any more."
        : "This file has expired: nobody can open it any more.", "info"));
    }
    appendAll(controls,
      toggle("require_approval", rules.require_approval, ended, "Ask me before each open", "Requests appear under Requests and by email.",
        (on, box) => apply({ require_approval: on }, box, false)),
      toggle("one_time", rules.one_time, ended, "One-time", "Each person can open it once.", (on, box) => apply({ one_time: on }, box, false)));
    if (sent.signed_view_only) {
      const block = el("div", { class: "stack-tight" }, el("p", null, el("strong", null, "View only: "), rules.view_only ? "on" : "off",
        el("span", { class: "muted small" }, rules.view_only
          ? " People view it in the app and can't save, copy or print it." : " Everyone who opens it can save it.")));
      if (!ended && rules.view_only) {
        const sure = el("input", { type: "checkbox" });
        const off = button("Turn off view-only", () => {
          if (!sure.checked) warn(off, "Tick the box to confirm first.");
          else apply({ view_only: false }, off);
        }, "danger");
        off.dataset.focus = "view_only";
        appendAll(block,
          el("label", { class: "check" }, sure, el("span", null, "Let everyone who opens it save it. This can't be taken back for copies they save.")),
          el("div", { class: "actions" }, off));
      } else if (!ended) {
        const on = button("Turn view-only back on", () => apply({ view_only: true }, on));
        on.dataset.focus = "view_only";
        block.appendChild(el("div", { class: "actions" }, on));
      }
      appendAll(controls, block,
        toggle("allow_share_requests", rules.allow_share_requests, ended || !rules.view_only, "Let them ask to keep a copy",
          "Requests appear under Requests. Approving lets that person save the file, and that can't be taken back.",
          (on, box) => apply({ allow_share_requests: on }, box, false), true));
    }
    const end = endOfOpening(sent);
    controls.appendChild(facts([["Stops opening", end === null ? "Never" : formatTime(end)]]));
    const choices = ended ? [] : soonerChoices(sent);
    if (choices.length) {
      const list = el("select", null, ...choices.map(([label, secs]) => el("option", { value: String(secs) }, label)));
      const set = button("Set", () => apply({ expires_at: nowSeconds() + Number(list.value) }, set));
      set.dataset.focus = "expiry";
      controls.appendChild(el("div", { class: "row" }, field("Stop opening sooner", list), set));
    }

    appendAll(content, head, peopleCard, controls);
    if (!ended) {
      const sure = el("input", { type: "checkbox" });
      const all = button("Revoke for everyone", () => {
        if (!sure.checked) warn(all, "Tick the box to confirm first.");
        else apply({ revoke: true }, all);
      }, "danger");
      all.dataset.focus = "revoke";
      content.appendChild(card("Revoke",
        el("p", null, "Nobody can open this file again, including people who haven't opened it yet. Copies already decrypted stay on their computers."),
        el("label", { class: "check" }, sure, el("span", null, "Revoke this file for everyone")),
        el("div", { class: "actions" }, all)));
    }
    content.appendChild(el("p", { class: "muted small mono" }, `File ID ${sent.artifact_id}`));
  }

  commands.file(artifactId).then((sent) => {
    draw(sent);
    focusWithin(host, content.querySelector("h1"));
  }, (e) => {
    clearNode(content).appendChild(errorPanel(toCommandError(e)));
  });
}
