// The administration screen of an organisation: its sign-in block and six tabs.
import {
  appendAll, button, card, clearNode, closeOnEscape, commands, confirmPanel, el, errorPanel, facts, failIn, field,
  formatTime, icon, note, outside, reveal, revealLabel, textInput, toCommandError, visuallyHidden,
  withBusy,
} from "./components.js";

export const ADMIN_TABS = Object.freeze([
  ["overview", "Organization"], ["keys", "Keys"], ["policies", "Policies"],
  ["admins", "Administrators"], ["audit", "Audit trail"], ["revoke", "Revoke a file"],
]);

export const KEY_KIND_LABELS = Object.freeze({
  "ed25519-mldsa87-slhdsa": "Signing (maximum, KYV-2)",
  "mlkem1024-p384": "Encryption (maximum, KYV-2)",
  "ed25519-mldsa65": "Signing (post-quantum, older files)",
  xwing: "Encryption (post-quantum, older files)",
  ed25519: "Signing (classical, older files)",
  x25519: "Encryption (classical, older files)",
});

export const AUDIT_EVENTS = Object.freeze([
  "decryption_authorized", "authorization_failure", "authentication_failure", "artifact_revoked",
  "revoked_artifact_access", "key_changed", "policy_changed", "admin_added", "admin_removed", "org_changed",
  "signature_failure", "replay_detected", "suspicious_repeated_attempts",
]);

const AUDIT_PAGE_SIZE = 200;
const DAY = 86400;
const KEY_AGENT_EXAMPLE = "https://kyv-agent.example.com";

// The tab shown last, for as long as the main page lives.
let rememberedTab = "overview";

const blank = (v) => v === null || v === undefined;
const spaced = (name) => String(name).replaceAll("_", " ");
const keyKind = (kind) => (Object.hasOwn(KEY_KIND_LABELS, kind) ? KEY_KIND_LABELS[kind] : String(kind));
const mono = (text, small = false) => el("span", { class: small ? "mono small" : "mono" }, text);

// Days shown for a maximum age; halves round up.
export const ageDays = (secs) => Math.round(secs / DAY);

// A maximum age as the policy list shows it: whole days as days, anything else as hours,
// so that a stored 36 hours never reads as 2 days.
export function ageText(secs) {
  if (secs % DAY === 0) return `${secs / DAY} days`;
  const hours = Math.round((secs / 3600) * 100) / 100;
  return `${hours} hour${hours === 1 ? "" : "s"}`;
}

// A comma list typed by the user: items trimmed, empty ones dropped.
export function commaList(text) {
  return String(text).split(",").map((s) => s.trim()).filter((s) => s !== "");
}


// The box scrolls sideways when the table is wider, so it takes the focus for the keyboard.
// A head without a visible title (the actions column) is named for assistive technology.
function table(name, heads, rows) {
  return el("div", { class: "table-wrap", tabindex: 0, role: "region", "aria-label": name }, el("table", { class: "table" },
    el("thead", null, el("tr", null, ...heads.map((h) => el("th", null, h === "" ? visuallyHidden("Actions") : h)))),
    el("tbody", null, ...rows)));
}


