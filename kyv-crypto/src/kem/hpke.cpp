/*
 * Implements single-shot HPKE in base mode over three KEMs: X25519 and two hybrids of ML-KEM with
 * a classical curve. Sealing encapsulates to the public key, runs the key schedule on the shared
 * secret and encrypts with the resulting key and nonce; opening decapsulates and repeats the same
 * schedule. Both sides look up the same Config by key kind and must hash the same bytes in the
 * same order, or the tag will not verify. The sealing path takes its randomness as an argument, so
 * its output is fully determined by its inputs.
 */
#include <cstring>
#include "kem/ec.hpp"
#include "kem/hpke_internal.hpp"
#include "kem/kem_internal.hpp"
#include "kyv_crypto/keccak.hpp"
#include "kyv_crypto/ml_kem.hpp"

namespace kyv_crypto::hpke {

using error::CryptoError;
using keys::KemAccess;
using keys::KemPublicKey;
using keys::KemSecretKey;
using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_base::SecretBytes;
using kyv_base::SecretVec;
namespace kind = keys::kind;
namespace x25519 = kem_detail::x25519;
namespace p384 = kem_detail::p384;

namespace {

constexpr std::string_view kVersion = "HPKE-v1";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kChaChaKeyLen = 32;

// Each entry holds the suite identifiers, the key schedule's hash, the length of enc and the
// randomness an encapsulation takes. The hybrids need 64 = 32 + 32 and 80 = 32 + 48 bytes: the
// ML-KEM part first, then the curve scalar.
constexpr Config kX25519{{0x0020, 0x0001, 0x0003}, hash::Algo::Sha256, x25519::kLen, 32};
constexpr Config kXWing{{0x647A, 0x0001, 0x0003}, hash::Algo::Sha256, kem_detail::kXWingEncLen, 64};
constexpr Config kMlKemP384{{0x0051, 0x0003, 0x0003}, hash::Algo::Sha512, kem_detail::kMlKemP384EncLen, 80};

// X-Wing's combiner label, the six ASCII bytes \.//^\ .
constexpr std::string_view kXWingLabel = "\\.//^\\";
constexpr std::string_view kMlKemP384Label = "MLKEM1024-P384";

constexpr std::size_t kXWingMlKemCt = kem_detail::kXWingMlKem.ct;
constexpr std::size_t kXWingMlKemEk = kem_detail::kXWingMlKem.ek;
constexpr std::size_t kMaxMlKemCt = kem_detail::kMaxMlKem.ct;
constexpr std::size_t kMaxMlKemEk = kem_detail::kMaxMlKem.ek;

// Writes the low 16 bits, high byte first: 32 becomes 00 20. Larger values lose their upper bits.
void put_be16(Bytes& o, std::size_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}

template <class Buf>
void add(Buf& b, ByteView v) {
  b.insert(b.end(), v.begin(), v.end());
}

// SHA3-256(ss_pq || ss_t || ct_t || pk_t || label): the combiner of both hybrid KEMs.
SecretBytes combine(ByteView ss_pq, ByteView ss_t, ByteView ct_t, ByteView pk_t, std::string_view label) {
  // No lengths are hashed between the fields, so the encoding relies on each field having a fixed
  // size for a given KEM. Changing the order or the label changes the shared secret.
  keccak::Sha3_256 h;
  h.absorb(ss_pq);
  h.absorb(ss_t);
  h.absorb(ct_t);
  h.absorb(pk_t);
  h.absorb(kyv_base::as_bytes(label));
  SecretBytes out(32);
  h.squeeze(out.mut_view());
  return out;
}

// DHKEM(X25519, HKDF-SHA256) ExtractAndExpand.
SecretBytes dhkem_shared(ByteView dh, ByteView enc, ByteView pk_r) {
  const Bytes sid = kem_suite_id(kX25519.ids.kem);
  auto prk = labeled_extract(hash::Algo::Sha256, sid, {}, "eae_prk", dh);
  // Binding both public values ties the secret to this exchange. The receiver passes the enc it
  // received and its own public key, so both sides build the same context.
  const Bytes ctx = kyv_base::concat({enc, pk_r});
  return labeled_expand(hash::Algo::Sha256, sid, prk, "shared_secret", ctx, 32);
}

std::optional<Encapsulation> encap_x25519(const KemPublicKey& pk, ByteView ikm_e) {
  // The ephemeral key goes through the same derivation as a recipient key, with the randomness as
  // its input keying material.
  auto eph = derive_key_pair(kind::X25519, ikm_e);
  if (!eph) return std::nullopt;
  const auto& e = KemAccess::data(*eph);
  std::uint8_t dh[32];
  kyv_base::WipeOnExit wipe(dh);
  // Fails when the recipient's key leads to an all-zero result.
  if (!x25519::dh(dh, e.ec_sk.data(), pk.bytes().data())) return std::nullopt;
  Encapsulation out;
  out.enc = e.pub.to_vec();
  // out.enc must be filled first, since it is part of the hashed context.
  out.shared = dhkem_shared(dh, out.enc, pk.bytes());
  return out;
}

std::optional<Encapsulation> encap_xwing(const KemPublicKey& pk, ByteView eseed) {
  const ByteView pk_m = pk.bytes().first(kXWingMlKemEk), pk_x = pk.bytes().subspan(kXWingMlKemEk);
  std::uint8_t ct_x[32], ss_x[32];
  kyv_base::WipeOnExit wipe(ss_x);
  // The last 32 bytes of the seed are the ephemeral X25519 secret; the first 32 go to ML-KEM
  // below.
  x25519::base(ct_x, eseed.data() + 32);
  if (!x25519::dh(ss_x, eseed.data() + 32, pk_x.data())) return std::nullopt;
  auto m = ml_kem::encaps_internal(ml_kem::Params::MlKem768, pk_m, eseed.first(32));
  if (!m) return std::nullopt;
  Encapsulation out;
  out.shared = combine(m->shared, ss_x, ct_x, pk_x, kXWingLabel);
  // enc is the ML-KEM ciphertext followed by the X25519 public value; decap() splits it at the
  // same place.
  out.enc = std::move(m->ct);
  out.enc.insert(out.enc.end(), ct_x, ct_x + 32);
  return out;
}

std::optional<Encapsulation> encap_mlkem_p384(const KemPublicKey& pk, ByteView r) {
  const ByteView pk_m = pk.bytes().first(kMaxMlKemEk), pk_t = pk.bytes().subspan(kMaxMlKemEk);
  // The 48 bytes after the ML-KEM part are used as the scalar as they are, with no reduction or
  // retry. If they are zero or not below the group order, the whole encapsulation fails.
  const ByteView sk_e = r.subspan(32, p384::kScalarLen);
  std::uint8_t ct_t[p384::kPointLen], ss_t[p384::kSharedLen];
  kyv_base::WipeOnExit wipe(ss_t);
  // The recipient's point is validated inside dh(), so a bad key stops here before ML-KEM runs.
  if (!p384::public_from_scalar(sk_e, ct_t) || !p384::dh(sk_e, pk_t, ss_t)) return std::nullopt;
  auto m = ml_kem::encaps_internal(ml_kem::Params::MlKem1024, pk_m, r.first(32));
  if (!m) return std::nullopt;
  Encapsulation out;
  out.shared = combine(m->shared, ss_t, ct_t, pk_t, kMlKemP384Label);
  out.enc = std::move(m->ct);
  out.enc.insert(out.enc.end(), ct_t, ct_t + p384::kPointLen);
  return out;
}

}  // namespace

// Null marks an unsupported kind. Callers test for it first, which is why the default branches in
// encap_derand() and decap() can only mean the ML-KEM-1024 hybrid.
const Config* config_for(std::uint8_t k) {
  switch (k) {
    case kind::X25519: return &kX25519;
    case kind::XWing: return &kXWing;
    case kind::Mlkem1024P384: return &kMlKemP384;
    default: return nullptr;
  }
}

// Five bytes: "KEM" and the identifier. It labels derivations inside the KEM, while
// hpke_suite_id() labels the key schedule, so the two never share an input.
Bytes kem_suite_id(std::uint16_t kem_id) {
  Bytes s = {'K', 'E', 'M'};
  put_be16(s, kem_id);
  return s;
}

Bytes hpke_suite_id(const SuiteIds& ids) {
  Bytes s = {'H', 'P', 'K', 'E'};
  put_be16(s, ids.kem);
  put_be16(s, ids.kdf);
  put_be16(s, ids.aead);
  return s;
}

// Prefixes the input with version, suite and label, so equal key material used for different
// purposes gives unrelated results. For "eae_prk" over a 32-byte X25519 result the input is 7 + 5
// + 7 + 32 = 51 bytes.
SecretBytes labeled_extract(hash::Algo a, ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  SecretVec in;
  add(in, kyv_base::as_bytes(kVersion));
  add(in, suite_id);
  add(in, kyv_base::as_bytes(label));
  add(in, ikm);
  return hash::hkdf_extract(a, salt, in);
}

SecretBytes labeled_expand(hash::Algo a, ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                           std::size_t len) {
  Bytes in;
  // The output length leads the info string, so asking for another length changes every output
  // byte instead of just extending the output.
  put_be16(in, len);
  add(in, kyv_base::as_bytes(kVersion));
  add(in, suite_id);
  add(in, kyv_base::as_bytes(label));
  add(in, info);
  auto out = hash::hkdf_expand(a, prk, in, len);
  if (!out) std::abort();  // callers ask for at most a few hash lengths
  return std::move(*out);
}

// Derives the key, base nonce and exporter secret from one extracted secret. The labels keep these
// outputs apart, and the shared context ties each of them to the info string.
Schedule key_schedule(const SuiteIds& ids, hash::Algo kdf, std::size_t key_len, ByteView shared_secret,
                      ByteView info) {
  const Bytes sid = hpke_suite_id(ids);
  Schedule s;
  // Base mode has no pre-shared key, yet the hash of the empty identifier is still part of the
  // context.
  const SecretBytes psk_id_hash = labeled_extract(kdf, sid, {}, "psk_id_hash", {});
  const SecretBytes info_hash = labeled_extract(kdf, sid, {}, "info_hash", info);
  // The context is the mode byte and two hashes: 65 bytes with SHA-256, 129 with SHA-512.
  s.key_schedule_context.push_back(0x00);  // mode_base
  add(s.key_schedule_context, psk_id_hash);
  add(s.key_schedule_context, info_hash);
  // The shared secret goes in as the salt and the keying material is empty; swapping the two would
  // give different keys.
  s.secret = labeled_extract(kdf, sid, shared_secret, "secret", {});
  s.key = labeled_expand(kdf, sid, s.secret, "key", s.key_schedule_context, key_len);
  s.base_nonce = labeled_expand(kdf, sid, s.secret, "base_nonce", s.key_schedule_context, kNonceLen);
  s.exporter_secret = labeled_expand(kdf, sid, s.secret, "exp", s.key_schedule_context, hash::digest_len(kdf));
  return s;
}

// The same kind and ikm always give the same key pair. X25519 uses labelled HKDF and the hybrids
// use SHAKE256, but both reduce ikm to 32 bytes from which the key is built.
std::expected<KemSecretKey, CryptoError> derive_key_pair(std::uint8_t k, ByteView ikm) {
  const Config* cfg = config_for(k);
  if (!cfg) return std::unexpected(CryptoError::invalid_key());
  const Bytes sid = kem_suite_id(cfg->ids.kem);
  if (k == kind::X25519) {
    auto prk = labeled_extract(hash::Algo::Sha256, sid, {}, "dkp_prk", ikm);
    auto sk = labeled_expand(hash::Algo::Sha256, sid, prk, "sk", {}, 32);
    return KemSecretKey::from_kind_bytes(k, sk);
  }
  // The post-quantum KEMs derive their 32-byte seed with SHAKE256:
  // SHAKE256(ikm || "HPKE-v1" || suite_id || len(label) || label || len(out) || context, out).
  SecretVec in;
  add(in, ikm);
  add(in, kyv_base::as_bytes(kVersion));
  add(in, sid);
  const std::string_view label = "DeriveKeyPair";
  // Lengths are two bytes, high byte first: the label's 13 is 00 0d and the output's 32 is 00 20.
  // The context is empty, so nothing follows.
  in.push_back(0);
  in.push_back(static_cast<std::uint8_t>(label.size()));
  add(in, kyv_base::as_bytes(label));
  in.push_back(0);
  in.push_back(32);
  SecretBytes seed(32);
  keccak::shake256(in, seed.mut_view());
  return KemSecretKey::from_kind_bytes(k, seed);
}

std::optional<Encapsulation> encap_derand(const KemPublicKey& pk, ByteView randomness) {
  const Config* cfg = config_for(pk.kind_code());
  // The exact length is required, because the helpers below slice the randomness at fixed offsets
  // without further checks.
  if (!cfg || randomness.size() != cfg->rand_len) return std::nullopt;
  switch (pk.kind_code()) {
    case kind::X25519: return encap_x25519(pk, randomness);
    case kind::XWing: return encap_xwing(pk, randomness);
    default: return encap_mlkem_p384(pk, randomness);
  }
}

std::optional<SecretBytes> decap(const KemSecretKey& sk, ByteView enc) {
  const auto& d = KemAccess::data(sk);
  const Config* cfg = config_for(d.kind);
  // This check makes the fixed splits of enc below valid.
  if (!cfg || enc.size() != cfg->enc_len) return std::nullopt;
  switch (d.kind) {
    case kind::X25519: {
      std::uint8_t dh[32];
      kyv_base::WipeOnExit wipe(dh);
      if (!x25519::dh(dh, d.ec_sk.data(), enc.data())) return std::nullopt;
      return dhkem_shared(dh, enc, d.pub.bytes());
    }
    // The ML-KEM part is decapsulated with the stored key and the X25519 part with ec_sk. The
    // recipient's own curve key is the tail of its public key, the same bytes the sender hashed.
    case kind::XWing: {
      const ByteView ct_m = enc.first(kXWingMlKemCt), ct_x = enc.subspan(kXWingMlKemCt);
      auto ss_m = ml_kem::decaps(ml_kem::Params::MlKem768, d.mlkem_dk, ct_m);
      if (!ss_m) return std::nullopt;
      std::uint8_t ss_x[32];
      kyv_base::WipeOnExit wipe(ss_x);
      // X-Wing itself would go on with an all-zero X25519 result (a low-order ct_X) and rest
      // on ML-KEM alone; we fail closed instead, like DHKEM, so no such value is ever opened.
      if (!x25519::dh(ss_x, d.ec_sk.data(), ct_x.data())) return std::nullopt;
      return combine(*ss_m, ss_x, ct_x, d.pub.bytes().subspan(kXWingMlKemEk), kXWingLabel);
    }
    default: {
      const ByteView ct_m = enc.first(kMaxMlKemCt), ct_t = enc.subspan(kMaxMlKemCt);
      std::uint8_t ss_t[p384::kSharedLen];
      kyv_base::WipeOnExit wipe(ss_t);
      if (!p384::dh(d.ec_sk, ct_t, ss_t)) return std::nullopt;  // validates ct_t first
      auto ss_m = ml_kem::decaps(ml_kem::Params::MlKem1024, d.mlkem_dk, ct_m);
      if (!ss_m) return std::nullopt;
      return combine(*ss_m, ss_t, ct_t, d.pub.bytes().subspan(kMaxMlKemEk), kMlKemP384Label);
    }
  }
}

// The key and nonce follow from the recipient key, info and randomness alone. Each message
// therefore needs fresh randomness, as a repeat would encrypt two plaintexts under the same key
// and nonce.
std::expected<keys::hpke_ops::Sealed, CryptoError> seal_derand(const KemPublicKey& pk, ByteView info,
                                                               ByteView plaintext, ByteView randomness) {
  const Config* cfg = config_for(pk.kind_code());
  if (!cfg) return std::unexpected(CryptoError::encryption());
  auto e = encap_derand(pk, randomness);
  if (!e) return std::unexpected(CryptoError::encryption());
  const Schedule s = key_schedule(cfg->ids, cfg->kdf, kChaChaKeyLen, e->shared, info);
  keys::hpke_ops::Sealed out;
  // aead::seal_into() demands exactly this size.
  out.ciphertext.resize(plaintext.size() + aead::kTagLen);
  // A single-shot context encrypts exactly once, with sequence number 0: the nonce is base_nonce.
  if (!aead::seal_into(s.key, s.base_nonce, {}, plaintext, out.ciphertext))
    return std::unexpected(CryptoError::encryption());
  // Moved last, when the shared secret from the same result has already been used.
  out.enc = std::move(e->enc);
  return out;
}

}  // namespace kyv_crypto::hpke

