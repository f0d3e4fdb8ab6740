// Connecting this computer to an organisation, and the wizard that registers a new one.
import {
  appendAll, button, card, clearNode, commands, el, facts, failIn, field, icon, note, screenHead,
  textInput, toCommandError, warnIn, withBusy,
} from "./components.js";

export const WIZARD_STEPS = Object.freeze(["Details", "Prove your domain", "Sign in", "Keys"]);
const SERVICE_EXAMPLE = "https://kyv.example.com";
const ISSUER_EXAMPLE = "https://login.example.com";
const KEY_AGENT_EXAMPLE = "https://kyv-agent.example.com";
const DOMAIN_EXAMPLE = "example.com";
const ORG_ID_MAX = 63;
const DNS_MISSING = "The DNS record wasn't found yet. DNS changes can take a while; try again in a few minutes.";

// The organisation id suggested for a name: lower case, runs of anything but a-z and 0-9
// as one dash, no dash at either end, at most 63 characters.
export function orgIdSlug(name) {
  return String(name).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, ORG_ID_MAX);
}

const url = (placeholder) => textInput({ type: "url", placeholder });


export function wizardSteps(current) {
  return el("ol", { class: "wizard" }, ...WIZARD_STEPS.map((label, i) =>
    el("li", { class: i < current ? "is-done" : i === current ? "is-active" : undefined }, label)));
}

export function copyButton(value) {
  const b = button("Copy", async () => {
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      b.textContent = "Select and copy";
      return;
    }
    b.textContent = "Copied";
    setTimeout(() => {
      b.textContent = "Copy";
    }, 1500);
  });
  return b;
}

export function renderSetup(frame, host, replace, form) {
  if (frame.state?.prefs?.pending_org) {
    renderOnboarding(frame, host, replace);
    return;
  }
  const service = url(SERVICE_EXAMPLE);
  const registry = textInput({ class: "mono", placeholder: "64 hex characters" });
  const orgId = textInput({ placeholder: "e.g. example-corp" });
  const clientId = textInput({ placeholder: "e.g. kyv-desktop" });
  const dev = el("input", { type: "checkbox" });
  let outputDir = null;
  const message = el("div", { class: "stack" });

  // A configuration's development flag counts only while this app itself runs in
  // development mode; anywhere else it could switch the presence checks off.
  const fill = (f) => {
    service.value = f?.service_url ?? "";
    registry.value = f?.registry_key ?? "";
    orgId.value = f?.org_id ?? "";
    clientId.value = f?.idp_client_id ?? "";
    dev.checked = Boolean(f?.dev) && Boolean(frame.state?.dev);
    outputDir = f?.default_output_dir ?? null;
  };
  const current = () => ({
    service_url: service.value.trim(), registry_key: registry.value.trim(), org_id: orgId.value.trim(),
    idp_client_id: clientId.value.trim(), dev: dev.checked, default_output_dir: outputDir,
  });
  if (form) fill(form);

  const verify = button("Verify", async () => {
    clearNode(message);
    const f = current();
    if ([f.service_url, f.registry_key, f.org_id, f.idp_client_id].some((v) => v === "")) {
      warnIn(message, "Fill in all four fields.");
      return;
    }
    let preview;
    try {
      preview = await withBusy(verify, "Verifying…", () => commands.setupVerify(f));
    } catch (e) {
      const err = toCommandError(e);
      failIn(message, err.kind === "other" || err.kind === "rejected"
        ? { ...err, kind: "config", message: `Couldn't verify with this registry key fingerprint: ${err.message}` } : err);
      return;
    }
    const save = button("Save and continue", async () => {
      try {
        await withBusy(save, "Saving…", () => commands.setupSave(current(), Boolean(replace)));
      } catch (e) {
        failIn(message, e);
        return;
      }
      await frame.refreshState().catch(() => {});
      frame.go("open");
      await frame.pickUpPending();
    }, "primary");
    message.appendChild(el("div", { class: "panel panel-ok" },
      el("div", { class: "panel-head" }, icon("ok"), el("h3", null, "Verified with the registry key")),
      facts([
        ["Service", `${preview.service_id} (${preview.service_url})`],
        ["Your organization", `${preview.org_display_name} (${preview.org_id})`],
        ["Company sign-in", preview.idp_issuer],
        ["Can receive files", preview.can_receive ? "Yes" : "No (no key agent yet; you can still send)"],
      ]),
      el("div", { class: "actions" }, save)));
    save.focus();
  }, "primary");

  const importConfig = button("Import config file…", async () => {
    let path = null;
    try {
      path = await commands.pick("config");
    } catch {
      return;
    }
    if (path === null || path === undefined) return;
    clearNode(message);
    try {
      fill(await commands.readConfigFile(path));
    } catch (e) {
      failIn(message, e);
      return;
    }
    message.appendChild(note("Details imported. Verify them before saving."));
  });

  appendAll(host,
    screenHead(replace ? "Change setup" : "Set up Velmora",
      "Your administrator gives you these details. The registry key fingerprint is how the app knows it's talking to the real KYV service, so copy it exactly."),
    el("div", { class: "panel panel-info" }, el("p", null, "Setting up KYV for a new organization? ",
      button("Register a new organization…", () => {
        clearNode(host);
        renderOnboarding(frame, host, replace);
      }, "link"))),
    card(null,
      field("KYV service URL", service),
      field("Registry key fingerprint", registry, "Published by your KYV service. Every organization's keys are checked against the key it identifies."),
      el("div", { class: "grid2" }, field("Your organization ID", orgId),
        field("Sign-in client ID", clientId, "The KYV app's client ID at your company login.")),
      el("label", { class: "check" }, dev, el("span", null, "Development mode (local test stack only: allows http and test users)")),
      el("div", { class: "actions" }, verify, importConfig, replace ? button("Cancel", () => frame.go("settings"), "link") : null)),
    message);
}