export function renderAdmin(frame, host) {
  let identity = null;
  const org = frame.state?.org_id || "your organization";
  const signIn = el("div", { class: "stack-tight" });
  const tabList = el("div", { class: "tabs", role: "tablist" });
  const content = el("div", { class: "stack" });
  appendAll(host,
    el("header", { class: "screen-head" }, el("h1", null, "Administration"),
      el("p", { class: "lede" }, `For ${org}'s KYV administrators. Everything here is checked by the KYV service.`)),
    card(null, signIn),
    tabList,
    content);

  async function buildSignIn() {
    clearNode(signIn);
    try {
      identity = (await commands.whoami()) ?? null;
    } catch (e) {
      signIn.appendChild(errorPanel(toCommandError(e)));
      return;
    }
    drawSignIn();
  }

  // The service no longer knows the session: the block says signed out, as the failure does.
  function sessionEnded(failure) {
    if (toCommandError(failure).kind !== "not_logged_in" || !identity) return;
    identity = null;
    clearNode(signIn);
    drawSignIn();
  }

  function drawSignIn() {
    if (identity) {
      appendAll(signIn, el("div", { class: "row spread" },
        el("span", null, icon("ok"), " Signed in as ", outside(identity.email ?? identity.sub),
          ` · session ends ${formatTime(identity.expires_at)}`),
        button("Sign out", async () => {
          await commands.logout().catch(() => {});
          await buildSignIn();
          showTab(rememberedTab);
        }, "link")));
      return;
    }
    const dev = Boolean(frame.state?.dev);
    const testUser = dev ? textInput({ placeholder: "example-admin" }) : null;
    const go = button("Sign in", async () => {
      const devUser = dev && testUser.value.trim() !== "" ? testUser.value.trim() : null;
      try {
        await withBusy(go, "Signing in…", () => commands.login(devUser));
      } catch (e) {
        signIn.appendChild(errorPanel(toCommandError(e)));
        return;
      }
      await buildSignIn();
      showTab(rememberedTab);
    }, "primary");
    appendAll(signIn,
      el("p", { class: "muted" }, "Administrators sign in with their company login. The session is short-lived and can't be used to open files."),
      dev ? field("Test user", testUser, "Dev stack admins: example-admin, acme-admin") : null,
      el("div", { class: "actions" }, go));
  }

  function showTab(id) {
    rememberedTab = id;
    clearNode(tabList);
    for (const [tab, label] of ADMIN_TABS) {
      tabList.appendChild(el("button", {
        type: "button", role: "tab", class: tab === id ? "tab is-current" : "tab",
        "aria-selected": tab === id ? "true" : "false", "data-tab": tab, onclick: () => showTab(tab),
      }, label));
    }
    // Each drawing gets a pane of its own: an answer for a tab left meanwhile fills a pane
    // that is no longer shown.
    const pane = el("div", { class: "stack" });
    clearNode(content).appendChild(pane);
    if (!identity) {
      pane.appendChild(note("Sign in as an administrator to manage your organization."));
      return;
    }
    const fail = (area, e) => {
      sessionEnded(e);
      failIn(area, e);
      reveal(area);
    };
    // A confirmed change that the service refuses for an ended session ends it here too.
    const guarded = (action) => async () => {
      try {
        await action();
      } catch (e) {
        sessionEnded(e);
        throw e;
      }
    };
    const ctx = { frame, content: pane, identity, again: () => showTab(id), fail, guarded };
    TAB_DRAWERS[id](ctx);
  }

  buildSignIn().then(() => showTab(rememberedTab));
}

const loading = () => el("p", { class: "muted", role: "status" }, "Loading…");

async function loadOverview({ content, fail }) {
  content.appendChild(loading());
  let overview;
  try {
    overview = await commands.adminOverview();
  } catch (e) {
    fail(content, e);
    return null;
  }
  clearNode(content);
  return overview;
}

// ---------------------------------------------------------------------------
// Organization, administrators, revocation

async function drawOverview(ctx) {
  const { content, again, fail } = ctx;
  const overview = await loadOverview(ctx);
  if (!overview) return;
  const o = overview.org ?? {};
  const name = textInput({ value: o.display_name ?? "" });
  const url = el("input", { type: "url", spellcheck: "false", placeholder: KEY_AGENT_EXAMPLE, value: o.key_agent_url ?? "" });
  const message = el("div", { class: "stack-tight" });
  const save = button("Save changes", async () => {
    clearNode(message);
    const n = name.value.trim();
    const u = url.value.trim();
    const current = o.key_agent_url ?? null;
    const form = {
      display_name: n === o.display_name ? null : n,
      key_agent_url: u !== "" && u !== current ? u : null,
      remove_key_agent: u === "" && !blank(current) && current !== "",
    };
    try {
      await withBusy(save, "Saving…", () => commands.updateOrg(form));
    } catch (e) {
      fail(message, e);
      return;
    }
    again();
  }, "primary");

  const agent = overview.agent;
  const agentNote = !agent ? note("No key agent: your organization can send files but not receive them.")
    : agent.reachable ? note(["Reachable at ", outside(agent.url), `; it holds ${(agent.key_ids ?? []).length} key(s).`], "ok")
      : note(["Not reachable at ", outside(agent.url), ": ", outside(agent.error ?? "no answer"),
        ". Files sent to you can't be opened until it's back."], "stop");
  appendAll(content,
    card("Organization",
      facts([["ID", mono(o.org_id ?? "")], ["Domain", el("span", null, outside(o.domain), ` (verified ${formatTime(o.verified_at)})`)],
        ["Company sign-in", outside(o.idp_issuer)], ["Client ID", outside(o.idp_client_id)]]),
      el("div", { class: "grid2" }, field("Display name", name),
        field("Key agent URL", url, "Where your key agent runs. Leave empty if your organization only sends.")),
      el("div", { class: "actions" }, save),
      message),
    card("Key agent", agentNote));
}

