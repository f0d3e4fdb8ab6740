// Every screen of both pages in one state worth looking at, filled with long and hostile
// outside data: 200-character file names, long addresses, and names that carry a
// right-to-left override. The layout, accessibility and screenshot runs all walk this list.
import { openPage, settle, until } from "./browser.js";
import { FakeCore, appError } from "./fake-core.js";
import {
  openResult, orgState, personalState, quietCore, recipientView, sentView, statusView, unconfiguredState,
} from "./fixtures.js";

export const RLO = "\u202E";
export const LONG_NAME = `Quarterly-board-pack-${"revenue-forecast-and-cash-flow-".repeat(6)}final.pdf`;
export const REVERSED_NAME = `invoice-2026${RLO}fdp.exe`;
export const LONG_EMAIL = `bartholomew.featherstonehaugh-${"consulting".repeat(4)}@subsidiary.example-holdings.co.uk`;
export const REVERSED_EMAIL = `mallory${RLO}moc.elpmaxe@example.com`;
const LONG_PATH = `/home/ana/Documents/Projects/2026/Board/${LONG_NAME}`;
const T = 1_797_000_000;

const ACCOUNT = {
  email: LONG_EMAIL, provider: "Google", account: `acct-${"7f3a9c21".repeat(4)}`, created_at: T,
  signing_key_id: "5b1e0c8d2f4a6b7c5b1e0c8d2f4a6b7c", kem_key_id: "9d8c7b6a5f4e3d2c9d8c7b6a5f4e3d2c", kem_public: "x",
};

const PROVIDERS = { service_url: "https://kyv.example", dev: false, providers: [{ name: "Google", issuer: "https://accounts.google.com" }] };

// The welcome screen of a program not set up yet, drawn once its sign-in buttons are.
const WELCOME = {
  core: () => quietCore(new FakeCore(), unconfiguredState()).answer("providers", PROVIDERS),
  ready: () => document.querySelector(".provider-buttons"),
};

const sentFiles = () => [
  sentView({ file_name: LONG_NAME, rules: { ...sentView().rules, view_only: true },
    recipients: [recipientView("bea", "requested", { email: LONG_EMAIL }), recipientView("carl", "opened")] }),
  sentView({ file_name: REVERSED_NAME, recipients: [recipientView("dee", "opened", { email: REVERSED_EMAIL })] }),
  sentView({ file_name: null, revoked_at: T + 500 }),
  sentView({ file_name: "contract.docx", signed_expires_at: 1_000_000_000 }),
];

const receivedFiles = () => [
  { artifact_id: "ab".repeat(16), file_name: LONG_NAME, view_only: true, sender: "acct-x", sender_email: LONG_EMAIL,
    created_at: T, opened_at: T + 100, state: "opened" },
  { artifact_id: "cd".repeat(16), file_name: REVERSED_NAME, view_only: false, sender: "acct-y", sender_email: REVERSED_EMAIL,
    created_at: T, opened_at: null, state: "requested" },
];

const detailFile = () => sentView({
  file_name: LONG_NAME, signed_view_only: true, signed_expires_at: 4_000_000_000,
  rules: { require_approval: true, one_time: true, expires_at: null, view_only: true, allow_share_requests: true },
  recipients: [recipientView("bea", "opened", { email: LONG_EMAIL, opened_at: T }),
    recipientView("mal", "requested", { email: REVERSED_EMAIL, requested_at: T }), recipientView("carl", "not_opened")],
});

