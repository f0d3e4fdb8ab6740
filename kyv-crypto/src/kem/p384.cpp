// P-384 arithmetic: 6 x 64-bit limbs in Montgomery form, complete projective formulas for a = -3
// (Renes, Costello, Batina 2016), fixed 4-bit windows with whole-table masked lookups.
// Nothing here branches on, or indexes memory by, a secret value.
#include "kem/p384.hpp"

#include <cstring>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/ct.hpp"

namespace kyv_crypto::kem_detail::p384::curve {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

struct Fe {
  u64 v[6];
};
struct Pt {  // projective (X : Y : Z), identity = (0 : 1 : 0)
  Fe x, y, z;
};
struct Affine {
  Fe x, y;
};

constexpr u64 kP[6] = {0x00000000ffffffffULL, 0xffffffff00000000ULL, 0xfffffffffffffffeULL,
                       0xffffffffffffffffULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL};
constexpr u64 kN0 = 0x100000001ULL;  // -p^-1 mod 2^64

// Curve constants in plain (non-Montgomery) form, least significant limb first.
constexpr Fe kB = {{0x2a85c8edd3ec2aefULL, 0xc656398d8a2ed19dULL, 0x0314088f5013875aULL,
                    0x181d9c6efe814112ULL, 0x988e056be3f82d19ULL, 0xb3312fa7e23ee7e4ULL}};
constexpr Fe kGx = {{0x3a545e3872760ab7ULL, 0x5502f25dbf55296cULL, 0x59f741e082542a38ULL,
                     0x6e1d3b628ba79b98ULL, 0x8eb1c71ef320ad74ULL, 0xaa87ca22be8b0537ULL}};
constexpr Fe kGy = {{0x7a431d7c90ea0e5fULL, 0x0a60b1ce1d7e819dULL, 0xe9da3113b5f0b8c0ULL,
                     0xf8f41dbd289a147cULL, 0x5d9e98bf9292dc29ULL, 0x3617de4a96262c6fULL}};

constexpr int kWindows = 96;  // 384 bits / 4

using kyv_base::ct::mask_if_zero;

// (hi:a) - p when that is not negative, else a. hi is 0 or 1; (hi:a) < 2p.
inline void reduce_once(Fe& r, const u64 a[6], u64 hi) {
  u64 s[6];
  u64 borrow = 0;
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const u128 d = u128(a[i]) - kP[i] - borrow;
    s[i] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
  // The carry masks of the field code stay plain arithmetic: a barrier here costs about a tenth
  // of a multiplication, and the memcheck test proves the compiled code does not branch on them.
  const u64 keep = 0 - (borrow & ~hi & 1);
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) r.v[i] = (a[i] & keep) | (s[i] & ~keep);
}

inline void add(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6];
  u64 carry = 0;
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const u128 s = u128(a.v[i]) + b.v[i] + carry;
    t[i] = u64(s);
    carry = u64(s >> 64);
  }
  reduce_once(r, t, carry);
}

inline void sub(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6];
  u64 borrow = 0;
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const u128 d = u128(a.v[i]) - b.v[i] - borrow;
    t[i] = u64(d);
    borrow = u64(d >> 64) & 1;
  }
  const u64 mask = 0 - borrow;  // plain, as in reduce_once
  u64 carry = 0;
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const u128 s = u128(t[i]) + (kP[i] & mask) + carry;
    r.v[i] = u64(s);
    carry = u64(s >> 64);
  }
}

// Montgomery product a * b / 2^384 mod p (CIOS). The limb loops carry unroll hints: as plain
// loops they cost about twice as much at -O2.
inline void mul(Fe& r, const Fe& a, const Fe& b) {
  u64 t[8] = {};
  #pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    u64 c = 0;
    #pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) {
      const u128 uv = u128(a.v[j]) * b.v[i] + t[j] + c;
      t[j] = u64(uv);
      c = u64(uv >> 64);
    }
    u128 uv = u128(t[6]) + c;
    t[6] = u64(uv);
    t[7] = u64(uv >> 64);
    const u64 m = t[0] * kN0;
    uv = u128(m) * kP[0] + t[0];
    c = u64(uv >> 64);
    #pragma GCC unroll 6
    for (int j = 1; j < 6; ++j) {
      uv = u128(m) * kP[j] + t[j] + c;
      t[j - 1] = u64(uv);
      c = u64(uv >> 64);
    }
    uv = u128(t[6]) + c;
    t[5] = u64(uv);
    t[6] = t[7] + u64(uv >> 64);
  }
  reduce_once(r, t, t[6]);
}

