/*
 * Provides X25519 through libsodium and P-384 through the project's own curve code, with OpenSSL
 * used only to validate received points. Each operation reports bad input by returning false. For
 * P-384, both the peer's point and the scalar are checked before the multiplication runs.
 */
#include "kem/ec.hpp"

#include "kem/p384.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <cstring>

#include "kyv_base/openssl.hpp"

namespace kyv_crypto::kem_detail {
namespace {

// ORs every byte together with no early exit, so the time does not show where the first non-zero
// byte is.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc = static_cast<std::uint8_t>(acc | p[i]);
  return acc == 0;
}

void sodium_ready() {
  // A function-local static is initialised once even with several threads, so every entry point
  // can call this cheaply.
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

namespace x25519 {

void base(std::uint8_t out[32], const std::uint8_t sk[32]) {
  sodium_ready();
  crypto_scalarmult_base(out, sk);
}

bool dh(std::uint8_t out[32], const std::uint8_t sk[32], const std::uint8_t pk[32]) {
  sodium_ready();
  const bool ok = crypto_scalarmult(out, sk, pk) == 0;
  return ok && !all_zero(out, 32);
}

}  // namespace x25519

namespace p384 {
namespace {

// Both constants are big-endian, like the encoded scalars and coordinates they are compared with.
constexpr std::uint8_t kOrder[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf,
    0x58, 0x1a, 0x0d, 0xb2, 0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73};
constexpr std::uint8_t kPrime[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};

// Owns the OpenSSL objects of one point validation; the group is built per call so nothing is shared.
struct Ops {
  // Failures are reported by value; leave no stale errors behind (runs after the frees below).
  struct ClearErrors {
    // Members are destroyed in reverse order, so clear_errors must stay the first one to run last.
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  kyv_base::ossl::EcGroup group{EC_GROUP_new_by_curve_name(NID_secp384r1)};
  kyv_base::ossl::BnCtx ctx{BN_CTX_new()};
  kyv_base::ossl::EcPoint b{group ? EC_POINT_new(group.get()) : nullptr};
  // Must hold before load_point() is called, since that uses all three objects unchecked.
  bool ok() const { return group && ctx && b; }
  // Decodes and validates an untrusted point into `b`.
  bool load_point(kyv_base::ByteView p) {
    if (p.size() != kPointLen || p[0] != 0x04) return false;
    // For equal-length big-endian numbers memcmp order is numeric order, so this rejects
    // coordinates not below the prime.
    if (std::memcmp(p.data() + 1, kPrime, 48) >= 0 || std::memcmp(p.data() + 49, kPrime, 48) >= 0) return false;
    if (EC_POINT_oct2point(group.get(), b.get(), p.data(), p.size(), ctx.get()) != 1) return false;
    if (EC_POINT_is_at_infinity(group.get(), b.get())) return false;
    return EC_POINT_is_on_curve(group.get(), b.get(), ctx.get()) == 1;
  }
};

}  // namespace

bool scalar_in_range(kyv_base::ByteView s) {
  if (s.size() != kScalarLen) return false;
  // borrow of s - n, from the least significant byte up: 1 exactly when s < n.
  std::uint32_t borrow = 0;
  std::uint8_t any = 0;
  for (std::size_t i = kScalarLen; i-- > 0;) {
    // On a negative difference the unsigned value wraps and bit 8 is set: 0x10 - 0x20 gives
    // 0xfffffff0, so the borrow is 1.
    const std::uint32_t d = std::uint32_t(s[i]) - kOrder[i] - borrow;
    borrow = (d >> 8) & 1;
    any = static_cast<std::uint8_t>(any | s[i]);
  }
  // Maps 0 to 0 and 1..255 to 1 without a branch: 0 + 0xff shifts to 0, 1 + 0xff to 1.
  const std::uint32_t nonzero = (std::uint32_t(any) + 0xff) >> 8;
  return (borrow & nonzero) == 1;
}

bool public_from_scalar(kyv_base::ByteView s, std::uint8_t out[97]) {
  // The multiplication gets only scalars from 1 to n - 1.
  if (!scalar_in_range(s)) return false;
  curve::mul_base(s.data(), out);
  return true;
}

bool valid_point(kyv_base::ByteView p) {
  Ops o;
  return o.ok() && o.load_point(p);
}

bool dh(kyv_base::ByteView s, kyv_base::ByteView p, std::uint8_t out[48]) {
  if (!valid_point(p) || !scalar_in_range(s)) return false;
  return curve::mul(s.data(), p.data(), out);
}

}  // namespace p384
}  // namespace kyv_crypto::kem_detail
