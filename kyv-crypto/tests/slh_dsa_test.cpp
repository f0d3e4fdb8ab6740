// SLH-DSA-SHA2-256s / -256f: the hash kernels against OpenSSL, then key generation, verification and
// byte-exact signing against the known-answer files.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../src/sha2_multi.hpp"
#include "../src/slh_dsa_internal.hpp"
#include "kyv_base/random.hpp"
#include "kyv_base/workers.hpp"
#include "kyv_crypto/slh_dsa.hpp"
#include "kyv_testing/vectors.hpp"

namespace slh = kyv_crypto::slh_dsa;
namespace sha2x = kyv_crypto::sha2x;
using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_testing::unhex;

namespace {

Bytes openssl_digest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MD_get_size(md));
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, md, nullptr);
  return out;
}

// Pads a message tail of `len` bytes that follows `before` bytes already hashed into one final block.
Bytes final_block(const Bytes& tail, std::size_t block, std::size_t before) {
  Bytes b(block, 0);
  std::copy(tail.begin(), tail.end(), b.begin());
  b[tail.size()] = 0x80;
  const std::uint64_t bits = (before + tail.size()) * 8;
  for (int i = 0; i < 8; ++i) b[block - 1 - i] = std::uint8_t(bits >> (8 * i));
  return b;
}

// One batch through a kernel: a first block hashed into the midstate, then `count` tails of
// tail_len(i) bytes padded into final blocks, each digest written back into its own block.
template <class Kernel, class Word, class TailLen>
void expect_batch_agrees(const Kernel& k, const Word (&iv)[8], void (*compress)(Word*, const std::uint8_t*),
                         std::size_t block, const EVP_MD* md, std::size_t count, TailLen tail_len) {
  const Bytes first = kyv_base::random_vec(block);
  Word mid[8];
  std::memcpy(mid, iv, sizeof mid);
  compress(mid, first.data());
  std::vector<Bytes> tails, blocks;
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (std::size_t i = 0; i < count; ++i) {
    tails.push_back(kyv_base::random_vec(tail_len(i)));
    blocks.push_back(final_block(tails.back(), block, block));
  }
  for (auto& b : blocks) {
    in.push_back(b.data());
    out.push_back(b.data() + 22);
  }
  k.many(mid, in.data(), out.data(), count, 8);
  const auto digest = static_cast<std::ptrdiff_t>(EVP_MD_get_size(md));
  for (std::size_t i = 0; i < count; ++i) {
    Bytes whole = first;
    whole.insert(whole.end(), tails[i].begin(), tails[i].end());
    EXPECT_EQ(Bytes(blocks[i].begin() + 22, blocks[i].begin() + 22 + digest), openssl_digest(md, whole))
        << k.name << " count " << count << " lane " << i;
  }
}

const slh::Params& params_named(const std::string& name) {
  return name == "SLH-DSA-SHA2-256s" ? slh::sha2_256s() : slh::sha2_256f();
}

}  // namespace

// Every kernel this CPU runs (portable, vector lanes, SHA extensions) against OpenSSL, for batch sizes
// that leave partial lane groups, with the output written back into the input block.
TEST(SlhDsaSha2Kernels, AgreeWithOpenSsl) {
  const std::size_t counts[] = {1, 2, 3, 5, 8, 9, 17};
  for (const auto& k : sha2x::kernels256())
    for (std::size_t count : counts)
      expect_batch_agrees(k, sha2x::kIv256, sha2x::compress256, 64, EVP_sha256(), count,
                          [](std::size_t i) { return i % 56; });
  for (const auto& k : sha2x::kernels512())
    for (std::size_t count : counts)
      expect_batch_agrees(k, sha2x::kIv512, sha2x::compress512, 128, EVP_sha512(), count,
                          [](std::size_t i) { return i * 7 % 112; });
}

