#include <gtest/gtest.h>

#include <string>

#include "kyv_base/bytes.hpp"
#include "kyv_crypto/backup.hpp"
#include "kyv_testing/vectors.hpp"
#include "test_values.hpp"

using namespace kyv_crypto::backup;
using kyv_base::Bytes;
using kyv_crypto::error::CryptoError;
using Kind = CryptoError::Kind;

namespace {

// The smallest parameters allowed: cheap enough for every test, also under sanitizers.
constexpr BackupParams kCheap{8, 1, 1};

using kyv_crypto_test::text;

Bytes seal(std::string_view password, std::string_view plain, BackupParams q = kCheap) {
  auto b = seal_with_password(text(password), text(plain), q);
  EXPECT_TRUE(b) << b.error().message();
  return b.value_or(Bytes{});
}

// The kind of failure opening gives, or nullopt when it opens to `plain`.
std::optional<Kind> open_kind(std::string_view password, const Bytes& blob, std::string_view plain = "secret keys") {
  auto r = open_with_password(text(password), blob);
  if (!r) return r.error().kind();
  EXPECT_EQ(std::string(r->begin(), r->end()), plain);
  return std::nullopt;
}

void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(Backup, Argon2idVectors) {
  KYV_VECTOR_OR_SKIP(doc, "argon2id-vectors.json");
  int run = 0;
  for (const auto& v : doc.at("vectors")) {
    const BackupParams q{v.at("m_cost_kib").get<std::uint32_t>(), v.at("t_cost").get<std::uint32_t>(),
                         v.at("parallelism").get<std::uint32_t>()};
    // 256 MiB belongs to the benchmark; 64 MiB is too slow under the sanitizers.
    if (q.m > 65536) continue;
#ifdef KYV_SANITIZED
    if (q.m > 1024) continue;
#endif
    const Bytes password = kyv_testing::unhex(v.at("password"));
    const Bytes salt = kyv_testing::unhex(v.at("salt"));
    const Bytes secret = kyv_testing::unhex(v.at("secret"));
    const Bytes ad = kyv_testing::unhex(v.at("associated_data"));
    const Bytes want = kyv_testing::unhex(v.at("tag"));
    ASSERT_EQ(want.size(), kKeyLen);
    kyv_base::SecretBytes got(kKeyLen);
    ASSERT_TRUE(detail::argon2id(password, salt, secret, ad, q, got.mut_view())) << v.at("id");
    EXPECT_EQ(Bytes(got.begin(), got.end()), want) << v.at("id");
    if (secret.empty() && ad.empty()) {
      auto key = derive(password, salt, q);
      ASSERT_TRUE(key) << v.at("id");
      EXPECT_EQ(Bytes(key->begin(), key->end()), want) << v.at("id");
    }
    ++run;
  }
  EXPECT_GE(run, 2);
}

TEST(Backup, SealAndOpen) {
  // Empty plaintext: the shortest blob.
  const Bytes empty = seal("pw", "");
  EXPECT_EQ(empty.size(), kMinBlobLen);
  EXPECT_EQ(open_kind("pw", empty, ""), std::nullopt);

  const Bytes a = seal("pw", "secret keys");
  const Bytes b = seal("pw", "secret keys");
  ASSERT_EQ(a.size(), kHeadLen + 11 + 16);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{'K', 'Y', 'V', 'B', 'A', 'K', '1', 0}));
  EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 20), (Bytes{8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  // Fresh salt and nonce each time.
  EXPECT_NE(Bytes(a.begin() + 20, a.begin() + 48), Bytes(b.begin() + 20, b.begin() + 48));
  EXPECT_EQ(open_kind("pw", a), std::nullopt);
  EXPECT_EQ(open_kind("pw", b), std::nullopt);
  EXPECT_EQ(open_kind("pW", a), Kind::Decryption);
  EXPECT_EQ(open_kind("", a), Kind::Decryption);

  // The blob carries its own parameters.
  const Bytes lanes = seal("pw", "secret keys", {64, 2, 4});
  EXPECT_EQ(open_kind("pw", lanes), std::nullopt);
  EXPECT_EQ(open_with_password(text("x"), a).error().message(), "authenticated decryption failed");
}

TEST(Backup, ParameterBounds) {
  struct Case { BackupParams q; bool ok; };
  const Case cases[] = {
      {{8, 1, 1}, true},        {{32, 1, 4}, true},          {{1048576, 1, 1}, true},
      {{16, 10, 2}, true},      {{7, 1, 1}, false},          {{0, 1, 1}, false},
      {{1048577, 1, 1}, false}, {{0xffffffff, 1, 1}, false}, {{8, 0, 1}, false},
      {{8, 11, 1}, false},      {{8, 1, 0}, false},          {{64, 1, 5}, false},
      {{31, 1, 4}, false},      {{15, 1, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q.m << "/" << c.q.t << "/" << c.q.p);
    EXPECT_EQ(detail::check_params(c.q).has_value(), c.ok);
    if (c.ok) continue;
    // Refused when sealing, deriving and when found in a blob, before Argon2 runs
    // (libargon2 itself would accept several of these and spend up to 4 GiB on them).
    auto s = seal_with_password(text("pw"), text("x"), c.q);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Kind::InvalidKey);
    EXPECT_EQ(s.error().message(), "invalid key encoding");
    auto d = derive(text("pw"), Bytes(16, 1), c.q);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Kind::InvalidKey);
    Bytes blob = seal("pw", "secret keys");
    put32(blob, 8, c.q.m);
    put32(blob, 12, c.q.t);
    put32(blob, 16, c.q.p);
    EXPECT_EQ(open_kind("pw", blob), Kind::InvalidKey);
  }
  // In bounds but not the sealed ones: the head is authenticated.
  Bytes blob = seal("pw", "secret keys");
  put32(blob, 12, 2);
  EXPECT_EQ(open_kind("pw", blob), Kind::Decryption);
}

TEST(Backup, DamagedBlobs) {
  const Bytes good = seal("pw", "secret keys");
  // One changed bit in each head byte. Bytes 0-7: magic. 8-19: parameters (kept in bounds
  // where the change allows it). 20-47: salt and nonce.
  for (std::size_t i = 0; i < kHeadLen; ++i) {
    Bytes b = good;
    std::optional<Kind> want = Kind::Decryption;
    std::uint8_t flip = 0x01;
    if (i < 8) want = Kind::InvalidKey;
    if (i == 10 || i == 11) flip = 0x80, want = Kind::InvalidKey;  // m beyond 1 GiB
    if (i == 12 || i == 16) want = Kind::InvalidKey;               // t or p of 0
    if (i == 13 || i == 14 || i == 15 || i == 17 || i == 18 || i == 19) want = Kind::InvalidKey;
    b[i] ^= flip;
    EXPECT_EQ(open_kind("pw", b), want) << "head byte " << i;
  }
  for (std::size_t i = kHeadLen; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x40;
    EXPECT_EQ(open_kind("pw", b), Kind::Decryption) << "byte " << i;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(open_kind("pw", longer), Kind::Decryption);
  Bytes shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(open_kind("pw", shorter), Kind::Decryption);

  // Too short or foreign: refused before any derivation.
  const Bytes empty = seal("pw", "");
  EXPECT_EQ(open_kind("pw", Bytes(empty.begin(), empty.end() - 1), ""), Kind::InvalidKey);
  EXPECT_EQ(open_kind("pw", Bytes{}, ""), Kind::InvalidKey);
  Bytes nonzero = empty;
  nonzero[7] = '1';
  EXPECT_EQ(open_kind("pw", nonzero, ""), Kind::InvalidKey);
}
