/*
 * Tests KEM keys and the HPKE sealing built on them, for X25519, X-Wing and MLKEM1024-P384. Keys
 * are made from 32 secret bytes, their public halves go through the wire form, and a 32-byte share
 * is sealed to them and opened again. Damaged keys, encapsulations and ciphertexts must come back
 * as errors instead of values. The derand calls take the randomness as an argument, which lets a
 * test force a chosen ephemeral value. The last test exchanges sealed shares with a Python helper
 * process in both directions.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include "../src/kem/hpke_internal.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/ml_kem.hpp"
#include "test_values.hpp"

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_crypto::error::CryptoError;
namespace keys = kyv_crypto::keys;
namespace hpke = kyv_crypto::hpke;
namespace ml_kem = kyv_crypto::ml_kem;
using keys::KemPublicKey;
using keys::KemSecretKey;

namespace {

// The order matters: the size tables public_len and enc_len in the tests below are indexed in step
// with this array.
constexpr std::uint8_t kKinds[] = {keys::kind::X25519, keys::kind::XWing, keys::kind::Mlkem1024P384};

using kyv_crypto_test::text;
using kyv_crypto_test::to_bytes;

// The same kind and fill give the same key, so tests can rebuild one at will. The result is
// dereferenced unchecked, so kind must be one that from_kind_bytes accepts.
KemSecretKey key_of(std::uint8_t kind, std::uint8_t fill) {
  return std::move(*KemSecretKey::from_kind_bytes(kind, Bytes(32, fill)));
}

Bytes max_public() { return key_of(keys::kind::Mlkem1024P384, 7).to_public().to_vec(); }

}  // namespace

TEST(KemKeys, GeneratedKeyReloadsFromItsSecretBytes) {
  auto k = KemSecretKey::generate_max();
  EXPECT_EQ(k.kind_code(), keys::kind::Mlkem1024P384);
  auto secret = k.to_bytes();
  ASSERT_EQ(secret.size(), 32u);
  auto again = KemSecretKey::from_kind_bytes(keys::kind::Mlkem1024P384, secret);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_public(), k.to_public());
  const Bytes wire = k.to_public().to_vec();
  EXPECT_EQ(wire.size(), 1665u);
  // The wire form is the 1568-byte ML-KEM-1024 key followed by a 97-byte P-384 point, 1665 in all.
  // Offset 1568 is therefore the point's prefix, and 0x04 marks it as uncompressed.
  EXPECT_EQ(wire[1568], 0x04);
  EXPECT_EQ(k.to_public().key_id(), keys::key_id(keys::kind::Mlkem1024P384, wire));
  EXPECT_NE(KemSecretKey::generate_max().to_public(), k.to_public());
}

TEST(KemKeys, SecretKeysOfEveryKind) {
  // X25519 is 32 bytes, X-Wing is 1184 + 32 = 1216, and MLKEM1024-P384 is 1568 + 97 = 1665.
  const std::size_t public_len[] = {32, 1216, 1665};
  for (int i = 0; i < 3; ++i) {
    const Bytes secret(32, 0x5a);
    auto k = KemSecretKey::from_kind_bytes(kKinds[i], secret);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->kind_code(), kKinds[i]);
    EXPECT_EQ(to_bytes(k->to_bytes()), secret);
    EXPECT_EQ(k->to_public().to_vec().size(), public_len[i]);
    EXPECT_EQ(k->to_public().kind_code(), kKinds[i]);
    auto c = k->clone();
    EXPECT_EQ(c.to_public(), k->to_public());
  }
  // The secret is a well-sized 32 bytes, so the kind code alone must cause the refusal. Codes 0, 3
  // and 5 are the signing kinds of the table in the next test.
  for (std::uint8_t code : {0, 3, 5, 6, 255}) {
    auto k = KemSecretKey::from_kind_bytes(code, Bytes(32, 1));
    ASSERT_FALSE(k.has_value()) << int(code);
    EXPECT_EQ(k.error(), CryptoError::invalid_key());
    EXPECT_EQ(k.error().message(), "invalid key encoding");
  }
  for (std::size_t len : {0, 31, 33, 64}) EXPECT_FALSE(KemSecretKey::from_kind_bytes(4, Bytes(len, 1)).has_value());
}

TEST(KemKeys, ReadingPublicKeys) {
  const Bytes max = max_public();
  const Bytes xwing = key_of(keys::kind::XWing, 7).to_public().to_vec();
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // Cuts from the end or pads with zeros, so the leading bytes stay valid and only the length is
  // wrong.
  auto resized = [](Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
  };
  // An ML-KEM coefficient of 4095 (>= q) in the first slot of the encapsulation key.
  auto overflow = [](Bytes b) {
    // Coefficients are packed as 12 bits, low byte first: the first is b[0] plus the low nibble of
    // b[1] shifted up by 8. The high nibble of b[1] belongs to the second coefficient and is left
    // alone.
    b[0] = 0xff;
    b[1] |= 0x0f;
    return b;
  };
  Bytes off_curve = max;
  // Flips the lowest bit of y while x stays, so the pair no longer satisfies the curve equation.
  off_curve.back() ^= 1;
  Bytes x_is_p = max;  // x = p: not a field element
  {
    const Bytes p = *kyv_base::hex_decode(
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");
    std::copy(p.begin(), p.end(), x_is_p.begin() + 1569);
  }
  struct Case {
    const char* what;
    std::uint8_t kind;
    Bytes bytes;
    bool ok;
  };
  // Each bad row breaks one thing, so a wrongly accepted row points at the missing check. The
  // X25519 rows show that parsing looks at length only: even the zero key is accepted here, and
  // sealing to it is what fails, as DegenerateX25519ValuesFailClosed checks.
  const Case cases[] = {
      {"max key", 4, max, true},
      {"max key, 1664 bytes", 4, resized(max, 1664), false},
      {"max key, 1666 bytes", 4, resized(max, 1666), false},
      {"max key, prefix 0x02", 4, with(max, 1568, 0x02), false},
      {"max key, prefix 0x03", 4, with(max, 1568, 0x03), false},
      {"max key, point off the curve", 4, off_curve, false},
      {"max key, x = p", 4, x_is_p, false},
      {"max key, coefficient >= q", 4, overflow(max), false},
      {"X-Wing-sized key as kind 4", 4, xwing, false},
      {"X-Wing key", 2, xwing, true},
      {"X-Wing key, 1215 bytes", 2, resized(xwing, 1215), false},
      {"X-Wing key, 1217 bytes", 2, resized(xwing, 1217), false},
      {"X-Wing key, coefficient >= q", 2, overflow(xwing), false},
      {"max key as kind 2", 2, max, false},
      {"X25519, zeros", 1, Bytes(32, 0), true},
      {"X25519, all ones", 1, Bytes(32, 0xff), true},
      {"X25519, 31 bytes", 1, Bytes(31, 1), false},
      {"X25519, 33 bytes", 1, Bytes(33, 1), false},
      {"signing kind 0", 0, Bytes(32, 1), false},
      {"signing kind 3", 3, Bytes(32, 1), false},
      {"signing kind 5", 5, max, false},
  };
  for (const auto& c : cases) {
    auto pk = KemPublicKey::from_kind_bytes(c.kind, c.bytes);
    EXPECT_EQ(pk.has_value(), c.ok) << c.what;
    if (pk) {
      // Accepted bytes must come back unchanged. The all-ones X25519 key shows that its unused top
      // bit is not masked away when the key is stored.
      EXPECT_EQ(pk->to_vec(), c.bytes) << c.what;
      EXPECT_EQ(pk->kind_code(), c.kind) << c.what;
    } else {
      EXPECT_EQ(pk.error(), CryptoError::invalid_key()) << c.what;
    }
  }
}

TEST(Hpke, SealAndOpenEveryKind) {
  // X25519 gives 32 bytes, X-Wing a 1088-byte ML-KEM-768 ciphertext plus 32, and MLKEM1024-P384 a
  // 1568-byte ciphertext plus a 97-byte point.
  const std::size_t enc_len[] = {32, 1120, 1665};
  const Bytes share = kyv_base::random_vec(32), info = text("info A");
  for (int i = 0; i < 3; ++i) {
    const auto sk = key_of(kKinds[i], 0x11);
    auto s1 = keys::hpke_ops::seal(sk.to_public(), info, share);
    auto s2 = keys::hpke_ops::seal(sk.to_public(), info, share);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->enc.size(), enc_len[i]);
    // The 32-byte share plus a 16-byte authentication tag.
    EXPECT_EQ(s1->ciphertext.size(), 48u);
    // Every seal draws a fresh encapsulation, so sealing the same share to the same key twice must
    // repeat neither part.
    EXPECT_NE(s1->enc, s2->enc);
    EXPECT_NE(s1->ciphertext, s2->ciphertext);
    auto pt = keys::hpke_ops::open(sk, s1->enc, info, s1->ciphertext);
    ASSERT_TRUE(pt.has_value()) << int(kKinds[i]);
    EXPECT_EQ(to_bytes(*pt), share);

    // Another info, another key of the same kind.
    EXPECT_EQ(keys::hpke_ops::open(sk, s1->enc, text("info B"), s1->ciphertext).error(), CryptoError::envelope_open());
    EXPECT_FALSE(keys::hpke_ops::open(key_of(kKinds[i], 0x12), s1->enc, info, s1->ciphertext).has_value());
    // Any byte of the sealed value changed.
    for (std::size_t at = 0; at < s1->ciphertext.size(); ++at) {
      Bytes ct = s1->ciphertext;
      ct[at] ^= 0x80;
      ASSERT_FALSE(keys::hpke_ops::open(sk, s1->enc, info, ct).has_value()) << at;
    }
    // Bytes across the encapsulated key: the ML-KEM part, the classical part, the last byte.
    for (std::size_t at : {std::size_t{0}, enc_len[i] / 2, enc_len[i] > 33 ? enc_len[i] - 33 : 1, enc_len[i] - 1}) {
      Bytes enc = s1->enc;
      enc[at] ^= 0x01;
      EXPECT_FALSE(keys::hpke_ops::open(sk, enc, info, s1->ciphertext).has_value()) << at;
    }
  }
}

TEST(Hpke, MalformedEncapsulatedKeysAreRefused) {
  const auto sk = key_of(keys::kind::Mlkem1024P384, 0x21);
  const Bytes info = text("i");
  auto s = keys::hpke_ops::seal(sk.to_public(), info, Bytes(32, 9));
  ASSERT_TRUE(s.has_value());
  const auto xwing = key_of(keys::kind::XWing, 0x21);
  auto sx = keys::hpke_ops::seal(xwing.to_public(), info, Bytes(32, 9));
  ASSERT_TRUE(sx.has_value());

  Bytes prefix02 = s->enc;
  prefix02[1568] = 0x02;
  Bytes off_curve = s->enc;
  // x fills bytes 1569 to 1616 of the encapsulation, so this changes x under an unchanged y.
  off_curve[1600] ^= 0x04;
  const Bytes cases[] = {sx->enc, Bytes(s->enc.begin(), s->enc.end() - 1), prefix02, off_curve, Bytes{}};
  for (const auto& enc : cases) {
    auto r = keys::hpke_ops::open(sk, enc, info, s->ciphertext);
    ASSERT_FALSE(r.has_value()) << enc.size();
    // The message is the same whichever way the encapsulation is malformed, so a caller learns
    // only that opening failed.
    EXPECT_EQ(r.error().message(), "key share could not be unwrapped");
  }
  // An MLKEM1024-P384 encapsulated key against an X-Wing key, and a 47-byte sealed value.
  EXPECT_FALSE(keys::hpke_ops::open(xwing, s->enc, info, sx->ciphertext).has_value());
  EXPECT_FALSE(keys::hpke_ops::open(xwing, sx->enc, info, Bytes(sx->ciphertext.begin(), sx->ciphertext.end() - 1)));
  // 15 bytes cannot even hold the 16-byte tag, so the length has to be checked before the tag size
  // is taken off it.
  EXPECT_FALSE(keys::hpke_ops::open(xwing, sx->enc, info, Bytes(15, 0)).has_value());
}

// An all-zero X25519 result fails closed in every KEM that has an X25519 half.
TEST(Hpke, DegenerateX25519ValuesFailClosed) {
  const Bytes zero32(32, 0);
  // Sealing to an X25519 key or an X-Wing key whose X25519 part is the point u = 0.
  auto pk1 = KemPublicKey::from_kind_bytes(keys::kind::X25519, zero32);
  ASSERT_TRUE(pk1.has_value());
  auto r1 = keys::hpke_ops::seal(*pk1, {}, Bytes(32, 1));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "encryption failed");
  Bytes xw = key_of(keys::kind::XWing, 3).to_public().to_vec();
  // The X25519 key is the last 32 bytes of an X-Wing public key. The ML-KEM part stays valid, so
  // only the classical half can make the seal fail.
  std::fill(xw.end() - 32, xw.end(), 0);
  auto pk2 = KemPublicKey::from_kind_bytes(keys::kind::XWing, xw);
  ASSERT_TRUE(pk2.has_value());
  EXPECT_EQ(keys::hpke_ops::seal(*pk2, {}, Bytes(32, 1)).error(), CryptoError::encryption());

  // Decapsulating an X-Wing ciphertext whose X25519 part is low order gives no secret at all.
  const auto sk = key_of(keys::kind::XWing, 3);
  // X-Wing takes 64 bytes of encapsulation randomness, 32 for ML-KEM and 32 for the X25519
  // ephemeral key.
  auto e = hpke::encap_derand(sk.public_key(), Bytes(64, 0x42));
  ASSERT_TRUE(e.has_value());
  // The untouched encapsulation opens, which ties the failure below to the zeroed half.
  EXPECT_TRUE(hpke::decap(sk, e->enc).has_value());
  Bytes enc = e->enc;
  std::fill(enc.end() - 32, enc.end(), 0);
  EXPECT_FALSE(hpke::decap(sk, enc).has_value());
  const auto sk1 = key_of(keys::kind::X25519, 3);
  EXPECT_FALSE(hpke::decap(sk1, zero32).has_value());
}

// The ephemeral P-384 scalar must be in [1, n-1]; an out-of-range draw is an error, not a crash.
TEST(Hpke, OutOfRangeEphemeralScalarIsRefused) {
  const auto sk = key_of(keys::kind::Mlkem1024P384, 5);
  // The first 32 bytes are the ML-KEM randomness and the last 48 the P-384 scalar. Only the scalar
  // is varied: all 0xff lies above n-1 and all zeros lies below 1.
  Bytes r(80, 0x33);
  std::fill(r.begin() + 32, r.end(), 0xff);
  EXPECT_EQ(hpke::seal_derand(sk.public_key(), {}, Bytes(32, 1), r).error(), CryptoError::encryption());
  std::fill(r.begin() + 32, r.end(), 0x00);
  EXPECT_FALSE(hpke::seal_derand(sk.public_key(), {}, Bytes(32, 1), r).has_value());
  // The scalar is big-endian, so setting its last byte makes it 1, the smallest legal value, and
  // the seal must now succeed and open.
  r[79] = 1;
  auto ok = hpke::seal_derand(sk.public_key(), {}, Bytes(32, 1), r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(keys::hpke_ops::open(sk, ok->enc, {}, ok->ciphertext).has_value());
}

// The Python cryptography package as an independent implementation of all three configurations.
namespace {

// The helper is looked for beside the data directory. The directory must be given without a
// trailing slash, since parent_path would then strip just the slash.
std::string script_path() {
  return (std::filesystem::path(KYV_TEST_DATA_DIR).parent_path() / "hpke_crosscheck.py").string();
}

// Runs the helper with hex arguments only: its exit status and standard output.
std::pair<int, std::string> run_helper(const std::string& args) {
  // Only the script path is quoted; args reach the shell as they are, so they must stay digits,
  // hex and spaces. Error output is dropped.
  const std::string cmd = "python3 '" + script_path() + "' " + args + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {-1, {}};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  // pclose returns a wait status, which has to be unpacked. A helper killed by a signal yields -1,
  // as does a pipe that could not be opened.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

// Each configuration both ways: Python opens what we seal, and we open what Python seals.
TEST(HpkeSecondOpinion, PythonCryptographyAgrees) {
  using kyv_base::hex_encode;
  struct One {
    KemSecretKey sk;
    Bytes info, share;
    keys::hpke_ops::Sealed sealed;
  };
  std::vector<One> all;
  std::string args;
  for (std::uint8_t kind : kKinds) {
    const Bytes seed = kyv_base::random_vec(32);
    One o{std::move(*KemSecretKey::from_kind_bytes(kind, seed)), kyv_base::random_vec(40), kyv_base::random_vec(32), {}};
    auto s = keys::hpke_ops::seal(o.sk.to_public(), o.info, o.share);
    ASSERT_TRUE(s.has_value());
    o.sealed = std::move(*s);
    // Seven fields per kind: kind, seed, public key, info, share, encapsulation and ciphertext.
    // The helper reads them by position, so the order here and in the script must change together.
    args += std::to_string(kind) + " " + hex_encode(seed) + " " + hex_encode(o.sk.to_public().to_vec()) + " " +
            hex_encode(o.info) + " " + hex_encode(o.share) + " " + hex_encode(o.sealed.enc) + " " +
            hex_encode(o.sealed.ciphertext) + " ";
    all.push_back(std::move(o));
  }
  auto [status, out] = run_helper(args);
  // 127 is the shell's status for a command it cannot find, and 3 is taken as the helper reporting
  // that its package is absent. Any other nonzero status fails the test.
  if (status == 3 || status == 127) GTEST_SKIP() << "skipped: Python cryptography 48 not installed";
  ASSERT_EQ(status, 0) << "the Python helper failed";
  std::istringstream in(out);
  for (auto& o : all) {
    std::string opened, enc_hex, ct_hex;
    // The reply holds three words per kind, in the order the kinds were sent: the share Python
    // opened, then the encapsulation and ciphertext it sealed itself.
    ASSERT_TRUE(in >> opened >> enc_hex >> ct_hex) << int(o.sk.kind_code());
    EXPECT_EQ(opened, hex_encode(o.share)) << "Python opened kind " << int(o.sk.kind_code());
    auto pt = keys::hpke_ops::open(o.sk, *kyv_base::hex_decode(enc_hex), o.info, *kyv_base::hex_decode(ct_hex));
    ASSERT_TRUE(pt.has_value()) << "sealed by Python to kind " << int(o.sk.kind_code());
    EXPECT_EQ(to_bytes(*pt), o.share);
  }
}
