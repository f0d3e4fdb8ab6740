/*
 * Joins byte strings and gives SecretBytes storage that is wiped before it is freed, with the
 * destructor and move assignment both going through release().
 */
#include "kyv_base/bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kyv_base {

void cleanse(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

SecretBytes::SecretBytes(std::size_t n) : p_(n ? new std::uint8_t[n]() : nullptr), n_(n) {}

SecretBytes::SecretBytes(ByteView src) : SecretBytes(src.size()) {
  if (n_) std::memcpy(p_.get(), src.data(), n_);
}

// Moving p_ empties only the pointer, so the source's length is zeroed by hand to match.
SecretBytes::SecretBytes(SecretBytes&& o) noexcept : p_(std::move(o.p_)), n_(o.n_) { o.n_ = 0; }

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::move(o.p_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  // The wipe comes first, while p_ and n_ still describe the buffer.
  cleanse(p_.get(), n_);
  p_.reset();
  n_ = 0;
}

}  // namespace kyv_base
