#include "kyv_crypto/slh_dsa.hpp"

namespace kyv_crypto::slh_dsa {

namespace {
const Params k256s{"SLH-DSA-SHA2-256s", 32, 64, 8, 8, 14, 22, 4, 47};
const Params k256f{"SLH-DSA-SHA2-256f", 32, 68, 17, 4, 9, 35, 4, 49};
}  // namespace

const Params& sha2_256s() { return k256s; }
const Params& sha2_256f() { return k256f; }

void keygen_internal(const Params&, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView,
                     kyv_base::SecretBytes& sk_out, kyv_base::Bytes& pk_out) {
  sk_out = kyv_base::SecretBytes();
  pk_out.clear();
}

kyv_base::Bytes sign_internal(const Params&, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView) {
  return {};
}

std::optional<kyv_base::Bytes> sign(const Params&, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView,
                                    kyv_base::ByteView) {
  return std::nullopt;
}

bool verify_internal(const Params&, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView) { return false; }

bool verify(const Params&, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView) {
  return false;
}

}  // namespace kyv_crypto::slh_dsa
