// Our P-384 multiplications against OpenSSL's, on chosen and random scalars and points.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <random>
#include <vector>

#include "../src/kem/ec.hpp"
#include "kyv_testing/vectors.hpp"

namespace p384 = kyv_crypto::kem_detail::p384;
using kyv_base::Bytes;
using kyv_testing::unhex;

namespace {

const char* const kOrderHex =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";

// Reference results from OpenSSL's generic code.
struct Reference {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp384r1);
  BN_CTX* ctx = BN_CTX_new();
  ~Reference() {
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
  }
  // s * P (P = G when point is empty), uncompressed.
  Bytes mul(const Bytes& s, const Bytes& point = {}) const {
    BIGNUM* k = BN_bin2bn(s.data(), int(s.size()), nullptr);
    EC_POINT* r = EC_POINT_new(group);
    EC_POINT* p = EC_POINT_new(group);
    Bytes out(97);
    // Any failure ends in an empty result. The point at infinity does too, because it encodes to
    // one byte and not 97.
    bool ok = k && r && p;
    // EC_POINT_mul has one scalar slot for G and another for a given point, hence the two calls. A
    // given point is decoded first, which also rejects one that is off the curve.
    if (ok && point.empty())
      ok = EC_POINT_mul(group, r, k, nullptr, nullptr, ctx) == 1;
    else if (ok)
      ok = EC_POINT_oct2point(group, p, point.data(), point.size(), ctx) == 1 &&
           EC_POINT_mul(group, r, nullptr, p, k, ctx) == 1;
    ok = ok && EC_POINT_point2oct(group, r, POINT_CONVERSION_UNCOMPRESSED, out.data(), 97, ctx) == 97;
    // The free functions accept null, so this cleanup also serves an allocation that failed.
    BN_free(k);
    EC_POINT_free(r);
    EC_POINT_free(p);
    if (!ok) out.clear();
    return out;
  }
};

// Left-pads to the 48 bytes a scalar needs, so "0100" becomes 46 zero bytes, then 01 00. The input
// must not exceed 48 bytes, or the pad count would wrap around.
Bytes from_hex_padded(const char* hex) {
  Bytes b = unhex(hex);
  b.insert(b.begin(), 48 - b.size(), 0);
  return b;
}

// n - d for a small d.
Bytes order_minus(unsigned d) {
  Bytes n = unhex(kOrderHex);
  n[47] = static_cast<std::uint8_t>(n[47] - d);  // n ends in 0x73, so no borrow for d < 0x73
  return n;
}

// Scalars whose windows are empty, full, or switch at awkward places.
std::vector<Bytes> chosen_scalars() {
  // 0x0f, 0x10 and 0x11 lie around a four-bit boundary, and the repeated 0f and f0 patterns
  // alternate zero and full half-bytes. The values just under n test the upper end of the range,
  // where n - 1 must give -G.
  std::vector<Bytes> v = {
      from_hex_padded("01"),
      from_hex_padded("02"),
      from_hex_padded("03"),
      from_hex_padded("0f"),
      from_hex_padded("10"),
      from_hex_padded("11"),
      from_hex_padded("ff"),
      from_hex_padded("0100"),
      from_hex_padded("8000000000000000000000000000000000000000000000000000000000000000"
                      "00000000000000000000000000000000"),  // 2^383: one digit at the top
      from_hex_padded("10000000000000000000000000000000000000000000000000000000000000000"
                      "0000000000000000000000000000001"),  // the two ends only
      from_hex_padded("ffffffffffffffffffffffffffffffffffffffffffffffff"),  // 192 one bits
      from_hex_padded("ffffffffffffffffffffffffffffffffffffffffffffffff"
                      "000000000000000000000000000000000000000000000000"),
      from_hex_padded("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"
                      "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"),
      from_hex_padded("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
                      "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"),
      order_minus(1),
      order_minus(2),
      order_minus(16),
  };
  return v;
}

Bytes random_scalar(std::mt19937_64& rng) {
  Bytes s(48);
  // Out-of-range draws are thrown away whole, not reduced, which keeps the result uniform over 1
  // to n-1. As n starts with 192 one bits, a second draw is hardly ever needed.
  do {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  } while (!p384::scalar_in_range(s));
  return s;
}

std::string hex_of(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

}  // namespace