TEST(SlhDsaSha2Kernels, StreamingSha512AcrossBlockBoundaries) {
  for (std::size_t len : {0, 1, 111, 112, 127, 128, 129, 255, 256, 1000}) {
    const Bytes m = kyv_base::random_vec(len);
    for (std::size_t step : {1, 13, 128, 5000}) {
      sha2x::Sha512 s;
      for (std::size_t i = 0; i < len; i += step) s.update(m.data() + i, std::min(step, len - i));
      Bytes d(64);
      s.finish(d.data());
      EXPECT_EQ(d, openssl_digest(EVP_sha512(), m)) << len << "/" << step;
    }
  }
}

TEST(SlhDsa, SizesOfTheParameterSets) {
  EXPECT_EQ(slh::sha2_256s().sig_bytes(), 29792u);
  EXPECT_EQ(slh::sha2_256f().sig_bytes(), 49856u);
  EXPECT_EQ(slh::sha2_256s().pk_bytes(), 64u);
  EXPECT_EQ(slh::sha2_256s().sk_bytes(), 128u);
}

TEST(SlhDsa, AcvpKeyGen) {
  KYV_VECTOR_OR_SKIP(j, "acvp-slh-dsa-sha2-256-keygen.json");
  int seen = 0;
  for (const auto& g : j["testGroups"]) {
    const auto& p = params_named(g["parameterSet"]);
    for (const auto& t : g["tests"]) {
      kyv_base::SecretBytes sk;
      Bytes pk;
      slh::keygen_internal(p, unhex(t["skSeed"]), unhex(t["skPrf"]), unhex(t["pkSeed"]), sk, pk);
      EXPECT_EQ(Bytes(sk.begin(), sk.end()), unhex(t["sk"])) << t["tcId"];
      EXPECT_EQ(pk, unhex(t["pk"])) << t["tcId"];
      ++seen;
    }
  }
  EXPECT_EQ(seen, 20);
}

// The whole scheme on the portable hash path (the kernel test above covers the others piece by piece).
TEST(SlhDsa, PortablePathMatchesKnownAnswers) {
  KYV_VECTOR_OR_SKIP(kg, "acvp-slh-dsa-sha2-256-keygen.json");
  const slh::detail::Kernels portable{sha2x::kernels256()[0], sha2x::kernels512()[0]};
  for (const auto& g : kg["testGroups"]) {
    if (g["parameterSet"] != "SLH-DSA-SHA2-256f") continue;
    const auto& t = g["tests"][0];
    kyv_base::SecretBytes sk;
    Bytes pk;
    slh::detail::keygen_internal(portable, slh::sha2_256f(), unhex(t["skSeed"]), unhex(t["skPrf"]),
                                 unhex(t["pkSeed"]), sk, pk);
    EXPECT_EQ(pk, unhex(t["pk"]));
    const Bytes msg = kyv_base::random_vec(40), rnd = kyv_base::random_vec(32);
    const Bytes fast = slh::sign_internal(slh::sha2_256f(), sk, msg, rnd);
    EXPECT_EQ(slh::detail::sign_internal(portable, slh::sha2_256f(), sk, msg, rnd), fast);
    EXPECT_TRUE(slh::detail::verify_internal(portable, slh::sha2_256f(), pk, msg, fast));
  }
}

TEST(SlhDsa, AcvpSigVer256f) {
  KYV_VECTOR_OR_SKIP(j, "acvp-slh-dsa-sigver-internalProjection.json");
  int valid = 0, invalid = 0;
  for (const auto& g : j["testGroups"]) {
    if (g["parameterSet"] != "SLH-DSA-SHA2-256f") continue;
    for (const auto& t : g["tests"]) {
      const bool expected = t["testPassed"];
      EXPECT_EQ(slh::verify_internal(slh::sha2_256f(), unhex(t["pk"]), unhex(t["message"]), unhex(t["signature"])),
                expected)
          << t["tcId"] << " " << t["reason"];
      (expected ? valid : invalid)++;
    }
  }
  EXPECT_EQ(valid, 3);
  EXPECT_EQ(invalid, 6);
}