async function drawAdmins(ctx) {
  const { content, identity, again, fail, guarded } = ctx;
  const overview = await loadOverview(ctx);
  if (!overview) return;
  const admins = overview.org?.admins ?? [];
  const message = el("div", { class: "stack-tight" });
  const rows = admins.map((a) => el("tr", null,
    el("td", null, mono(outside(a.subject)), a.subject === identity.sub ? " (you)" : ""),
    el("td", null, formatTime(a.added_at)),
    el("td", null, admins.length > 1
      ? button("Remove", () => confirmPanel(["Remove ", outside(a.subject), "?"], "They can no longer manage your organization in KYV.", "Remove",
        guarded(async () => {
          await commands.removeAdmin(a.subject);
          again();
        }), message), "link")
      : el("span", { class: "muted small" }, "last administrator"))));
  const subject = textInput({ placeholder: "their user ID at your company sign-in" });
  const add = button("Add administrator", async () => {
    clearNode(message);
    try {
      await withBusy(add, "Adding…", () => commands.addAdmin(subject.value.trim()));
    } catch (e) {
      fail(message, e);
      return;
    }
    again();
  }, "primary");
  content.appendChild(card("Administrators",
    table("Administrators", ["User ID", "Added", ""], rows),
    el("div", { class: "row" }, field("Add an administrator", subject), add),
    el("p", { class: "muted small" }, "Use the user ID (sub) your company sign-in gives them; they can see it on their own Admin page after signing in."),
    message));
}

function drawRevoke({ content, guarded }) {
  const target = textInput({ class: "mono", placeholder: "Artifact ID (32 hex characters)" });
  const message = el("div", { class: "stack-tight" });
  const choose = button("Choose .kyv…", async () => {
    let path = null;
    try {
      path = await commands.pick("artifact");
    } catch {
      return;
    }
    if (!blank(path)) target.value = String(path);
  });
  const revoke = button("Revoke…", () => {
    const t = target.value.trim();
    if (!t) {
      clearNode(message).appendChild(note("Enter an artifact ID or choose a .kyv file.", "warn"));
      return;
    }
    confirmPanel("Revoke this file?", "No one will be able to open it from now on.", "Revoke", guarded(async () => {
      const id = await commands.revoke(t);
      clearNode(message).appendChild(note(`Revoked ${id}.`, "ok"));
    }), message);
  }, "danger");
  content.appendChild(card("Revoke a file",
    el("p", { class: "muted" }, "Nobody can open a revoked file from then on. Revoking can't recall copies that were already opened."),
    el("div", { class: "row" }, field("File to revoke", target), choose, revoke),
    message));
}

// ---------------------------------------------------------------------------
// Keys

