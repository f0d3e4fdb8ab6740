// The AVX2 kernels against the portable code: four-way Keccak against four single sponges, and
// ML-KEM and ML-DSA on random inputs, every output compared byte for byte between the two paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>
#include "../src/keccak_x4.hpp"
#include "../src/ml_kem_internal.hpp"
#include "../src/simd.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/keccak.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_crypto/ml_kem.hpp"

using kyv_base::Bytes;
using kyv_base::ByteView;
namespace simd = kyv_crypto::simd;
namespace keccak = kyv_crypto::keccak;
namespace ml_kem = kyv_crypto::ml_kem;
namespace ml_dsa = kyv_crypto::ml_dsa;

namespace {

#define KYV_NEED_AVX2() \
  if (!simd::avx2()) GTEST_SKIP() << "skipped: this CPU has no AVX2"

// f() on the portable path and on the AVX2 path.
template <class F>
auto on_both(F f) {
  simd::force_portable(true);
  auto portable = f();
  simd::force_portable(false);
  auto fast = f();
  return std::make_pair(std::move(portable), std::move(fast));
}

Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

// f() with the AVX2 permutation alone and, where the CPU has it, the AVX-512VL one.
template <class F>
void on_both_permutations(F f) {
  for (const bool avx2_only : {true, false}) {
    SCOPED_TRACE(avx2_only ? "avx2" : "fastest");
    simd::force_avx2(avx2_only);
    f();
  }
  simd::force_avx2(false);
}

Bytes one_sponge(unsigned rate, std::uint8_t domain, const Bytes& in, std::size_t out_len) {
  keccak::Sponge s(rate, domain);
  s.absorb(in);
  Bytes out(out_len);
  s.squeeze(out);
  return out;
}

}  // namespace

TEST(Keccak4, MatchesFourSingleSponges) {
  KYV_NEED_AVX2();
  on_both_permutations([] {
    for (unsigned rate : {168u, 136u}) {
      for (std::size_t len :
           {std::size_t(0), std::size_t(1), std::size_t(33), std::size_t(34), std::size_t(66), std::size_t(rate - 1)}) {
        Bytes in[4];
        const std::uint8_t* p[4];
        for (int j = 0; j < 4; ++j) {
          in[j] = kyv_base::random_vec(len);
          p[j] = in[j].data();
        }
        keccak::X4 x(rate, 0x1f, p, len);
        Bytes out[4];
        std::uint8_t* o[4];
        for (int j = 0; j < 4; ++j) {
          out[j].resize(6 * rate);
          o[j] = out[j].data();
        }
        // One block, then two, then three: the squeezes continue one stream.
        x.squeeze_blocks(o, 1);
        for (int j = 0; j < 4; ++j) o[j] += rate;
        x.squeeze_blocks(o, 2);
        for (int j = 0; j < 4; ++j) o[j] += 2 * rate;
        x.squeeze_blocks(o, 3);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], one_sponge(rate, 0x1f, in[j], 6 * rate)) << rate << "/" << len;
      }
    }
  });
}

namespace {

// Collects a fixed number of squeezed blocks.
class Collect final : public keccak::Sink {
 public:
  Collect(unsigned rate, std::size_t blocks) : rate_(rate), blocks_(blocks), left_(blocks) {}
  bool take(const std::uint8_t* block) noexcept override {
    got.insert(got.end(), block, block + rate_);
    return --left_ > 0;
  }
  void reset() {
    got.clear();
    left_ = blocks_;
  }
  Bytes got;

 private:
  unsigned rate_;
  std::size_t blocks_, left_;
};

}  // namespace