inline void sqr(Fe& r, const Fe& a) {
  mul(r, a, a);
}

inline void cmov(Fe& r, const Fe& a, u64 mask) { kyv_base::ct::cmov(r.v, a.v, mask); }

inline bool is_zero(const Fe& a) {
  u64 acc = 0;
  for (u64 w : a.v) acc |= w;
  return acc == 0;
}

struct Consts {
  Fe one;  // 1 in Montgomery form = 2^384 mod p
  Fe r2;   // 2^768 mod p, for conversion into Montgomery form
  Fe b;
  Affine g;
};

Consts make_consts() {
  Consts c{};
  Fe x{{1, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 384; ++i) add(x, x, x);
  c.one = x;
  for (int i = 0; i < 384; ++i) add(x, x, x);
  c.r2 = x;
  mul(c.b, kB, c.r2);
  mul(c.g.x, kGx, c.r2);
  mul(c.g.y, kGy, c.r2);
  return c;
}

const Consts& consts() {
  static const Consts c = make_consts();
  return c;
}

// a^(p-2) = a^-1 (0 for a = 0); the exponent is public.
void inv(Fe& r, const Fe& a) {
  constexpr u64 e[6] = {kP[0] - 2, kP[1], kP[2], kP[3], kP[4], kP[5]};
  Fe acc = consts().one;
  for (int bit = 383; bit >= 0; --bit) {
    sqr(acc, acc);
    if ((e[bit / 64] >> (bit % 64)) & 1) mul(acc, acc, a);
  }
  r = acc;
  kyv_base::cleanse(&acc, sizeof acc);
}

// Complete addition, a = -3.
void point_add(Pt& out, const Pt& p, const Pt& q) {
  const Fe& b = consts().b;
  Fe t0, t1, t2, t3, t4, x3, y3, z3;
  mul(t0, p.x, q.x);
  mul(t1, p.y, q.y);
  mul(t2, p.z, q.z);
  add(t3, p.x, p.y);
  add(t4, q.x, q.y);
  mul(t3, t3, t4);
  add(t4, t0, t1);
  sub(t3, t3, t4);
  add(t4, p.y, p.z);
  add(x3, q.y, q.z);
  mul(t4, t4, x3);
  add(x3, t1, t2);
  sub(t4, t4, x3);
  add(x3, p.x, p.z);
  add(y3, q.x, q.z);
  mul(x3, x3, y3);
  add(y3, t0, t2);
  sub(y3, x3, y3);
  mul(z3, b, t2);
  sub(x3, y3, z3);
  add(z3, x3, x3);
  add(x3, x3, z3);
  sub(z3, t1, x3);
  add(x3, t1, x3);
  mul(y3, b, y3);
  add(t1, t2, t2);
  add(t2, t1, t2);
  sub(y3, y3, t2);
  sub(y3, y3, t0);
  add(t1, y3, y3);
  add(y3, t1, y3);
  add(t1, t0, t0);
  add(t0, t1, t0);
  sub(t0, t0, t2);
  mul(t1, t4, y3);
  mul(t2, t0, y3);
  mul(y3, x3, z3);
  add(y3, y3, t2);
  mul(x3, t3, x3);
  sub(x3, x3, t1);
  mul(z3, t4, z3);
  mul(t1, t3, t0);
  add(z3, z3, t1);
  out.x = x3;
  out.y = y3;
  out.z = z3;
}

// Mixed addition with an affine q (q must not be the identity), a = -3.
void point_add_affine(Pt& out, const Pt& p, const Affine& q) {
  const Fe& b = consts().b;
  Fe t0, t1, t2, t3, t4, x3, y3, z3;
  mul(t0, p.x, q.x);
  mul(t1, p.y, q.y);
  add(t3, q.x, q.y);
  add(t4, p.x, p.y);
  mul(t3, t3, t4);
  add(t4, t0, t1);
  sub(t3, t3, t4);
  mul(t4, q.y, p.z);
  add(t4, t4, p.y);
  mul(y3, q.x, p.z);
  add(y3, y3, p.x);
  mul(z3, b, p.z);
  sub(x3, y3, z3);
  add(z3, x3, x3);
  add(x3, x3, z3);
  sub(z3, t1, x3);
  add(x3, t1, x3);
  mul(y3, b, y3);
  add(t1, p.z, p.z);
  add(t2, t1, p.z);
  sub(y3, y3, t2);
  sub(y3, y3, t0);
  add(t1, y3, y3);
  add(y3, t1, y3);
  add(t1, t0, t0);
  add(t0, t1, t0);
  sub(t0, t0, t2);
  mul(t1, t4, y3);
  mul(t2, t0, y3);
  mul(y3, x3, z3);
  add(y3, y3, t2);
  mul(x3, t3, x3);
  sub(x3, x3, t1);
  mul(z3, t4, z3);
  mul(t1, t3, t0);
  add(z3, z3, t1);
  out.x = x3;
  out.y = y3;
  out.z = z3;
}

// Doubling, a = -3.
void point_dbl(Pt& out, const Pt& p) {
  const Fe& b = consts().b;
  Fe t0, t1, t2, t3, x3, y3, z3;
  sqr(t0, p.x);
  sqr(t1, p.y);
  sqr(t2, p.z);
  mul(t3, p.x, p.y);
  add(t3, t3, t3);
  mul(z3, p.x, p.z);
  add(z3, z3, z3);
  mul(y3, b, t2);
  sub(y3, y3, z3);
  add(x3, y3, y3);
  add(y3, x3, y3);
  sub(x3, t1, y3);
  add(y3, t1, y3);
  mul(y3, x3, y3);
  mul(x3, x3, t3);
  add(t3, t2, t2);
  add(t2, t2, t3);
  mul(z3, b, z3);
  sub(z3, z3, t2);
  sub(z3, z3, t0);
  add(t3, z3, z3);
  add(z3, z3, t3);
  add(t3, t0, t0);
  add(t0, t3, t0);
  sub(t0, t0, t2);
  mul(t0, t0, z3);
  add(y3, y3, t0);
  mul(t0, p.y, p.z);
  add(t0, t0, t0);
  mul(z3, t0, z3);
  sub(x3, x3, z3);
  mul(z3, t0, t1);
  add(z3, z3, z3);
  add(z3, z3, z3);
  out.x = x3;
  out.y = y3;
  out.z = z3;
}

Pt identity() {
  Pt p{};
  p.y = consts().one;
  return p;
}

void fe_from_bytes(Fe& r, const std::uint8_t in[48]) {
  for (int i = 0; i < 6; ++i) {
    u64 w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[40 - 8 * i + j];
    r.v[i] = w;
  }
  mul(r, r, consts().r2);
}

void fe_to_bytes(std::uint8_t out[48], const Fe& a) {
  Fe t;
  mul(t, a, Fe{{1, 0, 0, 0, 0, 0}});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 8; ++j) out[40 - 8 * i + j] = std::uint8_t(t.v[i] >> (56 - 8 * j));
  kyv_base::cleanse(&t, sizeof t);
}