async function drawKeys(ctx) {
  const { frame, content, again, fail, guarded } = ctx;
  const overview = await loadOverview(ctx);
  if (!overview) return;
  const keys = overview.org?.keys ?? [];
  const agentKeys = overview.agent?.key_ids ?? [];
  const confirmArea = el("div", { class: "stack-tight" });
  const setStatus = (key, status) => guarded(async () => {
    await commands.setKeyStatus(key.key_id, status);
    again();
  });
  const rows = keys.map((k) => {
    const badges = [];
    if (k.key_id === overview.this_computer_key) badges.push(el("span", { class: "badge badge-ok" }, "this computer"));
    if (!String(k.kind).startsWith("ed25519") && k.status !== "revoked") {
      badges.push(agentKeys.includes(k.key_id) ? el("span", { class: "badge badge-ok" }, "on key agent")
        : el("span", { class: "badge badge-warn" }, "not on key agent"));
    }
    const actions = el("td", { class: "table-actions" },
      k.status === "active" ? button("Retire", () => confirmPanel("Retire this key?",
        "It stops being used for new files but still works for existing ones.", "Retire", setStatus(k, "retired"), confirmArea), "link") : null,
      k.status !== "revoked" ? button("Revoke", () => confirmPanel("Revoke this key?",
        "Use this if the key may be compromised. Files that depend on it are refused from now on. This can't be undone.", "Revoke",
        setStatus(k, "revoked"), confirmArea), "link") : null);
    return el("tr", null,
      el("td", null, keyKind(k.kind)),
      el("td", { class: "mono small" }, `${String(k.key_id).slice(0, 16)}…`),
      el("td", null, el("span", { class: `status status-${k.status}` }, k.status), " ", ...badges),
      el("td", null, formatTime(k.created_at)),
      actions);
  });

  const signingMessage = el("div", { class: "stack-tight" });
  const signingNote = overview.this_computer_key
    ? note(`This computer signs with ${String(overview.this_computer_key).slice(0, 12)}… from its keychain.`, "ok")
    : overview.signing_key_problem ? note(`This computer's signing key can't be used: ${overview.signing_key_problem}`, "warn")
      : note("This computer has no signing key yet.");
  const create = button("Create a new signing key", async () => {
    clearNode(signingMessage);
    let made;
    try {
      made = await withBusy(create, "Creating…", () => commands.createSigningKey());
    } catch (e) {
      fail(signingMessage, e);
      return;
    }
    await frame.refreshState().catch(() => {});
    const redrawn = clearNode(content);
    await drawKeys({ ...ctx, content: redrawn, created: made?.key_id });
  }, "primary");
  const registerOther = button("Register another sender's key…", async () => {
    clearNode(signingMessage);
    try {
      if (!blank(await commands.registerSigningPublic())) again();
    } catch (e) {
      fail(signingMessage, e);
    }
  });
  if (ctx.created) signingMessage.appendChild(note(`Created ${String(ctx.created).slice(0, 12)}… in this computer's keychain and registered it.`, "ok"));

  const encMessage = el("div", { class: "stack-tight" });
  const pending = overview.pending_encryption_key;
  let encryption;
  if (pending) {
    const activate = button("Activate", async () => {
      clearNode(encMessage);
      try {
        await withBusy(activate, "Checking the key agent…", () => commands.activateEncryptionKey());
      } catch (e) {
        fail(encMessage, e);
        return;
      }
      await frame.refreshState().catch(() => {});
      again();
    }, "primary");
    encryption = card("Encryption key (receiving)",
      el("p", null, `New key ${String(pending.key_id).slice(0, 12)}… was written to:`),
      el("p", { class: "mono small" }, outside(pending.secret_file)),
      el("ol", { class: "steps-list" },
        el("li", null, "Copy this file to the key agent server (owner-only, e.g. chmod 600) and add it to the agent's kem_keys."),
        el("li", null, "Restart the key agent."),
        el("li", null, "Activate it here. The app checks that the agent has it first."),
        el("li", null, "Delete the copy on this computer.")),
      el("div", { class: "actions" }, activate,
        button(revealLabel(), () => commands.reveal(pending.secret_file).catch(() => {})),
        button("Discard", async () => {
          await commands.discardPendingEncryptionKey().catch(() => {});
          await frame.refreshState().catch(() => {});
          again();
        }, "link")),
      encMessage);
  } else {
    encryption = card("Encryption key (receiving)",
      el("p", null, "Rotate the encryption key your key agent uses to receive files. Older keys stay on the agent for files already sent."),
      el("div", { class: "actions" }, button("Create a new encryption key…", async () => {
        clearNode(encMessage);
        let made;
        try {
          made = await commands.exportEncryptionKey();
        } catch (e) {
          fail(encMessage, e);
          return;
        }
        if (blank(made)) return;
        await frame.refreshState().catch(() => {});
        again();
      })),
      encMessage);
  }

  appendAll(content,
    card("Registered keys", table("Registered keys", ["Kind", "Key ID", "Status", "Added", ""], rows), confirmArea),
    card("Signing keys (sending)", signingNote,
      el("p", { class: "muted" }, "Each sender's computer has its own key. Senders who don't administer KYV create a key file with the kyv tool and send you the .sign.pub file to register."),
      el("div", { class: "actions" }, create, registerOther),
      signingMessage),
    encryption);
}

