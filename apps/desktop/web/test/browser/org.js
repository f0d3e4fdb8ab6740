// The organisation screens: protect-and-send and administration.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, finish, openPage, settle, startBrowser, texts, until } from "../support/browser.js";
import { FakeCore, appError } from "../support/fake-core.js";
import { orgState, quietCore } from "../support/fixtures.js";

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

async function boot(core, route, options = {}) {
  const view = await openPage(env, "/", { core, ...options });
  await until(view.page, () => document.querySelector(".sidebar"));
  await view.page.click(`[data-route="${route}"]`);
  await settle(view.page);
  return view;
}

const warnText = (page, sel = ".note-warn") => page.$eval(sel, (n) => n.textContent.slice(1));

test("protect & send: missing items, recipient checks, the request and the result", async () => {
  const core = quietCore(new FakeCore(), orgState({ prefs: { recent_recipients: ["globex", "initech"], last_policy: "legal" } }));
  core.answer("recipient", ({ org }) => {
    if (org === "initech") return { org_id: "initech", display_name: "Initech", domain: "initech.example", can_receive: false };
    if (org === "down") throw appError("unavailable", "timed out");
    if (org === "nope") throw appError("invalid", "no such organization");
    return { org_id: org, display_name: "Globex Corp", domain: "globex.example", can_receive: true };
  });
  const view = await boot(core, "send", { clock: true });
  const { page } = view;
  const now = await page.evaluate(() => Math.floor(Date.now() / 1000));
  await page.fill('[placeholder="e.g. incident-response"]', "");
  await page.click('button:text-is("Protect file")');
  assert.equal(await warnText(page), "To continue, choose a file or folder, choose a verified recipient organization, enter the recipient policy, choose your signing key.");
  assert.deepEqual(core.callsOf("send"), []);
  assert.equal(await page.textContent(".card .mono.small"), "No key chosen");

  await page.click('.chips button:text-is("initech")');
  await until(page, () => document.querySelector(".card .note-warn"));
  assert.equal(await warnText(page, ".card .note-warn"), "Initech is registered but can't receive files yet (no key agent).");
  for (const [id, text] of [["down", "Can't reach the KYV service. Try again."], ["nope", 'No verified organization "nope".']]) {
    await page.fill('[placeholder="e.g. example-corp"]', ` ${id} `);
    await page.click('button:text-is("Check")');
    await until(page, (t) => document.querySelector(".card .note-stop")?.textContent === `✕${t}`, text);
  }
  await page.fill('[placeholder="e.g. example-corp"]', "globex");
  await page.press('[placeholder="e.g. example-corp"]', "Enter");
  await until(page, () => document.querySelector(".recipient"));
  assert.equal(await page.textContent(".recipient"), "✓Globex Corp · globex.example · verified by the registry");
  await page.fill('[placeholder="e.g. example-corp"]', "");
  await page.locator('[placeholder="e.g. example-corp"]').blur();
  await until(page, () => !document.querySelector(".recipient"));
  await page.click('.chips button:text-is("globex")');
  await until(page, () => document.querySelector(".recipient"));

  core.answerOnce("pick", "/srv/keys/acme.sign.key");
  core.answerOnce("pick", "keychain:kyv/acme/0123456789abcdefXYZ");
  await page.click('button:text-is("Choose…")');
  await until(page, () => document.querySelector(".card .mono.small").textContent === "/srv/keys/acme.sign.key");
  await page.click('button:text-is("Choose…")');
  await until(page, () => document.querySelector(".card .mono.small").textContent.startsWith("This computer"));
  assert.equal(await page.textContent(".card .mono.small"), "This computer's keychain key (0123456789ab…)");

  await core.emit("drag-drop", { type: "drop", paths: ["/data/a.csv", "/data/b.csv"] });
  await until(page, () => document.querySelector(".chosen .note-ok"));
  assert.equal(await page.textContent(".chosen .note-ok"), "✓Selected: a.csv");
  assert.equal(await page.inputValue('[placeholder="e.g. incident-response"]'), "");
  await page.fill('[placeholder="e.g. incident-response"]', " incident-response ");
  assert.equal(await page.$eval("select", (s) => s.selectedOptions[0].textContent), "7 days");
  assert.deepEqual(await page.$$eval("select:nth-of-type(1)", (s) => [...s[0].options].map((o) => o.textContent)),
    ["1 day", "7 days", "30 days", "90 days", "Never"]);
  await page.selectOption('.field:has-text("Classification") select', { label: "TLP:AMBER+STRICT" });
  await page.fill('[placeholder="Optional note shown to the recipient after opening"]', "  for the board  ");
  assert.equal(await page.getAttribute('[placeholder="Optional note shown to the recipient after opening"]', "maxlength"), "500");
  await page.check('.check:has-text("Record this file") input');

  core.failOnce("send", appError("output_exists", "exists", { path: "/data/a.csv.kyv" }));
  await page.click('button:text-is("Protect file")');
  await until(page, () => document.querySelector(".panel-info"));
  assert.equal(await page.textContent(".panel-info h3"), "A file with this name is already there");

  core.answer("send", { path: "/data/a.csv.kyv", recipient_org: "globex", policy: "incident-response", expires_at: null,
    protection: "ML-KEM-1024 + P-384", registered: true, artifact_id: "ef".repeat(16) });
  const states = core.callsOf("state").length;
  await page.click('button:text-is("Protect file")');
  await until(page, () => document.querySelector(".panel-ok[role=status]"));
  assert.deepEqual(core.callsOf("send").at(-1), { req: {
    input: "/data/a.csv", recipient: "globex", policy: "incident-response", expires_at: now + 7 * 86400,
    classification: "TLP:AMBER+STRICT", description: "for the board", signing_key: "keychain:kyv/acme/0123456789abcdefXYZ", register: true,
  } });
  assert.equal(core.callsOf("state").length, states + 1, "the state is refreshed after a send");
  assert.deepEqual(await texts(page, ".panel-ok .facts dd"),
    ["a.csv.kyv", "Globex Corp (globex)", "incident-response", "Never", "ML-KEM-1024 + P-384", "Yes", "ef".repeat(16)]);
  assert.equal(await page.textContent(".panel-ok > p"),
    "Send a.csv.kyv any way you like: email, chat or a file share. Only people at Globex Corp whom their policy allows can open it, after signing in.");
  await page.click('button:text-is("Protect another")');
  await until(page, () => document.querySelector(".dropzone"));
  assert.equal(await page.inputValue('[placeholder="e.g. incident-response"]'), "legal");
  await finish(view);
});