export function renderOnboarding(frame, host, replace) {
  const pending = frame.state?.prefs?.pending_org;
  if (pending) renderOnboardProof(frame, host, replace, pending);
  else renderOnboardDetails(frame, host, replace);
}

export function renderOnboardDetails(frame, host, replace) {
  clearNode(host);
  const service = url(SERVICE_EXAMPLE);
  const registry = textInput({ class: "mono", placeholder: "64 hex characters" });
  const name = textInput({ placeholder: "e.g. Example Labs" });
  const orgId = textInput({ placeholder: "e.g. example-labs" });
  const domain = textInput({ placeholder: `e.g. ${DOMAIN_EXAMPLE}` });
  const agent = url(`${KEY_AGENT_EXAMPLE} (optional)`);
  const issuer = url(ISSUER_EXAMPLE);
  const clientId = textInput({ placeholder: "e.g. kyv-desktop" });
  const dev = el("input", { type: "checkbox" });
  const message = el("div", { class: "stack" });

  let suggesting = true;
  name.addEventListener("input", () => {
    if (suggesting) orgId.value = orgIdSlug(name.value);
  });
  orgId.addEventListener("input", () => {
    suggesting = false;
  });

  const register = button("Register", async () => {
    clearNode(message);
    const agentUrl = agent.value.trim();
    const req = {
      service_url: service.value.trim(),
      registry_key: registry.value.trim(),
      org_id: orgId.value.trim(),
      display_name: name.value.trim(),
      domain: domain.value.trim().toLowerCase(),
      idp_issuer: issuer.value.trim(),
      idp_client_id: clientId.value.trim(),
      group_claim: null,
      key_agent_url: agentUrl === "" ? null : agentUrl,
      dev: dev.checked,
      default_output_dir: null,
    };
    const required = [req.service_url, req.registry_key, req.org_id, req.display_name, req.domain, req.idp_issuer, req.idp_client_id];
    if (required.some((v) => v === "")) {
      warnIn(message, "Fill in every field (the key agent is optional).");
      return;
    }
    let answer;
    try {
      answer = await withBusy(register, "Registering…", () => commands.onboardRegister(req));
    } catch (e) {
      failIn(message, e);
      return;
    }
    await frame.refreshState().catch(() => {});
    renderOnboardProof(frame, host, replace, answer);
  }, "primary");

  appendAll(host,
    screenHead("Register a new organization",
      "You'll prove that your organization controls its domain and its company sign-in. The person who signs in at the end becomes its first administrator.",
      wizardSteps(0)),
    card("KYV service",
      field("KYV service URL", service),
      field("Registry key fingerprint", registry, "Published by the KYV service. The app checks the service's post-quantum registry key against it before sending anything.")),
    card("Your organization", el("div", { class: "grid2" },
      field("Name", name),
      field("Organization ID", orgId, "Lowercase letters, digits and dashes. Others use it to send you files."),
      field("Domain", domain, "You'll add a DNS record to it."),
      field("Key agent URL", agent, "Needed to receive files. You can add it later."))),
    card("Company sign-in",
      el("div", { class: "grid2" },
        field("Sign-in issuer URL", issuer, "Your identity provider (Entra ID, Okta, Google…)."),
        field("Client ID", clientId, "The KYV app registered at your identity provider.")),
      el("label", { class: "check" }, dev, el("span", null, "Development mode (local test stack only)"))),
    el("div", { class: "actions" }, register, button("Back", () => frame.go("setup", { replace }), "link")),
    message);
}

