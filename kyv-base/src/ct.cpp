#include "kyv_base/ct.hpp"

#include <openssl/crypto.h>

namespace kyv_base {

bool ct_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kyv_base