TEST(P384Mul, BaseMatchesOpenSsl) {
  Reference ref;
  // The seed is fixed, so a failing random scalar turns up again on the next run.
  std::mt19937_64 rng(384);
  std::vector<Bytes> scalars = chosen_scalars();
  for (int i = 0; i < 200; ++i) scalars.push_back(random_scalar(rng));
  for (const Bytes& s : scalars) {
    std::uint8_t out[97];
    ASSERT_TRUE(p384::public_from_scalar(s, out)) << hex_of(s);
    EXPECT_EQ(Bytes(out, out + 97), ref.mul(s)) << hex_of(s);
  }
}

TEST(P384Mul, VariablePointMatchesOpenSsl) {
  Reference ref;
  std::mt19937_64 rng(7);
  // G itself, -G (same x, other y) and random points; each against the chosen scalars and random ones.
  std::vector<Bytes> points = {ref.mul(from_hex_padded("01")), ref.mul(order_minus(1))};
  for (int i = 0; i < 6; ++i) points.push_back(ref.mul(random_scalar(rng)));
  for (const Bytes& p : points) {
    ASSERT_TRUE(p384::valid_point(p));
    std::vector<Bytes> scalars = chosen_scalars();
    for (int i = 0; i < 25; ++i) scalars.push_back(random_scalar(rng));
    for (const Bytes& s : scalars) {
      std::uint8_t x[48];
      ASSERT_TRUE(p384::dh(s, p, x)) << hex_of(s) << " * " << hex_of(p);
      const Bytes want = ref.mul(s, p);
      // Stops before the slice below, which would read past the end of an empty reference result.
      ASSERT_EQ(want.size(), 97u);
      // dh returns only the x coordinate, so it is compared with bytes 1 to 48 of the reference,
      // after the prefix and before y.
      EXPECT_EQ(Bytes(x, x + 48), Bytes(want.begin() + 1, want.begin() + 49)) << hex_of(s) << " * " << hex_of(p);
    }
  }
}

// The range checks still guard both multiplications, and a bad point is refused before any.
TEST(P384Mul, RefusesOutOfRangeScalarsAndBadPoints) {
  Reference ref;
  const Bytes g = ref.mul(from_hex_padded("01"));
  Bytes n_plus_1 = unhex(kOrderHex);
  // The last byte goes from 0x73 to 0x74, so no carry is needed.
  n_plus_1[47] += 1;
  // Zero, n, n + 1 and the largest 48-byte value have the right length but a bad range. The 47-
  // and 49-byte scalars have the wrong length.
  const std::vector<Bytes> bad_scalars = {Bytes(48, 0),    unhex(kOrderHex), n_plus_1,
                                          Bytes(48, 0xff), Bytes(47, 1),     Bytes(49, 1)};
  for (const Bytes& s : bad_scalars) {
    // Sized for the 97-byte public point; dh needs only the first 48 bytes of it.
    std::uint8_t out[97];
    EXPECT_FALSE(p384::public_from_scalar(s, out)) << hex_of(s);
    EXPECT_FALSE(p384::dh(s, g, out)) << hex_of(s);
  }
  Bytes off_curve = g;
  off_curve[96] ^= 1;
  Bytes infinity_like(97, 0);
  // The encoding claims the point (0, 0), which is not on P-384 because the curve's constant term
  // is not zero.
  infinity_like[0] = 0x04;
  Bytes x_is_p = g;
  // The temporary from unhex lives until the whole memcpy statement ends, so its data pointer
  // stays valid for the copy.
  std::memcpy(x_is_p.data() + 1, unhex("ffffffffffffffffffffffffffffffffffffffffffffffff"
                                       "fffffffffffffffeffffffff0000000000000000ffffffff")
                                     .data(),
              48);
  Bytes compressed(g.begin(), g.begin() + 49);
  // The low prefix bit is the parity of y, so this is a correct compressed encoding of G. It must
  // be refused for its form alone, as only the 97-byte form is accepted.
  compressed[0] = 0x02 | (g[96] & 1);
  for (const Bytes& p : {off_curve, infinity_like, x_is_p, compressed, Bytes(g.begin(), g.end() - 1)}) {
    std::uint8_t x[48];
    // The scalar 1 is in range, so each refusal has to come from the point.
    EXPECT_FALSE(p384::dh(from_hex_padded("01"), p, x)) << hex_of(p);
  }
}
