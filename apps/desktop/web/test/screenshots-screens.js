// Screenshots of the account and sending screens, light and dark: welcome, the wizard's
// proof step, settings (both versions) and personal send, plus history, a file's detail,
// protect & send and the admin keys tab. Usage: node test/screenshots-screens.js [folder]
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { openPage, settle, startBrowser, until } from "./support/browser.js";
import { FakeCore } from "./support/fake-core.js";
import { orgState, personalState, quietCore, recipientView, sentView, unconfiguredState } from "./support/fixtures.js";

const out = resolve(process.argv[2] ?? "../../../build/web-screenshots");
mkdirSync(out, { recursive: true });
const env = await startBrowser();

const PROVIDERS = { service_url: "https://kyv.example", dev: false, providers: [{ name: "Google", issuer: "https://accounts.google.com" }] };
const PENDING = {
  request: { service_url: "https://kyv.example.com", registry_key: "ab".repeat(32), org_id: "example-labs", display_name: "Example Labs",
    domain: "example-labs.com", idp_issuer: "https://login.example-labs.com", idp_client_id: "kyv-desktop", group_claim: null,
    key_agent_url: null, dev: true, default_output_dir: null },
  txt_name: "_kyv-challenge.example-labs.com", txt_value: "kyv-verify=3q2+7wAAAAB0aGlzIGlzIGEgdGVzdCB2YWx1ZQ", registered_at: 1,
};
const ACCOUNT = { email: "ana@example.com", provider: "Google", account: "acct-7f3a9c21", created_at: 1_797_000_000,
  signing_key_id: "5b1e0c8d2f4a6b7c", kem_key_id: "9d8c7b6a5f4e3d2c", kem_public: "x" };