function adminCore(extra = {}) {
  const core = quietCore(new FakeCore(), orgState({ org_id: "acme-international-holdings", ...extra }));
  core.answer("whoami", { email: LONG_EMAIL, sub: `sub-${"root".repeat(8)}`, expires_at: T + 3600 });
  core.answer("admin_overview", {
    org: {
      org_id: "acme-international-holdings", display_name: `Acme ${"International ".repeat(4)}Holdings`, domain: "acme.example",
      verified_at: T, idp_issuer: `https://login.acme.example/tenants/${"0f1e2d3c".repeat(4)}/v2.0`, idp_client_id: "kyv-desktop",
      key_agent_url: "https://agent.acme.example",
      admins: [{ subject: `sub-${"root".repeat(8)}`, added_at: T }, { subject: REVERSED_EMAIL, added_at: T + 500 },
        { subject: `${"0123456789abcdef".repeat(4)}`, added_at: T + 900 }],
      keys: [
        { key_id: "a1".repeat(16), kind: "ed25519-mldsa87-slhdsa", status: "active", created_at: T },
        { key_id: "b2".repeat(16), kind: "mlkem1024-p384", status: "active", created_at: T },
        { key_id: "c3".repeat(16), kind: "xwing", status: "retired", created_at: T },
        { key_id: "d4".repeat(16), kind: "x25519", status: "revoked", created_at: T },
        { key_id: "e5".repeat(16), kind: "ed25519-mldsa65", status: "active", created_at: T },
      ],
    },
    agent: { url: "https://agent.acme.example", reachable: true, error: null, key_ids: ["b2".repeat(16)] },
    this_computer_key: "a1".repeat(16), signing_key_problem: null, pending_encryption_key: null,
  });
  core.answer("policies", {
    "incident-response": { allow_groups: ["incident-response", "legal", "security-operations-centre"], allow_users: [LONG_EMAIL],
      require_acr: ["phr"], max_age_secs: 7 * 86400, not_before: T, not_after: null },
  });
  const entries = Array.from({ length: 6 }, (_, i) => ({
    seq: 100 - i, at: T + i, event: i % 2 ? "authorization_failure" : "decryption_authorized",
    subject: i === 1 ? REVERSED_EMAIL : LONG_EMAIL, artifact_id: "0123456789abcdef0123456789abcdef",
    reason: i % 2 ? `policy incident-response does not allow ${LONG_EMAIL}` : "ok",
  }));
  core.answer("audit_page", { entries, chain_valid: true });
  return core;
}

const tab = async (page, label) => {
  await page.click(`[role="tab"]:text-is("${label}")`);
};