export function renderOnboardProof(frame, host, replace, pending) {
  clearNode(host);
  const req = pending?.request ?? {};
  const testUser = req.dev ? textInput({ placeholder: "first administrator's test user" }) : null;
  const message = el("div", { class: "stack" });
  const valueRow = (value) => el("div", { class: "row spread" }, el("span", { class: "mono" }, value), copyButton(value));

  const complete = button("Verify and sign in", async () => {
    clearNode(message);
    const devUser = req.dev && testUser.value.trim() !== "" ? testUser.value.trim() : null;
    try {
      await withBusy(complete, "Waiting for sign-in…", () => commands.onboardComplete(devUser, Boolean(replace)));
    } catch (e) {
      const err = toCommandError(e);
      failIn(message, err.kind === "invalid" && String(err.message).includes("DNS") ? { ...err, message: DNS_MISSING } : err);
      return;
    }
    await frame.refreshState().catch(() => {});
    renderOnboardKeys(frame, host);
  }, "primary");

  appendAll(host,
    screenHead(`Prove ${req.domain ?? ""} is yours`,
      "Ask whoever manages your domain to add this TXT record, then verify. You can close the app and come back; this step is remembered.",
      wizardSteps(1)),
    card("DNS record", facts([["Type", "TXT"], ["Name", valueRow(pending?.txt_name ?? "")], ["Value", valueRow(pending?.txt_value ?? "")]])),
    card("Then sign in",
      el("p", null, `Your browser opens ${req.idp_issuer ?? ""}. Sign in as the person who will administer ${req.display_name ?? ""} in KYV.`),
      testUser ? field("Test user", testUser) : null,
      el("div", { class: "actions" }, complete, button("Start over", async () => {
        await commands.onboardCancel().catch(() => {});
        await frame.refreshState().catch(() => {});
        renderOnboardDetails(frame, host, replace);
      }, "link")),
      message));
}

export function renderOnboardKeys(frame, host) {
  clearNode(host);
  const message = el("div", { class: "stack-tight" });
  const create = button("Create this computer's signing key", async () => {
    clearNode(message);
    let made;
    try {
      made = await withBusy(create, "Creating…", () => commands.createSigningKey());
    } catch (e) {
      failIn(message, e);
      return;
    }
    create.disabled = true;
    await frame.refreshState().catch(() => {});
    message.appendChild(note(`Signing key ${String(made?.key_id ?? "").slice(0, 12)}… created in this computer's keychain and registered.`, "ok"));
  }, "primary");
  appendAll(host,
    screenHead(`Welcome, ${frame.state?.org_id ?? ""} is verified`, "You're its first administrator. One last step lets you send files.",
      wizardSteps(3)),
    card("Signing key",
      el("p", null, "Files you send are signed with a post-quantum key (Ed25519 + ML-DSA-87 + SLH-DSA) kept in this computer's keychain. It never leaves this device."),
      el("div", { class: "actions" }, create),
      message),
    card("Receiving files",
      el("p", { class: "muted" }, "To receive files, your IT team runs the KYV key agent (see the key agent guide), then you add its URL and encryption key on the Admin page."),
      el("p", null, icon("info"), " You can do this later.")),
    el("div", { class: "actions" }, button("Done", () => frame.go("admin"), "primary")));
}