// The code is generic over the parameters: the n = 24 sets (same hash rules as n = 32) run it with
// other tree shapes and digest splits.
TEST(SlhDsa, OtherParameterShapesWithN24) {
  const slh::Params p192f{"SLH-DSA-SHA2-192f", 24, 66, 22, 3, 8, 33, 4, 42};
  const slh::Params p192s{"SLH-DSA-SHA2-192s", 24, 63, 7, 9, 14, 17, 4, 39};
  {
    KYV_VECTOR_OR_SKIP(j, "acvp-slh-dsa-keygen-internalProjection.json");
    int seen = 0;
    for (const auto& g : j["testGroups"]) {
      if (g["parameterSet"] != p192f.name) continue;
      for (const auto& t : g["tests"]) {
        kyv_base::SecretBytes sk;
        Bytes pk;
        slh::keygen_internal(p192f, unhex(t["skSeed"]), unhex(t["skPrf"]), unhex(t["pkSeed"]), sk, pk);
        EXPECT_EQ(pk, unhex(t["pk"])) << t["tcId"];
        ++seen;
      }
    }
    EXPECT_EQ(seen, 10);
  }
  KYV_VECTOR_OR_SKIP(j, "acvp-slh-dsa-sigver-internalProjection.json");
  int seen = 0;
  for (const auto& g : j["testGroups"]) {
    if (g["parameterSet"] != p192s.name) continue;
    for (const auto& t : g["tests"]) {
      EXPECT_EQ(slh::verify_internal(p192s, unhex(t["pk"]), unhex(t["message"]), unhex(t["signature"])),
                bool(t["testPassed"]))
          << t["tcId"] << " " << t["reason"];
      ++seen;
    }
  }
  EXPECT_EQ(seen, 9);
}

// Re-signing the valid sigVer cases with their recorded randomness must give their signatures.
TEST(SlhDsa, AcvpSigVer256fResign) {
  KYV_VECTOR_OR_SKIP(j, "acvp-slh-dsa-sigver-internalProjection.json");
  for (const auto& g : j["testGroups"]) {
    if (g["parameterSet"] != "SLH-DSA-SHA2-256f") continue;
    for (const auto& t : g["tests"]) {
      if (!t["testPassed"]) continue;
      EXPECT_EQ(slh::sign_internal(slh::sha2_256f(), unhex(t["sk"]), unhex(t["message"]),
                                   unhex(t["additionalRandomness"])),
                unhex(t["signature"]))
          << t["tcId"];
    }
  }
}

// Byte-exact SLH-DSA-SHA2-256s signatures (eight signatures: about a second, a few under the sanitizers).
TEST(SlhDsa, Generated256sSignatures) {
  KYV_VECTOR_OR_SKIP(j, "slh-dsa-sha2-256s-generated.json");
  const auto& p = slh::sha2_256s();
  for (const auto& t : j["testGroups"][0]["tests"]) {
    const int id = t["tcId"];
    const Bytes sk = unhex(t["sk"]), pk = unhex(t["pk"]), msg = unhex(t["message"]), want = unhex(t["signature"]);
    const Bytes rnd = t.value("deterministic", false) ? unhex(t["pkSeed"]) : unhex(t["addrnd"]);
    if (t["interface"] == "pure") {
      const Bytes ctx = unhex(t["context"]);
      const auto sig = slh::sign(p, sk, msg, ctx, rnd);
      ASSERT_TRUE(sig) << id;
      EXPECT_EQ(*sig, want) << id;
      EXPECT_TRUE(slh::verify(p, pk, msg, ctx, want)) << id;
      // Another context, or the same bytes taken as M' directly, must not verify.
      const Bytes other = ctx.empty() ? Bytes{'K'} : Bytes{};
      EXPECT_FALSE(slh::verify(p, pk, msg, other, want)) << id;
      EXPECT_FALSE(slh::verify_internal(p, pk, msg, want)) << id;
    } else {
      EXPECT_EQ(slh::sign_internal(p, sk, msg, rnd), want) << id;
      EXPECT_TRUE(slh::verify_internal(p, pk, msg, want)) << id;
      EXPECT_FALSE(slh::verify(p, pk, msg, {}, want)) << id;
    }
    Bytes flipped = want;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(t["interface"] == "pure" ? slh::verify(p, pk, msg, unhex(t["context"]), flipped)
                                          : slh::verify_internal(p, pk, msg, flipped))
        << id;
  }
}