// An administrator already signed in, with an organisation of two administrators.
function adminCore(extra = {}) {
  const core = quietCore(new FakeCore(), orgState(extra.state));
  core.answer("whoami", { email: "root@acme.example", sub: "sub-root", expires_at: 1_797_003_600 });
  core.answer("admin_overview", () => core.overview);
  core.overview = {
    org: {
      org_id: "acme", display_name: "Acme", domain: "acme.example", verified_at: 1_797_000_000,
      idp_issuer: "https://login.acme.example", idp_client_id: "kyv-desktop", key_agent_url: "https://agent.acme.example",
      admins: [{ subject: "sub-root", added_at: 1_797_000_000 }, { subject: "sub-bea", added_at: 1_797_000_500 }],
      keys: [
        { key_id: "a1".repeat(16), kind: "ed25519-mldsa87-slhdsa", status: "active", created_at: 1_797_000_000 },
        { key_id: "b2".repeat(16), kind: "mlkem1024-p384", status: "active", created_at: 1_797_000_000 },
        { key_id: "c3".repeat(16), kind: "xwing", status: "retired", created_at: 1_797_000_000 },
        { key_id: "d4".repeat(16), kind: "x25519", status: "revoked", created_at: 1_797_000_000 },
        { key_id: "e5".repeat(16), kind: "future-kind", status: "active", created_at: 1_797_000_000 },
      ],
    },
    agent: { url: "https://agent.acme.example", reachable: true, error: null, key_ids: ["b2".repeat(16)] },
    this_computer_key: "a1".repeat(16), signing_key_problem: null, pending_encryption_key: null,
  };
  return core;
}

const tab = (page, label) => page.click(`[role="tab"]:text-is("${label}")`);