// The i-th 4-bit digit of a big-endian scalar, from the least significant end.
inline u64 digit(const std::uint8_t k[48], int i) {
  return (k[47 - i / 2] >> ((i & 1) * 4)) & 0xf;
}

// (j + 1) * 16^i * G in affine Montgomery form.
struct BaseTable {
  Affine e[kWindows][15];
};

const BaseTable& base_table() {
  static const BaseTable* table = [] {
    const Consts& c = consts();
    std::vector<Pt> pts(std::size_t(kWindows) * 15);
    Pt step{c.g.x, c.g.y, c.one};  // 16^i * G
    for (int i = 0; i < kWindows; ++i) {
      Pt* row = &pts[std::size_t(i) * 15];
      row[0] = step;
      for (int j = 1; j < 15; ++j) point_add(row[j], row[j - 1], step);
      point_add(step, row[14], step);
    }
    // One inversion for all of them; no Z is zero since every multiple is below n.
    std::vector<Fe> prefix(pts.size());
    prefix[0] = pts[0].z;
    for (std::size_t i = 1; i < pts.size(); ++i) mul(prefix[i], prefix[i - 1], pts[i].z);
    Fe acc;
    inv(acc, prefix.back());
    auto* t = new BaseTable;
    for (std::size_t i = pts.size(); i-- > 0;) {
      Fe zi = acc;
      if (i > 0) {
        mul(zi, acc, prefix[i - 1]);
        mul(acc, acc, pts[i].z);
      }
      Affine& a = t->e[i / 15][i % 15];
      mul(a.x, pts[i].x, zi);
      mul(a.y, pts[i].y, zi);
    }
    return t;
  }();
  return *table;
}