TEST(SlhDsa, ContextLengthAndWrongSizes) {
  const auto& p = slh::sha2_256f();
  const Bytes seed = kyv_base::random_vec(32);
  kyv_base::SecretBytes sk;
  Bytes pk;
  slh::keygen_internal(p, seed, seed, seed, sk, pk);
  ASSERT_EQ(pk.size(), 64u);
  const Bytes msg = kyv_base::random_vec(100), rnd = kyv_base::random_vec(32);

  const Bytes ctx255(255, 0xA5), ctx256(256, 0xA5);
  const auto sig = slh::sign(p, sk, msg, ctx255, rnd);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(slh::verify(p, pk, msg, ctx255, *sig));
  EXPECT_FALSE(slh::sign(p, sk, msg, ctx256, rnd));
  EXPECT_FALSE(slh::verify(p, pk, msg, ctx256, *sig));

  // Signatures one byte short or long, or empty, are refused before any hashing.
  for (std::size_t len : {p.sig_bytes() - 1, p.sig_bytes() + 1, std::size_t(0)}) {
    Bytes s = *sig;
    s.resize(len);
    EXPECT_FALSE(slh::verify(p, pk, msg, ctx255, s)) << len;
  }
  // Keys, seeds and randomness of the wrong length give nothing.
  const ByteView pk_short(pk.data(), 63), sk_short(sk.data(), 127);
  EXPECT_FALSE(slh::verify(p, pk_short, msg, ctx255, *sig));
  EXPECT_FALSE(slh::sign(p, sk_short, msg, ctx255, rnd));
  EXPECT_FALSE(slh::sign(p, sk, msg, ctx255, ByteView(rnd.data(), 31)));
  EXPECT_TRUE(slh::sign_internal(p, sk, msg, ByteView(rnd.data(), 31)).empty());
  kyv_base::SecretBytes sk2;
  Bytes pk2;
  slh::keygen_internal(p, ByteView(seed.data(), 31), seed, seed, sk2, pk2);
  EXPECT_TRUE(sk2.empty());
  EXPECT_TRUE(pk2.empty());
}

// Signing on several threads gives the known answers byte for byte: three of the 256s signatures
// (pure, deterministic and internal) with two and three threads (the trees do not divide evenly),
// the 256f ones (another tree shape) with four.
TEST(SlhDsa, SigningOnSeveralThreadsGivesTheSameSignatures) {
  KYV_VECTOR_OR_SKIP(j, "slh-dsa-sha2-256s-generated.json");
  kyv_base::Workers two(2), three(3), four(4);
  int seen = 0;
  for (const auto& t : j["testGroups"][0]["tests"]) {
    const int id = t["tcId"];
    if (id != 1 && id != 6 && id != 7) continue;
    ++seen;
    const Bytes sk = unhex(t["sk"]), msg = unhex(t["message"]), want = unhex(t["signature"]);
    const Bytes rnd = t.value("deterministic", false) ? unhex(t["pkSeed"]) : unhex(t["addrnd"]);
    kyv_base::Workers& w = seen % 2 ? two : three;
    if (t["interface"] == "pure") {
      const auto sig = slh::sign(slh::sha2_256s(), sk, msg, unhex(t["context"]), rnd, &w);
      ASSERT_TRUE(sig) << t["tcId"];
      EXPECT_EQ(*sig, want) << t["tcId"];
    } else {
      EXPECT_EQ(slh::sign_internal(slh::sha2_256s(), sk, msg, rnd, &w), want) << t["tcId"];
    }
  }
  EXPECT_EQ(seen, 3);
  KYV_VECTOR_OR_SKIP(f, "acvp-slh-dsa-sigver-internalProjection.json");
  for (const auto& g : f["testGroups"]) {
    if (g["parameterSet"] != "SLH-DSA-SHA2-256f") continue;
    for (const auto& t : g["tests"]) {
      if (!t["testPassed"]) continue;
      EXPECT_EQ(slh::sign_internal(slh::sha2_256f(), unhex(t["sk"]), unhex(t["message"]),
                                   unhex(t["additionalRandomness"]), &four),
                unhex(t["signature"]))
          << t["tcId"];
    }
  }
}