test("admin: sign-in block, remembered tab, organization form and administrators", async () => {
  const core = adminCore({ state: { dev: true } });
  core.answerOnce("whoami", null);
  core.answer("login", {});
  core.answer("logout", true);
  core.answer("update_org", null);
  core.answer("remove_admin", null);
  const view = await boot(core, "admin");
  const { page } = view;
  assert.equal(await page.textContent(".lede"), "For acme's KYV administrators. Everything here is checked by the KYV service.");
  assert.deepEqual(await texts(page, '[role="tab"]'), ["Organization", "Keys", "Policies", "Administrators", "Audit trail", "Revoke a file"]);
  assert.equal(await page.textContent(".stack > .note-info"), "iSign in as an administrator to manage your organization.");
  assert.deepEqual(core.callsOf("admin_overview"), []);
  await page.fill('[placeholder="example-admin"]', "  acme-admin ");
  await page.click('button:text-is("Sign in")');
  await until(page, () => document.querySelector(".row.spread"));
  assert.deepEqual(core.callsOf("login"), [{ devUser: "acme-admin" }]);
  assert.match(await page.textContent(".row.spread > span"), /^✓ Signed in as root@acme\.example · session ends /);

  await until(page, () => document.querySelector(".facts"));
  assert.deepEqual(await texts(page, ".facts dt"), ["ID", "Domain", "Company sign-in", "Client ID"]);
  assert.equal(await page.textContent(".note-ok"), "✓Reachable at https://agent.acme.example; it holds 1 key(s).");
  await page.click('button:text-is("Save changes")');
  await eventually(() => core.callsOf("update_org").length === 1);
  await eventually(() => core.callsOf("admin_overview").length === 2);
  await until(page, () => document.querySelector('input[type="url"]'));
  await page.fill('input[type="url"]', "  ");
  await page.fill('.field:has-text("Display name") input', " Acme Inc ");
  await page.click('button:text-is("Save changes")');
  await eventually(() => core.callsOf("update_org").length === 2);
  assert.deepEqual(core.callsOf("update_org"), [
    { form: { display_name: null, key_agent_url: null, remove_key_agent: false } },
    { form: { display_name: "Acme Inc", key_agent_url: null, remove_key_agent: true } },
  ]);

  await tab(page, "Administrators");
  await until(page, () => document.querySelector("table"));
  assert.deepEqual(await texts(page, "tbody td:first-child"), ["sub-root (you)", "sub-bea"]);
  await page.click('tbody tr:nth-child(2) button:text-is("Remove")');
  assert.equal(await page.textContent(".panel-warn h3"), "Remove sub-bea?");
  core.overview.org.admins = [core.overview.org.admins[0]];
  await page.click('.panel-warn button:text-is("Remove")');
  await until(page, () => document.querySelector("tbody .muted"));
  assert.deepEqual(core.callsOf("remove_admin"), [{ subject: "sub-bea" }]);
  assert.equal(await page.textContent("tbody .muted"), "last administrator");
  core.failOnce("add_admin", appError("invalid", "enter the person's user ID"));
  await page.click('button:text-is("Add administrator")');
  await until(page, () => document.querySelector(".panel-warn"));
  assert.deepEqual(core.callsOf("add_admin"), [{ subject: "" }], "an empty input goes to the core unchanged");
  assert.equal(await page.textContent(".panel-warn p"), "Enter the person's user ID.");

  const signedIn = { email: "root@acme.example", sub: "sub-root", expires_at: 1_797_003_600 };
  core.answer("whoami", null);
  await page.click('button:text-is("Sign out")');
  await until(page, () => document.querySelector(".stack > .note-info"));
  assert.equal(core.callsOf("logout").length, 1);
  assert.equal(await page.getAttribute('[role="tab"].is-current', "data-tab"), "admins", "the remembered tab survives a sign-out");
  core.answer("whoami", signedIn);
  await page.click('[data-route="open"]');
  await page.click('[data-route="admin"]');
  await until(page, () => document.querySelector("table"));
  assert.equal(await page.getAttribute('[role="tab"].is-current', "data-tab"), "admins", "and leaving the screen");
  await finish(view);
});

