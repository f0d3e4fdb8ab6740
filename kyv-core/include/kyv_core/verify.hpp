#pragma once
// The reading side: checking a sealed file against trusted sender keys, opening one's own key
// envelope, and decrypting once both shares are in hand.
#include <cstdint>
#include <expected>
#include <memory>
#include "kyv_base/bytes.hpp"
#include "kyv_core/error.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_crypto/suite.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/header.hpp"
#include "kyv_format/io.hpp"

namespace kyv_core::verify {

using kyv_crypto::schedule::Share;
using kyv_format::header::EnvelopeRole;
using kyv_format::header::Header;
using kyv_format::header::Prelude;

// A sealed file whose header, chunk records, commitment and signature were checked. Only
// `verify` makes one; it is the only way to decrypt.
class VerifiedArtifact {
 public:
  const Header& header() const noexcept { return header_; }
  const kyv_crypto::keys::VerifyingKey& sender_key() const noexcept { return sender_key_; }
  // Prelude and header bytes exactly as read.
  kyv_base::ByteView header_region() const noexcept { return region_; }
  const kyv_format::container::Trailer& trailer() const noexcept { return trailer_; }
  const Prelude& prelude() const noexcept { return prelude_; }
  const kyv_crypto::transcript::HeaderHash& header_hash() const noexcept { return header_hash_; }
  kyv_crypto::suite::Suite suite() const noexcept { return suite_; }
  kyv_base::ByteView commitment() const noexcept { return commitment_; }
  std::uint64_t chunk_count() const noexcept { return chunk_count_; }

  // A second pass over the same file (a fresh reader): re-checks that nothing changed,
  // reassembles the keys, checks the key commitment before any plaintext is written, and
  // streams the plaintext into `out` within the manifest's size. On failure `out` may hold
  // the chunks before the failing one; callers write into a temporary or a memory buffer.
  // `threads` as for verify; `out` is written from one of the call's threads.
  [[nodiscard]]
  std::expected<manifest::Manifest, error::CoreError> decrypt(std::unique_ptr<kyv_format::io::Reader> reader,
                                                              const Share& service_share,
                                                              const Share& recipient_share,
                                                              kyv_format::io::Writer& out,
                                                              unsigned threads = 0) const;

 private:
  friend std::expected<VerifiedArtifact, error::CoreError> verify(std::unique_ptr<kyv_format::io::Reader>,
                                                                  const trust::TrustStore&, unsigned);
  VerifiedArtifact(Header h, kyv_crypto::keys::VerifyingKey k, kyv_base::Bytes region,
                   kyv_format::container::Trailer t, Prelude p, kyv_crypto::transcript::HeaderHash hh,
                   kyv_crypto::suite::Suite s, kyv_base::Bytes commitment, std::uint64_t count);

  Header header_;
  kyv_crypto::keys::VerifyingKey sender_key_;
  kyv_base::Bytes region_;
  kyv_format::container::Trailer trailer_;
  Prelude prelude_;
  kyv_crypto::transcript::HeaderHash header_hash_;
  kyv_crypto::suite::Suite suite_;
  kyv_base::Bytes commitment_;
  std::uint64_t chunk_count_;
};

// One full pass: header, sender key lookup, every chunk record hashed (nothing decrypted),
// trailer commitment and signature. The reader is consumed. `threads`, the caller's included:
// with more than one the records are read on one thread and hashed on another, a few MiB
// ahead; 1 keeps everything on the caller's thread; 0 chooses by the machine (at most 4).
[[nodiscard]] std::expected<VerifiedArtifact, error::CoreError> verify(std::unique_ptr<kyv_format::io::Reader> reader,
                                                                       const trust::TrustStore& trust,
                                                                       unsigned threads = 0);

struct Inspected {
  Prelude prelude;
  Header header;
};
// Prelude and header only: no chunk, no trailer, no signature, no trust decision.
[[nodiscard]] std::expected<Inspected, error::CoreError> inspect(std::unique_ptr<kyv_format::io::Reader> reader);

// Opens the envelope of `role` addressed to the caller's key.
[[nodiscard]] std::expected<Share, error::CoreError> unwrap_envelope(const Header& header, EnvelopeRole role,
                                                       const kyv_crypto::keys::KemSecretKey& key);

}  // namespace kyv_core::verify
