#pragma once
// SLH-DSA entry points with an explicit choice of hash kernels (the public functions use the fastest).
#include "kyv_crypto/slh_dsa.hpp"
#include "sha2_multi.hpp"

namespace kyv_crypto::slh_dsa::detail {

struct Kernels {
  const sha2x::Kernel256& k256;
  const sha2x::Kernel512& k512;
};

Kernels best_kernels();

void keygen_internal(const Kernels& kr, const Params& p, kyv_base::ByteView sk_seed, kyv_base::ByteView sk_prf,
                     kyv_base::ByteView pk_seed, kyv_base::SecretBytes& sk_out, kyv_base::Bytes& pk_out);
kyv_base::Bytes sign_internal(const Kernels& kr, const Params& p, kyv_base::ByteView sk,
                              kyv_base::ByteView m_prime, kyv_base::ByteView opt_rand,
                              kyv_base::Workers* workers = nullptr);
bool verify_internal(const Kernels& kr, const Params& p, kyv_base::ByteView pk, kyv_base::ByteView m_prime,
                     kyv_base::ByteView sig);

}  // namespace kyv_crypto::slh_dsa::detail