test("admin: revoke a file, and sign-in outside development mode", async () => {
  const core = adminCore();
  core.answer("revoke", "ab".repeat(16));
  core.answerOnce("pick", null);
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Revoke a file");
  await page.click('button:text-is("Revoke…")');
  assert.equal(await warnText(page), "Enter an artifact ID or choose a .kyv file.");
  await page.click('button:text-is("Choose .kyv…")');
  await settle(page);
  assert.equal(await page.inputValue(".card input.mono"), "", "a cancelled dialog changes nothing");
  await page.fill(".card input.mono", `  ${"AB".repeat(16)}  `);
  await page.click('button:text-is("Revoke…")');
  assert.equal(await page.textContent(".panel-warn h3"), "Revoke this file?");
  await page.click('.panel-warn button:text-is("Revoke")');
  await until(page, () => document.querySelector(".card .note-ok"));
  assert.deepEqual(core.callsOf("revoke"), [{ target: "AB".repeat(16) }]);
  assert.equal(await page.textContent(".card .note-ok"), `✓Revoked ${"ab".repeat(16)}.`);

  core.answer("whoami", null);
  core.answer("logout", false);
  core.answer("login", {});
  await page.click('button:text-is("Sign out")');
  await until(page, () => document.querySelector('button.btn-primary') && !document.querySelector(".row.spread"));
  assert.equal(await page.$('[placeholder="example-admin"]'), null);
  await page.click('button:text-is("Sign in")');
  await eventually(() => core.callsOf("login").length === 1);
  assert.deepEqual(core.callsOf("login"), [{ devUser: null }], "devUser is null outside development mode");
  await finish(view);
});

test("admin keys: labels, badges, retire and revoke, create, rotation steps", async () => {
  const core = adminCore();
  core.answer("set_key_status", {});
  core.answer("create_signing_key", { key_id: "f6".repeat(16) });
  core.answer("register_signing_public", null);
  core.answer("export_encryption_key", { key_id: "9a".repeat(16), secret_file: "/home/it/kyv/new.kem.key" });
  core.answer("discard_pending_encryption_key", null);
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Keys");
  await until(page, () => document.querySelector("tbody tr"));
  assert.deepEqual(await texts(page, "tbody td:first-child"), ["Signing (maximum, KYV-2)", "Encryption (maximum, KYV-2)",
    "Encryption (post-quantum, older files)", "Encryption (classical, older files)", "future-kind"]);
  assert.deepEqual(await page.$$eval("tbody tr", (rows) => rows.map((r) => [...r.querySelectorAll(".badge")].map((b) => b.textContent).join("+"))),
    ["this computer", "on key agent", "not on key agent", "", "not on key agent"]);
  assert.deepEqual(await page.$$eval("tbody tr", (rows) => rows.map((r) => [...r.querySelectorAll("td:last-child button")].map((b) => b.textContent).join("+"))),
    ["Retire+Revoke", "Retire+Revoke", "Revoke", "", "Retire+Revoke"]);
  assert.equal(await page.textContent("tbody tr:first-child td:nth-child(2)"), `${"a1".repeat(8)}…`);
  assert.equal(await page.textContent(".card:nth-of-type(2) .note-ok"), `✓This computer signs with ${"a1".repeat(6)}… from its keychain.`);

  await page.click('tbody tr:nth-child(3) button:text-is("Revoke")');
  assert.equal(await page.textContent(".panel-warn h3"), "Revoke this key?");
  await page.click('.panel-warn button:text-is("Revoke")');
  await eventually(() => core.callsOf("set_key_status").length === 1);
  assert.deepEqual(core.callsOf("set_key_status"), [{ keyId: "c3".repeat(16), status: "revoked" }]);
  await eventually(() => core.callsOf("admin_overview").length === 3, { what: "the tab drawn again" });

  await page.click('button:text-is("Create a new signing key")');
  await until(page, () => [...document.querySelectorAll(".note-ok")].some((n) => n.textContent.startsWith("✓Created")));
  assert.equal(await page.textContent('.card:has-text("Signing keys (sending)") .stack-tight .note-ok'),
    `✓Created ${"f6".repeat(6)}… in this computer's keychain and registered it.`);
  await page.click(`button:text-is("Register another sender's key…")`);
  await settle(page);
  assert.equal(core.callsOf("admin_overview").length, 4, "a cancelled register draws nothing again");

  core.overview = { ...core.overview, pending_encryption_key: { key_id: "9a".repeat(16), secret_file: "/home/it/kyv/new.kem.key" } };
  await page.click('button:text-is("Create a new encryption key…")');
  await until(page, () => document.querySelector(".steps-list"));
  assert.equal(await page.$$eval(".steps-list li", (l) => l.length), 4);
  assert.equal(await page.textContent('.card:has(.steps-list) > p'), `New key ${"9a".repeat(6)}… was written to:`);
  core.overview = { ...core.overview, pending_encryption_key: null };
  await page.click('button:text-is("Discard")');
  await until(page, () => !document.querySelector(".steps-list"));
  await finish(view);
});

