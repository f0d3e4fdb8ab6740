#include <gtest/gtest.h>

#include <fmt/format.h>
#include "kyv_base/json_record.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/update.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/update_double.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::update;
using kyv_testing::release_manifest_json;
using kyv_testing::sample_package;
namespace json = kyv_base::json;

namespace {

using Platforms = std::map<std::string, PlatformRelease>;

// A valid manifest padded with notes to exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  const std::string bare = release_manifest_json("2.0.0", {{"linux-x86_64", sample_package()}}, std::string());
  return release_manifest_json("2.0.0", {{"linux-x86_64", sample_package()}}, std::string(size - bare.size(), 'n'));
}

// One real signature, shared: the largest payload that is still accepted.
const SignedReleaseManifest& signed_at_limit() {
  static const SignedReleaseManifest s = kyv_testing::sign_release(manifest_of_size(kMaxPayload));
  return s;
}

std::string read_and_check(std::string_view text) {
  auto m = ReleaseManifest::read_text(text);
  if (!m) return "reader: " + m.error().message();
  auto ok = m->check();
  return ok ? "ok" : ok.error();
}

// The JSON of a manifest with these platform entries given as raw JSON text.
std::string with_platforms(std::string_view platforms_json) {
  return R"({"v":1,"product":"kyv-desktop","version":"1.4.0","released_at":1,"platforms":)" +
         std::string(platforms_json) + "}";
}

std::string entry(std::string_view url, std::string_view size, std::string_view sha, std::string_view sig) {
  return fmt::format(R"({{"url":"{}","size":{},"sha512":"{}","signature":"{}"}})", url, size, sha, sig);
}

const std::string kSha(128, 'c');
const std::string kGood = entry("https://d.example/p", "10", kSha, "s");

}  // namespace

TEST(UpdateVersion, Grammar) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {" 1.2.3 ", Version{1, 2, 3}},
      {"\u3000" "1.2.3\n", Version{1, 2, 3}},
      {"01.2.3", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"999999999.0.999999999", Version{999'999'999, 0, 999'999'999}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.1234567890", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  // Number by number, not as text.
  EXPECT_LT(*parse_version("1.9.0"), *parse_version("1.10.0"));
  EXPECT_LT(*parse_version("1.2.3"), *parse_version("2.0.0"));
  EXPECT_EQ(*parse_version("1.02.3"), *parse_version("1.2.3"));
}

