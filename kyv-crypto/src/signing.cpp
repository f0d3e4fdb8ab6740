/*
 * Creates, loads and uses signature keys in three forms: Ed25519 alone, Ed25519 with ML-DSA-65,
 * and Ed25519 with ML-DSA-87 and SLH-DSA. Public keys, secrets and signatures are plain
 * concatenations in that order, which the code cuts at fixed offsets once the total length has
 * been checked. A combined signature passes only if every part required for its form verifies over
 * the same message. Building a signing key also builds its verifying key, which is then shared
 * through a pointer to const and not copied.
 */
#include "kyv_crypto/signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include "kyv_base/random.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_crypto/slh_dsa.hpp"

namespace kyv_crypto::keys {

using error::CryptoError;
using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_base::SecretBytes;

namespace {

constexpr std::size_t kSeedLen = 32;
constexpr std::size_t kEdPublicLen = 32;
constexpr std::size_t kSlhPublicLen = 64;
constexpr std::size_t kSlhSecretLen = 128;
constexpr std::size_t kHybridWireLen = kEdPublicLen + ml_dsa::public_key_len(ml_dsa::ParamSet::MlDsa65);
constexpr std::size_t kMaxWireLen =
    kEdPublicLen + ml_dsa::public_key_len(ml_dsa::ParamSet::MlDsa87) + kSlhPublicLen;
// 32 + 1952 = 1984 for hybrid and 32 + 2592 + 64 = 2688 for max. The asserts tie the public length
// constants to the parameter sets, so a change to either one fails at compile time.
static_assert(kHybridWireLen == 1984 && kMaxWireLen == 2688);
static_assert(kHybridSignatureLen == 64 + ml_dsa::signature_len(ml_dsa::ParamSet::MlDsa65));
static_assert(kMaxShortSignatureLen == 64 + ml_dsa::signature_len(ml_dsa::ParamSet::MlDsa87));
static_assert(kMaxFullSignatureLen == kMaxShortSignatureLen + kSlhSignatureLen);

void ensure_sodium() {
  // sodium_init returns 0 the first time, 1 if the library is already initialised and -1 on
  // failure, so only a negative result counts as an error. The static makes concurrent first
  // callers wait for a single initialisation.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

ByteView ctx_bytes(std::string_view s) { return kyv_base::as_bytes(s); }

// libsodium's secret key layout: seed || public key.
SecretBytes ed25519_from_seed(ByteView seed) {
  ensure_sodium();
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk.data(), seed.data());
  return sk;
}

// The view points into sk, so it must not outlive that buffer.
ByteView ed25519_public(const SecretBytes& sk) { return sk.view().subspan(kSeedLen, kEdPublicLen); }

void ed25519_sign(std::uint8_t out[64], const SecretBytes& sk, ByteView msg) {
  crypto_sign_detached(out, nullptr, msg.data(), msg.size(), sk.data());
}

// RFC 8032 decoding (canonical y, x recoverable) and an order other than 1, 2, 4 or 8.
// libsodium's own point check also demands the prime-order subgroup, which RFC 8032 keys need not
// be in, so the order test is done by hand: [8]P must not be the identity.
bool ed25519_point_ok(ByteView p) {
  ensure_sodium();
  // y below 2^255 - 19
  bool y_is_max = (p[31] & 0x7f) == 0x7f && p[0] >= 0xed;
  // The encoding is little-endian and 2^255 - 19 is the bytes ed, ff thirty times, 7f. A value is
  // therefore too large only if the top seven bits and all middle bytes are at their maximum and
  // the lowest byte is at least ed. The sign bit of x was masked off beforehand.
  for (int i = 1; i < 31 && y_is_max; ++i) y_is_max = p[i] == 0xff;
  if (y_is_max) return false;
  std::uint8_t a[32], b[32];
  if (crypto_core_ed25519_add(a, p.data(), p.data()) != 0) return false;  // does not decode
  // Repeated doubling: a holds 2P, b becomes 4P and a then 8P, which is the identity exactly when
  // the order of P divides 8.
  if (crypto_core_ed25519_add(b, a, a) != 0 || crypto_core_ed25519_add(a, b, b) != 0) return false;
  // The identity is the point x = 0, y = 1, which encodes as a byte 1 followed by 31 zeros.
  static constexpr std::uint8_t kIdentity[32] = {1};
  return !std::equal(a, a + 32, kIdentity);
}

}  // namespace

// ---------------------------------------------------------------- verifying keys

struct VerifyingKey::Impl {
  SigningForm form;
  // The encoded key: Ed25519 key first, then the ML-DSA key, then the SLH-DSA key, as far as the
  // form has them.
  Bytes wire;
  // Decoded once when the key is built, so verify_raw can use it directly; it must be set for both
  // combined forms because it is dereferenced there unchecked.
  std::optional<ml_dsa::PublicKey> ml;  // hybrid and max