test("admin policies: sorted, ages, comma lists, kept access window", async () => {
  const core = adminCore();
  core.answer("policies", {
    zeta: { allow_groups: [], allow_users: ["u1"], require_acr: [], max_age_secs: null, not_before: null, not_after: null },
    Alpha: { allow_groups: ["legal", "ir"], allow_users: [], require_acr: ["phr"], max_age_secs: 129_600, not_before: 1_797_000_000, not_after: null },
  });
  core.answer("set_policy", {});
  core.answer("delete_policy", null);
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Policies");
  await until(page, () => document.querySelector(".policy"));
  assert.deepEqual(await texts(page, ".policy h3"), ["Alpha", "zeta"]);
  assert.deepEqual(await texts(page, ".policy:nth-of-type(1) dd"), ["legal, ir", "–", "phr", "36 hours",
    `${await page.evaluate(() => new Date(1_797_000_000_000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }))} – Never`]);
  assert.deepEqual(await texts(page, ".policy:nth-of-type(2) dd"), ["–", "u1", "Any", "–", "Always"]);

  await page.click('.policy:nth-of-type(1) button:text-is("Edit")');
  assert.equal(await page.textContent(".card h2 >> nth=-1"), "Edit Alpha");
  assert.equal(await page.inputValue('input[type="number"]'), "1.5");
  assert.equal(await page.isDisabled('[placeholder="e.g. incident-response"]'), true);
  await page.fill('[placeholder="e.g. incident-response, legal"]', " legal,, ir , ");
  await page.fill('input[type="number"]', "");
  await page.click('button:text-is("Save policy")');
  await eventually(() => core.callsOf("set_policy").length === 1);
  assert.deepEqual(core.callsOf("set_policy"), [{ name: "Alpha", policy: {
    allow_groups: ["legal", "ir"], allow_users: [], require_acr: ["phr"], max_age_secs: null, not_before: 1_797_000_000, not_after: null,
  } }]);

  await until(page, () => document.querySelector(".policy"));
  await page.click('button:text-is("New policy…")');
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), "e.g. incident-response");
  await page.click('button:text-is("Save policy")');
  assert.equal(await warnText(page), "Give the policy a name.");
  await page.fill('[placeholder="e.g. incident-response"]', " ops ");
  await page.fill('input[type="number"]', "1.5");
  await page.fill('[placeholder="user IDs, comma-separated"]', "u9");
  await page.click('button:text-is("Save policy")');
  await eventually(() => core.callsOf("set_policy").length === 2);
  assert.deepEqual(core.callsOf("set_policy")[1], { name: "ops", policy: {
    allow_groups: [], allow_users: ["u9"], require_acr: [], max_age_secs: 129_600, not_before: null, not_after: null,
  } });

  await until(page, () => document.querySelector(".policy"));
  await page.click('.policy:nth-of-type(2) button:text-is("Delete")');
  assert.equal(await page.textContent(".panel-warn h3"), "Delete policy zeta?");
  await page.click('.panel-warn button:text-is("Delete")');
  await eventually(() => core.callsOf("delete_policy").length === 1);
  assert.deepEqual(core.callsOf("delete_policy"), [{ name: "zeta" }]);
  await finish(view);
});

