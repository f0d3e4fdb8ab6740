#pragma once
// SHA-2, HMAC, HKDF (RFC 5869) and ChaCha20-Poly1305 (RFC 8439) on OpenSSL.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::hash {

enum class Algo { Sha256, Sha512 };
constexpr std::size_t digest_len(Algo a) { return a == Algo::Sha256 ? 32 : 64; }

std::array<std::uint8_t, 32> sha256(kyv_base::ByteView in);
std::array<std::uint8_t, 64> sha512(kyv_base::ByteView in);
kyv_base::Bytes digest(Algo a, kyv_base::ByteView in);

// Incremental SHA-256 / SHA-512.
class Hasher {
 public:
  explicit Hasher(Algo a);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher copy() const;  // the state so far, for hashing several continuations of one prefix
  void update(kyv_base::ByteView in);
  kyv_base::Bytes finish();  // the hasher may not be used afterwards
  Algo algo() const { return algo_; }

 private:
  struct Ctx;
  Algo algo_;
  std::unique_ptr<Ctx> ctx_;
};

kyv_base::Bytes hmac(Algo a, kyv_base::ByteView key, kyv_base::ByteView data);
kyv_base::SecretBytes hkdf_extract(Algo a, kyv_base::ByteView salt, kyv_base::ByteView ikm);
// nullopt when out_len exceeds 255 hash lengths.
std::optional<kyv_base::SecretBytes> hkdf_expand(Algo a, kyv_base::ByteView prk, kyv_base::ByteView info,
                                                 std::size_t out_len);
std::optional<kyv_base::SecretBytes> hkdf(Algo a, kyv_base::ByteView salt, kyv_base::ByteView ikm,
                                          kyv_base::ByteView info, std::size_t out_len);

}  // namespace kyv_crypto::hash

namespace kyv_crypto::aead {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// ChaCha20-Poly1305: ciphertext followed by the 16-byte tag.
kyv_base::Bytes seal(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
                     kyv_base::ByteView plaintext);
// Writes ciphertext||tag into out (plaintext.size() + 16 bytes). False only on misuse (wrong sizes).
bool seal_into(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
               kyv_base::ByteView plaintext, kyv_base::MutByteView out);
// nullopt when the tag does not verify (or sizes are wrong).
std::optional<kyv_base::SecretVec> open(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
                                        kyv_base::ByteView ciphertext_and_tag);
// Opens into out (ciphertext size - 16 bytes); on failure out is wiped and false returned.
bool open_into(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
               kyv_base::ByteView ciphertext_and_tag, kyv_base::MutByteView out);

}  // namespace kyv_crypto::aead