// ---------------------------------------------------------------------------
// Policies

function accessWindow(p) {
  if (blank(p.not_before) && blank(p.not_after)) return "Always";
  return `${formatTime(p.not_before)} – ${formatTime(p.not_after)}`;
}

const joined = (list, empty) => ((list ?? []).length ? list.join(", ") : empty);

async function drawPolicies({ content, again, fail, guarded }) {
  content.appendChild(loading());
  let map;
  try {
    map = (await commands.policies()) ?? {};
  } catch (e) {
    fail(content, e);
    return;
  }
  clearNode(content);
  const names = Object.keys(map).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const editor = el("div", { class: "stack" });

  function edit(name, policy) {
    const editing = name !== null;
    const nameInput = textInput({ placeholder: "e.g. incident-response", value: name ?? "" });
    nameInput.disabled = editing;
    // The stored age is sent back as it is unless this field is changed: rounding it to
    // days and back would widen 36 hours to 48.
    const stored = policy?.max_age_secs > 0 ? policy.max_age_secs : null;
    const days = el("input", { type: "number", min: 1, step: "any", placeholder: "days" });
    if (stored) days.value = String(Math.round((stored / DAY) * 100) / 100);
    const shownDays = days.value;
    const ageHint = stored && stored % DAY !== 0
      ? `Optional. Can only shorten the sender's expiry. Now ${ageText(stored)}, kept unless you change it.`
      : "Optional. Can only shorten the sender's expiry.";
    const groups = textInput({ placeholder: "e.g. incident-response, legal", value: (policy?.allow_groups ?? []).join(", ") });
    const users = textInput({ placeholder: "user IDs, comma-separated", value: (policy?.allow_users ?? []).join(", ") });
    const acr = textInput({ placeholder: "e.g. phr (phishing-resistant MFA)", value: (policy?.require_acr ?? []).join(", ") });
    const message = el("div", { class: "stack-tight" });
    const save = button("Save policy", async () => {
      clearNode(message);
      const n = nameInput.value.trim();
      if (!n) {
        message.appendChild(note("Give the policy a name.", "warn"));
        return;
      }
      const d = Number(days.value);
      const next = {
        allow_groups: commaList(groups.value),
        allow_users: commaList(users.value),
        require_acr: commaList(acr.value),
        max_age_secs: days.value === shownDays ? stored : days.value !== "" && d > 0 ? Math.round(d * DAY) : null,
        not_before: policy?.not_before ?? null,
        not_after: policy?.not_after ?? null,
      };
      try {
        await withBusy(save, "Saving…", () => commands.setPolicy(n, next));
      } catch (e) {
        fail(message, e);
        return;
      }
      again();
    }, "primary");
    const opener = document.activeElement;
    const cancel = () => {
      clearNode(editor);
      if (opener?.isConnected) opener.focus();
    };
    const shown = card(editing ? `Edit ${name}` : "New policy",
      el("p", { class: "muted" }, "Someone may open a file if they're in an allowed group or listed as a user, and every other condition holds."),
      el("div", { class: "grid2" },
        field("Name", nameInput),
        field("Maximum file age (days)", days, ageHint),
        field("Allowed groups", groups, "From your company sign-in's groups claim."),
        field("Allowed users", users),
        field("Required sign-in strength", acr, "Optional acr values, e.g. multi-factor.")),
      el("div", { class: "actions" }, save, button("Cancel", cancel, "link")),
      message);
    clearNode(editor).appendChild(shown);
    closeOnEscape(shown, cancel);
    editor.scrollIntoView({ behavior: "smooth", block: "start" });
    (editing ? days : nameInput).focus({ preventScroll: true });
  }

  const blocks = names.length ? names.map((name) => {
    const p = map[name] ?? {};
    return el("div", { class: "policy" },
      el("div", { class: "row spread" }, el("h3", { class: "mono" }, name),
        el("div", { class: "actions" },
          button("Edit", () => edit(name, p), "link"),
          button("Delete", () => confirmPanel(`Delete policy ${name}?`,
            "Files sent under this policy can't be opened by anyone until it exists again.", "Delete", guarded(async () => {
              await commands.deletePolicy(name);
              again();
            }), editor), "link"))),
      facts([
        ["Allowed groups", joined(p.allow_groups, "–")],
        ["Allowed users", joined(p.allow_users, "–")],
        ["Required sign-in strength", joined(p.require_acr, "Any")],
        ["Maximum age", p.max_age_secs ? ageText(p.max_age_secs) : "–"],
        ["Access window", accessWindow(p)],
      ]));
  }) : [note("No policies yet. Senders name a policy when they send you a file; without it, nobody can open the file.")];

  appendAll(content,
    card("Policies", ...blocks, el("div", { class: "actions" }, button("New policy…", () => edit(null, null), "primary"))),
    editor);
}

