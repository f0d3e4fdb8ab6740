// The update source against the update double: what is offered, what is an error, and the
// last test of a downloaded package.
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_client/update.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/update_double.hpp"

namespace {

using kyv_client::ClientError;
using kyv_client::update::AvailableUpdate;
using kyv_client::update::UpdateSource;
using kyv_testing::UpdateDouble;
namespace update = kyv_client::update;
namespace proto = kyv_protocol::update;

std::string outcome(const std::expected<std::optional<AvailableUpdate>, ClientError>& r) {
  if (!r) return r.error().message();
  return *r ? "offers " + (*r)->version : "nothing";
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateDouble server;
  // Must stay below the server: members are built in declaration order, and this one reads the
  // server's base URL. The dereference presumes that the URL and signer are accepted.
  UpdateSource source = *update::update_source_from(server.base_url(), kyv_testing::release_signer());

  void publish(std::string_view version, std::string package_url = "https://downloads.example/kyv.tar.gz") {
    server.publish(kyv_testing::release_manifest_json(
        version, {{"linux-x86_64", kyv_testing::sample_package(std::move(package_url))}}, "Fixes"));
  }
  // Asks the server anew on each call. Where a test streams check() after an expectation, that
  // second request runs only when the expectation fails.
  std::string check(std::string_view running = "1.2.3") {
    return outcome(update::check(source, running, update::platform_key()));
  }
};

TEST_F(UpdateCheck, OffersOnlyANewerReleaseForThisPlatform) {
  publish("1.2.4");
  auto offered = update::check(source, "1.2.3", update::platform_key());
  ASSERT_TRUE(offered.has_value()) << offered.error().message();
  ASSERT_TRUE(offered->has_value());
  const AvailableUpdate& u = **offered;
  // publish passes no release time, so this one comes from the manifest helper.
  EXPECT_EQ(u, (AvailableUpdate{"1.2.4", "Fixes", 1'767'225'600, "linux-x86_64", kyv_testing::sample_package()}));
  // Pins the field names and their order in the JSON text. The digest has 128 characters because
  // SHA-512 is 64 bytes, written as hex.
  EXPECT_EQ(kyv_base::json::to_text(u),
            R"({"version":"1.2.4","notes":"Fixes","released_at":1767225600,"platform":"linux-x86_64","package":{"url":"https://downloads.example/kyv.tar.gz","size":48213504,"sha512":")" +
                std::string(128, 'a') + R"(","signature":"untrusted comment: signature\nRWQ..."}})");

  // The comparison is strict: the same version offers nothing, and a running 1.3.0 isn't taken
  // back to 1.2.4.
  EXPECT_EQ(check("1.2.4"), "nothing");
  EXPECT_EQ(check("1.3.0"), "nothing");
  // Outer spaces and a leading zero are accepted, so this reads as 1.2.3.
  EXPECT_EQ(check(" 01.2.3 "), "offers 1.2.4");
  // The manifest lists linux-x86_64 alone. A platform it lacks is no error, just no offer.
  EXPECT_EQ(outcome(update::check(source, "1.2.3", "darwin-aarch64")), "nothing");
  EXPECT_EQ(check("1.2"), "configuration error: invalid app version \"1.2\"");

  // 2.0.0 is newer and for this platform, which leaves the http scheme as the reason to refuse.
  // The result is an error, not "nothing".
  publish("2.0.0", "http://downloads.example/kyv.tar.gz");
  EXPECT_EQ(check(), "artifact rejected: update refused: insecure download URL");
}

TEST_F(UpdateCheck, StatusesAndSignatures) {
  EXPECT_EQ(check(), "nothing");  // the double answers 404 until something is published
  server.answer(500, "{}");
  EXPECT_EQ(check(), "KYV service unavailable: HTTP 500");
  server.answer(200, "not json");
  EXPECT_TRUE(check().starts_with("invalid response: ")) << check();

  // The version is newer and the platform matches, so the refusal has to come from the signing
  // key, which isn't the one the source was given.
  const auto other = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x11);
  server.publish(kyv_testing::sign_release(
      kyv_testing::release_manifest_json("9.0.0", {{"linux-x86_64", kyv_testing::sample_package()}}), other));
  EXPECT_TRUE(check().starts_with("artifact rejected: update refused: ")) << check();
}

TEST_F(UpdateCheck, TrailingSlashesGiveOneSlash) {
  // Three slashes are trimmed before the path is added; otherwise the manifest URL would hold
  // "////manifest".
  const auto slashed = update::update_source_from(server.base_url() + "///", kyv_testing::release_signer());
  ASSERT_TRUE(slashed.has_value());
  EXPECT_EQ(slashed->manifest_url(), server.base_url() + "/manifest");
  // The names in double braces stay in the endpoint as they are; nothing is filled in here.
  EXPECT_EQ(slashed->updater_endpoint(),
            server.base_url() + "/updater/{{target}}/{{arch}}/{{current_version}}");
  publish("1.2.4");
  EXPECT_EQ(outcome(update::check(*slashed, "1.2.3", update::platform_key())), "offers 1.2.4");
  const auto asked = server.server().requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().target, "/manifest");
}

