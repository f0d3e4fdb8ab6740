// Runs the code that handles secrets with those secrets marked undefined, so that memcheck
// reports every branch and every memory index that depends on them. The constant-time test
// runs "check" (no report allowed) and "control" (a deliberate secret branch that memcheck
// must report) under valgrind. Outputs are declassified only where they become public.
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kem/p384.hpp"
#include "simd.hpp"
#include "kyv_base/ct.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_crypto/ml_kem.hpp"

namespace {

using kyv_base::Bytes;
using kyv_base::ByteView;

bool fail(const char* what) {
  std::fprintf(stderr, "ct_probe: %s\n", what);
  return false;
}

template <class T>
void declassify(T& v) {
  KYV_CT_DECLASSIFY(v.data(), v.size());
}

// Decapsulation of a valid and of a tampered ciphertext; dk_pke and z are secret, the
// embedded ek and H(ek) are public.
bool ml_kem_decaps() {
  namespace kem = kyv_crypto::ml_kem;
  const auto p = kem::Params::MlKem1024;
  const auto sz = kem::sizes(p);
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  d.fill(1), z.fill(2), m.fill(3);
  auto kp = kem::keygen_internal(p, d, z);
  auto enc = kem::encaps_internal(p, kp.ek, m);
  if (!enc) return fail("ML-KEM encapsulation");
  const std::size_t dk_pke = sz.dk - sz.ek - 64;
  KYV_CT_SECRET(kp.dk.data(), dk_pke);
  KYV_CT_SECRET(kp.dk.data() + sz.dk - 32, 32);

  auto key = kem::decaps(p, kp.dk, enc->ct);
  if (!key) return fail("ML-KEM decapsulation");
  declassify(*key);
  if (!kyv_base::ct_equal(*key, enc->shared)) return fail("ML-KEM shared secret");

  Bytes tampered = enc->ct;
  tampered[7] ^= 0x01;
  auto rejected = kem::decaps(p, kp.dk, tampered);
  if (!rejected) return fail("ML-KEM decapsulation of a tampered ciphertext");
  declassify(*rejected);
  if (kyv_base::ct_equal(*rejected, enc->shared)) return fail("ML-KEM implicit rejection");
  return true;
}

// Signing with the expanded key (marked secret when it is loaded) and secret randomness; the
// signing loop declassifies each attempt's decision and the challenge.
bool ml_dsa_sign() {
  namespace dsa = kyv_crypto::ml_dsa;
  for (auto ps : {dsa::ParamSet::MlDsa65, dsa::ParamSet::MlDsa87}) {
    std::array<std::uint8_t, 32> seed{}, rnd{};
    seed.fill(4), rnd.fill(5);
    auto sk = dsa::PrivateKey::from_seed(ps, seed);
    if (!sk) return fail("ML-DSA key");
    KYV_CT_SECRET(rnd.data(), rnd.size());
    const std::string_view msg = "constant-time probe";
    auto sig = sk->sign(kyv_base::as_bytes(msg), {}, rnd);
    if (!sig) return fail("ML-DSA signing");
    declassify(*sig);  // published
    auto pk = dsa::PublicKey::decode(ps, sk->public_key());
    if (!pk || !pk->verify(kyv_base::as_bytes(msg), {}, *sig)) return fail("ML-DSA signature");
  }
  return true;
}

// Fixed-base and variable-base multiplication with a secret scalar.
bool p384_mul() {
  namespace curve = kyv_crypto::kem_detail::p384::curve;
  std::array<std::uint8_t, 48> k{}, other{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x11 * i + 1), other[i] = std::uint8_t(0x3d ^ i);
  k[0] = other[0] = 0x7f;  // below the group order
  std::array<std::uint8_t, 97> point{}, pub{};
  curve::mul_base(other.data(), point.data());

  KYV_CT_SECRET(k.data(), k.size());
  curve::mul_base(k.data(), pub.data());
  declassify(pub);  // a public key
  std::array<std::uint8_t, 48> x{};
  bool finite = curve::mul(k.data(), point.data(), x.data());
  KYV_CT_DECLASSIFY(&finite, sizeof finite);
  if (!finite) return fail("P-384 multiplication");
  return pub[0] == 0x04 || fail("P-384 base multiplication");
}

// A deliberate branch on a secret: memcheck must report it.
int control() {
  std::array<std::uint8_t, 1> secret = {0x5a};
  KYV_CT_SECRET(secret.data(), secret.size());
  if (secret[0] == 0x5a) std::puts("ct_probe: control took the secret branch");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "control") return control();
  if (mode != "check") {
    std::fputs("usage: kyv_ct_probe check|control\n", stderr);
    return 2;
  }
  // The vector kernels where this CPU has them, then the portable code.
  std::printf("ct_probe: vector kernels %s\n", kyv_crypto::simd::avx2() ? "checked" : "absent");
  bool ok = ml_kem_decaps() && ml_dsa_sign() && p384_mul();
  kyv_crypto::simd::force_portable(true);
  ok = ok && ml_kem_decaps() && ml_dsa_sign();
  std::puts(ok ? "ct_probe: done" : "ct_probe: failed");
  return ok ? 0 : 1;
}