TEST(UpdateManifest, ContentChecks) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {with_platforms("{}"), "ok"},
      {R"({"v":2,"product":"kyv-desktop","version":"1.4.0","released_at":1,"platforms":{}})",
       "unknown manifest version"},
      {R"({"v":1,"product":"Kyv-Desktop","version":"1.4.0","released_at":1,"platforms":{}})",
       "not a release of this app"},
      {R"({"v":1,"product":"kyv-desktop","version":"1.4","released_at":1,"platforms":{}})", "invalid version"},
      // The first check that fails decides, in the order version, product, version string.
      {R"({"v":0,"product":"x","version":"x","released_at":1,"platforms":{}})", "unknown manifest version"},
      // Platform keys.
      {with_platforms(R"({"darwin-aarch64":)" + kGood + R"(,"linux-x86_64":)" + kGood + R"(,"windows-universal":)" +
                      kGood + "}"),
       "ok"},
      {with_platforms(R"({"darwin":)" + kGood + "}"), "unknown platform"},
      {with_platforms(R"({"darwin-arm64":)" + kGood + "}"), "unknown platform"},
      {with_platforms(R"({"macos-aarch64":)" + kGood + "}"), "unknown platform"},
      {with_platforms(R"({"darwin-aarch64-x":)" + kGood + "}"), "unknown platform"},
      {with_platforms(R"({"Linux-x86_64":)" + kGood + "}"), "unknown platform"},
      // Entries are checked in key order, not document order.
      {with_platforms(R"({"windows-x86_64":)" + entry("https://d.example/p", "0", kSha, "s") + R"(,"linux-x86_64":)" +
                      entry("https://d.example/p", "1", std::string(127, 'c'), "s") + "}"),
       "invalid package hash"},
      {with_platforms(R"({"linux-x86_64":)" + kGood + R"(,"darwin-aarch64-x":)" +
                      entry("x", "0", "", "") + "}"),
       "unknown platform"},
      // Hash, size, signature, address.
      {with_platforms(R"({"linux-x86_64":)" + entry("https://d.example/p", "1", std::string(129, 'c'), "s") + "}"),
       "invalid package hash"},
      {with_platforms(R"({"linux-x86_64":)" + entry("https://d.example/p", "1", std::string(127, 'c') + "g", "s") +
                      "}"),
       "invalid package hash"},
      {with_platforms(R"({"linux-x86_64":)" + entry("https://d.example/p", "1", std::string(128, 'F'), "s") + "}"),
       "ok"},
      {with_platforms(R"({"linux-x86_64":)" + entry("https://d.example/p", "0", kSha, "s") + "}"),
       "invalid package entry"},
      {with_platforms(R"({"linux-x86_64":)" + entry("https://d.example/p", "1", kSha, "") + "}"),
       "invalid package entry"},
      {with_platforms(R"({"linux-x86_64":)" + entry("d.example/p", "1", kSha, "s") + "}"), "invalid package entry"},
      {with_platforms(R"({"linux-x86_64":)" + entry("https://", "1", kSha, "s") + "}"), "invalid package entry"},
      // Any scheme will do here; the client's address rule applies to the entry picked later.
      {with_platforms(R"({"linux-x86_64":)" + entry("http://d.example/p", "1", kSha, "s") + "}"), "ok"},
      {with_platforms(R"({"linux-x86_64":)" + entry("ftp://d.example/p", "1", kSha, "s") + "}"), "ok"},
      {with_platforms(R"({"linux-x86_64":)" + entry("urn:kyv:1", "1", kSha, "s") + "}"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_and_check(c.text), c.want) << c.text;
}

TEST(UpdateManifest, StrictReaders) {
  // Notes: absent means empty, null is refused.
  auto bare = ReleaseManifest::read_text(with_platforms("{}"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, "");
  const std::string cases[] = {
      R"({"v":1,"product":"kyv-desktop","version":"1.4.0","released_at":1,"notes":null,"platforms":{}})",
      R"({"v":1,"product":"kyv-desktop","version":"1.4.0","released_at":1,"platforms":{},"channel":"beta"})",
      R"({"v":1,"product":"kyv-desktop","v":1,"version":"1.4.0","released_at":1,"platforms":{}})",
      R"({"v":1,"product":"kyv-desktop","version":"1.4.0","platforms":{}})",
      R"({"v":1,"product":"kyv-desktop","version":"1.4.0","released_at":1,"platforms":[]})",
      R"({"v":-1,"product":"kyv-desktop","version":"1.4.0","released_at":1,"platforms":{}})",
      with_platforms(R"({"linux-x86_64":{"url":"https://d.example/p","size":1,"sha512":")" + kSha +
                     R"(","signature":"s","arch":"x"}})"),
      with_platforms(R"({"linux-x86_64":{"url":"https://d.example/p","size":-1,"sha512":")" + kSha +
                     R"(","signature":"s"}})"),
      with_platforms(R"({"linux-x86_64":{"url":"https://d.example/p","sha512":")" + kSha + R"(","signature":"s"}})"),
      with_platforms("{}") + " x",
  };
  for (const auto& text : cases) EXPECT_FALSE(ReleaseManifest::read_text(text)) << text;
  EXPECT_EQ(ReleaseManifest::read_text(with_platforms("{}") + "\n\t ")->version, "1.4.0");

  // A platform key given twice: the entry given last stands, whatever the first one held.
  auto twice = ReleaseManifest::read_text(with_platforms(R"({"linux-x86_64":{"bogus":1},"linux-x86_64":)" +
                                                         entry("https://d.example/last", "7", kSha, "s") + "}"));
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_EQ(twice->platforms.size(), 1u);
  EXPECT_EQ(twice->platforms.at("linux-x86_64").url, "https://d.example/last");

  // An entry is handed on exactly as received, keys in their order.
  const std::string upper = entry("https://d.example/P?x=1", "18446744073709551615", std::string(128, 'E'), "RW+/=");
  auto e = json::read_text<PlatformRelease>(upper);
  ASSERT_TRUE(e);
  EXPECT_EQ(json::to_text(*e), upper);

  // The envelope: exactly its three keys, Base64 and hex as the wire rules say.
  const auto& s = signed_at_limit();
  const std::string env = json::to_text(s);
  auto back = json::read_text<SignedReleaseManifest>(env);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, s.payload);
  EXPECT_EQ(back->public_key, s.public_key);
  EXPECT_FALSE(json::read_text<SignedReleaseManifest>(env.substr(0, env.size() - 1) + R"(,"x":1})"));
  EXPECT_FALSE(json::read_text<SignedReleaseManifest>(R"({"payload":"","signature":""})"));
  EXPECT_FALSE(json::read_text<SignedReleaseManifest>(R"({"payload":"e30","signature":"","public_key":""})"));
}

