/*
 * Checks how requests are signed for an account, from the text that is signed up to calls over
 * HTTP. request_message builds the canonical text, sign_request signs it with a device key and a
 * fresh nonce, and the result's headers carry what a service needs to rebuild that text and verify
 * it. The fixture then puts a signature checker behind a local test server and sends requests
 * through the client, covering acceptance, replay, clock difference and refusals made before
 * anything is sent. One key, made once, stands for the account's device throughout.
 */
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/signed_requests.hpp"
#include "kyv_testing/test_server.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::personal;
using kyv_base::Bytes;
using kyv_testing::Reply;
using kyv_testing::ServerRequest;
using kyv_testing::TestServer;
namespace ctx = kyv_crypto::context;

namespace {

// Made on first use and kept until the process ends, so the returned reference stays valid and the
// checker and the device credentials hold the same key.
const kyv_crypto::keys::SigningKey& device_key() {
  static const auto k = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x61);
  return k;
}

// SHA-256 of empty input: a request without a body signs this digest, not a blank line.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Id16 filled(std::uint8_t v) {
  Id16 a;
  a.fill(v);
  return a;
}

}  // namespace

TEST(RequestMessage, SevenLines) {
  // The two ids are filled with different bytes, so swapping the nonce and the key id in the text
  // would show.
  const Id16 key_id = filled(0xab), nonce = filled(0x01);
  const std::string m = request_message("get", "/v1/directory?email=a%40b.example", {}, "acct-1", key_id, 1700000000, nonce);
  EXPECT_EQ(m, std::string("GET\n/v1/directory?email=a%40b.example\n") + kEmptySha256 + "\n1700000000\n" +
                   "01010101010101010101010101010101\nacct-1\n" +
                   "abababababababababababababababab");
  // Seven lines need six line feeds. One more at the end would change the signed bytes, and both
  // sides must build the same text.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 6);
  EXPECT_NE(m.back(), '\n');

  struct Case {
    std::string method;
    std::string first_line;
  };
  // Only ASCII letters are raised: the two bytes of é pass unchanged, and an empty method leaves
  // an empty first line.
  for (const Case& c : {Case{"PATCH", "PATCH"}, Case{"pAtch", "PATCH"}, Case{"m-\xc3\xa9x", "M-\xc3\xa9X"}, Case{"", ""}})
    EXPECT_TRUE(request_message(c.method, "/", {}, "a", key_id, 0, nonce).starts_with(c.first_line + "\n/\n"));

  // The body "null" is hashed as its four bytes and so differs from no body. Searching with the
  // line feeds and the time 0 also fixes where the digest stands.
  const std::string null_body = request_message("POST", "/v1/x", kyv_base::as_bytes("null"), "a", key_id, 0, nonce);
  EXPECT_NE(null_body.find("\n" + kyv_base::hex_encode(kyv_crypto::hash::sha256(kyv_base::as_bytes("null"))) + "\n0\n"),
            std::string::npos);
  EXPECT_NE(request_message("GET", "/", {}, "a", key_id, -42, nonce).find("\n-42\n"), std::string::npos);
}

