/*
 * Describes sealed files, from a bare header read up to a check against the sender's registered
 * keys. Each path that reports on a file ends in ArtifactInfo::new_, which flattens the parsed
 * header into plain values. The status path reads the header without a trust store to learn which
 * sender it names, asks the registry for that sender's signing keys, and then verifies the file
 * with them. Failures to open a file keep their I/O error, while content that does not parse or
 * verify becomes a rejected error.
 */
#include "kyv_client/info.hpp"

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "text.hpp"

namespace kyv_client::info {
namespace {

using kyv_format::header::EnvelopeRole;

// Display text only. A suite added here must also be considered in ArtifactInfo::new_, which
// decides post_quantum from the same numbers on its own.
std::string_view protection_of(std::uint16_t suite) {
  switch (suite) {
    case 1: return "classical (X25519, Ed25519)";
    case 3: return "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)";
    case 4: return "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";
    default: return "unknown suite";
  }
}

std::expected<std::unique_ptr<kyv_format::io::Reader>, ClientError> open_file(const std::filesystem::path& path) {
  auto r = kyv_format::io::FileReader::open(path);
  if (!r) return std::unexpected(ClientError(std::move(r.error())));
  return std::unique_ptr<kyv_format::io::Reader>(std::move(*r));
}

// The prefix goes only before parse failures. A file that cannot be opened returns its own error
// unprefixed, so a missing file is not reported as a malformed one.
std::expected<kyv_core::verify::Inspected, ClientError> read_header(const std::filesystem::path& path,
                                                                    std::string_view rejected_prefix) {
  KYV_TRY_LET(reader, open_file(path));
  auto got = kyv_core::verify::inspect(std::move(reader));
  if (!got) return std::unexpected(ClientError::rejected(fmt::format("{}{}", rejected_prefix, got.error().message())));
  return std::move(*got);
}

// Must agree with what opening accepts, so the status never promises a file that opening
// then refuses as not addressed to us.
bool addressed_to(const ClientConfig& config, const ArtifactInfo& info) {
  // Without an account only the main recipient counts; with one, a place anywhere in the list is
  // enough. For recipients A and B with main recipient A, B matches only when its config has an
  // account.
  if (!config.account) return info.recipient_org == config.org_id;
  for (const auto& r : info.recipients)
    if (r == config.org_id) return true;
  return false;
}

}  // namespace

// Copies what the header claims and checks none of it, so the result is only as reliable as the
// read that produced the header.
ArtifactInfo ArtifactInfo::new_(const kyv_format::header::Prelude& prelude, const kyv_format::header::Header& h) {
  ArtifactInfo i;
  i.version = fmt::format("{}.{}", prelude.major, prelude.minor);
  i.suite = prelude.suite;
  i.protection = protection_of(prelude.suite);
  i.post_quantum = prelude.suite == 3 || prelude.suite == 4;
  i.artifact_id = kyv_base::hex_encode(h.artifact_id);
  i.created_at = static_cast<std::int64_t>(h.created_at);
  if (h.expires_at) i.expires_at = static_cast<std::int64_t>(*h.expires_at);
  i.sender_org = h.sender_org.str();
  i.sender_key_id = kyv_base::hex_encode(h.sender_key_id);
  i.recipient_org = h.recipient_org.str();
  // The list is never left empty: a header without one yields its single main recipient, which the
  // account branch of addressed_to relies on.
  if (h.recipients.empty()) {
    i.recipients.push_back(i.recipient_org);
  } else {
    for (const auto& r : h.recipients) i.recipients.push_back(r.str());
  }
  i.service_id = h.service_id.str();
  i.policy = h.policy_ref.str();
  i.chunk_size = h.chunk_size;
  i.manifest_len = h.encrypted_manifest.size();
  // Any role other than Service is shown as recipient-org.
  for (const auto& e : h.key_envelopes)
    i.envelopes.push_back({e.role == EnvelopeRole::Service ? "service" : "recipient-org", kyv_base::hex_encode(e.key_id)});
  for (const auto& f : h.unknown_fields) i.extra_tags.push_back(f.tag);
  i.view_only = h.view_only;
  return i;
}

std::expected<ArtifactInfo, ClientError> inspect(const std::filesystem::path& path) {
  KYV_TRY_LET(got, read_header(path, ""));
  return ArtifactInfo::new_(got.prelude, got.header);
}

// Expiry is reported, not enforced: an expired file that verifies still returns a value with
// expired set.
std::expected<VerifiedInfo, ClientError> verify_with(const std::filesystem::path& path,
                                                     const kyv_core::trust::TrustStore& trust) {
  KYV_TRY_LET(reader, open_file(path));
  auto v = kyv_core::verify::verify(std::move(reader), trust);
  if (!v) return std::unexpected(ClientError::rejected(v.error().message()));
  VerifiedInfo out{.info = ArtifactInfo::new_(v->prelude(), v->header()), .chunks = v->chunk_count(), .expired = false};
  const std::int64_t t = kyv_protocol::unix_now();
  // The expiry second itself counts as expired: with expires_at 1000, time 999 is still valid and
  // 1000 is not. Without an expiry this stays false.
  out.expired = out.info.expires_at && t >= *out.info.expires_at;
  return out;
}

std::expected<ArtifactStatus, ClientError> status(const ClientConfig& config,
                                                  const kyv_protocol::client::ManagedClient& http,
                                                  const std::filesystem::path& path) {
  KYV_TRY_LET(described, inspect(path));
  KYV_TRY_LET(reg, registry::Registry::new_(config, http));
  KYV_TRY_LET(sender, sender_keys(reg, described.sender_org, "organization"));
  // Opens the file a second time. Everything returned comes from this verified pass, while the
  // first read only supplies the sender to look up.
  KYV_TRY_LET(verified, verify_with(path, sender.trust));
  ArtifactStatus s{.info = std::move(verified.info), .chunks = verified.chunks, .expired = verified.expired, .for_you = false, .sender_name = {}};
  s.for_you = addressed_to(config, s.info);
  s.sender_name = sender_label(sender.record);
  return s;
}

std::expected<SenderKeys, ClientError> sender_keys(const registry::Registry& registry, std::string_view sender,
                                                   std::string_view what) {
  auto record = registry.org(sender);
  if (!record) {
    // An unreachable registry passes through as Unavailable, so that an outage is not mistaken for
    // a bad sender. Every other lookup failure becomes a rejection, with `what` completing its
    // sentence.
    if (record.error().kind() == ClientError::Kind::Unavailable) return std::unexpected(std::move(record.error()));
    return std::unexpected(ClientError::rejected(fmt::format("sender {} is not a verified {}", sender, what)));
  }
  kyv_core::trust::TrustStore trust;
  if (auto added = record->add_signing_keys_to(trust); !added)
    return std::unexpected(ClientError::other(std::string(kyv_protocol::registry::to_string(added.error()))));
  return SenderKeys{std::move(*record), std::move(trust)};
}

// The address is added only when it says more than the name; an account whose display name is its
// address is shown once.
std::string sender_label(const kyv_protocol::registry::OrgRecord& record) {
  if (record.account_email && *record.account_email != record.display_name)
    return fmt::format("{} <{}>", record.display_name, *record.account_email);
  return record.display_name;
}

std::expected<std::array<std::uint8_t, 16>, ClientError> artifact_id_of(std::string_view text) {
  std::array<std::uint8_t, 16> id{};
  // Exactly 32 hex digits are taken as an id, even if a file of that name exists. Such a file can
  // still be reached with a leading "./", which makes the text 34 characters long and sends it to
  // the header read.
  if (text.size() == 32 && std::all_of(text.begin(), text.end(), detail::is_hex)) {
    // Used without checking for failure, because the test above leaves only text that decodes to
    // exactly 16 bytes.
    auto bytes = kyv_base::hex_decode(text);
    std::copy_n(bytes->begin(), id.size(), id.begin());
    return id;
  }
  KYV_TRY_LET(got, read_header(std::filesystem::path(text), "not a valid KYV file: "));
  return got.header.artifact_id;
}

}  // namespace kyv_client::info