TEST(UpdateVerify, SignerSizeSignatureContentInThatOrder) {
  using K = UpdateError::Kind;
  const auto& good = signed_at_limit();
  ASSERT_EQ(good.payload.size(), kMaxPayload);
  const std::string signer = kyv_testing::release_signer();
  std::string upper = signer;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  // A payload of exactly the limit is accepted; the trusted identity may be upper case or
  // carry white space at its ends.
  for (const std::string& trusted : {signer, upper, signer + "\n", "\u00a0 " + upper + "\u3000"}) {
    auto m = good.verify(trusted);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "2.0.0");
    EXPECT_EQ(m->platforms.count(std::string(kPlatformKey)), 1u);
  }

  // Signer first: another trusted identity refuses even a sound signature; a signature is
  // never looked at for an untrusted signer, and only max-form keys can be release keys.
  const auto& other = kyv_testing::suite_keys(2).sender.verifying_key();
  EXPECT_EQ(good.verify(encoding::hex_encode(other.fingerprint())).error().kind(), K::UntrustedSigner);
  EXPECT_EQ(good.verify(signer.substr(1)).error().kind(), K::UntrustedSigner);
  EXPECT_EQ(good.verify(signer + "0").error().kind(), K::UntrustedSigner);
  EXPECT_EQ(good.verify("").error().kind(), K::UntrustedSigner);
  for (int position : {0, 1}) {
    const auto weaker = kyv_testing::suite_keys(position).sender.verifying_key();
    SignedReleaseManifest forged{good.payload, good.signature, weaker.to_vec()};
    auto r = forged.verify(encoding::hex_encode(weaker.fingerprint()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::UntrustedSigner);
  }
  SignedReleaseManifest oversized_untrusted{kyv_base::Bytes(kMaxPayload + 1, ' '), {}, good.public_key};
  EXPECT_EQ(oversized_untrusted.verify(encoding::hex_encode(other.fingerprint())).error().kind(),
            K::UntrustedSigner);

  // Then the size: one byte more (trailing white space, still valid JSON) is too large,
  // before the signature is looked at.
  SignedReleaseManifest over = good;
  over.payload.push_back(' ');
  auto too_large = over.verify(signer);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), UpdateError::malformed("too large"));
  EXPECT_EQ(too_large.error().message(), "the release manifest is malformed: too large");

  // Then the signature, before any fault of the content.
  SignedReleaseManifest tampered = good;
  tampered.payload.back() = ' ';  // "}" made a blank: a broken document and a broken signature
  auto bad = tampered.verify(signer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::BadSignature);
  EXPECT_EQ(bad.error().message(), "the release signature is invalid");
  SignedReleaseManifest cut = good;
  cut.signature.resize(kyv_crypto::keys::kMaxShortSignatureLen);  // the short form is not the context's
  EXPECT_EQ(cut.verify(signer).error().kind(), K::BadSignature);
  SignedReleaseManifest wrong_context = good;
  wrong_context.signature = *kyv_crypto::context::sign_context(kyv_testing::release_key(),
                                                               kyv_crypto::context::ContextKind::Grant,
                                                               good.payload);
  EXPECT_EQ(wrong_context.verify(signer).error().kind(), K::BadSignature);

  EXPECT_EQ(UpdateError::untrusted_signer().message(), "the release is signed by a key this app doesn't trust");
}

