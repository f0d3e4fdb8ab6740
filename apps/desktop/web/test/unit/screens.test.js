import assert from "node:assert/strict";
import { test } from "node:test";
import { ageDays, commaList } from "../../pages/assets/admin.js";
import { fileTitle, isPastExpiry, sentSummary, soonerChoices } from "../../pages/assets/history.js";
import { keyLabel, splitAddresses } from "../../pages/assets/send.js";
import { relockLabel } from "../../pages/assets/settings.js";
import { orgIdSlug } from "../../pages/assets/setup.js";

const now = () => Math.floor(Date.now() / 1000);
const sent = (extra = {}) => ({
  revoked_at: null, signed_expires_at: null, rules: { expires_at: null }, recipients: [], ...extra,
});
const people = (...states) => states.map((state) => ({ state }));

test("organisation id suggestion", () => {
  assert.equal(orgIdSlug("Example Labs GmbH & Co."), "example-labs-gmbh-co");
  assert.equal(orgIdSlug("--Ünïcode  Straße 9--"), "n-code-stra-e-9");
  assert.equal(orgIdSlug("a".repeat(80)), "a".repeat(63));
  assert.equal(orgIdSlug("&&&"), "");
});

test("address splitting", () => {
  assert.deepEqual(splitAddresses("a@x.com, b@x.com;c@x.com"), ["a@x.com", "b@x.com", "c@x.com"]);
  assert.deepEqual(splitAddresses(" \t;,, "), []);
  assert.deepEqual(splitAddresses("a@x.com\nb@x.com"), ["a@x.com", "b@x.com"]);
});

test("sent summary: revoked > expired > waiting > opened", () => {
  const past = now() - 10;
  const cases = [
    [sent({ revoked_at: 1, signed_expires_at: past }), ["Revoked", "revoked"]],
    [sent({ signed_expires_at: past, recipients: people("opened") }), ["Expired", "expired"]],
    [sent({ rules: { expires_at: now() }, recipients: people("requested") }), ["Expired", "expired"]],
    [sent({ recipients: people("requested", "requested", "opened") }), ["2 waiting for you", "requested"]],
    [sent({ recipients: people("opened", "not_opened", "declined") }), ["Opened by 1 of 3", "opened"]],
    [sent({ signed_expires_at: now() + 3600, recipients: people("approved") }), ["Not opened yet", "not_opened"]],
  ];
  for (const [file, expected] of cases) assert.deepEqual(sentSummary(file), expected);
  assert.equal(isPastExpiry(sent()), false);
  assert.equal(fileTitle(null, "0123456789abcdef"), "File 01234567…");
  assert.equal(fileTitle("a.pdf", "0123"), "a.pdf");
});

test("earlier-end choices lie before the current end", () => {
  const t = 1_800_000_000;
  const labels = (file) => soonerChoices(file, t).map(([label]) => label);
  assert.deepEqual(labels(sent()), ["Now", "In 1 hour", "In 1 day", "In 7 days"]);
  assert.deepEqual(labels(sent({ signed_expires_at: t + 2 * 86400 })), ["Now", "In 1 hour", "In 1 day"]);
  assert.deepEqual(labels(sent({ signed_expires_at: t + 2 * 86400, rules: { expires_at: t + 1800 } })), ["Now"]);
  assert.deepEqual(labels(sent({ rules: { expires_at: t + 3600 } })), ["Now"]);
});

test("policy helpers: days round half up, comma lists", () => {
  assert.equal(ageDays(129_600), 2);
  assert.equal(ageDays(86_400), 1);
  assert.equal(ageDays(43_199), 0);
  assert.deepEqual(commaList(" legal,, ir , "), ["legal", "ir"]);
  assert.deepEqual(commaList(""), []);
});

test("labels: re-lock choices and signing keys", () => {
  assert.deepEqual([5, 15, 30, 60, 240].map(relockLabel), ["5 minutes", "15 minutes", "30 minutes", "1 hour", "4 hours"]);
  assert.equal(keyLabel(null), "No key chosen");
  assert.equal(keyLabel("keychain:kyv/acme/0123456789abcdef"), "This computer's keychain key (0123456789ab…)");
  assert.equal(keyLabel("keychain:short"), "This computer's keychain key (short…)");
  assert.equal(keyLabel("/keys/acme.sign.key"), "/keys/acme.sign.key");
});
