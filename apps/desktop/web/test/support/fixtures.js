// States and records the tests script the core with.
export const personalState = (extra = {}) => ({
  configured: true, personal: true, email: "ana@example.com", org_id: null, service_url: "https://kyv.example",
  idp_issuer: "kyv:email", dev: false, output_dir: "/home/ana/KYV", config_path: "/home/ana/.config/kyv/config.toml",
  config_error: null, prefs: {}, presence_available: true, updates_available: false, view_supported: false, ...extra,
});

export const orgState = (extra = {}) => personalState({
  personal: false, email: null, org_id: "acme", idp_issuer: "https://login.acme.example", output_dir: null, ...extra,
});

export const unconfiguredState = () => personalState({ configured: false, personal: false, email: null });

export const statusView = (extra = {}) => ({
  for_you: true, recipient_org: "acme", my_org: "acme", expired: false, view_only: false, sender_org: "globex",
  sender_name: "Bea Ortiz", recipients: ["ana", "carl", "dee"], created_at: 1_797_000_000, expires_at: 1_799_000_000,
  policy: "default", post_quantum: true, suite_id: 4, protection: "ML-KEM-1024 + P-384, ML-DSA-87", ...extra,
});

export const openResult = (extra = {}) => ({
  path: "/home/ana/KYV/report.pdf", name: "report.pdf", is_folder: false, size: 1536, sender_org: "globex",
  artifact_id: "0123456789abcdef0123456789abcdef", classification: null, description: null, can_open: true, sent_as: null, ...extra,
});

// A core for a configured account that has nothing pending and nothing to report.
export function quietCore(core, state) {
  core.answer("state", state);
  core.answer("account", { email: state.email });
  core.answer("account_name", { first_name: "Ana", last_name: "Lind" });
  core.answer("take_pending", []);
  core.answer("requests", []);
  core.answer("check_update", null);
  core.answer("cancel_open", null);
  return core;
}

// A file the personal account sent, as `history`, `file` and `update_file` answer it.
export const sentView = (extra = {}) => ({
  artifact_id: "0123456789abcdef0123456789abcdef", file_name: "report.pdf", created_at: 1_797_000_000,
  revoked_at: null, signed_expires_at: null, signed_view_only: false,
  rules: { require_approval: true, one_time: true, expires_at: null, view_only: false, allow_share_requests: false },
  recipients: [{ account: "acct-bea", email: "bea@example.com", state: "not_opened", requested_at: null, opened_at: null }],
  ...extra,
});

export const recipientView = (account, state, extra = {}) => ({
  account, email: `${account}@example.com`, state, requested_at: null, opened_at: null, ...extra,
});