  ByteView ed_public() const { return ByteView(wire).first(kEdPublicLen); }
  // Meaningful only for the max form; in a hybrid key the last 64 bytes belong to the ML-DSA key.
  ByteView slh_public() const { return ByteView(wire).last(kSlhPublicLen); }
};

VerifyingKey::VerifyingKey(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
VerifyingKey::VerifyingKey(const VerifyingKey&) = default;
VerifyingKey& VerifyingKey::operator=(const VerifyingKey&) = default;
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

std::expected<VerifyingKey, CryptoError> VerifyingKey::from_kind_bytes(std::uint8_t kind_code, ByteView wire) {
  auto impl = std::make_shared<Impl>();
  std::size_t want;
  switch (kind_code) {
    case kind::Ed25519: impl->form = SigningForm::Ed25519; want = kEdPublicLen; break;
    case kind::HybridSign: impl->form = SigningForm::Hybrid; want = kHybridWireLen; break;
    case kind::MaxSign: impl->form = SigningForm::Max; want = kMaxWireLen; break;
    default: return std::unexpected(CryptoError::invalid_key());
  }
  // The length test has to come first: it keeps first() and the later subspan inside the buffer.
  if (wire.size() != want || !ed25519_point_ok(wire.first(kEdPublicLen)))
    return std::unexpected(CryptoError::invalid_key());
  if (impl->form != SigningForm::Ed25519) {
    const auto ps = impl->form == SigningForm::Hybrid ? ml_dsa::ParamSet::MlDsa65 : ml_dsa::ParamSet::MlDsa87;
    impl->ml = ml_dsa::PublicKey::decode(ps, wire.subspan(kEdPublicLen, ml_dsa::public_key_len(ps)));
    if (!impl->ml) return std::unexpected(CryptoError::invalid_key());
  }
  impl->wire.assign(wire.begin(), wire.end());
  return VerifyingKey(std::move(impl));
}

SigningForm VerifyingKey::form() const { return impl_->form; }
std::uint8_t VerifyingKey::kind_code() const { return form_kind_code(impl_->form); }
ByteView VerifyingKey::wire_bytes() const { return impl_->wire; }
Bytes VerifyingKey::to_vec() const { return impl_->wire; }
// The qualified name is needed because the member function hides the free function key_id.
KeyId VerifyingKey::key_id() const { return keys::key_id(kind_code(), impl_->wire); }
Fingerprint VerifyingKey::fingerprint() const { return key_fingerprint(kind_code(), impl_->wire); }

std::expected<void, CryptoError> VerifyingKey::verify_raw(ByteView msg, ByteView sig, bool short_form) const {
  const Impl& k = *impl_;
  bool ok = false;
  switch (k.form) {
    case SigningForm::Ed25519:
      ok = ed25519_verify(k.ed_public(), msg, sig).has_value();
      break;
    case SigningForm::Hybrid:
      // The exact length is checked before any slicing: the first 64 bytes are the Ed25519
      // signature and the rest is the ML-DSA one. Ed25519-only signatures have their length
      // checked inside ed25519_verify.
      ok = sig.size() == kHybridSignatureLen && ed25519_verify(k.ed_public(), msg, sig.first(64)).has_value() &&
           k.ml->verify(msg, ctx_bytes(kHybridContext), sig.subspan(64));
      break;
    case SigningForm::Max: {
      // short_form matters only for max keys and means the SLH-DSA part is absent. The length must
      // match the requested form exactly, so a full signature is rejected as a short one and the
      // other way round.
      const std::size_t want = short_form ? kMaxShortSignatureLen : kMaxFullSignatureLen;
      ok = sig.size() == want && ed25519_verify(k.ed_public(), msg, sig.first(64)).has_value() &&
           k.ml->verify(msg, ctx_bytes(kMaxContext), sig.subspan(64, kMaxShortSignatureLen - 64));
      if (ok && !short_form)
        ok = slh_dsa::verify(slh_dsa::sha2_256s(), k.slh_public(), msg, ctx_bytes(kMaxContext),
                             sig.subspan(kMaxShortSignatureLen));
      break;
    }
  }
  // All failures give the same error, so the caller does not learn which part was rejected.
  if (!ok) return std::unexpected(CryptoError::bad_signature());
  return {};
}

// The decoded ML-DSA key is left out because it is derived from the wire bytes.
bool operator==(const VerifyingKey& a, const VerifyingKey& b) {
  return a.impl_->form == b.impl_->form && a.impl_->wire == b.impl_->wire;
}

// ---------------------------------------------------------------- signing keys

struct SigningKey::Impl {
  SigningForm form;
  SecretBytes ed_sk;                     // 64 bytes: seed || public key
  SecretBytes ml_seed;                   // hybrid and max: the seed xi
  std::optional<ml_dsa::PrivateKey> ml;  // expanded from ml_seed
  SecretBytes slh_sk;                    // max: SK.seed || SK.prf || PK.seed || PK.root
  std::shared_ptr<const VerifyingKey::Impl> vk;

  // Ed25519 (and ML-DSA) parts; the verifying key's wire bytes start with the Ed25519 key.
  void set_ed_ml(ByteView ed_seed, ByteView ml_seed_in, ml_dsa::ParamSet ps, VerifyingKey::Impl& v) {
    // form must be set before this call, since it decides whether the ML-DSA part is built. An
    // Ed25519 key returns early, leaving ml_seed_in and ps unused.
    ed_sk = ed25519_from_seed(ed_seed);
    v.wire.assign(ed25519_public(ed_sk).begin(), ed25519_public(ed_sk).end());
    if (form == SigningForm::Ed25519) return;
    // The seed is kept beside the expanded key because to_secret_bytes exports the seed.
    ml_seed = SecretBytes(ml_seed_in);
    ml = ml_dsa::PrivateKey::from_seed(ps, ml_seed);
    kyv_base::append(v.wire, ml->public_key());
    v.ml = ml_dsa::PublicKey::decode(ps, ml->public_key());
  }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate_max() {
  // Five 32-byte seeds: Ed25519, ML-DSA, then SK.seed, SK.prf and PK.seed for SLH-DSA.
  SecretBytes seeds = kyv_base::random_secret(160);
  auto key = from_secret_bytes(kind::MaxSign, seeds);
  if (!key) std::abort();  // cannot happen at this length
  return std::move(*key);
}

SigningKey SigningKey::hybrid_from_seeds(std::span<const std::uint8_t, 32> ed25519_seed,
                                         std::span<const std::uint8_t, 32> ml_dsa_seed) {
  auto impl = std::make_unique<Impl>();
  impl->form = SigningForm::Hybrid;
  auto vk = std::make_shared<VerifyingKey::Impl>();
  vk->form = SigningForm::Hybrid;
  impl->set_ed_ml(ed25519_seed, ml_dsa_seed, ml_dsa::ParamSet::MlDsa65, *vk);
  impl->vk = std::move(vk);
  return SigningKey(std::move(impl));
}

std::expected<SigningKey, CryptoError> SigningKey::from_secret_bytes(std::uint8_t kind_code, ByteView secret) {
  switch (kind_code) {
    case kind::Ed25519: {
      // A wrong length leaves the switch and reaches the shared invalid_key return at the end, the
      // same as an unknown kind code.
      if (secret.size() != kSeedLen) break;
      auto impl = std::make_unique<Impl>();
      impl->form = SigningForm::Ed25519;
      auto vk = std::make_shared<VerifyingKey::Impl>();
      vk->form = SigningForm::Ed25519;
      impl->set_ed_ml(secret, {}, ml_dsa::ParamSet::MlDsa65, *vk);
      impl->vk = std::move(vk);
      return SigningKey(std::move(impl));
    }
    case kind::HybridSign:
      if (secret.size() != 2 * kSeedLen) break;
      return hybrid_from_seeds(secret.first<32>(), secret.subspan<32, 32>());
    case kind::MaxSign: {
      if (secret.size() != 5 * kSeedLen) break;
      auto impl = std::make_unique<Impl>();
      impl->form = SigningForm::Max;
      auto vk = std::make_shared<VerifyingKey::Impl>();
      vk->form = SigningForm::Max;
      impl->set_ed_ml(secret.first(32), secret.subspan(32, 32), ml_dsa::ParamSet::MlDsa87, *vk);
      Bytes slh_pk;
      slh_dsa::keygen_internal(slh_dsa::sha2_256s(), secret.subspan(64, 32), secret.subspan(96, 32),
                               secret.subspan(128, 32), impl->slh_sk, slh_pk);
      if (impl->slh_sk.size() != kSlhSecretLen || slh_pk.size() != kSlhPublicLen)
        return std::unexpected(CryptoError::invalid_key());
      // This must come after set_ed_ml, which starts the wire bytes afresh; slh_public expects
      // these 64 bytes at the end.
      kyv_base::append(vk->wire, slh_pk);
      impl->vk = std::move(vk);
      return SigningKey(std::move(impl));
    }
    default: break;
  }
  return std::unexpected(CryptoError::invalid_key());
}

SigningForm SigningKey::form() const { return impl_->form; }
std::uint8_t SigningKey::kind_code() const { return form_kind_code(impl_->form); }

SecretBytes SigningKey::to_secret_bytes() const {
  const Impl& k = *impl_;
  const std::size_t n = k.form == SigningForm::Ed25519 ? 32 : k.form == SigningForm::Hybrid ? 64 : 160;
  SecretBytes out(n);
  std::copy_n(k.ed_sk.data(), kSeedLen, out.data());
  if (n > 32) std::copy_n(k.ml_seed.data(), kSeedLen, out.data() + 32);
  // Only 96 of the 128 secret bytes are exported. PK.root is left out because from_secret_bytes
  // regenerates it from the other three, which makes the total 32 + 32 + 96 = 160.
  if (n > 64) std::copy_n(k.slh_sk.data(), 3 * kSeedLen, out.data() + 64);  // SK.seed, SK.prf, PK.seed
  return out;
}

VerifyingKey SigningKey::verifying_key() const { return VerifyingKey(impl_->vk); }

std::expected<Bytes, CryptoError> SigningKey::sign_raw(ByteView msg, bool short_form,
                                                      kyv_base::Workers* workers) const {
  const Impl& k = *impl_;
  if (k.form == SigningForm::Ed25519) {
    Bytes sig(kEd25519SignatureLen);
    ed25519_sign(sig.data(), k.ed_sk, msg);
    return sig;
  }
  // Fresh randomness for each ML-DSA signature, wiped on every way out of the function, including
  // the error returns.
  auto rnd = kyv_base::random_array<ml_dsa::kRndLen>();
  kyv_base::WipeOnExit wipe_rnd(rnd);
  // The context string differs between the two forms and must match the one verify_raw uses,
  // otherwise the ML-DSA part does not verify.
  const std::string_view ctx = k.form == SigningForm::Hybrid ? kHybridContext : kMaxContext;
  auto ml_sig = k.ml->sign(msg, ctx_bytes(ctx), rnd);
  if (!ml_sig) return std::unexpected(CryptoError::encryption());
  // Although the ML-DSA signature is computed first, the Ed25519 one takes the first 64 bytes,
  // which is the order verify_raw slices.
  Bytes sig(64);
  ed25519_sign(sig.data(), k.ed_sk, msg);
  kyv_base::append(sig, *ml_sig);
  if (k.form == SigningForm::Max && !short_form) {
    auto opt_rand = kyv_base::random_array<32>();
    kyv_base::WipeOnExit wipe_opt(opt_rand);
    KYV_TRY_LET(slh_sig, slh_sign(k.slh_sk, msg, opt_rand, workers));
    kyv_base::append(sig, slh_sig);
  }
  return sig;
}

// ---------------------------------------------------------------- free functions

std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView msg, ByteView sig) {
  ensure_sodium();
  // libsodium's verifier is the strict one: S < L, canonical A, neither A nor R of small order,
  // and the cofactorless equation.
  if (public_key.size() != kEdPublicLen || sig.size() != kEd25519SignatureLen ||
      crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) != 0)
    return std::unexpected(CryptoError::bad_signature());
  return {};
}

std::expected<Bytes, CryptoError> slh_sign(ByteView slh_secret, ByteView msg, ByteView opt_rand,
                                           kyv_base::Workers* workers) {
  if (slh_secret.size() != kSlhSecretLen || opt_rand.size() != 32) return std::unexpected(CryptoError::encryption());
  // The context is fixed to the max form's, the same one verify_raw passes for the SLH-DSA part.
  auto sig = slh_dsa::sign(slh_dsa::sha2_256s(), slh_secret, msg, ctx_bytes(kMaxContext), opt_rand, workers);
  // The length is checked as well, because verify_raw accepts a full max signature only at its
  // exact total size.
  if (!sig || sig->size() != kSlhSignatureLen) return std::unexpected(CryptoError::encryption());
  return std::move(*sig);
}

}  // namespace kyv_crypto::keys
