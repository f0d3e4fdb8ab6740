#pragma once
// Sealing: a plaintext stream becomes a signed, encrypted artifact addressed to the service
// and to one or more recipients.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>
#include "kyv_core/error.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_crypto/suite.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_format/io.hpp"

namespace kyv_core::pack {

using kyv_format::ident::Identifier;

constexpr std::uint32_t kDefaultChunkSize = 65536;

struct ExtraRecipient {
  Identifier org;
  const kyv_crypto::keys::KemPublicKey& key;
};

// Borrowed by pack for the duration of the call.
struct PackRequest {
  kyv_crypto::suite::Suite suite;
  const kyv_crypto::keys::SigningKey& signing_key;
  const kyv_crypto::keys::KemPublicKey& recipient_key;  // receives the recipient share
  const kyv_crypto::keys::KemPublicKey& service_key;    // receives the service share
  std::vector<ExtraRecipient> extra_recipients;         // in order; empty for one recipient
  manifest::Manifest manifest;
  Identifier sender_org;
  Identifier recipient_org;
  Identifier service_id;
  Identifier policy_ref;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> chunk_size;  // absent: 65,536
  bool view_only = false;
  // Threads the call may use, the caller's included: reading, encryption, writing and the
  // payload hash run side by side, and the SLH-DSA signature spreads over them. 1 keeps
  // everything on the caller's thread; 0 chooses by the machine (its cores, at most 4).
  unsigned threads = 0;
};

struct PackSummary {
  std::array<std::uint8_t, 16> artifact_id;
  std::uint64_t chunks;
  std::uint64_t plaintext_len;
  kyv_crypto::suite::Suite suite;
};

// Takes ownership of source and sink and releases both before returning; with more than one
// thread they are used from the call's own threads, one at a time. The source may be read
// a few MiB ahead of what has been encrypted. A failure after the header was written leaves an
// incomplete artifact in the sink: the caller discards it.
[[nodiscard]]
std::expected<PackSummary, error::CoreError> pack(const PackRequest& req, std::unique_ptr<kyv_format::io::Reader> source,
                                                  std::unique_ptr<kyv_format::io::Writer> sink);

// Fills buf from its start as far as the source allows (retrying partial and interrupted
// reads); fewer bytes than asked only at end of input.
[[nodiscard]]
std::expected<std::size_t, error::CoreError> read_full(kyv_format::io::Reader& source, kyv_base::MutByteView buf);

}  // namespace kyv_core::pack
