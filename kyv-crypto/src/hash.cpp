/*
 * Wraps OpenSSL for hashing, HMAC, HKDF and ChaCha20-Poly1305. In the hash half a failing OpenSSL
 * call ends the process, so callers get plain values; HKDF is built on hmac() and reports only an
 * output length that is too large. In the aead half sealing and opening share run(), and the
 * sealed form is the ciphertext followed by the tag. The opening functions return failure to the
 * caller, while seal() aborts.
 */
#include "kyv_crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kyv_base/openssl.hpp"

namespace kyv_crypto::hash {
namespace {

const EVP_MD* md(Algo a) { return a == Algo::Sha256 ? EVP_sha256() : EVP_sha512(); }

// Aborting here is what lets the digest functions return their result without an error path.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> sha256(kyv_base::ByteView in) {
  std::array<std::uint8_t, 32> o;
  if (!EVP_Digest(in.data(), in.size(), o.data(), nullptr, EVP_sha256(), nullptr)) fatal("SHA-256");
  return o;
}

std::array<std::uint8_t, 64> sha512(kyv_base::ByteView in) {
  std::array<std::uint8_t, 64> o;
  if (!EVP_Digest(in.data(), in.size(), o.data(), nullptr, EVP_sha512(), nullptr)) fatal("SHA-512");
  return o;
}

kyv_base::Bytes digest(Algo a, kyv_base::ByteView in) {
  kyv_base::Bytes o(digest_len(a));
  if (!EVP_Digest(in.data(), in.size(), o.data(), nullptr, md(a), nullptr)) fatal("digest");
  return o;
}

struct Hasher::Ctx {
  kyv_base::ossl::MdCtx c{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algo a) : algo_(a), ctx_(std::make_unique<Ctx>()) {
  // The context is null when its allocation failed, so that is tested before the init call uses
  // it.
  if (!ctx_->c || !EVP_DigestInit_ex(ctx_->c.get(), md(a), nullptr)) fatal("digest init");
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// Forks a running digest: the new Hasher is initialised for the same algorithm, then its state is
// overwritten with this one's. The two can then be fed and finished independently.
Hasher Hasher::copy() const {
  Hasher h(algo_);
  if (!EVP_MD_CTX_copy_ex(h.ctx_->c.get(), ctx_->c.get())) fatal("digest copy");
  return h;
}

void Hasher::update(kyv_base::ByteView in) {
  // An empty view may hold a null pointer, so it never reaches OpenSSL; the digest is unchanged.
  if (!in.empty() && !EVP_DigestUpdate(ctx_->c.get(), in.data(), in.size())) fatal("digest update");
}

// Finalises the context itself, so no update() may follow. To read a digest midway, finish a
// copy() instead.
kyv_base::Bytes Hasher::finish() {
  kyv_base::Bytes o(digest_len(algo_));
  if (!EVP_DigestFinal_ex(ctx_->c.get(), o.data(), nullptr)) fatal("digest final");
  return o;
}

kyv_base::Bytes hmac(Algo a, kyv_base::ByteView key, kyv_base::ByteView data) {
  kyv_base::Bytes o(digest_len(a));
  unsigned len = 0;
  // Stands in for the null pointer an empty view may carry. The length passed is still 0, so this
  // byte does not enter the MAC.
  static const std::uint8_t empty = 0;
  if (!HMAC(md(a), key.empty() ? &empty : key.data(), int(key.size()), data.empty() ? &empty : data.data(),
            data.size(), o.data(), &len))
    fatal("HMAC");
  return o;
}

kyv_base::SecretBytes hkdf_extract(Algo a, kyv_base::ByteView salt, kyv_base::ByteView ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros; HMAC pads short keys with zeros anyway.
  kyv_base::Bytes prk = hmac(a, salt, ikm);
  kyv_base::SecretBytes out(prk);
  // hmac() returns an ordinary buffer, so the key it holds is wiped once the secret copy exists.
  kyv_base::cleanse(prk.data(), prk.size());
  return out;
}

std::optional<kyv_base::SecretBytes> hkdf_expand(Algo a, kyv_base::ByteView prk, kyv_base::ByteView info,
                                                 std::size_t out_len) {
  const std::size_t hl = digest_len(a);
  // The block counter is one byte starting at 1, which allows 255 blocks: 8160 bytes for SHA-256.
  // A request of 0 passes and yields an empty result.
  if (out_len > 255 * hl) return std::nullopt;
  kyv_base::SecretBytes out(out_len);
  kyv_base::SecretVec t;
  kyv_base::SecretVec block;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out_len; ++i) {
    // Each block is HMAC(prk, previous block || info || counter); the previous block is empty in
    // the first round.
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    kyv_base::Bytes ti = hmac(a, prk, block);
    t.assign(ti.begin(), ti.end());
    kyv_base::cleanse(ti.data(), ti.size());
    // The last block may be cut short. With SHA-256 and out_len 80 the rounds contribute 32, 32
    // and 16 bytes.
    std::size_t take = std::min(hl, out_len - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  return out;
}

std::optional<kyv_base::SecretBytes> hkdf(Algo a, kyv_base::ByteView salt, kyv_base::ByteView ikm,
                                          kyv_base::ByteView info, std::size_t out_len) {
  auto prk = hkdf_extract(a, salt, ikm);
  return hkdf_expand(a, prk, info, out_len);
}

}  // namespace kyv_crypto::hash

namespace kyv_crypto::aead {
namespace {

// Encrypts or decrypts n bytes from in to out, which must have room for n bytes. The tag is
// written when enc is true and read when it is false. When decrypting, out already holds
// unverified plaintext by the time false is returned, so the caller has to discard it.
bool run(bool enc, kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad, const std::uint8_t* in,
         std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
  if (key.size() != kKeyLen || nonce.size() != kNonceLen) return false;
  const kyv_base::ossl::CipherCtx owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* const ctx = owned.get();
  if (!ctx) return false;
  int len = 0;
  if (!EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), enc ? 1 : 0)) return false;
  if (!aad.empty() && !EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()))) return false;
  // Large inputs go in slices that fit an int.
  std::size_t done = 0;
  while (done < n) {
    // For 2.5 GiB the steps are 1 GiB, 1 GiB and 0.5 GiB. The cipher yields as many bytes as it
    // takes, so done indexes both buffers.
    int step = int(std::min<std::size_t>(n - done, 1u << 30));
    if (!EVP_CipherUpdate(ctx, out + done, &len, in + done, step)) return false;
    done += std::size_t(step);
  }
  // The expected tag has to be set before the final call, because that call does the comparison.
  if (!enc && !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), tag)) return false;
  std::uint8_t fin[16];
  if (EVP_CipherFinal_ex(ctx, fin, &len) <= 0) return false;
  // The computed tag exists only after the final call.
  if (enc && !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), tag)) return false;
  return true;
}

}  // namespace