// Each scene: a core for the page, the route to click (main page), and what to do there;
// `ready` is a function run in the page that holds once the scene is drawn.
export const SCENES = [
  {
    name: "send", long: true,
    core: () => quietCore(new FakeCore(), personalState({ email: LONG_EMAIL })),
    ready: () => document.querySelector(".dropzone"),
  },
  {
    name: "send-filled", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), personalState({ email: LONG_EMAIL }));
      core.answer("lookup", ({ email }) => {
        if (email.startsWith("nobody")) throw appError("invalid", `${email} doesn't have an KYV account yet`);
        return { email };
      });
      core.answer("view_check", { ok: true, office: false, reason: null });
      core.answer("pick", LONG_PATH);
      return core;
    },
    ready: () => document.querySelector(".dropzone"),
    act: async (page) => {
      await page.click('button:text-is("Choose file…")');
      await page.fill('input[type="email"]', `${LONG_EMAIL}, ${REVERSED_EMAIL} nobody@example.com `);
      await until(page, () => document.querySelectorAll(".chip-email .icon").length === 3);
      await until(page, () => !document.querySelector('.toggle input[disabled]:not(.toggle-sub input)'));
      await page.check('.toggle:has-text("View only") input');
      await page.check(".toggle-sub input");
    },
  },
  {
    name: "send-result", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), personalState());
      core.answer("lookup", ({ email }) => ({ email }));
      core.answer("pick", LONG_PATH);
      core.answer("view_check", { ok: false, office: false, reason: null });
      core.answer("send_personal", { path: `${LONG_PATH}.kyv`, artifact_id: "ab".repeat(16),
        recipients: [{ email: LONG_EMAIL }, { email: REVERSED_EMAIL }],
        rules: { require_approval: true, one_time: true, view_only: false, allow_share_requests: false }, expires_at: null,
        protection: "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)" });
      return core;
    },
    ready: () => document.querySelector(".dropzone"),
    act: async (page) => {
      await page.click('button:text-is("Choose file…")');
      await page.fill('input[type="email"]', `${LONG_EMAIL} ${REVERSED_EMAIL} `);
      await page.click('button:text-is("Encrypt and send")');
      await until(page, () => document.querySelector(".panel-ok"));
    },
  },
  {
    name: "open-idle",
    core: () => quietCore(new FakeCore(), personalState()),
    route: "open",
    ready: () => document.querySelector(".dropzone"),
  },
  {
    name: "open-confirm", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), personalState());
      core.answerOnce("take_pending", [`/home/ana/Downloads/${REVERSED_NAME}.kyv`]);
      core.answer("status", statusView({ sender_name: `Bea ${RLO}ztrO ${"Featherstonehaugh ".repeat(3)}`, view_only: true }));
      return core;
    },
    ready: () => document.querySelector(".card .facts"),
  },
  {
    name: "open-progress", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), personalState());
      core.answerOnce("take_pending", [`/home/ana/Downloads/${LONG_NAME}.kyv`]);
      core.answer("status", statusView({ sender_name: REVERSED_EMAIL }));
      core.defer("open");
      return core;
    },
    ready: () => document.querySelector(".card .facts"),
    act: async (page, core) => {
      await page.click('button:text-is("Open securely")');
      await until(page, () => window.__fakeListenerCount("open-progress") === 1);
      for (const step of ["verifying", "signature_valid", "connecting", "awaiting_approval"]) {
        await core.emit("open-progress", { step, index: 0, sender: REVERSED_EMAIL });
      }
      await until(page, () => document.querySelector(".actions .btn"));
    },
  },
  {
    name: "open-result", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), personalState());
      core.answerOnce("take_pending", [`/home/ana/Downloads/${LONG_NAME}.kyv`]);
      core.answer("status", statusView({ sender_name: REVERSED_EMAIL }));
      core.answer("open", openResult({ name: LONG_NAME, path: LONG_PATH, description: `Figures ${RLO}for the board`, can_open: false }));
      return core;
    },
    ready: () => document.querySelector(".card .facts"),
    act: async (page) => {
      await page.click('button:text-is("Open securely")');
      await until(page, () => document.querySelector(".panel-ok"));
    },
  },
  {
    name: "open-failed",
    core: () => {
      const core = quietCore(new FakeCore(), orgState());
      core.answerOnce("take_pending", ["/home/ana/Downloads/report.kyv"]);
      core.answer("status", statusView());
      core.fail("open", appError("unavailable", "KYV service unavailable: connection refused"));
      return core;
    },
    ready: () => document.querySelector(".card .facts"),
    act: async (page) => {
      await page.click('button:text-is("Open securely")');
      await until(page, () => document.querySelector(".panel[role=alert]"));
    },
  },
  {
    name: "open-disk-full",
    core: () => {
      const core = quietCore(new FakeCore(), personalState());
      core.answerOnce("take_pending", ["/home/ana/Downloads/report.kyv"]);
      core.answer("status", statusView());
      core.fail("open", appError("write_failed",
        "There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 200 MB free)"));
      return core;
    },
    ready: () => document.querySelector(".card .facts"),
    act: async (page) => {
      await page.click('button:text-is("Open securely")');
      await until(page, () => document.querySelector(".panel[role=alert]"));
    },
  },
  {
    name: "history", long: true,
    core: () => quietCore(new FakeCore(), personalState()).answerHistory({ sent: sentFiles(), received: receivedFiles() })
      .answer("file", detailFile()),
    route: "history",
    ready: () => document.querySelector(".list-row"),
  },
  {
    name: "history-received", long: true, from: "history",
    act: async (page) => {
      await page.click('[role="tab"]:text-is("Received")');
      await until(page, () => document.querySelector(".list-row.is-static"));
    },
  },
  {
    name: "history-filtered", long: true, from: "history-received",
    act: async (page) => {
      await page.fill('input[type="search"]', "INVOICE");
      await until(page, () => document.querySelectorAll(".list > li").length === 1);
    },
  },
  {
    name: "history-no-match", long: true, from: "history-filtered",
    act: async (page) => {
      await page.fill('input[type="search"]', "no such file");
      await until(page, () => document.querySelector(".note-info:not([hidden])"));
    },
  },
  {
    name: "file", long: true, from: "history-no-match",
    act: async (page) => {
      await page.click('[role="tab"]:text-is("Sent")');
      await until(page, () => document.querySelector(".list-row:not(.is-static)"));
      await page.click(".list-row");
      await until(page, () => document.querySelector(".file-head h1"));
    },
  },
  {
    // A long list scrolled past its first page, whose other pages have not come.
    name: "history-loading", long: true,
    core: () => quietCore(new FakeCore(), personalState())
      .answerHistory({ sent: Array.from({ length: 2000 }, (_, i) => ({ ...sentFiles()[i % 4], artifact_id: i.toString(16).padStart(32, "0") })), received: [] })
      .answer("history_rows", () => new Promise(() => {})),
    route: "history",
    ready: () => document.querySelector(".list-row"),
    act: async (page) => {
      // Down a view at a time until the row a few above the first page's end is drawn.
      await until(page, () => {
        const row = document.querySelector('.list > li[aria-posinset="97"]');
        (row ?? document.querySelector(".list > li:last-child")).scrollIntoView({ block: "start" });
        return row;
      });
      await until(page, () => document.querySelector(".list .is-loading"));
    },
  },
  {
    name: "requests", long: true,
    core: () => quietCore(new FakeCore(), personalState()).answer("requests", [
      { request_id: "r1", kind: "open", requester: "acct-1", requester_email: REVERSED_EMAIL, artifact_id: "11".repeat(16),
        file_name: LONG_NAME, requested_at: T, expires_at: T + 86400 },
      { request_id: "r2", kind: "share", requester: "acct-2", requester_email: LONG_EMAIL, artifact_id: "22".repeat(16),
        file_name: REVERSED_NAME, requested_at: T, expires_at: T + 86400 },
    ]),
    route: "requests",
    ready: () => document.querySelector(".request-line"),
  },
  {
    name: "settings-personal", long: true,
    core: () => quietCore(new FakeCore(), personalState({ email: LONG_EMAIL, presence_available: true, updates_available: true }))
      .answer("account", ACCOUNT).answer("password_strength", { score: 0, ok: false, feedback: [] })
      .answer("plugin:app|version", "0.1.7"),
    route: "settings",
    ready: () => document.querySelector(".card dd"),
  },
  {
    name: "name-screen",
    core: () => quietCore(new FakeCore(), personalState()).answer("account_name", { first_name: "", last_name: "" }),
    ready: () => document.querySelector(".shell-bare input"),
  },
  {
    name: "suspended",
    core: () => quietCore(new FakeCore(), personalState()).fail("account", appError("suspended", "your KYV account is suspended")),
    ready: () => document.querySelector(".panel-stop"),
  },
  {
    name: "protect-send", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), orgState({ prefs: { recent_recipients: ["globex", "initech-international"],
        signing_key: `keychain:kyv/acme/${"5b1e0c8d".repeat(4)}`, last_policy: "legal" } }));
      core.answer("recipient", { org_id: "globex", display_name: `Globex ${RLO}proC`, domain: "globex.example", can_receive: true });
      core.answer("pick", LONG_PATH);
      return core;
    },
    route: "send",
    ready: () => document.querySelector(".dropzone"),
    act: async (page) => {
      await page.click('button:text-is("Choose file…")');
      await page.click(".chips .chip >> nth=0");
      await until(page, () => document.querySelector(".recipient"));
    },
  },
  {
    name: "protect-send-result", long: true,
    core: () => {
      const core = quietCore(new FakeCore(), orgState({ prefs: { signing_key: "/home/it/acme.sign.key", last_policy: "legal" } }));
      core.answer("recipient", { org_id: "globex", display_name: `Globex ${RLO}proC`, domain: "globex.example", can_receive: true });
      core.answer("pick", LONG_PATH);
      core.answer("send", { path: `${LONG_PATH}.kyv`, recipient_org: "globex", policy: "legal", expires_at: T, protection: "maximum",
        registered: false, artifact_id: "ab".repeat(16) });
      return core;
    },
    route: "send",
    ready: () => document.querySelector(".dropzone"),
    act: async (page) => {
      await page.click('button:text-is("Choose file…")');
      await page.fill('[placeholder="e.g. example-corp"]', "globex");
      await page.click('button:text-is("Check")');
      await until(page, () => document.querySelector(".recipient"));
      await page.click('button:text-is("Protect file")');
      await until(page, () => document.querySelector(".panel-ok"));
    },
  },
  {
    name: "admin-signed-out",
    core: () => adminCore().answer("whoami", null),
    route: "admin",
    ready: () => document.querySelector('button.btn-primary'),
  },
  {
    name: "admin-overview", long: true,
    core: () => adminCore(),
    route: "admin",
    ready: () => document.querySelector(".facts"),
  },
  {
    name: "admin-keys", long: true, from: "admin-overview",
    act: async (page) => {
      await tab(page, "Keys");
      await until(page, () => document.querySelector("tbody tr"));
    },
  },
  {
    name: "admin-policies", long: true, from: "admin-keys",
    act: async (page) => {
      await tab(page, "Policies");
      await until(page, () => document.querySelector(".policy"));
      await page.click('button:text-is("Edit")');
      await until(page, () => document.querySelector('input[type="number"]'));
    },
  },
  {
    name: "admin-admins", long: true, from: "admin-policies",
    act: async (page) => {
      await tab(page, "Administrators");
      await until(page, () => document.querySelector("tbody tr"));
      await page.click('tbody tr:nth-child(2) button:text-is("Remove")');
    },
  },
  {
    name: "admin-audit", long: true, from: "admin-admins",
    act: async (page) => {
      await tab(page, "Audit trail");
      await until(page, () => document.querySelector("tbody tr"));
    },
  },
  {
    name: "admin-revoke", from: "admin-audit",
    act: async (page) => {
      await tab(page, "Revoke a file");
      await page.fill(".card input.mono", "ab".repeat(16));
      await page.click('button:text-is("Revoke…")');
    },
  },
  {
    name: "settings-org", long: true,
    core: () => quietCore(new FakeCore(), orgState({ presence_available: true, dev: true, output_dir: LONG_PATH,
      prefs: { signing_key: `keychain:kyv/acme/${"5b1e0c8d".repeat(4)}` } })).answer("plugin:app|version", "0.1.7"),
    route: "settings",
    ready: () => document.querySelector(".card dd"),
  },
  {
    name: "welcome", ...WELCOME,
  },
  {
    name: "welcome-signed-in", ...WELCOME,
    core: () => WELCOME.core().answer("sign_up", ACCOUNT),
    act: async (page) => {
      await page.click('button:text-is("Continue with Google")');
      await until(page, () => document.querySelector(".panel-ok"));
    },
  },
  {
    name: "setup", ...WELCOME,
    act: async (page) => {
      await page.click('button:text-is("Company or test server setup")');
      await until(page, () => document.querySelector(".grid2"));
    },
  },
  {
    name: "wizard", ...WELCOME,
    act: async (page) => {
      await page.click('button:text-is("Company or test server setup")');
      await page.click('button:text-is("Register a new organization…")');
      await until(page, () => document.querySelector(".wizard"));
    },
  },
  {
    name: "viewer", long: true, path: "/viewer.html?id=1",
    core: () => {
      const core = new FakeCore();
      core.answer("view_info", { file_name: LONG_NAME, sender: REVERSED_EMAIL, pages: [[600, 800], [600, 800]] });
      core.answer("view_page", ({ width }) => {
        const h = Math.round((width * 4) / 3);
        const bytes = new Uint8Array(8 + width * h * 4);
        new DataView(bytes.buffer).setUint32(0, width, true);
        new DataView(bytes.buffer).setUint32(4, h, true);
        bytes.fill(230, 8);
        return bytes;
      });
      core.answer("view_share", { state: "pending" });
      return core;
    },
    ready: () => document.querySelector(".view-bar"),
  },
  {
    name: "viewer-error", path: "/viewer.html?id=9",
    core: () => new FakeCore().fail("view_info", appError("other", "this view has been closed")),
    ready: () => document.querySelector(".panel"),
  },
];

// Opens the scene's page and brings it to the scene's state.
// A scene `from` another goes on in that scene's page.
export async function enterScene(env, scene, options = {}) {
  if (scene.from) return goOn(await enterScene(env, SCENES.find((s) => s.name === scene.from), options), scene);
  const core = scene.core();
  const view = await openPage(env, scene.path ?? "/", { core, ...options });
  if (!scene.path) await until(view.page, () => document.querySelector("#app").children.length > 0);
  if (scene.route) {
    await until(view.page, (r) => document.querySelector(`[data-route="${r}"]`), scene.route);
    await view.page.click(`[data-route="${scene.route}"]`);
  }
  await until(view.page, scene.ready, undefined, { what: `scene ${scene.name}` });
  if (scene.act) await scene.act(view.page, core);
  await settle(view.page);
  return view;
}

// Brings the page of the scene before it on to `scene`.
export async function goOn(view, scene) {
  await scene.act(view.page, view.core);
  await settle(view.page);
  return view;
}