const scenes = {
  async welcome(core) {
    quietCore(core, unconfiguredState());
    core.answer("providers", PROVIDERS);
    return { ready: () => document.querySelector(".provider-buttons") };
  },
  async "wizard-proof"(core) {
    quietCore(core, unconfiguredState({}));
    core.answer("state", { ...unconfiguredState(), prefs: { pending_org: PENDING } });
    core.answer("providers", PROVIDERS);
    return {
      ready: () => document.querySelector(".welcome-head"),
      act: async (page) => {
        await page.click('button:text-is("Company or test server setup")');
        await until(page, () => document.querySelector(".wizard"));
      },
    };
  },
  async "settings-personal"(core) {
    quietCore(core, personalState({ presence_available: true, updates_available: true, prefs: { relock_minutes: 15 } }));
    core.answer("account", ACCOUNT);
    core.answer("password_strength", { score: 0, ok: false, feedback: [] });
    core.answer("plugin:app|version", "0.1.7");
    return { route: "settings", ready: () => document.querySelector(".card dd") };
  },
  async "settings-org"(core) {
    quietCore(core, orgState({ presence_available: true, prefs: { signing_key: "keychain:kyv/acme/5b1e0c8d2f4a6b7c" }, output_dir: "/home/ana/KYV" }));
    core.answer("plugin:app|version", "0.1.7");
    return { route: "settings", ready: () => document.querySelector(".card dd") };
  },
  async "send-personal"(core) {
    quietCore(core, personalState());
    core.answer("lookup", ({ email }) => {
      if (email.startsWith("nobody")) throw { kind: "invalid", message: `${email} doesn't have an KYV account yet`, deny_reason: null, exit_code: 2, path: null };
      return { email };
    });
    core.answer("view_check", { ok: true, office: false, reason: null });
    core.answer("pick", "/home/ana/Documents/Q3 forecast.pdf");
    return {
      ready: () => document.querySelector(".dropzone"),
      act: async (page) => {
        await page.click('button:text-is("Choose file…")');
        await page.fill('input[type="email"]', "bea@example.com, carl@example.com nobody@example.com ");
        await until(page, () => document.querySelectorAll(".chip-email .icon").length === 3);
        await page.check('.toggle:has-text("View only") input');
        await page.check(".toggle-sub input");
      },
    };
  },
  async history(core) {
    quietCore(core, personalState());
    core.answerHistory({ received: [], sent: [
      sentView({ file_name: "Q3 forecast.pdf", rules: { ...sentView().rules, view_only: true },
        recipients: [recipientView("bea", "requested"), recipientView("carl", "opened")] }),
      sentView({ file_name: "contract-draft.docx", recipients: [recipientView("dee", "opened")] }),
      sentView({ file_name: null, revoked_at: 1_797_000_500 }),
    ] });
    return { route: "history", ready: () => document.querySelector(".list-row") };
  },
  async file(core) {
    quietCore(core, personalState());
    const file = sentView({ file_name: "Q3 forecast.pdf", signed_view_only: true, signed_expires_at: 4_000_000_000,
      rules: { require_approval: true, one_time: true, expires_at: null, view_only: true, allow_share_requests: false },
      recipients: [recipientView("bea", "requested", { requested_at: 1_797_000_300 }), recipientView("carl", "opened", { opened_at: 1_797_000_600 })] });
    core.answerHistory({ sent: [file], received: [] });
    core.answer("file", file);
    return {
      route: "history",
      ready: () => document.querySelector(".list-row"),
      act: async (page) => {
        await page.click(".list-row");
        await until(page, () => document.querySelector(".file-head"));
      },
    };
  },
  async "send-org"(core) {
    quietCore(core, orgState({ prefs: { recent_recipients: ["globex", "initech"], last_policy: "incident-response", signing_key: "keychain:kyv/acme/5b1e0c8d2f4a6b7c" } }));
    core.answer("recipient", { org_id: "globex", display_name: "Globex Corporation", domain: "globex.example", can_receive: true });
    return {
      route: "send",
      ready: () => document.querySelector(".dropzone"),
      act: async (page) => {
        await page.click('.chips button:text-is("globex")');
        await until(page, () => document.querySelector(".recipient"));
      },
    };
  },
  async "admin-keys"(core) {
    quietCore(core, orgState());
    core.answer("whoami", { email: "root@acme.example", sub: "sub-root", expires_at: 1_797_003_600 });
    core.answer("admin_overview", {
      org: { org_id: "acme", display_name: "Acme", domain: "acme.example", verified_at: 1_797_000_000, idp_issuer: "https://login.acme.example",
        idp_client_id: "kyv-desktop", key_agent_url: "https://agent.acme.example", admins: [],
        keys: [
          { key_id: "5b1e0c8d2f4a6b7c5b1e0c8d2f4a6b7c", kind: "ed25519-mldsa87-slhdsa", status: "active", created_at: 1_797_000_000 },
          { key_id: "9d8c7b6a5f4e3d2c9d8c7b6a5f4e3d2c", kind: "mlkem1024-p384", status: "active", created_at: 1_797_000_000 },
          { key_id: "11223344556677881122334455667788", kind: "xwing", status: "retired", created_at: 1_790_000_000 },
        ] },
      agent: { url: "https://agent.acme.example", reachable: true, error: null, key_ids: ["9d8c7b6a5f4e3d2c9d8c7b6a5f4e3d2c"] },
      this_computer_key: "5b1e0c8d2f4a6b7c5b1e0c8d2f4a6b7c", signing_key_problem: null,
      pending_encryption_key: { key_id: "aabbccddeeff00112233445566778899", secret_file: "/home/it/kyv-keys/acme-2026.kem.key" },
    });
    return {
      route: "admin",
      ready: () => document.querySelector(".tabs .tab"),
      act: async (page) => {
        await page.click('[role="tab"]:text-is("Keys")');
        await until(page, () => document.querySelector(".steps-list"));
      },
    };
  },
};

for (const [name, scene] of Object.entries(scenes)) {
  for (const colorScheme of ["light", "dark"]) {
    const core = new FakeCore();
    const { route, ready, act } = await scene(core);
    const view = await openPage(env, "/", { core, colorScheme, viewport: { width: 980, height: 740 } });
    await until(view.page, () => document.querySelector("#app").children.length > 0);
    if (route) {
      await until(view.page, () => document.querySelector(".sidebar"));
      await view.page.click(`[data-route="${route}"]`);
    }
    await until(view.page, ready);
    if (act) await act(view.page);
    await settle(view.page, 200);
    // A window as tall as the screen's content, so the fixed sidebar is drawn as it is seen.
    await view.page.evaluate(() => window.scrollTo(0, 0));
    const height = await view.page.evaluate(() => document.documentElement.scrollHeight);
    await view.page.setViewportSize({ width: 980, height: Math.max(740, height) });
    await settle(view.page, 100);
    await view.page.screenshot({ path: join(out, `${name}-${colorScheme}.png`), animations: "disabled" });
    const problems = await view.problems();
    if (problems.length) console.error(name, colorScheme, problems);
    await view.close();
  }
}

await env.close();
console.log(`screenshots in ${out}`);