// The output must be exactly the plaintext length plus the tag; any other size is refused before
// anything is written.
bool seal_into(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad, kyv_base::ByteView plaintext,
               kyv_base::MutByteView out) {
  if (out.size() != plaintext.size() + kTagLen) return false;
  return run(true, key, nonce, aad, plaintext.data(), plaintext.size(), out.data(), out.data() + plaintext.size());
}

// The key and nonce must have the exact lengths run() checks, since any failure here aborts the
// process.
kyv_base::Bytes seal(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
                     kyv_base::ByteView plaintext) {
  kyv_base::Bytes out(plaintext.size() + kTagLen);
  if (!seal_into(key, nonce, aad, plaintext, out)) {
    std::fputs("fatal: ChaCha20-Poly1305 sealing misused\n", stderr);
    std::abort();
  }
  return out;
}

bool open_into(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
               kyv_base::ByteView ct, kyv_base::MutByteView out) {
  if (ct.size() < kTagLen || out.size() != ct.size() - kTagLen) return false;
  std::uint8_t tag[kTagLen];
  // The tag sits right after the ciphertext, whose length equals out.size().
  std::memcpy(tag, ct.data() + out.size(), kTagLen);
  bool ok = run(false, key, nonce, aad, ct.data(), out.size(), out.data(), tag);
  // Decryption wrote to out before the tag was checked, so a rejected message must not leave its
  // bytes there.
  if (!ok) kyv_base::cleanse(out.data(), out.size());
  return ok;
}

std::optional<kyv_base::SecretVec> open(kyv_base::ByteView key, kyv_base::ByteView nonce, kyv_base::ByteView aad,
                                        kyv_base::ByteView ct) {
  // Checked before the subtraction below, which would wrap around for a short input. An input that
  // is only a tag opens to an empty plaintext.
  if (ct.size() < kTagLen) return std::nullopt;
  kyv_base::SecretVec out(ct.size() - kTagLen);
  if (!open_into(key, nonce, aad, ct, out)) return std::nullopt;
  return out;
}

}  // namespace kyv_crypto::aead
