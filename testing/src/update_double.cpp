/*
 * Serves a signed release manifest at GET /manifest from a local test server, and builds the
 * sample manifests and signatures for it. publish() and answer() replace one stored reply, which
 * the server's handler copies out under the same mutex, so the answer can change while clients are
 * connected.
 */
#include "kyv_testing/update_double.hpp"

#include "kyv_base/json_record.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_testing/engine_keys.hpp"

namespace kyv_testing {

namespace update = kyv_protocol::update;

// Built once on first use, so signatures and release_signer() refer to the same key.
const kyv_crypto::keys::SigningKey& release_key() {
  static const auto key = make_signing_key(kyv_crypto::keys::kind::MaxSign, 0xA0);
  return key;
}

std::string release_signer() { return kyv_protocol::encoding::hex_encode(release_key().verifying_key().fingerprint()); }

// Signs the payload bytes exactly as given and stores a copy of them beside the signature and
// public key. A signing failure aborts the process.
update::SignedReleaseManifest sign_release(std::string_view payload, const kyv_crypto::keys::SigningKey& key) {
  const auto bytes = kyv_base::as_bytes(payload);
  auto sig = kyv_crypto::context::sign_context(key, kyv_crypto::context::ContextKind::ReleaseManifest, bytes);
  if (!sig) std::abort();
  return {kyv_base::Bytes(bytes.begin(), bytes.end()), std::move(*sig), key.verifying_key().to_vec()};
}

// Only the URL varies; the other values are fixed filler, not computed from a real package.
update::PlatformRelease sample_package(std::string url) {
  return {std::move(url), 48'213'504, std::string(128, 'a'), "untrusted comment: signature\nRWQ..."};
}

std::string release_manifest_json(std::string_view version, const std::map<std::string, update::PlatformRelease>& platforms,
                                  std::optional<std::string> notes) {
  kyv_base::json::RecordWriter w;
  w.field("v", update::kManifestFormat).field("product", update::kProduct).field("version", version);
  w.field("released_at", std::int64_t{1'767'225'600});
  w.opt_field("notes", notes);
  w.field("platforms", platforms);
  return std::move(w).finish();
}

UpdateDouble::UpdateDouble(TestServer::Mode mode, std::uint16_t port) : server_(mode) {
  // Set before the server starts, so a request arriving before the first publish() gets 404.
  reply_ = Reply::json("", 404);
  // The handler holds this object's address, so the object must not move while the server runs.
  server_.on("GET", "/manifest", [this](const ServerRequest&) { return reply(); });
  server_.start(port);
}

void UpdateDouble::publish(std::string_view manifest_json) { publish(sign_release(manifest_json)); }

void UpdateDouble::publish(const update::SignedReleaseManifest& envelope) {
  std::lock_guard lock(mu_);
  reply_ = Reply::json(kyv_base::json::to_text(envelope));
}

void UpdateDouble::answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  reply_ = Reply::text(status, std::move(body), std::move(content_type));
}

Reply UpdateDouble::reply() const {
  std::lock_guard lock(mu_);
  return reply_;
}

}  // namespace kyv_testing
