/*
 * Checks how signed registry and service records are verified and how the keys they carry are
 * used. The verification tests build a record as JSON text, sign exactly those bytes for a given
 * context, then spoil one or more parts to see which error is reported. Tests of pinning, of
 * loading a trust store and of choosing an encapsulation key read their records unsigned, as those
 * steps work on decoded fields. Shared keys are function-local statics and the time is a constant,
 * so results depend neither on test order nor on the clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "record_fixtures.hpp"

using namespace kyv_protocol::registry;
using kyv_crypto::context::ContextKind;
using kyv_crypto::keys::KemSecretKey;
using kyv_crypto::keys::SigningKey;
namespace json = kyv_base::json;

namespace {

// Passed to the verify calls as the current time, so a record's age is exact: issued_at = kNow -
// 901 is 901 seconds old.
constexpr std::int64_t kNow = 1'800'000'000;

// The checks do not depend on the registry key's form, so a hybrid key keeps these tests
// fast; the max form is exercised end to end against the service double.
const SigningKey& registry_key() {
  // Made once, at first use, and then shared, which avoids repeating key generation and any
  // dependence on the order of global initialisers.
  static const SigningKey k = kyv_testing::make_signing_key(3, 0x41);
  return k;
}
const VerifyingKey& registry_public() {
  // Derived from registry_key(), so whatever signed_as signs can be verified with it.
  static const VerifyingKey k = registry_key().verifying_key();
  return k;
}

// Values are pasted in without checks or escaping, which lets cases pass unknown kinds, short ids
// or keys that do not match. Doubled braces are how fmt writes a literal brace.
std::string entry_json(std::string_view key_id, std::string_view kind, std::string_view public_hex,
                       std::string_view status) {
  return fmt::format(R"({{"key_id":"{}","kind":"{}","public_key":"{}","status":"{}"}})", key_id, kind, public_hex,
                     status);
}
// The id and the bytes come from the key, but the kind is the caller's word, so a test can label a
// key with a kind it does not have.
std::string entry_of(const VerifyingKey& k, std::string_view kind, std::string_view status) {
  return entry_json(kyv_crypto::keys::hex16(k.key_id()), kind, kyv_base::hex_encode(k.to_vec()), status);
}
// Takes the secret key for convenience and writes only its public half.
std::string entry_of(const KemSecretKey& k, std::string_view kind, std::string_view status) {
  return entry_json(kyv_crypto::keys::hex16(k.public_key().key_id()), kind,
                    kyv_base::hex_encode(k.public_key().to_vec()), status);
}

// The defaults form a record that verifies for "org-b" at kNow, so a test names just the field it
// wants to spoil. keys and tail are raw JSON: tail can add an unknown key, or repeat one that is
// already there.
struct OrgFields {
  std::uint32_t v = 4;
  std::string org_id = "org-b";
  std::string keys = "[]";
  std::int64_t issued_at = kNow;
  std::string tail;  // further keys, each with a leading comma
};
std::string org_json(const OrgFields& f) {
  return fmt::format(
      R"({{"v":{},"org_id":"{}","display_name":"Org B","domain":"b.example","idp_issuer":"https://idp.b.example","keys":{},"issued_at":{}{}}})",
      f.v, f.org_id, f.keys, f.issued_at, f.tail);
}

// Signs the text byte for byte and stores the same bytes in the envelope, so even text that is not
// JSON can carry a valid signature. That is how the tests reach the checks that come after the
// signature. The kind is part of what is signed, so a record signed for one context fails in the
// other.
template <class Envelope>
Envelope signed_as(ContextKind kind, std::string_view text) {
  auto bytes = kyv_base::Bytes(text.begin(), text.end());
  auto sig = kyv_crypto::context::sign_context(registry_key(), kind, bytes);
  EXPECT_TRUE(sig.has_value());
  // The bytes are moved only now, because sign_context above still had to read them.
  return Envelope{std::move(bytes), std::move(*sig)};
}
SignedOrgRecord signed_org(std::string_view text) { return signed_as<SignedOrgRecord>(ContextKind::Registry, text); }

std::string outcome(const std::expected<OrgRecord, RecordError>& r) {
  return r ? "ok" : std::string(to_string(r.error()));
}

using record_fixtures::read_outcome;

const KemSecretKey& service_kem() {
  static const KemSecretKey k = kyv_testing::make_kem_key(4, 0x51);
  return k;
}
// Has the form a service record demands for its grant key; ServiceRecordChecks shows that the
// registry's hybrid form is refused in that place.
const VerifyingKey& grant_public() {
  static const VerifyingKey k = kyv_testing::make_signing_key(5, 0x61).verifying_key();
  return k;
}

// Both keys are parameters so that a case can put a key of the wrong form in either place; v comes
// last so that it can default to the accepted version.
std::string service_json(std::int64_t issued_at, std::string_view kem_hex, std::string_view grant_hex,
                         std::uint32_t v = 4) {
  return fmt::format(R"({{"v":{},"service_id":"svc","kem_public":"{}","grant_public":"{}","issued_at":{}}})", v,
                     kem_hex, grant_hex, issued_at);
}

}  // namespace

TEST(RecordError, Texts) {
  // outcome() turns errors into these texts and the other tests compare them, so a change of
  // wording shows up there as well.
  EXPECT_EQ(to_string(RecordError::BadSignature), "registry record signature invalid");
  EXPECT_EQ(to_string(RecordError::Malformed), "registry record malformed");
  EXPECT_EQ(to_string(RecordError::WrongOrganization), "registry record is for a different organization");
  EXPECT_EQ(to_string(RecordError::Stale), "registry record is stale");
  EXPECT_EQ(to_string(RecordError::PinMismatch), "the service's registry key does not match the pinned fingerprint");
}

TEST(RegistryRecords, FreshnessBoundsAreInclusive) {
  struct Case { std::int64_t offset; const char* want; };
  // A record may be up to 900 seconds old or up to 60 seconds ahead of the clock; -901 and 61 are
  // the first offsets outside.
  for (const Case c : {Case{0, "ok"}, {-900, "ok"}, {-901, "registry record is stale"}, {60, "ok"},
                       {61, "registry record is stale"}}) {
    // The record is signed anew for each offset, since issued_at lies inside the signed bytes.
    const auto env = signed_org(org_json({.issued_at = kNow + c.offset}));
    EXPECT_EQ(outcome(env.verify(registry_public(), "org-b", kNow)), c.want) << "offset " << c.offset;
  }
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The age here is 1,800,000,000 - (-2^63 + 5), which is above the largest 64-bit value, so plain
  // subtraction would overflow.
  const auto ancient = signed_org(org_json({.issued_at = kMin + 5}));
  EXPECT_EQ(outcome(ancient.verify(registry_public(), "org-b", kNow)), "registry record is stale");
  // Differences that do not fit in 64 bits are stale, whichever way they overflow.
  EXPECT_FALSE(is_fresh(kMin, kMax));
  EXPECT_FALSE(is_fresh(kMax, kMin));
  // kMax - (-1) is 2^63, one too many for 64 bits, while the opposite subtraction gives -2^63 and
  // just fits. The answer has to be stale whichever way the difference is taken.
  EXPECT_FALSE(is_fresh(kMax, -1));
  EXPECT_TRUE(is_fresh(kMax, kMax));
}

// Each fault alone, then the order in which several faults are reported.
TEST(RegistryRecords, OrgRecordChecksAndTheirOrder) {
  const std::string good = org_json({});
  auto flipped = signed_org(good);
  flipped.signature[10] ^= 0x01;
  // Same key and same bytes as the good record; only the context differs.
  auto wrong_context = signed_as<SignedOrgRecord>(ContextKind::Service, good);
  auto tampered = signed_org(good);
  tampered.record.back() = ' ';  // "}" becomes a blank: the signature no longer covers it

  struct Case { const char* name; SignedOrgRecord env; std::string org; const char* want; };
  // The double faults fix the order: signature, then body and version, then organisation, then
  // age. So version 3 with org-x is malformed, and org-x issued at 1 is a wrong organisation
  // rather than stale. The organisation is compared exactly, so "Org-b" does not match "org-b".
  const Case cases[] = {
      {"good", signed_org(good), "org-b", "ok"},
      {"flipped signature", flipped, "org-b", "registry record signature invalid"},
      {"service-context signature", wrong_context, "org-b", "registry record signature invalid"},
      {"body changed after signing", tampered, "org-b", "registry record signature invalid"},
      {"version 3", signed_org(org_json({.v = 3})), "org-b", "registry record malformed"},
      {"version 5", signed_org(org_json({.v = 5})), "org-b", "registry record malformed"},
      {"not json", signed_org("not json"), "org-b", "registry record malformed"},
      {"unknown key", signed_org(org_json({.tail = R"(,"extra":1)"})), "org-b", "registry record malformed"},
      {"trailing bytes", signed_org(good + "x"), "org-b", "registry record malformed"},
      {"other organisation", signed_org(good), "org-c", "registry record is for a different organization"},
      {"letter case of the org", signed_org(good), "Org-b", "registry record is for a different organization"},
      {"bad signature before bad body", {}, "org-b", "registry record signature invalid"},
      {"version before organisation", signed_org(org_json({.v = 3, .org_id = "org-x"})), "org-b",
       "registry record malformed"},
      {"organisation before staleness", signed_org(org_json({.org_id = "org-x", .issued_at = 1})), "org-b",
       "registry record is for a different organization"},
  };
  for (const Case& c : cases) {
    SignedOrgRecord env = c.env;
    // An empty record marks the case left as {} in the table. It gets a body that is not JSON and
    // a signature that does not cover it, so both faults are present and the signature must be the
    // one reported.
    if (env.record.empty()) env = {kyv_base::Bytes{'{', 'x'}, flipped.signature};
    EXPECT_EQ(outcome(env.verify(registry_public(), c.org, kNow)), c.want) << c.name;
  }
  const auto rec = signed_org(good).verify(registry_public(), "org-b", kNow);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->display_name, "Org B");
  // The record has no "kind" key, and an absent kind means a company.
  EXPECT_EQ(rec->kind, kyv_protocol::personal::OrgKind::Company);
  EXPECT_FALSE(rec->key_agent_url);
}

TEST(RegistryRecords, VerifyForEmail) {
  const std::string personal_tail = R"(,"kind":"personal","account_email":"Alice.Q@Example.org")";
  const auto personal = signed_org(org_json({.org_id = "acct-1", .tail = personal_tail}));
  // The address matches, but without a kind the record is a company's, and verify_for_email
  // accepts only personal ones.
  const auto company = signed_org(org_json({.org_id = "acct-1", .tail = R"(,"account_email":"alice.q@example.org")"}));
  const auto no_email = signed_org(org_json({.org_id = "acct-1", .tail = R"(,"kind":"personal")"}));
  const auto non_ascii = signed_org(
      org_json({.org_id = "acct-1", .tail = R"(,"kind":"personal","account_email":"\u00c9lise@example.org")"}));
  // Body and signature are both bad here. verify() would report the signature first, whereas
  // verify_for_email has to read the body first and so reports it as malformed.
  auto garbage = signed_org("not json");
  garbage.signature[0] ^= 0x80;
  auto bad_sig = personal;
  bad_sig.signature[0] ^= 0x80;

  struct Case { const char* name; const SignedOrgRecord& env; std::string email; const char* want; };
  const Case cases[] = {
      {"exact", personal, "Alice.Q@Example.org", "ok"},
      {"ASCII case and blanks", personal, "  alice.q@EXAMPLE.ORG\t\n", "ok"},
      {"Unicode blanks", personal, "\xE3\x80\x80" "alice.q@example.org" "\xC2\xA0", "ok"},
      {"other address", personal, "alice@example.org", "registry record is for a different organization"},
      {"inner blank kept", personal, "alice.q @example.org", "registry record is for a different organization"},
      {"company record", company, "alice.q@example.org", "registry record is for a different organization"},
      {"no account e-mail", no_email, "alice.q@example.org", "registry record is for a different organization"},
      {"non-ASCII case", non_ascii, "\u00e9lise@example.org", "registry record is for a different organization"},
      {"non-ASCII exact", non_ascii, "\u00c9lise@example.org", "ok"},
      {"body read before signature", garbage, "a@b", "registry record malformed"},
      {"bad signature", bad_sig, "Alice.Q@Example.org", "registry record signature invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.env.verify_for_email(registry_public(), c.email, kNow)), c.want) << c.name;

  // The address matches, so the age, one second past the limit, is the only fault.
  const auto stale = signed_org(org_json({.org_id = "acct-1", .issued_at = kNow - 901, .tail = personal_tail}));
  EXPECT_EQ(outcome(stale.verify_for_email(registry_public(), "alice.q@example.org", kNow)),
            "registry record is stale");
}

TEST(RegistryRecords, ServiceRecordChecks) {
  const std::string kem_hex = kyv_base::hex_encode(service_kem().public_key().to_vec());
  const std::string grant_hex = kyv_base::hex_encode(grant_public().to_vec());
  const std::string x25519_hex = kyv_base::hex_encode(kyv_testing::make_kem_key(1, 3).public_key().to_vec());
  const std::string hybrid_hex = kyv_base::hex_encode(registry_public().to_vec());
  auto sign = [](const std::string& text, ContextKind k = ContextKind::Service) {
    return signed_as<SignedServiceRecord>(k, text);
  };
  auto run = [](const SignedServiceRecord& env) {
    auto r = env.verify(registry_public(), kNow);
    return r ? std::string("ok") : std::string(to_string(r.error()));
  };
  EXPECT_EQ(run(sign(service_json(kNow, kem_hex, grant_hex))), "ok");
  EXPECT_EQ(run(sign(service_json(kNow, kem_hex, grant_hex), ContextKind::Registry)),
            "registry record signature invalid");
  EXPECT_EQ(run(sign(service_json(kNow, kem_hex, grant_hex, 3))), "registry record malformed");
  EXPECT_EQ(run(sign(service_json(kNow - 901, kem_hex, grant_hex))), "registry record is stale");
  // Both keys decode from hex, but each is of another form than its place demands: x25519 for
  // encapsulation, then the hybrid signing key for grants.
  EXPECT_EQ(run(sign(service_json(kNow, x25519_hex, grant_hex))), "registry record malformed");
  EXPECT_EQ(run(sign(service_json(kNow, kem_hex, hybrid_hex))), "registry record malformed");
  // Staleness is reported before the keys are looked at.
  EXPECT_EQ(run(sign(service_json(kNow - 901, x25519_hex, grant_hex))), "registry record is stale");

  const auto rec = sign(service_json(kNow, kem_hex, grant_hex)).verify(registry_public(), kNow);
  ASSERT_TRUE(rec);
  // An absent personal_idps gives an empty list; StrictReaders shows that an explicit null is
  // refused.
  EXPECT_TRUE(rec->personal_idps.empty());
  ASSERT_TRUE(rec->kem_public_key());
  EXPECT_EQ(*rec->kem_public_key(), service_kem().public_key());
}

TEST(RegistryRecords, PinnedRegistryKey) {
  // A key of its own instead of registry_public(), because pinned_registry_key refuses the hybrid
  // form, as the end of this test shows.
  const VerifyingKey registry = kyv_testing::make_signing_key(5, 0x71).verifying_key();
  const VerifyingKey other = grant_public();
  // The key and the fingerprint are separate arguments so that a case can state a fingerprint that
  // is not the key's.
  const auto info_json = [&](const VerifyingKey& announced, const Fingerprint& stated) {
    return fmt::format(
        R"({{"service_id":"svc","kem_public":"{}","grant_public":"{}","registry_public":"{}","registry_fingerprint":"{}"}})",
        kyv_base::hex_encode(service_kem().public_key().to_vec()), kyv_base::hex_encode(other.to_vec()),
        kyv_base::hex_encode(announced.to_vec()), kyv_base::hex_encode(stated));
  };
  const Fingerprint pin = registry.fingerprint();

  auto info = json::read_text<ServiceInfo>(info_json(registry, pin));
  ASSERT_TRUE(info) << info.error().message();
  auto key = info->pinned_registry_key(pin);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, registry);

  Fingerprint wrong = pin;
  // Flips one bit in byte 31, so a comparison that stopped earlier would wrongly succeed.
  wrong[31] ^= 1;
  EXPECT_EQ(info->pinned_registry_key(wrong).error(), RecordError::PinMismatch);

  // The stated fingerprint is never trusted: it matches the pin, the key does not.
  auto lying = json::read_text<ServiceInfo>(info_json(other, pin));
  ASSERT_TRUE(lying);
  EXPECT_EQ(lying->pinned_registry_key(pin).error(), RecordError::PinMismatch);

  // A registry key of another form is refused before any fingerprint is compared.
  auto hybrid = json::read_text<ServiceInfo>(info_json(registry_public(), registry_public().fingerprint()));
  ASSERT_TRUE(hybrid);
  // The pin is this key's own fingerprint, so a comparison would succeed and only the key's form
  // can cause the error.
  EXPECT_EQ(hybrid->pinned_registry_key(registry_public().fingerprint()).error(), RecordError::Malformed);
}

TEST(RegistryRecords, StrictReaders) {
  const std::string id(32, 'a');
  const std::string entry = entry_json(id, "ed25519", "00", "active");
  struct Case { const char* name; std::string got; std::string want; };
  // got is filled while the table is built, so readers of different record types can share it
  // without a stored function. Reading a record does not check the version, the signature or
  // whether a key fits its kind: "00" passes as an ed25519 key here. "e30" is base64 for "{}"
  // without its padding, and is refused for that.
  const Case cases[] = {
      {"entry", read_outcome<KeyEntry>(entry), "ok"},
      {"entry, extra key",
       read_outcome<KeyEntry>(R"({"key_id":")" + id + R"(","kind":"x25519","public_key":"","status":"active","x":1})"),
       "unknown field `x`, expected one of `key_id`, `kind`, `public_key`, `status`"},
      {"entry, unknown kind", read_outcome<KeyEntry>(entry_json(id, "ed448", "", "active")),
       "unknown variant `ed448`, expected one of `ed25519`, `x25519`, `xwing`, `ed25519-mldsa65`, `mlkem1024-p384`, "
       "`ed25519-mldsa87-slhdsa`"},
      {"entry, upper-case status", read_outcome<KeyEntry>(entry_json(id, "xwing", "", "Active")),
       "unknown variant `Active`, expected one of `active`, `retired`, `revoked`"},
      {"entry, short key id", read_outcome<KeyEntry>(entry_json(id.substr(2), "xwing", "", "active")), "*"},
      {"org, kind absent", read_outcome<OrgRecord>(org_json({})), "ok"},
      {"org, kind null", read_outcome<OrgRecord>(org_json({.tail = R"(,"kind":null)"})),
       "invalid type: null, expected a string"},
      {"org, kind Personal", read_outcome<OrgRecord>(org_json({.tail = R"(,"kind":"Personal")"})),
       "unknown variant `Personal`, expected `company` or `personal`"},
      {"org, null agent and e-mail",
       read_outcome<OrgRecord>(org_json({.tail = R"(,"key_agent_url":null,"account_email":null)"})), "ok"},
      {"org, keys missing",
       read_outcome<OrgRecord>(
           R"({"v":4,"org_id":"o","display_name":"d","domain":"x","idp_issuer":"i","issued_at":1})"),
       "missing field `keys`"},
      {"org, duplicate key", read_outcome<OrgRecord>(org_json({.tail = R"(,"org_id":"again")"})),
       "duplicate field `org_id`"},
      {"service, idps null",
       read_outcome<ServiceRecord>(
           R"({"v":4,"service_id":"s","kem_public":"","grant_public":"","issued_at":1,"personal_idps":null})"),
       "invalid type: null, expected an array"},
      {"service, idps",
       read_outcome<ServiceRecord>(
           R"({"v":4,"service_id":"s","kem_public":"","grant_public":"","issued_at":1,"personal_idps":[{"name":"n","issuer":"i","client_id":"c"}]})"),
       "ok"},
      {"envelope, extra key", read_outcome<SignedOrgRecord>(R"({"record":"","signature":"","x":null})"),
       "unknown field `x`, expected `record` or `signature`"},
      {"envelope, unpadded", read_outcome<SignedServiceRecord>(R"({"record":"e30","signature":""})"), "*"},
      {"info, short fingerprint",
       read_outcome<ServiceInfo>(
           R"({"service_id":"s","kem_public":"","grant_public":"","registry_public":"","registry_fingerprint":"00"})"),
       "*"},
  };
  for (const Case& c : cases) {
    // A want of "*" accepts whatever message comes back, as long as the text is refused.
    if (c.want == "*") EXPECT_NE(c.got, "ok") << c.name;
    else EXPECT_EQ(c.got, c.want) << c.name;
  }

  auto e = json::read_text<KeyEntry>(
      entry_json("00112233445566778899AABBCCDDEEFF", "mlkem1024-p384", "ABCDEF", "retired"));
  ASSERT_TRUE(e);
  // Hex is read in either case but written in lower case, so writing does not reproduce the input
  // text.
  EXPECT_EQ(json::to_text(*e),
            R"({"key_id":"00112233445566778899aabbccddeeff","kind":"mlkem1024-p384","public_key":"abcdef","status":"retired"})");
}

TEST(RegistryRecords, SigningKeysIntoTrustStore) {
  const VerifyingKey a = kyv_testing::make_signing_key(0, 0x81).verifying_key();
  const VerifyingKey b = kyv_testing::make_signing_key(3, 0x82).verifying_key();
  const VerifyingKey c = kyv_testing::make_signing_key(0, 0x83).verifying_key();
  const KemSecretKey kem = kyv_testing::make_kem_key(4, 0x84);
  const auto org_b = kyv_format::ident::Identifier::literal("org-b");
  const std::string bad_id = std::string(32, '0');
  auto record = [](std::string org, std::vector<std::string> entries) {
    std::string keys = "[";
    // The comma goes before each entry but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < entries.size(); ++i) keys += (i ? "," : "") + entries[i];
    keys += "]";
    auto r = json::read_text<OrgRecord>(org_json({.org_id = std::move(org), .keys = keys}));
    // The message is streamed only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  };

  {
    // Encapsulation kinds and revoked entries are skipped unread; active and retired are trusted.
    kyv_core::trust::TrustStore store;
    // Of the five entries only a and b reach the store. The second has an id that does not match
    // and bytes that are no key, yet causes no error, because its revoked status is looked at
    // before its key.
    const OrgRecord rec = record("org-b", {entry_of(kem, "mlkem1024-p384", "active"),
                                           entry_json(bad_id, "ed25519", "00ff", "revoked"),
                                           entry_of(a, "ed25519", "active"), entry_of(b, "ed25519-mldsa65", "retired"),
                                           entry_of(c, "ed25519", "revoked")});
    ASSERT_TRUE(rec.add_signing_keys_to(store));
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(store.resolve(org_b, a.key_id()));
    EXPECT_TRUE(store.resolve(org_b, b.key_id()));
    EXPECT_FALSE(store.resolve(org_b, c.key_id()));
  }
  {
    // A key id that is not the key's: refused, and the keys before it stay.
    kyv_core::trust::TrustStore store;
    // The entries are taken in order: a is stored, the second is refused and b is not reached,
    // which leaves a size of 1. A caller therefore cannot take an error to mean that the store is
    // unchanged.
    const OrgRecord rec = record("org-b", {entry_of(a, "ed25519", "active"),
                                           entry_json(bad_id, "ed25519", kyv_base::hex_encode(c.to_vec()), "active"),
                                           entry_of(b, "ed25519-mldsa65", "active")});
    EXPECT_EQ(rec.add_signing_keys_to(store).error(), RecordError::Malformed);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(store.resolve(org_b, a.key_id()));
  }
  {
    // A key of the wrong length for its kind, and an org id that is no identifier.
    kyv_core::trust::TrustStore store;
    EXPECT_EQ(record("org-b", {entry_of(a, "ed25519-mldsa65", "active")}).add_signing_keys_to(store).error(),
              RecordError::Malformed);
    // The entry itself is good, so the error comes from the organisation's name alone; the store
    // files its keys under that identifier.
    EXPECT_EQ(record("Org B", {entry_of(a, "ed25519", "active")}).add_signing_keys_to(store).error(),
              RecordError::Malformed);
    EXPECT_TRUE(store.empty());
    // No entries is a success that adds nothing.
    EXPECT_TRUE(record("org-b", {}).add_signing_keys_to(store));
    EXPECT_TRUE(store.empty());
  }
}

TEST(RegistryRecords, KeyToSealTo) {
  const KemSecretKey first = kyv_testing::make_kem_key(4, 0x91);
  const KemSecretKey second = kyv_testing::make_kem_key(4, 0x92);
  const KemSecretKey retired = kyv_testing::make_kem_key(4, 0x93);
  const KemSecretKey x25519 = kyv_testing::make_kem_key(1, 0x94);
  const VerifyingKey signer = kyv_testing::make_signing_key(0, 0x95).verifying_key();
  auto read = [](std::string keys) { return *json::read_text<OrgRecord>(org_json({.keys = std::move(keys)})); };

  // By index: 0 x25519, 1 retired, 2 a signing key, 3 first, 4 second. The choice must pass over 0
  // although it is active, because only mlkem1024-p384 is sealed to, and over 1 because of its
  // status. Of the two that remain the earlier wins, so the order of entries in the record
  // matters.
  const OrgRecord rec = read("[" + entry_of(x25519, "x25519", "active") + "," + entry_of(retired, "mlkem1024-p384", "retired") +
                             "," + entry_of(signer, "ed25519", "active") + "," + entry_of(first, "mlkem1024-p384", "active") +
                             "," + entry_of(second, "mlkem1024-p384", "active") + "]");
  const auto chosen = rec.active_kem_key();
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(chosen->kem_public_key());
  EXPECT_EQ(*chosen->kem_public_key(), first.public_key());

  EXPECT_FALSE(read("[]").active_kem_key());
  // An active x25519 key is not used as a fallback when no mlkem1024-p384 key exists.
  EXPECT_FALSE(read("[" + entry_of(x25519, "x25519", "active") + "]").active_kem_key());

  // The entry's own key id must name its key; signing kinds give no encapsulation key.
  auto entry = *chosen;
  // entry is a copy, so one flipped bit in its id leaves the chosen entry and the record as they
  // were.
  entry.key_id[0] ^= 1;
  EXPECT_FALSE(entry.kem_public_key());
  EXPECT_FALSE(rec.keys[2].kem_public_key());
  EXPECT_TRUE(rec.keys[0].kem_public_key());  // any status, any encapsulation kind
}

TEST(RegistryRecords, DirectoryPath) {
  // Blanks at the ends are dropped before encoding; the inner one becomes "+", so a real "+" has
  // to be written as %2B. Letter case is kept.
  EXPECT_EQ(kyv_protocol::client::directory_path("  Alice Q+1@example.org\t"),
            "/v1/directory?email=Alice+Q%2B1%40example.org");
  // This is the encoding of HTML forms: * - . _ stay as they are, while ~ becomes %7E, although
  // general URL encoding would leave it alone.
  EXPECT_EQ(kyv_protocol::client::directory_path("a*b-c._~@x"), "/v1/directory?email=a*b-c._%7E%40x");
}
