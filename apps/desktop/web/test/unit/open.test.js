import assert from "node:assert/strict";
import { test } from "node:test";
import { ORG_STEPS, PERSONAL_STEPS, isRetryable } from "../../pages/assets/open.js";

test("step lists per account kind", () => {
  assert.deepEqual(PERSONAL_STEPS.map((s) => s.step),
    ["verifying", "signature_valid", "connecting", "checking_authorization", "access_approved", "decrypting"]);
  assert.deepEqual(ORG_STEPS.map((s) => s.step),
    ["verifying", "signature_valid", "connecting", "authenticating", "checking_authorization", "access_approved", "decrypting"]);
});

test("which failures offer Try again", () => {
  const retry = ["unavailable", "login", "other", "cancelled"];
  const not = ["output_exists", "view_unsupported", "denied", "rejected", "expired", "not_recipient", "io", "config"];
  for (const kind of retry) assert.equal(isRetryable(kind), true, kind);
  for (const kind of not) assert.equal(isRetryable(kind), false, kind);
});