TEST(SignRequest, SignsTheCanonicalTextUnderTheAccountContext) {
  const auto& key = device_key();
  const auto vk = key.verifying_key();
  const Bytes body = {'{', '}'};
  // The method is given in lower case but verified below as "POST", since the canonical text
  // raises it. The negative time shows that signing applies no clock check.
  auto a = sign_request(key, "acct-1", "post", "/v1/me/files", body, -5);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->account, "acct-1");
  EXPECT_EQ(a->time, -5);
  // The key id follows from the key's kind and public bytes, so anyone holding the public key can
  // work it out.
  EXPECT_EQ(a->key_id, kyv_crypto::keys::key_id(vk.kind_code(), vk.wire_bytes()));
  EXPECT_EQ(a->signature.size(), kyv_crypto::keys::kMaxShortSignatureLen);

  // Rebuilds the text as a service would, taking the key id and nonce from the result because the
  // caller doesn't choose them.
  const std::string msg = request_message("POST", "/v1/me/files", body, "acct-1", a->key_id, -5, a->nonce);
  EXPECT_TRUE(ctx::verify_context(vk, ctx::ContextKind::AccountRequest, kyv_base::as_bytes(msg), a->signature));
  // Another context, or another text, does not verify.
  EXPECT_FALSE(ctx::verify_context(vk, ctx::ContextKind::Grant, kyv_base::as_bytes(msg), a->signature));
  const std::string other = request_message("POST", "/v1/me/file", body, "acct-1", a->key_id, -5, a->nonce);
  EXPECT_FALSE(ctx::verify_context(vk, ctx::ContextKind::AccountRequest, kyv_base::as_bytes(other), a->signature));

  auto h = a->headers();
  // The order is checked by index as well as the names. Below, the key id and nonce travel as hex
  // and the signature as base64.
  const char* names[] = {"kyv-account", "kyv-key-id", "kyv-time", "kyv-nonce", "kyv-signature"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(h[i].first, names[i]);
  EXPECT_EQ(h[0].second, "acct-1");
  EXPECT_EQ(h[1].second, kyv_crypto::keys::hex16(a->key_id));
  EXPECT_EQ(h[2].second, "-5");
  EXPECT_EQ(h[3].second, kyv_base::hex_encode(a->nonce));
  EXPECT_EQ(kyv_base::base64_decode(h[4].second), a->signature);

  // Same arguments, fresh nonce, different signature.
  auto b = sign_request(key, "acct-1", "post", "/v1/me/files", body, -5);
  ASSERT_TRUE(b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
}

TEST(SignRequest, RefusesControlBytesAndClassicalKeys) {
  const auto& key = device_key();
  struct Case {
    std::string method, path, account;
  };
  // Each row puts a control byte in one value. A line feed could add a line to the signed text,
  // and CR LF in the account could start another header. The explicit length 8 keeps the zero
  // byte, where a plain literal would stop after "/v1/me".
  const Case bad[] = {
      {"GET\r", "/v1/me", "a"},
      {"GET", "/v1/me\nGET", "a"},
      {"GET", "/v1/me", "a\r\nkyv-account: b"},
      {"GET", std::string("/v1/me\0x", 8), "a"},
      {"GET", "/v1/\tme", "a"},
      {"GET", "/v1/me", "a\x7f"},
  };
  for (const auto& c : bad) {
    auto r = sign_request(key, c.account, c.method, c.path, {}, 0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), SignError::Kind::ControlCharacter);
  }
  EXPECT_EQ(sign_request(key, "a\n", "GET", "/", {}, 0).error().message(), "the account id contains a control character");
  // Empty values are signed unchanged.
  EXPECT_TRUE(sign_request(key, "", "", "", {}, 0));

  // An Ed25519 key on its own is refused, and the error passes on the crypto library's own
  // message.
  auto classical = kyv_testing::make_signing_key(kyv_crypto::keys::kind::Ed25519, 0x71);
  auto r = sign_request(classical, "a", "GET", "/v1/me", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kyv_crypto::error::CryptoError::wrong_key_kind().message());
}

TEST(SignupNonce, LabelAndLittleEndianLengths) {
  // The second length is over 255 on purpose, so both bytes of its length field matter and their
  // order shows.
  const Bytes sign(32, 0x11), kem(300, 0x22);
  // The label ends with a zero byte, and each key follows its two-byte length, low byte first: 32
  // is 20 00. The lengths mark where one key stops and the next begins.
  Bytes input = {'K', 'Y', 'V', '-', '1', ' ', 's', 'i', 'g', 'n', '-', 'u', 'p', 0x00, 0x20, 0x00};
  input.insert(input.end(), sign.begin(), sign.end());
  input.push_back(0x2c);  // 300 = 0x012c
  input.push_back(0x01);
  input.insert(input.end(), kem.begin(), kem.end());
  const std::string n = signup_nonce(sign, kem);
  EXPECT_EQ(n, kyv_base::hex_encode(kyv_crypto::hash::sha256(input)));
  EXPECT_EQ(n.size(), 64u);
  // Swapping the keys changes the result, so each is tied to its role by position.
  EXPECT_NE(signup_nonce(kem, sign), n);
}

// Each test gets a new checker, server, client and device, so used nonces and recorded requests
// don't carry over from one test to the next.
class SignedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    checker.add_account("acct-1", device_key().verifying_key());
    // Runs the checker before answering. A refusal becomes a 401 whose detail is the checker's
    // reason, which lets the replay test tell why it was turned away.
    auto guarded = [this](const ServerRequest& r) {
      auto ok = checker.check(r);
      if (!ok) return Reply::json(R"({"error":"not_authorized","detail":")" + ok.error() + "\"}", 401);
      return Reply::json(R"({"ok":true})");
    };
    for (const char* m : {"GET", "POST", "PATCH"})
      for (const char* p : {"/v1/me", "/v1/directory", "/v1/personal/opened"}) server.on(m, p, guarded);
    server.start();
  }

  // The handlers use the checker through `this`. Members are destroyed in reverse order, so the
  // server, declared after it, goes first.
  kyv_testing::SignedRequestChecker checker;
  TestServer server;
  // `true` lets the client use the test server's plain address; a client made with `false` refuses
  // it, as a later test shows.
  client::ManagedClient client = *client::ManagedClient::new_(true);
  DeviceCredentials device{device_key(), "acct-1"};
};

