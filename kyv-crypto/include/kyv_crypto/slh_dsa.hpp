#pragma once
// SLH-DSA (FIPS 205) with the SHA-2 hash functions for n = 32: SLH-DSA-SHA2-256s and -256f.
// Keys and signatures are plain byte strings in the standard's encodings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include "kyv_base/bytes.hpp"

namespace kyv_base {
class Workers;
}

namespace kyv_crypto::slh_dsa {

struct Params {
  const char* name;
  std::size_t n;   // security parameter (bytes); 32 for both sets here
  unsigned h;      // total hypertree height
  unsigned d;      // hypertree layers
  unsigned hp;     // height of one XMSS tree (h / d)
  unsigned a;      // FORS tree height
  unsigned k;      // FORS trees
  unsigned lg_w;   // Winternitz parameter, log2 (4)
  std::size_t m;   // message digest bytes

  std::size_t len1() const { return 8 * n / lg_w; }
  std::size_t len() const { return len1() + 3; }  // len2 = 3 for lg_w = 4 and n of 24 or 32
  std::size_t pk_bytes() const { return 2 * n; }
  std::size_t sk_bytes() const { return 4 * n; }
  std::size_t sig_bytes() const { return n * (1 + k * (1 + a) + h + d * len()); }
};

const Params& sha2_256s();
const Params& sha2_256f();

// Algorithm 18: key pair from the three n-byte seeds. sk_out = SK.seed||SK.prf||PK.seed||PK.root,
// pk_out = PK.seed||PK.root. Seeds of the wrong length give empty outputs.
void keygen_internal(const Params& p, kyv_base::ByteView sk_seed, kyv_base::ByteView sk_prf,
                     kyv_base::ByteView pk_seed, kyv_base::SecretBytes& sk_out, kyv_base::Bytes& pk_out);

// Algorithm 19 over M' as given; opt_rand is n bytes (PK.seed for deterministic signing).
// Empty result when sk or opt_rand has the wrong length. With `workers` of more than one thread
// the independent FORS and XMSS trees are built on all of them; the signature is the same.
kyv_base::Bytes sign_internal(const Params& p, kyv_base::ByteView sk, kyv_base::ByteView m_prime,
                              kyv_base::ByteView opt_rand, kyv_base::Workers* workers = nullptr);

// Pure signing (Algorithm 22): M' = 0x00 || len(ctx) || ctx || msg. nullopt when ctx exceeds
// 255 bytes or sk / opt_rand has the wrong length. `workers` as for sign_internal.
std::optional<kyv_base::Bytes> sign(const Params& p, kyv_base::ByteView sk, kyv_base::ByteView msg,
                                    kyv_base::ByteView ctx, kyv_base::ByteView opt_rand,
                                    kyv_base::Workers* workers = nullptr);

// Algorithm 20; false on any wrong length.
bool verify_internal(const Params& p, kyv_base::ByteView pk, kyv_base::ByteView m_prime, kyv_base::ByteView sig);

// Pure verification (Algorithm 24); false when ctx exceeds 255 bytes.
bool verify(const Params& p, kyv_base::ByteView pk, kyv_base::ByteView msg, kyv_base::ByteView ctx,
            kyv_base::ByteView sig);

}  // namespace kyv_crypto::slh_dsa