// Jobs of both rates, short and long messages (an exact multiple of the rate among them) and
// different squeeze lengths share the four lanes and still give each sponge's own output.
TEST(Keccak4, JobsOnSharedLanes) {
  KYV_NEED_AVX2();
  struct Case {
    unsigned rate;
    std::uint8_t domain;
    std::size_t len, blocks;
  };
  const Case cases[] = {{136, 0x06, 1568, 1}, {136, 0x1f, 1600, 2}, {168, 0x1f, 34, 3}, {168, 0x1f, 34, 5},
                        {136, 0x1f, 0, 1},    {136, 0x1f, 272, 2},  {168, 0x1f, 34, 4}, {168, 0x1f, 167, 1},
                        {136, 0x1f, 2592, 1}, {168, 0x1f, 34, 3},   {136, 0x1f, 66, 5}};
  std::vector<Bytes> in;
  std::vector<Collect> sinks;
  sinks.reserve(std::size(cases));
  std::vector<keccak::Job> jobs;
  for (const Case& c : cases) {
    in.push_back(kyv_base::random_vec(c.len));
    sinks.emplace_back(c.rate, c.blocks);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    jobs.push_back({cases[i].rate, cases[i].domain, in[i].data(), in[i].size(), &sinks[i]});
  on_both_permutations([&] {
    for (Collect& c : sinks) c.reset();
    keccak::run_jobs(jobs.data(), jobs.size());
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(sinks[i].got, one_sponge(cases[i].rate, cases[i].domain, in[i], cases[i].rate * cases[i].blocks))
          << "job " << i;
  });
}

// Compression and the encodings on every value they can see.
TEST(MlKemAvx2, EncodingsOnEveryValue) {
  KYV_NEED_AVX2();
  namespace d = ml_kem::detail;
  int16_t p[256];
  std::uint8_t out[384], again[384];
  for (int base = -3328; base < 3329; base += 256) {
    for (int i = 0; i < 256; ++i) p[i] = int16_t(std::min(base + i, 3328));
    for (unsigned bits : {4u, 5u, 10u, 11u}) {
      std::fill(std::begin(out), std::end(out), 0xa5);
      d::avx2::compress(bits, p, out);
      // Nothing past the 32 * d bytes is touched.
      ASSERT_TRUE(std::all_of(out + 32 * bits, std::end(out), [](std::uint8_t b) { return b == 0xa5; })) << bits;
      for (int i = 0; i < 256; ++i) {
        const uint16_t x = uint16_t(p[i] < 0 ? p[i] + 3329 : p[i]);
        unsigned got = 0;
        for (unsigned b = 0; b < bits; ++b) got |= ((out[(bits * i + b) / 8] >> ((bits * i + b) % 8)) & 1u) << b;
        ASSERT_EQ(got, d::compress(bits, x)) << "d=" << bits << " x=" << p[i];
      }
      int16_t back[256];
      d::avx2::decompress(bits, out, back);
      for (int i = 0; i < 256; ++i) {
        const uint16_t x = uint16_t(p[i] < 0 ? p[i] + 3329 : p[i]);
        ASSERT_EQ(back[i], d::decompress(bits, d::compress(bits, x))) << "d=" << bits << " x=" << p[i];
      }
    }
    d::avx2::to_bytes(p, out);
    int16_t back[256];
    d::avx2::from_bytes(out, back);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(back[i], p[i] < 0 ? p[i] + 3329 : p[i]);
    d::avx2::to_bytes(back, again);
    EXPECT_EQ(Bytes(out, out + 384), Bytes(again, again + 384));
  }
}

TEST(MlKemAvx2, SamePathResultsOnRandomInputs) {
  KYV_NEED_AVX2();
  // The AVX2 kernels alone, then the fastest.
  on_both_permutations([&] {
    for (auto params : {ml_kem::Params::MlKem768, ml_kem::Params::MlKem1024}) {
      const auto sz = ml_kem::sizes(params);
      for (int round = 0; round < 20; ++round) {
        const Bytes d = kyv_base::random_vec(32), z = kyv_base::random_vec(32), m = kyv_base::random_vec(32);
        auto [kp0, kp1] = on_both([&] { return ml_kem::keygen_internal(params, d, z); });
        ASSERT_EQ(kp0.ek, kp1.ek);
        ASSERT_EQ(bytes_of(kp0.dk), bytes_of(kp1.dk));
        auto [e0, e1] = on_both([&] { return ml_kem::encaps_internal(params, kp0.ek, m); });
        ASSERT_TRUE(e0 && e1);
        EXPECT_EQ(e0->ct, e1->ct);
        EXPECT_EQ(bytes_of(e0->shared), bytes_of(e1->shared));
        // The real ciphertext, one with a flipped bit and random bytes: keys and rejection values agree.
        Bytes flipped = e0->ct;
        flipped[kyv_base::random_vec(2)[0] % flipped.size()] ^= 0x10;
        for (const Bytes& ct : {e0->ct, flipped, kyv_base::random_vec(sz.ct)}) {
          auto [k0, k1] = on_both([&] { return ml_kem::decaps(params, kp0.dk, ct); });
          ASSERT_TRUE(k0 && k1);
          EXPECT_EQ(bytes_of(*k0), bytes_of(*k1));
        }
        // A coefficient of q or more anywhere in ek, the last one included, fails on both paths.
        Bytes bad = kp0.ek;
        const std::size_t coeff =
            round == 0 ? 256 * (sz.ek / 384) - 1 : kyv_base::random_vec(2)[1] * 6u % (256 * (sz.ek / 384));
        const std::size_t at = coeff / 2 * 3;
        if (coeff % 2 == 0) {
          bad[at] = 0xff;
          bad[at + 1] |= 0x0f;
        } else {
          bad[at + 2] = 0xff;
        }
        auto [c0, c1] = on_both([&] { return ml_kem::check_encapsulation_key(params, bad); });
        EXPECT_FALSE(c0);
        EXPECT_FALSE(c1);
        auto [ok0, ok1] = on_both([&] { return ml_kem::check_encapsulation_key(params, kp0.ek); });
        EXPECT_TRUE(ok0 && ok1);
      }
    }
  });
}

TEST(MlDsaAvx2, SamePathResultsOnRandomInputs) {
  KYV_NEED_AVX2();
  // The AVX2 kernels alone, then the fastest.
  on_both_permutations([&] {
    for (auto ps : {ml_dsa::ParamSet::MlDsa65, ml_dsa::ParamSet::MlDsa87}) {
      for (int round = 0; round < 8; ++round) {
        const Bytes seed = kyv_base::random_vec(32), rnd = kyv_base::random_vec(32);
        const Bytes msg = kyv_base::random_vec(round * 37), ctx = kyv_base::random_vec(round);
        auto [sk0, sk1] = on_both([&] { return ml_dsa::PrivateKey::from_seed(ps, seed); });
        ASSERT_TRUE(sk0 && sk1);
        ASSERT_EQ(bytes_of(sk0->public_key()), bytes_of(sk1->public_key()));
        // Keys expanded on one path sign on the other as well.
        auto [s0, s1] = on_both([&] { return sk0->sign(msg, ctx, rnd); });
        auto [s2, s3] = on_both([&] { return sk1->sign(msg, ctx, rnd); });
        ASSERT_TRUE(s0 && s1 && s2 && s3);
        EXPECT_EQ(*s0, *s1);
        EXPECT_EQ(*s0, *s2);
        EXPECT_EQ(*s0, *s3);
        auto [pk0, pk1] = on_both([&] { return ml_dsa::PublicKey::decode(ps, sk0->public_key()); });
        ASSERT_TRUE(pk0 && pk1);
        Bytes tampered = *s0;
        tampered[kyv_base::random_vec(2)[0] * 17u % tampered.size()] ^= 0x01;
        for (const Bytes& sig : {*s0, tampered}) {
          auto [v0, v1] = on_both([&] { return pk0->verify(msg, ctx, sig); });
          auto [v2, v3] = on_both([&] { return pk1->verify(msg, ctx, sig); });
          EXPECT_EQ(v0, v1);
          EXPECT_EQ(v0, v2);
          EXPECT_EQ(v0, v3);
          EXPECT_EQ(v0, sig == *s0);
        }
      }
    }
  });
}