TEST_F(SignedCalls, ServiceAcceptsWhatIsSent) {
  const auto base = server.base_url();
  auto get = client.signed_<client::AnyJson>(device, "GET", base, "/v1/me");
  ASSERT_TRUE(get) << get.error().message();
  auto post = client.signed_<client::AnyJson>(device, "POST", base, "/v1/personal/opened",
                                              client::JsonText{R"({"artifact_id":"00"})"});
  ASSERT_TRUE(post) << post.error().message();
  auto unit = client.signed_<client::AnyJson>(device, "PATCH", base, "/v1/me", client::NullBody{});
  ASSERT_TRUE(unit) << unit.error().message();
  // The route is registered without a query, but the query is part of the signed target and must
  // arrive unchanged for the signature to match.
  auto query = client.signed_<client::AnyJson>(device, "GET", base, "/v1/directory?email=a%40b.example");
  ASSERT_TRUE(query) << query.error().message();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The JSON content type exactly with a body.
  EXPECT_FALSE(reqs[0].header("content-type"));
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[3].header("content-type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].body, R"({"artifact_id":"00"})");
  EXPECT_EQ(reqs[2].body, "null");
  EXPECT_EQ(reqs[3].target, "/v1/directory?email=a%40b.example");
}

TEST_F(SignedCalls, ReplayAndStaleTimeRefused) {
  ASSERT_TRUE(client.signed_<client::AnyJson>(device, "GET", server.base_url(), "/v1/me"));
  // The same request again, byte for byte.
  const ServerRequest first = server.requests().at(0);
  // Only the signing headers are copied. execute sends them as given, without signing again, so
  // the old nonce goes out twice.
  client::HttpRequest again{.method = "GET", .url = server.base_url() + "/v1/me"};
  for (const auto& [k, v] : first.headers)
    if (k.starts_with("kyv-")) again.headers.emplace_back(k, v);
  auto replay = client.execute(again);
  // The 401 comes back as an ordinary reply here, so the status and the body can be read.
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  EXPECT_NE(replay->body.find("nonce already used"), std::string::npos);

  // A service whose clock is far from ours refuses the signed time.
  kyv_testing::SignedRequestChecker ahead(300, [] { return unix_now() + 3600; });
  ahead.add_account("acct-1", device_key().verifying_key());
  auto fresh = sign_request(device_key(), "acct-1", "GET", "/v1/me", {}, unix_now());
  ASSERT_TRUE(fresh);
  // The checkers below are called directly with this hand-built request; no server is involved.
  ServerRequest r{.method = "GET", .target = "/v1/me", .path = "/v1/me"};
  for (auto& [k, v] : fresh->headers()) r.headers.emplace_back(std::string(k), v);
  EXPECT_EQ(ahead.check(r).error(), "time outside the window");
  kyv_testing::SignedRequestChecker in_time(300);
  in_time.add_account("acct-1", device_key().verifying_key());
  EXPECT_TRUE(in_time.check(r));
  // A tampered path no longer matches the signature.
  r.target = "/v1/me/history";
  // A new checker is needed because in_time has already accepted this nonce and could refuse the
  // request as a replay instead. Only target was changed, not path, so the signature is shown to
  // cover the target.
  kyv_testing::SignedRequestChecker fresh_checker(300);
  fresh_checker.add_account("acct-1", device_key().verifying_key());
  EXPECT_EQ(fresh_checker.check(r).error(), "bad signature");
}

TEST_F(SignedCalls, RefusalsBeforeSending) {
  auto insecure = client::ManagedClient::new_(false)->signed_<client::AnyJson>(device, "GET", server.base_url(), "/v1/me");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind(), ProtocolError::Kind::InsecureUrl);

  auto bad_path = client.signed_<client::AnyJson>(device, "GET", server.base_url(), "/v1/me\r\nkyv-account: x");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "invalid response: signing the request: the path contains a control character");

  auto classical = kyv_testing::make_signing_key(kyv_crypto::keys::kind::Ed25519, 0x72);
  auto weak = client.signed_<client::AnyJson>({classical, "acct-1"}, "GET", server.base_url(), "/v1/me");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message(),
            "invalid response: signing the request: " + kyv_crypto::error::CryptoError::wrong_key_kind().message());
  // This must stay ahead of the next call, which does reach the server: it shows that the three
  // refusals above sent nothing.
  EXPECT_TRUE(server.requests().empty());

  // The service's refusal of a request signed by a key it does not know.
  auto stranger_key = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x73);
  // The key is of the right kind and the account is known, so the client signs and sends; the
  // refusal comes from the checker, which holds another key for acct-1.
  auto stranger = client.signed_<client::AnyJson>({stranger_key, "acct-1"}, "GET", server.base_url(), "/v1/me");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "not the account's device key");
}