const entries = (from, n) => Array.from({ length: n }, (_, i) => ({
  seq: from - i, at: 1_797_000_000, event: "decryption_authorized", subject: i % 2 ? null : "sub-x",
  artifact_id: i % 2 ? null : "0123456789abcdef0123456789abcdef", reason: i % 2 ? "" : "ok",
}));

test("admin audit: pages of 200, the cursor, the chain flag, the filter, export", async () => {
  const core = adminCore();
  core.answerOnce("audit_page",
    { entries: entries(1000, 200), chain_valid: true },
    { entries: entries(800, 200), chain_valid: false },
    { entries: [], chain_valid: true },
    { entries: entries(50, 3), chain_valid: true });
  core.answerOnce("export_audit", null, ["/home/it/audit.csv", 12]);
  core.answer("reveal", null);
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Audit trail");
  await until(page, () => document.querySelectorAll("tbody tr").length === 200);
  assert.deepEqual(await texts(page, ".card select option"), ["All events", "decryption authorized", "authorization failure",
    "authentication failure", "artifact revoked", "revoked artifact access", "key changed", "policy changed", "admin added",
    "admin removed", "org changed", "signature failure", "replay detected", "suspicious repeated attempts"]);
  assert.equal(await page.textContent(".card .note-ok"), "✓Tamper-evident hash chain verified for the records shown.");
  assert.deepEqual(await texts(page, "tbody tr:first-child td"), ["1000", await page.evaluate(() => new Date(1_797_000_000_000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })),
    "decryption authorized", "sub-x", "0123456789ab…", "ok"]);
  assert.deepEqual(await texts(page, "tbody tr:nth-child(2) td"), ["999", await page.textContent("tbody tr:nth-child(2) td:nth-child(2)"), "decryption authorized", "–", "–", ""]);
  assert.equal(await page.isVisible('button:text-is("Load older")'), true);

  await page.click('button:text-is("Load older")');
  await until(page, () => document.querySelectorAll("tbody tr").length === 400);
  await page.click('button:text-is("Load older")');
  await until(page, () => document.querySelector(".actions button[hidden]"));
  assert.deepEqual(core.callsOf("audit_page"), [
    { limit: 200, beforeSeq: null, event: null }, { limit: 200, beforeSeq: 801, event: null }, { limit: 200, beforeSeq: 601, event: null }]);
  assert.equal(await page.textContent(".card .note-stop"), "✕The hash chain did NOT verify. Contact KYV support.", "the flag stays false");
  assert.equal(await page.isVisible('button:text-is("Load older")'), false);

  await page.selectOption(".card select", "key_changed");
  await until(page, () => document.querySelectorAll("tbody tr").length === 3);
  assert.deepEqual(core.callsOf("audit_page").at(-1), { limit: 200, beforeSeq: null, event: "key_changed" }, "a new selection starts over");
  assert.equal(await page.textContent(".card .note-ok"), "✓Tamper-evident hash chain verified for the records shown.");

  await page.click('button:text-is("Export CSV…")');
  await settle(page);
  assert.equal(await page.$(".card .row .note-ok"), null, "a cancelled export shows nothing");
  await page.click('button:text-is("Export CSV…")');
  await until(page, () => document.querySelector(".card .row .note-ok"));
  assert.deepEqual(core.callsOf("export_audit"), [{ event: "key_changed" }, { event: "key_changed" }]);
  assert.equal(await page.textContent(".card .row .note-ok"), "✓Saved 12 records.");
  await page.click('.card .row button:text-is("Show in folder")');
  await eventually(() => core.callsOf("reveal").length === 1);
  assert.deepEqual(core.callsOf("reveal"), [{ path: "/home/it/audit.csv" }]);
  await finish(view);
});

