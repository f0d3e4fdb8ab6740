// The sponge against OpenSSL's one-shot SHA-3 and SHAKE, across rate boundaries and in
// squeezes of uneven sizes, on the portable permutation and the fastest one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "code_paths.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/keccak.hpp"

using namespace kyv_crypto::keccak;
using kyv_base::Bytes;

namespace {

// The XOF flag picks the final call. EVP_DigestFinal_ex ignores out_len and writes the digest's
// own size, so SHA-3 callers must pass exactly 32 or 64.
Bytes openssl_xof(const EVP_MD* md, const Bytes& in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
    EVP_DigestFinalXOF(c, out.data(), out.size());
  else
    EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

// Empty input skips the absorb loop, so the first squeeze must work on an untouched sponge. The
// last step of either loop is cut to what remains.
template <class S>
Bytes ours(const Bytes& in, std::size_t out_len, std::size_t absorb_step, std::size_t squeeze_step) {
  S s;
  for (std::size_t i = 0; i < in.size(); i += absorb_step)
    s.absorb(kyv_base::ByteView(in).subspan(i, std::min(absorb_step, in.size() - i)));
  Bytes out(out_len);
  for (std::size_t i = 0; i < out_len; i += squeeze_step)
    s.squeeze(kyv_base::MutByteView(out).subspan(i, std::min(squeeze_step, out_len - i)));
  return out;
}

}  // namespace

class Keccak : public CodePaths {};
KYV_ON_BOTH_CODE_PATHS(Keccak);

TEST_P(Keccak, MatchesOpenSsl) {
  // Lengths sit one below, on and one above the rates: 72 for SHA3-512, 136 for SHA3-256 and
  // SHAKE256, 168 for SHAKE128.
  const std::size_t lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1000};
  const std::size_t steps[] = {1, 7, 168, 10000};
  for (auto len : lengths) {
    Bytes in = kyv_base::random_vec(len);
    for (auto step : steps) {
      EXPECT_EQ((ours<Sha3_256>(in, 32, step, 32)), openssl_xof(EVP_sha3_256(), in, 32)) << len;
      EXPECT_EQ((ours<Sha3_512>(in, 64, step, 64)), openssl_xof(EVP_sha3_512(), in, 64)) << len;
      // 700 bytes need five SHAKE128 blocks or six SHAKE256 blocks. Squeezes of 5 straddle block
      // ends (136 = 27 * 5 + 1), while 1000 takes everything in one call.
      for (std::size_t sq : {std::size_t(1), std::size_t(5), std::size_t(136), std::size_t(168), std::size_t(1000)}) {
        EXPECT_EQ((ours<Shake128>(in, 700, step, sq)), openssl_xof(EVP_shake128(), in, 700)) << len << "/" << sq;
        EXPECT_EQ((ours<Shake256>(in, 700, step, sq)), openssl_xof(EVP_shake256(), in, 700)) << len << "/" << sq;
      }
    }
  }
}
