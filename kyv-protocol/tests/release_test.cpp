/*
 * Exercises the client half of a key release without a network: the session that holds a KEM key
 * and transaction nonce, and the JSON records exchanged with the services. The tests play the
 * service themselves, sealing shares to a session's public key and then opening them, or changing
 * one input at a time to see the open fail. Requests are compared with expected text and
 * encodings, so key order, hex and base64 all count. Answers are reduced to "ok" or the reader's
 * error text, which lets one table hold both accepted and refused input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "kyv_base/json_record.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/release.hpp"
#include "kyv_protocol/release.hpp"
#include "record_fixtures.hpp"

using namespace kyv_protocol;
using kyv_protocol::client::ReleaseSession;
using kyv_format::header::EnvelopeRole;
namespace json = kyv_base::json;

namespace {

using record_fixtures::kId;
using record_fixtures::read_outcome;

// The service's side: a share sealed to the session's key with the release binding.
types::SealedShare seal_for(const kyv_crypto::keys::KemPublicKey& session_key, const types::Id& txn,
                            EnvelopeRole role, const kyv_crypto::schedule::ArtifactId& artifact,
                            const kyv_crypto::schedule::Share& share) {
  // Role, artifact id, transaction nonce and session key all go into the HPKE info. The opening
  // side must arrive at the same info, so a change in one of them makes the unwrap fail.
  const auto info = kyv_crypto::release::info(role, artifact, txn, session_key);
  auto sealed = kyv_crypto::keys::hpke_ops::seal(session_key, info, share.bytes());
  EXPECT_TRUE(sealed);
  return {std::move(sealed->enc), std::move(sealed->ciphertext)};
}

// An empty string passes, because no character outside the set is found. The callers therefore
// check the length as well.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TEST(ReleaseSession, KeysAndNonces) {
  const ReleaseSession a = ReleaseSession::new_();
  const ReleaseSession b = ReleaseSession::new_();
  EXPECT_NE(a.client_key(), b.client_key());
  EXPECT_NE(a.txn(), b.txn());
  EXPECT_NE(a.nonce(), b.nonce());
  EXPECT_EQ(a.nonce(), a.nonce());
  // The nonce is derived from the public key and the transaction nonce, not drawn at random on
  // each call. That is why two calls on one session agree, and why a token carrying it names
  // exactly this session.
  EXPECT_EQ(a.nonce(), kyv_crypto::release::nonce_binding(a.public_key(), a.txn()));
  EXPECT_EQ(a.nonce().size(), 64u);
  EXPECT_TRUE(is_lower_hex(a.nonce()));
  // An ML-KEM-1024 public key is 1568 bytes and an uncompressed P-384 point is 97, which makes
  // 1665 for the hybrid key.
  EXPECT_EQ(a.client_key().size(), 1665u);
  EXPECT_EQ(a.public_key().kind_code(), kyv_crypto::keys::kind::Mlkem1024P384);
}

// A share opens only with the session, file and role it was sealed for, and only when its
// ciphertext is exactly 48 bytes.
TEST(ReleaseSession, OpenIsBoundToSessionFileAndRole) {
  const ReleaseSession session = ReleaseSession::new_();
  const ReleaseSession other = ReleaseSession::new_();
  const kyv_crypto::schedule::ArtifactId artifact{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // One flipped bit is enough for a different file or transaction: the last id byte goes from 16
  // to 17, and the rest stays equal.
  auto other_artifact = artifact;
  other_artifact[15] ^= 1;
  auto other_txn = session.txn();
  other_txn[0] ^= 1;
  const auto share = kyv_crypto::schedule::Share::random();

  const auto good = seal_for(session.public_key(), session.txn(), EnvelopeRole::Service, artifact, share);
  auto opened = session.open_service_share(artifact, good);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->bytes().begin(), opened->bytes().end(), share.bytes().begin()));
  // The same share sealed under the recipient role opens when that role is asked for. This shows
  // that the role cases below fail through the mismatch and not through a bad seal.
  const auto agent = seal_for(session.public_key(), session.txn(), EnvelopeRole::Recipient, artifact, share);
  EXPECT_TRUE(session.open(EnvelopeRole::Recipient, artifact, agent));

  // These copies break the lengths by one byte on either side of what is accepted: 47 and 49 bytes
  // of ciphertext, and an encapsulated key one byte short.
  auto short_ct = good;
  short_ct.ciphertext.pop_back();
  auto long_ct = good;
  long_ct.ciphertext.push_back(0);
  auto short_enc = good;
  short_enc.encapped_key.pop_back();

  // The session is held by reference, so both sessions must outlive the table. The share is a
  // copy, so each row owns its altered bytes.
  struct Case { const char* name; const ReleaseSession& s; EnvelopeRole role; kyv_crypto::schedule::ArtifactId id;
                types::SealedShare share; };
  const Case cases[] = {
      {"service share opened as recipient", session, EnvelopeRole::Recipient, artifact, good},
      {"agent share opened as service", session, EnvelopeRole::Service, artifact, agent},
      {"another session", other, EnvelopeRole::Service, artifact, good},
      {"another file", session, EnvelopeRole::Service, other_artifact, good},
      {"another transaction nonce", session, EnvelopeRole::Service, artifact,
       seal_for(session.public_key(), other_txn, EnvelopeRole::Service, artifact, share)},
      {"47-byte ciphertext", session, EnvelopeRole::Service, artifact, short_ct},
      {"49-byte ciphertext", session, EnvelopeRole::Service, artifact, long_ct},
      {"short encapsulated key", session, EnvelopeRole::Service, artifact, short_enc},
  };
  // Every row must give the same kind and the same text, whether a length or the binding was
  // wrong. A caller learns that the unwrap failed but not which check refused it.
  for (const Case& c : cases) {
    auto r = c.s.open(c.role, c.id, c.share);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Crypto) << c.name;
    EXPECT_EQ(r.error().message(), "key share could not be unwrapped") << c.name;
  }
}

TEST(ReleaseRecords, RequestBodies) {
  const ReleaseSession session = ReleaseSession::new_();
  const types::ReleaseRequest req{.header_region = {1, 2, 3},
                                  .trailer = {4},
                                  .id_token = "tok",
                                  .client_key = session.client_key(),
                                  .txn = session.txn()};
  // ordered_json keeps the keys in the order they were written. The default nlohmann::json sorts
  // them, which would hide a change of field order.
  const auto body = nlohmann::ordered_json::parse(json::to_text(req));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"header_region", "trailer", "id_token", "client_key", "txn"}));
  // Byte fields travel as padded base64: {1, 2, 3} becomes "AQID" and the single byte 4 becomes
  // "BA==".
  EXPECT_EQ(body.value("header_region", ""), "AQID");
  EXPECT_EQ(body.value("trailer", ""), "BA==");
  const std::string client_key = body.value("client_key", ""), txn = body.value("txn", "");
  // The key and the transaction nonce are hex instead, two digits a byte: 1665 bytes give 3330
  // digits and 16 bytes give 32.
  EXPECT_EQ(client_key.size(), 3330u);
  EXPECT_TRUE(is_lower_hex(client_key));
  EXPECT_EQ(txn.size(), 32u);
  EXPECT_TRUE(is_lower_hex(txn));

  // The grant goes back exactly as read, in its own key order, its id in lower case.
  const auto grant = json::read_text<grant::SignedGrant>(
      R"({"key_id":"00112233445566778899AABBCCDDEEFF","signature":"c2ln","payload":"cGF5"})");
  ASSERT_TRUE(grant) << grant.error().message();
  // An empty initialiser leaves the transaction nonce all zero, hence the 32 zeros in the expected
  // text. The agent's request has no trailer field.
  types::AgentReleaseRequest agent{.header_region = {9}, .id_token = "t", .client_key = {0xAB}, .txn = {},
                                   .grant = *grant};
  EXPECT_EQ(json::to_text(agent),
            R"({"header_region":"CQ==","id_token":"t","client_key":"ab","txn":"00000000000000000000000000000000",)"
            R"("grant":{"payload":"cGF5","signature":"c2ln","key_id":"00112233445566778899aabbccddeeff"}})");

  // The session fills in its own key and transaction nonce, so the caller supplies just the file's
  // parts and the mode.
  const auto personal = session.personal_request(std::vector<std::uint8_t>{7}, std::vector<std::uint8_t>{8},
                                                 personal::ReleaseMode::View);
  EXPECT_EQ(personal.client_key, session.client_key());
  EXPECT_EQ(personal.txn, session.txn());
  const auto pbody = nlohmann::ordered_json::parse(json::to_text(personal));
  // Header region, trailer, client key, transaction nonce and mode make five, so no ID token is
  // sent for a personal file.
  EXPECT_EQ(pbody.size(), 5u);
  EXPECT_EQ(pbody.value("header_region", ""), "Bw==");
  EXPECT_EQ(pbody.value("trailer", ""), "CA==");
  EXPECT_EQ(pbody.value("mode", ""), "view");
  // The mode is written last, which lets the end of the text be compared although the key and
  // nonce before it are random.
  const std::string save = json::to_text(session.personal_request({}, {}, personal::ReleaseMode::Save));
  EXPECT_TRUE(save.ends_with(R"(,"mode":"save"})")) << save;

  // Bytes not listed in an initialiser are zero, so {0, 1} is written as 0001 followed by 28
  // zeros.
  const personal::OpenedReceipt receipt{.artifact_id = {0xFF}, .txn = {0, 1}};
  EXPECT_EQ(json::to_text(receipt),
            R"({"artifact_id":"ff000000000000000000000000000000","txn":"00010000000000000000000000000000"})");
}

TEST(ReleaseRecords, AnswerReaders) {
  const std::string share = R"({"encapped_key":"AAEC","ciphertext":"AwQ="})";
  // Empty payload and signature are accepted on reading: the reader checks the record's shape, and
  // a signature is judged elsewhere.
  const std::string grant = std::string(R"({"payload":"","signature":"","key_id":")") + kId + R"("})";
  struct Case { const char* name; std::string got; std::string want; };
  // A want of "*" means that the read must fail but its wording is left open. Shares and the
  // agent's release answer refuse unknown keys, whereas the agent's key list ignores them, at the
  // top level and inside an entry.
  const Case cases[] = {
      {"release answer", read_outcome<types::ReleaseResponse>(R"({"share":)" + share + R"(,"grant":)" + grant + "}"),
       "ok"},
      {"release answer without grant", read_outcome<types::ReleaseResponse>(R"({"share":)" + share + "}"),
       "missing field `grant`"},
      {"share, extra key", read_outcome<types::SealedShare>(R"({"encapped_key":"","ciphertext":"","x":1})"),
       "unknown field `x`, expected `encapped_key` or `ciphertext`"},
      {"grant, 30-digit key id",
       read_outcome<grant::SignedGrant>(R"({"payload":"","signature":"","key_id":"00112233445566778899aabbccdd"})"),
       "*"},
      {"agent answer, extra key", read_outcome<types::AgentReleaseResponse>(R"({"share":)" + share + R"(,"x":1})"),
       "unknown field `x`, expected `share`"},
      {"agent keys, extra keys",
       read_outcome<types::AgentKeys>(std::string(R"({"org_id":"o","keys":[{"key_id":")") + kId +
                                      R"(","kind":"mlkem1024-p384","status":"active"}],"version":2})"),
       "ok"},
      {"agent keys, unknown kind",
       read_outcome<types::AgentKeys>(std::string(R"({"org_id":"o","keys":[{"key_id":")") + kId +
                                      R"(","kind":"rsa"}]})"),
       "*"},
      {"agent keys, keys missing", read_outcome<types::AgentKeys>(R"({"org_id":"o"})"), "missing field `keys`"},
  };
  for (const Case& c : cases) {
    if (c.want == "*") EXPECT_NE(c.got, "ok") << c.name;
    else EXPECT_EQ(c.got, c.want) << c.name;
  }
  auto keys = json::read_text<types::AgentKeys>(std::string(R"({"org_id":"o","keys":[{"key_id":")") + kId +
                                                R"(","kind":"xwing"}]})");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_EQ(keys->keys[0].kind, registry::KeyKindWire::XWing);
}

TEST(ReleaseRecords, PersonalAnswer) {
  using Response = personal::PersonalReleaseResponse;
  const std::string share = R"({"encapped_key":"AAEC","ciphertext":"AwQ="})";
  // The fragment has no braces, so a case can place the status before or after it.
  const std::string pending = std::string(R"("request_id":")") + kId + R"(","expires_at":99)";

  // Here the status comes last, after the fields of its variant. The reader must therefore choose
  // the variant without relying on key order.
  auto p = json::read_text<Response>("{" + pending + R"(,"status":"pending"})");
  ASSERT_TRUE(p) << p.error().message();
  const auto* pend = std::get_if<Response::Pending>(&p->value);
  ASSERT_TRUE(pend);
  // The sender's address is optional, and an absent key reads as no value.
  EXPECT_FALSE(pend->sender_email);
  EXPECT_EQ(pend->expires_at, 99);
  EXPECT_EQ(pend->request_id[1], 0x11);

  auto r = json::read_text<Response>(R"({"status":"released","share":)" + share + "}");
  ASSERT_TRUE(r) << r.error().message();
  const auto* rel = std::get_if<Response::Released>(&r->value);
  ASSERT_TRUE(rel);
  // Without a view_only key the answer counts as not view only.
  EXPECT_FALSE(rel->view_only);
  EXPECT_EQ(rel->share.encapped_key, (kyv_base::Bytes{0, 1, 2}));

  struct Case { const char* name; std::string text; std::string want; };
  // The status is matched by exact case and may appear once. It also decides which keys are
  // allowed, so expires_at is refused in a released answer although a pending one requires it.
  const Case cases[] = {
      {"pending with sender", R"({"status":"pending",)" + pending + R"(,"sender_email":"s@x"})", "ok"},
      {"released, view only", R"({"share":)" + share + R"(,"view_only":true,"status":"released"})", "ok"},
      {"upper-case status", R"({"status":"Released","share":)" + share + "}",
       "unknown variant `Released`, expected `pending` or `released`"},
      {"no status", R"({"share":)" + share + "}", "missing field `status`"},
      {"status twice", R"({"status":"released","share":)" + share + R"(,"status":"released"})",
       "duplicate field `status`"},
      {"key of the other variant", R"({"status":"released","share":)" + share + R"(,"expires_at":1})",
       "unknown field `expires_at`, expected one of `status`, `share`, `view_only`"},
      {"pending without expiry", std::string(R"({"status":"pending","request_id":")") + kId + R"("})",
       "missing field `expires_at`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<Response>(c.text), c.want) << c.name;
}