// ---------------------------------------------------------------------------
// Audit trail

function drawAudit({ content, fail }) {
  const filter = el("select", null, el("option", { value: "" }, "All events"),
    ...AUDIT_EVENTS.map((name) => el("option", { value: name }, spaced(name))));
  const exportMessage = el("div", { class: "stack-tight" });
  const chain = el("div", { class: "stack-tight" });
  const rows = el("tbody");
  let cursor = null;
  let chainOk = true;
  const selected = () => (filter.value === "" ? null : filter.value);

  const older = button("Load older", () => load(false));
  // A new selection starts over: an answer to an earlier request (an unfiltered page still
  // loading) is dropped, whether it brings rows or a failure.
  let loads = 0;
  async function load(reset) {
    if (reset) {
      cursor = null;
      chainOk = true;
      clearNode(rows);
    }
    loads += 1;
    const mine = loads;
    let page;
    try {
      page = await withBusy(older, "Loading…", () => commands.auditPage(AUDIT_PAGE_SIZE, cursor, selected()));
    } catch (e) {
      if (mine === loads) fail(chain, e);
      return;
    }
    if (mine !== loads) return;
    chainOk = chainOk && Boolean(page?.chain_valid);
    clearNode(chain).appendChild(chainOk ? note("Tamper-evident hash chain verified for the records shown.", "ok")
      : note("The hash chain did NOT verify. Contact KYV support.", "stop"));
    const entries = page?.entries ?? [];
    for (const e of entries) {
      rows.appendChild(el("tr", null,
        el("td", null, String(e.seq)),
        el("td", null, formatTime(e.at)),
        el("td", null, spaced(e.event)),
        e.subject ? el("td", { class: "mono small" }, outside(e.subject)) : el("td", null, "–"),
        e.artifact_id ? el("td", { class: "mono small" }, `${String(e.artifact_id).slice(0, 12)}…`) : el("td", null, "–"),
        el("td", null, outside(e.reason ?? ""))));
    }
    if (entries.length) cursor = entries[entries.length - 1].seq;
    older.hidden = entries.length < AUDIT_PAGE_SIZE;
  }
  filter.addEventListener("change", () => load(true));

  const exportBtn = button("Export CSV…", async () => {
    clearNode(exportMessage);
    let saved;
    try {
      saved = await withBusy(exportBtn, "Exporting…", () => commands.exportAudit(selected()));
    } catch (e) {
      fail(exportMessage, e);
      return;
    }
    if (blank(saved)) return;
    const [path, count] = saved;
    exportMessage.appendChild(el("div", { class: "row" }, note(`Saved ${count} records.`, "ok"),
      button(revealLabel(), () => commands.reveal(path).catch(() => {}), "link")));
  });

  content.appendChild(card("Audit trail",
    el("div", { class: "row" }, field("Show", filter), exportBtn),
    exportMessage,
    chain,
    el("div", { class: "table-wrap", tabindex: 0, role: "region", "aria-label": "Audit records" }, el("table", { class: "table" },
      el("thead", null, el("tr", null, ...["#", "When", "Event", "Who", "File", "Details"].map((h) => el("th", null, h)))),
      rows)),
    el("div", { class: "actions" }, older)));
  load(true);
}

const TAB_DRAWERS = {
  overview: drawOverview, keys: drawKeys, policies: drawPolicies, admins: drawAdmins, audit: drawAudit, revoke: drawRevoke,
};