TEST(UpdateSourceRules, SignerAndBase) {
  const std::string signer(64, 'a');
  const std::string upper(64, 'A');
  // Both arguments are trimmed and the signer is lowered, so 64 'A's compare equal to 64 'a's.
  EXPECT_EQ(update::update_source_from("  https://updates.example/v1/updates \n", " " + upper + " "),
            (UpdateSource{"https://updates.example/v1/updates", signer, false}));
  // Plain http is accepted for a loopback host, and the third field records that. The same URL
  // with another host is refused below.
  EXPECT_EQ(update::update_source_from("http://localhost:8080/u", signer),
            (UpdateSource{"http://localhost:8080/u", signer, true}));
  EXPECT_EQ(update::update_source_from("http://[::1]/u", signer)->allow_loopback_http, true);
  EXPECT_EQ(update::update_source_from("http://updates.example/u", signer), std::nullopt);
  EXPECT_EQ(update::update_source_from("not a url", signer), std::nullopt);
  EXPECT_EQ(update::update_source_from("https://u.example", ""), std::nullopt);
  // A signer is exactly 64 hex digits: 63 fail by length, and 63 plus "g" fail by alphabet.
  EXPECT_EQ(update::update_source_from("https://u.example", std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(update::update_source_from("https://u.example", std::string(63, 'a') + "g"), std::nullopt);
  EXPECT_EQ(update::platform_key(), "linux-x86_64");
  // This build names no release key: no updates are offered.
  EXPECT_EQ(update::update_source(), std::nullopt);
}

TEST(VerifyPackage, SizeThenDigestInEitherCase) {
  std::string bytes = "the package";
  const std::string digest = kyv_base::hex_encode(kyv_crypto::hash::sha512(kyv_base::as_bytes(bytes)));
  std::string upper = digest;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  proto::PlatformRelease release{"https://d.example/p", bytes.size(), upper, "sig"};
  EXPECT_TRUE(update::verify_package(kyv_base::as_bytes(bytes), release).has_value());
  release.sha512 = digest;
  EXPECT_TRUE(update::verify_package(kyv_base::as_bytes(bytes), release).has_value());

  const std::string refused = "artifact rejected: update refused: the download doesn't match the signed release";
  // Holds release by reference, so each edit below changes what the next call verifies against.
  auto message = [&](std::string_view b) {
    auto r = update::verify_package(kyv_base::as_bytes(b), release);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(bytes + "x"), refused);
  release.size += 1;  // the right bytes against a size one larger
  EXPECT_EQ(message(bytes), refused);
  // Restores the size, so that the next refusal can only come from the digest.
  release.size -= 1;
  std::string changed = bytes;
  // Flips one bit of the space, which becomes "!". The length stays 11, so the size check passes.
  changed[3] ^= 1;
  EXPECT_EQ(message(changed), refused);
  // A digest of 127 digits is refused with the same message as a wrong one.
  release.sha512 = digest.substr(1);
  EXPECT_EQ(message(bytes), refused);
}

}  // namespace