test("admin audit: an answer for the earlier selection is dropped when it comes last", async () => {
  const core = adminCore();
  const unfiltered = core.defer("audit_page");
  core.answerOnce("audit_page", { entries: entries(500, 200).map((e) => ({ ...e, event: "key_changed" })), chain_valid: true });
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Audit trail");
  await eventually(() => core.callsOf("audit_page").length === 1);
  await page.selectOption(".card select", "key_changed");
  await until(page, () => document.querySelectorAll("tbody tr").length === 200);
  unfiltered.resolve({ entries: entries(1000, 200), chain_valid: false });
  await settle(page);
  assert.equal(await page.$$eval("tbody tr", (rows) => rows.filter((r) => !r.textContent.includes("key changed")).length), 0,
    "no row of the unfiltered page lands in the filtered view");
  assert.equal(await page.textContent(".card .note-ok"), "✓Tamper-evident hash chain verified for the records shown.");
  assert.equal(await page.textContent('.actions button:has-text("Load")'), "Load older");
  assert.equal(await page.isEnabled('button:text-is("Load older")'), true);
  core.answerOnce("audit_page", { entries: [], chain_valid: true });
  await page.click('button:text-is("Load older")');
  await eventually(() => core.callsOf("audit_page").length === 3);
  assert.deepEqual(core.callsOf("audit_page").at(-1), { limit: 200, beforeSeq: 301, event: "key_changed" }, "the cursor is the filtered page's");
  await finish(view);
});

test("admin policies: a maximum age that is not whole days is shown in hours and kept unless it is changed", async () => {
  const core = adminCore();
  const policy = { allow_groups: ["ir"], allow_users: [], require_acr: [], max_age_secs: 129_600, not_before: null, not_after: null };
  core.answer("policies", { ir: policy, week: { ...policy, max_age_secs: 7 * 86400 } });
  core.answer("set_policy", {});
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Policies");
  await until(page, () => document.querySelector(".policy"));
  assert.deepEqual(await page.$$eval(".policy", (p) => p.map((b) => b.querySelectorAll("dd")[3].textContent)), ["36 hours", "7 days"]);
  await page.click('.policy:nth-of-type(1) button:text-is("Edit")');
  assert.match(await page.textContent('.field:has(input[type="number"]) .field-hint'), /Now 36 hours, kept unless you change it\.$/);
  await page.fill('[placeholder="e.g. incident-response, legal"]', "ir, legal");
  await page.click('button:text-is("Save policy")');
  await eventually(() => core.callsOf("set_policy").length === 1);
  assert.equal(core.callsOf("set_policy")[0].policy.max_age_secs, 129_600, "another change keeps the stored age");
  await until(page, () => document.querySelector(".policy"));
  await page.click('.policy:nth-of-type(1) button:text-is("Edit")');
  await page.fill('input[type="number"]', "2");
  await page.click('button:text-is("Save policy")');
  await eventually(() => core.callsOf("set_policy").length === 2);
  assert.equal(core.callsOf("set_policy")[1].policy.max_age_secs, 172_800, "a changed field is taken as days");
  await finish(view);
});

test("admin: a session the service no longer knows shows only the signed-out state", async () => {
  const core = adminCore();
  core.fail("admin_overview", appError("not_logged_in", "administrator sign-in needed"));
  const view = await boot(core, "admin");
  const { page } = view;
  await until(page, () => document.querySelector(".panel-info"));
  assert.equal(await page.textContent(".panel-info h3"), "Administrator sign-in needed");
  assert.equal(await page.$("text=Signed in as"), null, "no signed-in line above the refusal");
  assert.equal(await page.isVisible('button:text-is("Sign in")'), true);
  await finish(view);
});

test("admin: Escape closes a confirmation and the policy editor, and the focus goes back", async () => {
  const core = adminCore();
  core.answer("policies", { ir: { allow_groups: ["ir"], allow_users: [], require_acr: [], max_age_secs: null, not_before: null, not_after: null } });
  const view = await boot(core, "admin");
  const { page } = view;
  await tab(page, "Administrators");
  await until(page, () => document.querySelector("tbody tr"));
  await page.click('tbody tr:nth-child(2) button:text-is("Remove")');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Remove sub-bea?", "the question has the focus");
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".panel-warn"), null);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Remove");
  await tab(page, "Policies");
  await until(page, () => document.querySelector(".policy"));
  await page.click('button:text-is("New policy…")');
  assert.equal(await page.$$eval(".card h2", (h) => h.at(-1).textContent), "New policy");
  await page.keyboard.press("Escape");
  assert.notEqual(await page.$$eval(".card h2", (h) => h.at(-1).textContent), "New policy");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "New policy…");
  assert.deepEqual(core.callsOf("remove_admin"), []);
  await finish(view);
});
