/*
 * Turns two equal-length secret shares into the three keys of one artifact. Both shares are joined
 * and extracted with HKDF under a salt that binds the suite and the artifact id, then expanded
 * once per key under its own label. The commitment key doubles as a check value: check_commitment
 * compares it with a received one, so wrong shares show up as a mismatch.
 */
#include "kyv_crypto/schedule.hpp"

#include <algorithm>
#include <cstring>
#include "kyv_base/ct.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/random.hpp"

namespace kyv_crypto::schedule {

Share::Share(std::span<const std::uint8_t, kLen> b) noexcept { std::copy(b.begin(), b.end(), b_.begin()); }

std::expected<Share, error::CryptoError> Share::from_view(kyv_base::ByteView b) {
  if (b.size() != kLen) return std::unexpected(error::CryptoError::envelope_open());
  return Share(std::span<const std::uint8_t, kLen>(b.data(), kLen));
}

Share Share::random() noexcept {
  Share s;
  fill_random_bytes(s.b_);
  return s;
}

Share& Share::operator=(const Share& o) noexcept {
  if (this != &o) b_ = o.b_;
  return *this;
}

Share::~Share() { kyv_base::cleanse(b_.data(), b_.size()); }

ArtifactKeys::ArtifactKeys(ArtifactKeys&& o) noexcept
    : payload_(o.payload_), manifest_(o.manifest_), commitment_(o.commitment_) {
  // Moving a std::array only copies it, so without this wipe the moved-from object would keep a
  // second copy of the keys.
  o.wipe();
}

void ArtifactKeys::wipe() noexcept {
  kyv_base::cleanse(payload_.data(), kLen);
  kyv_base::cleanse(manifest_.data(), kLen);
  kyv_base::cleanse(commitment_.data(), kLen);
}

ArtifactKeys ArtifactKeys::derive(suite::Suite s, const ArtifactId& artifact_id, const Share& service_share,
                                  const Share& recipient_share) {
  const hash::Algo algo = suite::hash_algo(s);
  kyv_base::Bytes salt = suite::label(s, "artifact");
  kyv_base::append(salt, artifact_id);

  kyv_base::SecretBytes ikm(2 * Share::kLen);
  // The service share fills the first half and the recipient share the second. The order is part
  // of the derivation: swapped arguments give different keys.
  std::memcpy(ikm.data(), service_share.bytes().data(), Share::kLen);
  std::memcpy(ikm.data() + Share::kLen, recipient_share.bytes().data(), Share::kLen);
  kyv_base::SecretBytes prk = hash::hkdf_extract(algo, salt, ikm);

  ArtifactKeys k;
  const std::pair<std::string_view, std::array<std::uint8_t, kLen>*> outs[] = {
      {"kyv/1/payload", &k.payload_}, {"kyv/1/manifest", &k.manifest_}, {"kyv/1/commitment", &k.commitment_}};
  for (const auto& [info, dst] : outs) {
    auto okm = hash::hkdf_expand(algo, prk, kyv_base::as_bytes(info), kLen);  // 32 <= 255 * HashLen
    std::copy(okm->begin(), okm->end(), dst->begin());
  }
  return k;
}

std::expected<void, error::CryptoError> ArtifactKeys::check_commitment(kyv_base::ByteView commitment) const {
  if (!kyv_base::ct_equal(commitment_, commitment))
    return std::unexpected(error::CryptoError::key_commitment_mismatch());
  return {};
}

}  // namespace kyv_crypto::schedule