void to_affine(Fe& x, Fe& y, const Pt& p) {
  Fe zi;
  inv(zi, p.z);
  mul(x, p.x, zi);
  mul(y, p.y, zi);
  kyv_base::cleanse(&zi, sizeof zi);
}

}  // namespace

void mul_base(const std::uint8_t k[48], std::uint8_t out[97]) {
  const BaseTable& table = base_table();
  Pt r = identity();
  Pt s;
  Affine e;
  for (int i = 0; i < kWindows; ++i) {
    const u64 d = digit(k, i);
    e = Affine{};
    for (u64 j = 0; j < 15; ++j) {
      const u64 m = mask_if_zero(d ^ (j + 1));
      cmov(e.x, table.e[i][j].x, m);
      cmov(e.y, table.e[i][j].y, m);
    }
    point_add_affine(s, r, e);  // discarded for a zero digit
    const u64 take = ~mask_if_zero(d);
    cmov(r.x, s.x, take);
    cmov(r.y, s.y, take);
    cmov(r.z, s.z, take);
  }
  Fe x, y;
  to_affine(x, y, r);
  out[0] = 0x04;
  fe_to_bytes(out + 1, x);
  fe_to_bytes(out + 49, y);
  kyv_base::cleanse(&r, sizeof r);
  kyv_base::cleanse(&s, sizeof s);
  kyv_base::cleanse(&e, sizeof e);
  kyv_base::cleanse(&x, sizeof x);
  kyv_base::cleanse(&y, sizeof y);
}

bool mul(const std::uint8_t k[48], const std::uint8_t point[97], std::uint8_t x_out[48]) {
  Pt tbl[16];
  tbl[0] = identity();
  fe_from_bytes(tbl[1].x, point + 1);
  fe_from_bytes(tbl[1].y, point + 49);
  tbl[1].z = consts().one;
  for (int j = 2; j < 16; ++j) {
    if (j % 2 == 0)
      point_dbl(tbl[j], tbl[j / 2]);
    else
      point_add(tbl[j], tbl[j - 1], tbl[1]);
  }
  auto lookup = [&tbl](Pt& e, u64 d) {
    e = Pt{};
    for (u64 j = 0; j < 16; ++j) {
      const u64 m = mask_if_zero(d ^ j);
      cmov(e.x, tbl[j].x, m);
      cmov(e.y, tbl[j].y, m);
      cmov(e.z, tbl[j].z, m);
    }
  };
  Pt r, e;
  lookup(r, digit(k, kWindows - 1));
  for (int i = kWindows - 2; i >= 0; --i) {
    for (int n = 0; n < 4; ++n) point_dbl(r, r);
    lookup(e, digit(k, i));
    point_add(r, r, e);
  }
  const bool finite = !is_zero(r.z);
  Fe x, y;
  to_affine(x, y, r);
  fe_to_bytes(x_out, x);
  kyv_base::cleanse(tbl, sizeof tbl);
  kyv_base::cleanse(&r, sizeof r);
  kyv_base::cleanse(&e, sizeof e);
  kyv_base::cleanse(&x, sizeof x);
  kyv_base::cleanse(&y, sizeof y);
  return finite;
}

}  // namespace kyv_crypto::kem_detail::p384::curve