TEST(UpdateVerify, SignedButUnacceptableContentIsMalformed) {
  const std::string signer = kyv_testing::release_signer();
  // One signature over a document that is sound JSON but not an acceptable manifest, and
  // one over a text the reader refuses.
  auto v2 = kyv_testing::sign_release(R"({"v":2,"product":"kyv-desktop","version":"1.0.0","released_at":0,"platforms":{}})");
  auto r = v2.verify(signer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the release manifest is malformed: unknown manifest version");

  auto extra = kyv_testing::sign_release(R"({"v":1,"product":"kyv-desktop","version":"1.0.0","released_at":0,"platforms":{},"beta":true})");
  auto e = extra.verify(signer);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), UpdateError::Kind::Malformed);
  EXPECT_NE(e.error().message().find("unknown field `beta`"), std::string::npos) << e.error().message();
}

TEST(UpdateFetch, ThroughTheUpdateEndpoint) {
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  kyv_testing::UpdateDouble endpoint;

  // Nothing published yet: 404 means no update is offered.
  auto none = fetch_manifest(*http, endpoint.base_url() + "/");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  endpoint.publish(release_manifest_json(
      "1.10.0", {{"darwin-aarch64", sample_package("https://d.example/mac")}, {"linux-x86_64", sample_package()}},
      "Faster opening."));
  auto fetched = fetch_manifest(*http, endpoint.base_url());
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched);
  auto manifest = (*fetched)->verify(kyv_testing::release_signer());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->notes, "Faster opening.");
  EXPECT_GT(*parse_version(manifest->version), *parse_version("1.9.3"));
  auto mine = manifest->platforms.find(std::string(kPlatformKey));
  ASSERT_NE(mine, manifest->platforms.end());
  EXPECT_TRUE(client::check_url(mine->second.url, false));

  for (const auto& req : endpoint.server().requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/manifest");
    EXPECT_FALSE(req.header("authorization"));
  }

  // Any other failing status is that status, without reading an error body.
  endpoint.answer(403, R"({"error":"not_authorized","detail":"go away"})");
  auto refused = fetch_manifest(*http, endpoint.base_url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unexpected HTTP status 403");
  endpoint.answer(503, R"({"error":"unavailable"})");
  EXPECT_EQ(fetch_manifest(*http, endpoint.base_url()).error().message(), "unexpected HTTP status 503");

  // The largest valid release travels: a payload of the largest size under a full signature.
  const SignedReleaseManifest& largest = signed_at_limit();
  ASSERT_EQ(largest.signature.size(), kyv_crypto::keys::kMaxFullSignatureLen);
  const std::string largest_text = json::to_text(largest);
  EXPECT_GT(largest_text.size(), 128u << 10);
  EXPECT_LE(largest_text.size(), kMaxEnvelopeJson);
  endpoint.publish(largest);
  auto big = fetch_manifest(*http, endpoint.base_url());
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_TRUE(*big);
  EXPECT_EQ((*big)->payload.size(), kMaxPayload);
  EXPECT_TRUE((*big)->verify(kyv_testing::release_signer()));

  // A 2xx body must be an envelope, and within the cap.
  endpoint.answer(200, R"({"payload":"e30=","signature":""})");
  EXPECT_EQ(fetch_manifest(*http, endpoint.base_url()).error().kind(), ProtocolError::Kind::InvalidResponse);
  endpoint.answer(200, R"({"payload":")" + std::string(kManifestBodyLimit, 'A') + R"(","signature":"","public_key":""})");
  auto huge = fetch_manifest(*http, endpoint.base_url());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ProtocolError::Kind::InvalidResponse);

  // The address rule comes first.
  auto prod = client::ManagedClient::new_(false);
  EXPECT_EQ(fetch_manifest(*prod, endpoint.base_url()).error().kind(), ProtocolError::Kind::InsecureUrl);
}

TEST(UpdatePlatform, KeyOfThisBuildPassesTheManifestRule) {
  EXPECT_EQ(kPlatformKey, "linux-x86_64");
  EXPECT_EQ(read_and_check(with_platforms("{\"" + std::string(kPlatformKey) + "\":" + kGood + "}")), "ok");
}
