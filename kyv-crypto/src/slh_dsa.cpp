#include "kyv_crypto/slh_dsa.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kyv_base/workers.hpp"
#include "slh_dsa_internal.hpp"

namespace kyv_crypto::slh_dsa {

namespace {

const Params k256s{"SLH-DSA-SHA2-256s", 32, 64, 8, 8, 14, 22, 4, 47};
const Params k256f{"SLH-DSA-SHA2-256f", 32, 68, 17, 4, 9, 35, 4, 49};

using kyv_base::ByteView;
using kyv_base::Bytes;
using detail::Kernels;

constexpr std::size_t kMaxN = 32;
constexpr unsigned kW = 16;  // Winternitz parameter for lg_w = 4

// Parameter sets this code accepts: n of 24 or 32 bytes (SHA-256 for F and PRF, SHA-512 for H and
// T_l), lg_w = 4, XMSS and FORS trees no higher than 16.
bool supported(const Params& p) {
  return (p.n == 24 || p.n == 32) && p.lg_w == 4 && p.d >= 1 && p.hp >= 1 && p.hp * p.d == p.h && p.hp <= 16 &&
         p.h - p.hp <= 64 && p.a >= 1 && p.a <= 16 && p.k >= 1 && p.k <= 64 && p.m <= 64 &&
         p.m == (p.k * p.a + 7) / 8 + (p.h - p.hp + 7) / 8 + (p.hp + 7) / 8;
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The 22-byte compressed address: layer (1), tree (8), type (1), key pair (4), chain / tree height
// (4), hash / tree index (4).
enum : std::uint8_t { WOTS_HASH = 0, WOTS_PK = 1, TREE = 2, FORS_TREE = 3, FORS_ROOTS = 4, WOTS_PRF = 5, FORS_PRF = 6 };
constexpr std::size_t kAdrs = 22;
constexpr std::size_t kType = 9;
constexpr std::size_t kWord2 = 14;
constexpr std::size_t kWord3 = 18;

struct Adrs {
  std::uint8_t c[kAdrs]{};
  void layer(std::uint32_t l) { c[0] = std::uint8_t(l); }
  void tree(std::uint64_t t) {
    for (int i = 0; i < 8; ++i) c[1 + i] = std::uint8_t(t >> (56 - 8 * i));
  }
  void type_clear(std::uint8_t t) {
    c[kType] = t;
    std::memset(c + 10, 0, 12);
  }
  void keypair(std::uint32_t k) { put32(c + 10, k); }
  void word2(std::uint32_t v) { put32(c + kWord2, v); }  // chain address or tree height
  void word3(std::uint32_t v) { put32(c + kWord3, v); }  // hash address or tree index
};

// A message given in two pieces (a prefix such as 0 || len(ctx) || ctx, then the caller's bytes).
struct Msg {
  ByteView a, b;
};

// Unpacks X into out.size() numbers of b bits each, most significant first.
void base_2b(const std::uint8_t* x, unsigned b, std::uint32_t* out, std::size_t count) {
  std::size_t in = 0;
  unsigned bits = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (bits < b) {
      total = (total << 8) | x[in++];
      bits += 8;
    }
    bits -= b;
    out[i] = std::uint32_t(total >> bits) & ((1u << b) - 1);
  }
}

// How many one-block inputs go to the kernels at a time; also bounds k and len.
constexpr std::size_t kBatch = 128;

class Ctx {
 public:
  Ctx(const Kernels& kr, const Params& params, const std::uint8_t* pk_seed, const std::uint8_t* sk_seed)
      : p(params), n(params.n), len1(params.len1()), len(params.len()), many256_(kr.k256.many), many512_(kr.k512.many) {
    std::memcpy(pk_seed_, pk_seed, n);
    if (sk_seed) std::memcpy(sk_seed_, sk_seed, n);
    std::uint8_t blk[128]{};
    std::memcpy(blk, pk_seed, n);
    std::memcpy(mid256_, sha2x::kIv256, sizeof mid256_);
    sha2x::compress256(mid256_, blk);
    std::memcpy(mid512_, sha2x::kIv512, sizeof mid512_);
    sha2x::compress512(mid512_, blk);
    // Padded templates of the one-block inputs of F / PRF (SHA-256) and H (SHA-512).
    std::memset(tmpl256_, 0, sizeof tmpl256_);
    tmpl256_[kAdrs + n] = 0x80;
    const std::uint32_t bits256 = std::uint32_t(64 + kAdrs + n) * 8;
    put32(tmpl256_ + 60, bits256);
    std::memset(tmpl512_, 0, sizeof tmpl512_);
    tmpl512_[kAdrs + 2 * n] = 0x80;
    const std::uint32_t bits512 = std::uint32_t(128 + kAdrs + 2 * n) * 8;
    put32(tmpl512_ + 124, bits512);
    blocks_.assign(128 * kBatch, 0);
  }
  ~Ctx() {
    kyv_base::cleanse(sk_seed_, sizeof sk_seed_);
    kyv_base::cleanse(blocks_.data(), blocks_.size());
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const Params& p;
  const std::size_t n, len1, len;

  const std::uint8_t* pk_seed() const { return pk_seed_; }

  // A one-block SHA-256 input (address, then n data bytes) at slot i of the shared block buffer.
  std::uint8_t* block256(std::size_t i, const Adrs& a, const std::uint8_t* data) {
    std::uint8_t* b = blocks_.data() + 64 * i;
    std::memcpy(b, tmpl256_, 64);
    std::memcpy(b, a.c, kAdrs);
    std::memcpy(b + kAdrs, data, n);
    return b;
  }
  std::uint8_t* block256_sk(std::size_t i, const Adrs& a) { return block256(i, a, sk_seed_); }
  // A one-block SHA-512 input (address, then two n-byte halves).
  std::uint8_t* block512(std::size_t i, const Adrs& a, const std::uint8_t* left, const std::uint8_t* right) {
    std::uint8_t* b = blocks_.data() + 128 * i;
    std::memcpy(b, tmpl512_, 128);
    std::memcpy(b, a.c, kAdrs);
    std::memcpy(b + kAdrs, left, n);
    std::memcpy(b + kAdrs + n, right, n);
    return b;
  }
  std::uint8_t* slot256(std::size_t i) { return blocks_.data() + 64 * i; }
  std::uint8_t* slot512(std::size_t i) { return blocks_.data() + 128 * i; }

  void f_many(const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t count) const {
    many256_(mid256_, in, out, count, unsigned(n / 4));
  }
  void h_many(const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t count) const {
    many512_(mid512_, in, out, count, unsigned(n / 8));
  }
  // T_l over the concatenation of count pieces of n bytes each.
  void t_l(const Adrs& a, const std::uint8_t* const* pieces, std::size_t count, std::uint8_t* out) const {
    sha2x::Sha512 s(mid512_, 128);
    s.update(a.c, kAdrs);
    for (std::size_t i = 0; i < count; ++i) s.update(pieces[i], n);
    std::uint8_t d[64];
    s.finish(d);
    std::memcpy(out, d, n);
  }

 private:
  std::uint8_t pk_seed_[kMaxN]{};
  std::uint8_t sk_seed_[kMaxN]{};
  std::uint32_t mid256_[8];
  std::uint64_t mid512_[8];
  alignas(16) std::uint8_t tmpl256_[64];
  alignas(16) std::uint8_t tmpl512_[128];
  sha2x::Many256 many256_;
  sha2x::Many512 many512_;
  std::vector<std::uint8_t> blocks_;  // scratch blocks; hold secret chain values while signing
};


// Base-w digits of an n-byte message followed by those of its checksum.
void wots_digits(const Ctx& c, const std::uint8_t* msg, std::uint32_t* digits) {
  base_2b(msg, 4, digits, c.len1);
  std::uint32_t csum = 0;
  for (std::size_t i = 0; i < c.len1; ++i) csum += kW - 1 - digits[i];
  const unsigned len2 = unsigned(c.len - c.len1);
  csum <<= (8 - ((len2 * 4) % 8)) % 8;
  const unsigned nbytes = (len2 * 4 + 7) / 8;
  std::uint8_t cb[4];
  for (unsigned i = 0; i < nbytes; ++i) cb[i] = std::uint8_t(csum >> (8 * (nbytes - 1 - i)));
  base_2b(cb, 4, digits + c.len1, len2);
}

// Puts the secret starting values of the chains of WOTS+ key `leaf` into block slots 0..len-1,
// addressed for the first chain step.
void wots_secrets(Ctx& c, const Adrs& base, std::uint32_t leaf) {
  const std::uint8_t* in[kBatch];
  std::uint8_t* out[kBatch];
  Adrs a = base;
  a.type_clear(WOTS_PRF);
  a.keypair(leaf);
  for (std::size_t i = 0; i < c.len; ++i) {
    a.word2(std::uint32_t(i));
    std::uint8_t* b = c.block256_sk(i, a);
    in[i] = b;
    out[i] = b + kAdrs;
  }
  c.f_many(in, out, c.len);
  for (std::size_t i = 0; i < c.len; ++i) c.slot256(i)[kType] = WOTS_HASH;
}

// Moves chain i (the value in block slot i) through the steps from[i] .. to[i]-1, all chains in
// lock step so that the kernels see many inputs at once.
void run_chains(Ctx& c, const std::uint32_t* from, const std::uint32_t* to) {
  const std::uint8_t* in[kBatch];
  std::uint8_t* out[kBatch];
  for (std::uint32_t step = 0; step + 1 < kW; ++step) {
    std::size_t cnt = 0;
    for (std::size_t i = 0; i < c.len; ++i) {
      if (step < from[i] || step >= to[i]) continue;
      std::uint8_t* b = c.slot256(i);
      put32(b + kWord3, step);
      in[cnt] = b;
      out[cnt] = b + kAdrs;
      ++cnt;
    }
    if (cnt > 0) c.f_many(in, out, cnt);
  }
}

// The WOTS+ public key of the chain ends in block slots 0..len-1.
void wots_compress(Ctx& c, const Adrs& base, std::uint32_t leaf, std::uint8_t* pk) {
  const std::uint8_t* ends[kBatch];
  for (std::size_t i = 0; i < c.len; ++i) ends[i] = c.slot256(i) + kAdrs;
  Adrs a = base;
  a.type_clear(WOTS_PK);
  a.keypair(leaf);
  c.t_l(a, ends, c.len, pk);
}

// Hashes 2^height leaves in nodes up to their root (left in nodes[0]); collects the authentication
// path of leaf sel into auth when it is given. `a` carries the tree's type and key pair; the node
// indices of tree number t of a FORS key are offset by t * 2^(height - z).
void reduce(Ctx& c, Adrs a, std::uint8_t* nodes, unsigned height, std::uint32_t tree_number, std::uint32_t sel,
            std::uint8_t* auth) {
  const std::size_t n = c.n;
  const std::uint8_t* in[kBatch];
  std::uint8_t* out[kBatch];
  for (unsigned z = 1; z <= height; ++z) {
    if (auth) std::memcpy(auth + (z - 1) * n, nodes + std::size_t((sel >> (z - 1)) ^ 1) * n, n);
    const std::uint32_t count = 1u << (height - z);
    a.word2(z);
    for (std::uint32_t j0 = 0; j0 < count; j0 += kBatch) {
      const std::size_t cnt = std::min<std::size_t>(kBatch, count - j0);
      for (std::size_t t = 0; t < cnt; ++t) {
        const std::size_t j = j0 + t;
        a.word3((tree_number << (height - z)) + std::uint32_t(j));
        in[t] = c.block512(t, a, nodes + 2 * j * n, nodes + (2 * j + 1) * n);
        out[t] = nodes + j * n;
      }
      c.h_many(in, out, cnt);
    }
  }
}

// The WOTS+ public keys of leaves [from, to) of the XMSS tree `base` into nodes (n bytes each, by
// leaf index).
void xmss_leaves(Ctx& c, const Adrs& base, std::uint32_t from, std::uint32_t to, std::uint8_t* nodes) {
  std::uint32_t zero[kBatch] = {}, full[kBatch];
  std::fill(full, full + kBatch, kW - 1);
  for (std::uint32_t leaf = from; leaf < to; ++leaf) {
    wots_secrets(c, base, leaf);
    run_chains(c, zero, full);
    wots_compress(c, base, leaf, nodes + leaf * c.n);
  }
}

// Hashes the leaves of the XMSS tree `base` in nodes up to its root; the authentication path of
// leaf sel into auth when it is given.
void xmss_reduce(Ctx& c, const Adrs& base, std::uint8_t* nodes, std::uint32_t sel, std::uint8_t* auth,
                 std::uint8_t* root) {
  Adrs a = base;
  a.type_clear(TREE);
  reduce(c, a, nodes, c.p.hp, 0, sel, auth);
  std::memcpy(root, nodes, c.n);
}

// Builds the XMSS tree `base` (layer and tree address set): its root, and the authentication path of
// leaf sel when auth is given.
void xmss_tree(Ctx& c, const Adrs& base, std::uint32_t sel, std::uint8_t* auth, std::uint8_t* root) {
  const std::uint32_t leaves = 1u << c.p.hp;
  std::vector<std::uint8_t> nodes(leaves * c.n);
  xmss_leaves(c, base, 0, leaves, nodes.data());
  xmss_reduce(c, base, nodes.data(), sel, auth, root);
}

Adrs fors_adrs(std::uint64_t idx_tree, std::uint32_t idx_leaf) {
  Adrs a;
  a.tree(idx_tree);
  a.type_clear(FORS_TREE);
  a.keypair(idx_leaf);
  return a;
}

void fors_roots_pk(Ctx& c, const Adrs& fa, std::uint32_t idx_leaf, const std::uint8_t* roots, std::uint8_t* pk) {
  const std::uint8_t* pieces[kBatch];
  for (unsigned i = 0; i < c.p.k; ++i) pieces[i] = roots + i * c.n;
  Adrs ra = fa;
  ra.type_clear(FORS_ROOTS);
  ra.keypair(idx_leaf);
  c.t_l(ra, pieces, c.p.k, pk);
}

// FORS tree i: its secret value at the chosen leaf and authentication path into sig_i, its root
// into root.
void fors_tree(Ctx& c, const Adrs& fa, std::uint32_t idx_leaf, std::uint32_t i, std::uint32_t index,
               std::uint8_t* nodes, std::uint8_t* sig_i, std::uint8_t* root) {
  const Params& p = c.p;
  const std::size_t n = c.n;
  const std::uint32_t leaves = 1u << p.a;
  const std::uint8_t* in[kBatch];
  std::uint8_t* out[kBatch];
  for (std::uint32_t l0 = 0; l0 < leaves; l0 += kBatch) {
    const std::size_t cnt = std::min<std::size_t>(kBatch, leaves - l0);
    Adrs a = fa;
    a.type_clear(FORS_PRF);
    a.keypair(idx_leaf);
    for (std::size_t t = 0; t < cnt; ++t) {
      a.word3((i << p.a) + l0 + std::uint32_t(t));
      std::uint8_t* b = c.block256_sk(t, a);
      in[t] = b;
      out[t] = b + kAdrs;
    }
    c.f_many(in, out, cnt);  // secret values
    if (index >= l0 && index - l0 < cnt) std::memcpy(sig_i, c.slot256(index - l0) + kAdrs, n);
    for (std::size_t t = 0; t < cnt; ++t) {
      c.slot256(t)[kType] = FORS_TREE;
      out[t] = nodes + (l0 + t) * n;
    }
    c.f_many(in, out, cnt);  // leaves
  }
  reduce(c, fa, nodes, p.a, i, index, sig_i + n);
  std::memcpy(root, nodes, n);
}

void fors_sign(Ctx& c, const std::uint8_t* md, std::uint64_t idx_tree, std::uint32_t idx_leaf, std::uint8_t* sig,
               std::uint8_t* pk) {
  const Params& p = c.p;
  const std::size_t n = c.n;
  const Adrs fa = fors_adrs(idx_tree, idx_leaf);
  std::uint32_t indices[kBatch];
  base_2b(md, p.a, indices, p.k);
  std::vector<std::uint8_t> nodes(std::size_t(1u << p.a) * n), roots(p.k * n);
  for (std::uint32_t i = 0; i < p.k; ++i)
    fors_tree(c, fa, idx_leaf, i, indices[i], nodes.data(), sig + i * (1 + p.a) * n, roots.data() + i * n);
  fors_roots_pk(c, fa, idx_leaf, roots.data(), pk);
}

void fors_pk_from_sig(Ctx& c, const std::uint8_t* sig, const std::uint8_t* md, std::uint64_t idx_tree,
                      std::uint32_t idx_leaf, std::uint8_t* pk) {
  const Params& p = c.p;
  const std::size_t n = c.n;
  const Adrs fa = fors_adrs(idx_tree, idx_leaf);
  std::uint32_t indices[kBatch];
  base_2b(md, p.a, indices, p.k);
  std::vector<std::uint8_t> roots(p.k * n);
  const std::uint8_t* in[kBatch];
  std::uint8_t* out[kBatch];
  for (std::uint32_t i = 0; i < p.k; ++i) {
    Adrs a = fa;
    a.word3((i << p.a) + indices[i]);
    in[i] = c.block256(i, a, sig + i * (1 + p.a) * n);
    out[i] = roots.data() + i * n;
  }
  c.f_many(in, out, p.k);
  for (unsigned z = 1; z <= p.a; ++z) {
    for (std::uint32_t i = 0; i < p.k; ++i) {
      Adrs a = fa;
      a.word2(z);
      a.word3(((i << p.a) + indices[i]) >> z);
      const std::uint8_t* auth = sig + (i * (1 + p.a) + z) * n;
      std::uint8_t* node = roots.data() + i * n;
      in[i] = ((indices[i] >> (z - 1)) & 1) ? c.block512(i, a, auth, node) : c.block512(i, a, node, auth);
      out[i] = node;
    }
    c.h_many(in, out, p.k);
  }
  fors_roots_pk(c, fa, idx_leaf, roots.data(), pk);
}

// The WOTS+ signature of the n-byte msg by key idx_leaf of the tree `base`, into s.
void wots_sign(Ctx& c, const Adrs& base, std::uint32_t idx_leaf, const std::uint8_t* msg, std::uint8_t* s) {
  std::uint32_t digits[kBatch], zero[kBatch] = {};
  wots_digits(c, msg, digits);
  wots_secrets(c, base, idx_leaf);
  run_chains(c, zero, digits);
  for (std::size_t i = 0; i < c.len; ++i) std::memcpy(s + i * c.n, c.slot256(i) + kAdrs, c.n);
}

Adrs layer_adrs(unsigned layer, std::uint64_t idx_tree) {
  Adrs base;
  base.layer(layer);
  base.tree(idx_tree);
  return base;
}

void ht_sign(Ctx& c, const std::uint8_t* pk_fors, std::uint64_t idx_tree, std::uint32_t idx_leaf, std::uint8_t* sig) {
  const Params& p = c.p;
  const std::size_t n = c.n;
  std::uint8_t root[kMaxN];
  std::memcpy(root, pk_fors, n);
  for (unsigned j = 0; j < p.d; ++j) {
    const Adrs base = layer_adrs(j, idx_tree);
    std::uint8_t* s = sig + j * (c.len + p.hp) * n;
    wots_sign(c, base, idx_leaf, root, s);
    xmss_tree(c, base, idx_leaf, s + c.len * n, root);
    idx_leaf = std::uint32_t(idx_tree & ((1u << p.hp) - 1));
    idx_tree >>= p.hp;
  }
}

bool ht_verify(Ctx& c, const std::uint8_t* pk_fors, const std::uint8_t* sig, std::uint64_t idx_tree,
               std::uint32_t idx_leaf, const std::uint8_t* pk_root) {
  const Params& p = c.p;
  const std::size_t n = c.n;
  std::uint8_t node[kMaxN];
  std::memcpy(node, pk_fors, n);
  std::uint32_t digits[kBatch], full[kBatch];
  std::fill(full, full + kBatch, kW - 1);
  for (unsigned j = 0; j < p.d; ++j) {
    Adrs base;
    base.layer(j);
    base.tree(idx_tree);
    const std::uint8_t* s = sig + j * (c.len + p.hp) * n;
    wots_digits(c, node, digits);
    Adrs a = base;
    a.type_clear(WOTS_HASH);
    a.keypair(idx_leaf);
    for (std::size_t i = 0; i < c.len; ++i) {
      a.word2(std::uint32_t(i));
      c.block256(i, a, s + i * n);
    }
    run_chains(c, digits, full);
    wots_compress(c, base, idx_leaf, node);
    Adrs ta = base;
    ta.type_clear(TREE);
    for (unsigned z = 1; z <= p.hp; ++z) {
      ta.word2(z);
      ta.word3(idx_leaf >> z);
      const std::uint8_t* auth = s + (c.len + z - 1) * n;
      const std::uint8_t* in =
          ((idx_leaf >> (z - 1)) & 1) ? c.block512(0, ta, auth, node) : c.block512(0, ta, node, auth);
      std::uint8_t* out = node;
      c.h_many(&in, &out, 1);
    }
    idx_leaf = std::uint32_t(idx_tree & ((1u << p.hp) - 1));
    idx_tree >>= p.hp;
  }
  return std::memcmp(node, pk_root, n) == 0;
}

void update(sha2x::Sha512& s, Msg m) {
  s.update(m.a.data(), m.a.size());
  s.update(m.b.data(), m.b.size());
}

// PRF_msg: HMAC-SHA-512(SK.prf, opt_rand || M), first n bytes.
void prf_msg(std::size_t n, const std::uint8_t* sk_prf, const std::uint8_t* opt_rand, Msg m, std::uint8_t* out) {
  std::uint8_t pad[128] = {}, inner[64], d[64];
  std::memcpy(pad, sk_prf, n);
  for (auto& b : pad) b ^= 0x36;
  {
    sha2x::Sha512 s;
    s.update(pad, sizeof pad);
    s.update(opt_rand, n);
    update(s, m);
    s.finish(inner);
  }
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  {
    sha2x::Sha512 s;
    s.update(pad, sizeof pad);
    s.update(inner, sizeof inner);
    s.finish(d);
  }
  std::memcpy(out, d, n);
  kyv_base::cleanse(pad, sizeof pad);
  kyv_base::cleanse(inner, sizeof inner);
  kyv_base::cleanse(d, sizeof d);
}

// H_msg: MGF1-SHA-512(R || PK.seed || SHA-512(R || PK.seed || PK.root || M), m).
void h_msg(const Params& p, const std::uint8_t* r, const std::uint8_t* pk_seed, const std::uint8_t* pk_root, Msg m,
           std::uint8_t* out) {
  const std::size_t n = p.n;
  std::uint8_t seed[2 * kMaxN + 64];
  std::memcpy(seed, r, n);
  std::memcpy(seed + n, pk_seed, n);
  {
    sha2x::Sha512 s;
    s.update(r, n);
    s.update(pk_seed, n);
    s.update(pk_root, n);
    update(s, m);
    s.finish(seed + 2 * n);
  }
  for (std::uint32_t ctr = 0, done = 0; done < p.m; ++ctr) {
    std::uint8_t cb[4], d[64];
    put32(cb, ctr);
    sha2x::Sha512 s;
    s.update(seed, 2 * n + 64);
    s.update(cb, 4);
    s.finish(d);
    const std::size_t take = std::min<std::size_t>(64, p.m - done);
    std::memcpy(out + done, d, take);
    done += std::uint32_t(take);
  }
}

struct Indices {
  const std::uint8_t* md;
  std::uint64_t tree;
  std::uint32_t leaf;
};

Indices split_digest(const Params& p, const std::uint8_t* digest) {
  const std::size_t md_bytes = (p.k * p.a + 7) / 8;
  const unsigned tree_bits = p.h - p.hp;
  const std::size_t tree_bytes = (tree_bits + 7) / 8, leaf_bytes = (p.hp + 7) / 8;
  std::uint64_t tree = 0;
  for (std::size_t i = 0; i < tree_bytes; ++i) tree = (tree << 8) | digest[md_bytes + i];
  if (tree_bits < 64) tree &= (std::uint64_t(1) << tree_bits) - 1;
  std::uint32_t leaf = 0;
  for (std::size_t i = 0; i < leaf_bytes; ++i) leaf = (leaf << 8) | digest[md_bytes + tree_bytes + i];
  leaf &= (1u << p.hp) - 1;
  return {digest, tree, leaf};
}

// Leaves of an XMSS tree to one task when signing on several threads: about the work of one
// FORS tree of 256s, so that the tasks come out even over the threads.
constexpr std::uint32_t kLeavesPerTask = 32;

// The same signature with its independent work spread over the workers: the leaves of every XMSS
// tree of the hypertree in slices (the one-time signature of a layer needs only the root below
// it, not the tree), then every FORS tree; then the cheap chained steps on the caller's thread.
void sign_trees_parallel(const Kernels& kr, const Params& p, const std::uint8_t* pk_seed, const std::uint8_t* sk_seed,
                         const Indices& ix, std::uint8_t* sig, kyv_base::Workers& workers) {
  const std::size_t n = p.n, len = p.len();
  std::uint8_t* fors_sig = sig + n;
  std::uint8_t* ht_sig = fors_sig + p.k * (1 + p.a) * n;
  std::vector<std::uint64_t> trees(p.d);
  std::vector<std::uint32_t> leaves(p.d);
  for (unsigned j = 0; j < p.d; ++j) {
    trees[j] = j == 0 ? ix.tree : trees[j - 1] >> p.hp;
    leaves[j] = j == 0 ? ix.leaf : std::uint32_t(trees[j - 1] & ((1u << p.hp) - 1));
  }
  const Adrs fa = fors_adrs(ix.tree, ix.leaf);
  std::uint32_t indices[kBatch];
  base_2b(ix.md, p.a, indices, p.k);
  const std::uint32_t tree_leaves = 1u << p.hp;
  const std::uint32_t slice = std::min(tree_leaves, kLeavesPerTask);
  const std::size_t slices = tree_leaves / slice, xmss_tasks = p.d * slices;
  std::vector<std::uint8_t> xmss_nodes(std::size_t(p.d) * tree_leaves * n), roots(p.d * n), fors_roots(p.k * n);
  auto tree_nodes = [&](unsigned j) { return xmss_nodes.data() + std::size_t(j) * tree_leaves * n; };

  workers.for_each(xmss_tasks + p.k, [&](std::size_t t) {
    Ctx c(kr, p, pk_seed, sk_seed);
    if (t < xmss_tasks) {
      const unsigned j = unsigned(t / slices);
      const std::uint32_t from = std::uint32_t(t % slices) * slice;
      xmss_leaves(c, layer_adrs(j, trees[j]), from, from + slice, tree_nodes(j));
      return;
    }
    const std::uint32_t i = std::uint32_t(t - xmss_tasks);
    std::vector<std::uint8_t> nodes(std::size_t(1u << p.a) * n);
    fors_tree(c, fa, ix.leaf, i, indices[i], nodes.data(), fors_sig + i * (1 + p.a) * n, fors_roots.data() + i * n);
  });

  Ctx c(kr, p, pk_seed, sk_seed);
  for (unsigned j = 0; j < p.d; ++j)
    xmss_reduce(c, layer_adrs(j, trees[j]), tree_nodes(j), leaves[j], ht_sig + (j * (len + p.hp) + len) * n,
                roots.data() + j * n);
  std::uint8_t pk_fors[kMaxN];
  fors_roots_pk(c, fa, ix.leaf, fors_roots.data(), pk_fors);
  for (unsigned j = 0; j < p.d; ++j)
    wots_sign(c, layer_adrs(j, trees[j]), leaves[j], j == 0 ? pk_fors : roots.data() + (j - 1) * n,
              ht_sig + j * (len + p.hp) * n);
}

Bytes sign_msg(const Kernels& kr, const Params& p, ByteView sk, Msg m, ByteView opt_rand,
               kyv_base::Workers* workers) {
  const std::size_t n = p.n;
  if (!supported(p) || sk.size() != 4 * n || opt_rand.size() != n) return {};
  const std::uint8_t *sk_seed = sk.data(), *sk_prf = sk.data() + n, *pk_seed = sk.data() + 2 * n,
                     *pk_root = sk.data() + 3 * n;
  Bytes sig(p.sig_bytes());
  prf_msg(n, sk_prf, opt_rand.data(), m, sig.data());
  std::uint8_t digest[64];
  h_msg(p, sig.data(), pk_seed, pk_root, m, digest);
  const Indices ix = split_digest(p, digest);
  if (workers && workers->size() > 1) {
    sign_trees_parallel(kr, p, pk_seed, sk_seed, ix, sig.data(), *workers);
    return sig;
  }
  Ctx c(kr, p, pk_seed, sk_seed);
  std::uint8_t pk_fors[kMaxN];
  fors_sign(c, ix.md, ix.tree, ix.leaf, sig.data() + n, pk_fors);
  ht_sign(c, pk_fors, ix.tree, ix.leaf, sig.data() + n + p.k * (1 + p.a) * n);
  return sig;
}

bool verify_msg(const Kernels& kr, const Params& p, ByteView pk, Msg m, ByteView sig) {
  const std::size_t n = p.n;
  if (!supported(p) || pk.size() != 2 * n || sig.size() != p.sig_bytes()) return false;
  const std::uint8_t *pk_seed = pk.data(), *pk_root = pk.data() + n;
  std::uint8_t digest[64];
  h_msg(p, sig.data(), pk_seed, pk_root, m, digest);
  const Indices ix = split_digest(p, digest);
  Ctx c(kr, p, pk_seed, nullptr);
  std::uint8_t pk_fors[kMaxN];
  fors_pk_from_sig(c, sig.data() + n, ix.md, ix.tree, ix.leaf, pk_fors);
  return ht_verify(c, pk_fors, sig.data() + n + p.k * (1 + p.a) * n, ix.tree, ix.leaf, pk_root);
}

// 0x00 || len(ctx) || ctx, the prefix of M' in pure mode.
struct PurePrefix {
  std::uint8_t b[2 + 255];
  std::size_t size;
  explicit PurePrefix(ByteView ctx) : size(2 + ctx.size()) {
    b[0] = 0;
    b[1] = std::uint8_t(ctx.size());
    if (!ctx.empty()) std::memcpy(b + 2, ctx.data(), ctx.size());
  }
  ByteView view() const { return {b, size}; }
};

}  // namespace

const Params& sha2_256s() { return k256s; }
const Params& sha2_256f() { return k256f; }

namespace detail {

Kernels best_kernels() { return {sha2x::best256(), sha2x::best512()}; }

void keygen_internal(const Kernels& kr, const Params& p, ByteView sk_seed, ByteView sk_prf, ByteView pk_seed,
                     kyv_base::SecretBytes& sk_out, Bytes& pk_out) {
  const std::size_t n = p.n;
  sk_out = kyv_base::SecretBytes();
  pk_out.clear();
  if (!supported(p) || sk_seed.size() != n || sk_prf.size() != n || pk_seed.size() != n) return;
  Ctx c(kr, p, pk_seed.data(), sk_seed.data());
  Adrs top;
  top.layer(p.d - 1);
  std::uint8_t root[kMaxN];
  xmss_tree(c, top, 0, nullptr, root);
  sk_out = kyv_base::SecretBytes(4 * n);
  std::memcpy(sk_out.data(), sk_seed.data(), n);
  std::memcpy(sk_out.data() + n, sk_prf.data(), n);
  std::memcpy(sk_out.data() + 2 * n, pk_seed.data(), n);
  std::memcpy(sk_out.data() + 3 * n, root, n);
  pk_out.assign(pk_seed.begin(), pk_seed.end());
  pk_out.insert(pk_out.end(), root, root + n);
}

Bytes sign_internal(const Kernels& kr, const Params& p, ByteView sk, ByteView m_prime, ByteView opt_rand,
                    kyv_base::Workers* workers) {
  return sign_msg(kr, p, sk, {{}, m_prime}, opt_rand, workers);
}

bool verify_internal(const Kernels& kr, const Params& p, ByteView pk, ByteView m_prime, ByteView sig) {
  return verify_msg(kr, p, pk, {{}, m_prime}, sig);
}

}  // namespace detail

void keygen_internal(const Params& p, ByteView sk_seed, ByteView sk_prf, ByteView pk_seed,
                     kyv_base::SecretBytes& sk_out, Bytes& pk_out) {
  detail::keygen_internal(detail::best_kernels(), p, sk_seed, sk_prf, pk_seed, sk_out, pk_out);
}

Bytes sign_internal(const Params& p, ByteView sk, ByteView m_prime, ByteView opt_rand, kyv_base::Workers* workers) {
  return sign_msg(detail::best_kernels(), p, sk, {{}, m_prime}, opt_rand, workers);
}

std::optional<Bytes> sign(const Params& p, ByteView sk, ByteView msg, ByteView ctx, ByteView opt_rand,
                          kyv_base::Workers* workers) {
  if (ctx.size() > 255) return std::nullopt;
  const PurePrefix pre(ctx);
  Bytes sig = sign_msg(detail::best_kernels(), p, sk, {pre.view(), msg}, opt_rand, workers);
  if (sig.empty()) return std::nullopt;
  return sig;
}

bool verify_internal(const Params& p, ByteView pk, ByteView m_prime, ByteView sig) {
  return verify_msg(detail::best_kernels(), p, pk, {{}, m_prime}, sig);
}

bool verify(const Params& p, ByteView pk, ByteView msg, ByteView ctx, ByteView sig) {
  if (ctx.size() > 255) return false;
  const PurePrefix pre(ctx);
  return verify_msg(detail::best_kernels(), p, pk, {pre.view(), msg}, sig);
}

}  // namespace kyv_crypto::slh_dsa