namespace kyv_crypto::keys::hpke_ops {

using error::CryptoError;
using kyv_base::ByteView;
using kyv_base::SecretVec;

std::expected<SecretVec, CryptoError> open(const KemSecretKey& sk, ByteView enc, ByteView info, ByteView ciphertext) {
  // Every failure returns this one error, so the caller cannot tell a malformed input from a wrong
  // key or a bad tag.
  const auto fail = std::unexpected(CryptoError::envelope_open());
  const hpke::Config* cfg = hpke::config_for(sk.kind_code());
  // The tag-length test also keeps the size subtraction below from wrapping around.
  if (!cfg || enc.size() != cfg->enc_len || ciphertext.size() < aead::kTagLen) return fail;
  // The P-384 point begins right after the ML-KEM ciphertext. A wrong prefix byte is turned away
  // here before any decapsulation work.
  if (sk.kind_code() == kind::Mlkem1024P384 && enc[hpke::kMaxMlKemCt] != 0x04) return fail;
  auto shared = hpke::decap(sk, enc);
  if (!shared) return fail;
  const hpke::Schedule s = hpke::key_schedule(cfg->ids, cfg->kdf, hpke::kChaChaKeyLen, *shared, info);
  SecretVec out(ciphertext.size() - aead::kTagLen);
  // The associated data is empty, as in seal_derand(); info is bound through the key schedule
  // instead.
  if (!aead::open_into(s.key, s.base_nonce, {}, ciphertext, out)) return fail;
  return out;
}

}  // namespace kyv_crypto::keys::hpke_ops
