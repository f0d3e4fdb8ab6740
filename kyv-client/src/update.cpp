/*
 * Turns the configured address and signer into an UpdateSource, then uses it to look for a newer
 * release. check fetches the manifest and verifies it against the signer before it reads the
 * version, the platform or the package URL. What it returns carries the signed size and hash,
 * which verify_package later holds the downloaded bytes against.
 */
#include "kyv_client/update.hpp"

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_protocol/client.hpp"
#include "text.hpp"

#ifndef KYV_UPDATE_BASE
#error "KYV_UPDATE_BASE must be set by the build"
#endif
#ifndef KYV_UPDATE_SIGNER
#error "KYV_UPDATE_SIGNER must be set by the build"
#endif

namespace kyv_client::update {
namespace {

namespace proto = kyv_protocol::update;
using kyv_protocol::client::check_url;
using kyv_protocol::client::join;

// The path segment under the update address that speaks the shell updater's protocol.
constexpr std::string_view kUpdaterSegment = "updater";

// Folds only A to Z, independent of the locale, so a hash written in upper case hex still matches
// one in lower case.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string UpdateSource::manifest_url() const { return join(base, "/manifest"); }

// Formatting halves each doubled brace, so `{{{{target}}}}` comes out as `{{target}}`: the
// placeholders stay in the address for the updater to fill in.
std::string UpdateSource::updater_endpoint() const {
  return join(base, fmt::format("/{}/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", kUpdaterSegment));
}

void AvailableUpdate::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("version", version)
      .field("notes", notes)
      .field("released_at", released_at)
      .field("platform", platform)
      .field("package", package);
}

std::optional<UpdateSource> update_source() { return update_source_from(KYV_UPDATE_BASE, KYV_UPDATE_SIGNER); }

// Any unusable setting gives nullopt without a reason, so a caller can't tell a missing signer
// from a malformed one.
std::optional<UpdateSource> update_source_from(std::string_view base_text, std::string_view signer_text) {
  const std::string_view base = detail::trim(base_text);
  std::string signer(detail::trim(signer_text));
  if (signer.empty()) return std::nullopt;
  for (char& c : signer)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (signer.size() != 64) return std::nullopt;
  for (char c : signer)
    if (!detail::is_hex(c)) return std::nullopt;

  // Plain http is let through only for these three exact hosts. The answer is stored in the
  // source, so check later applies the same rule to the base and the package URL.
  bool loopback_http = false;
  if (auto url = kyv_protocol::client::parse_url(base))
    loopback_http = url->scheme == "http" && (url->host == "[::1]" || url->host == "127.0.0.1" || url->host == "localhost");
  if (!check_url(base, loopback_http)) return std::nullopt;
  return UpdateSource{std::string(base), std::move(signer), loopback_http};
}

std::string platform_key() { return std::string(proto::kPlatformKey); }

// Three results are possible: an error, nullopt when there is nothing to offer, or the update. The
// running version is parsed first, so a bad one fails before any request.
std::expected<std::optional<AvailableUpdate>, ClientError> check(const UpdateSource& source,
                                                                 std::string_view running_version,
                                                                 std::string_view platform) {
  const auto running = proto::parse_version(running_version);
  if (!running)
    return std::unexpected(
        ClientError::config(fmt::format("invalid app version {}", detail::debug_quoted(running_version))));
  KYV_TRY_LET(http, kyv_protocol::client::ManagedClient::new_(source.allow_loopback_http));
  // Repeated here because this function takes any UpdateSource it is given, not just one from
  // update_source_from.
  KYV_TRY(check_url(source.base, source.allow_loopback_http));
  KYV_TRY_LET(envelope, proto::fetch_manifest(http, source.base));
  if (!envelope) return std::nullopt;

  auto manifest = envelope->verify(source.signer);
  if (!manifest) return std::unexpected(ClientError::rejected(fmt::format("update refused: {}", manifest.error().message())));
  const auto offered = proto::parse_version(manifest->version);
  // An equal or lower version is no update, so an old manifest with a valid signature can't lead
  // to a downgrade. An offered version that doesn't parse ends the same way, without an error.
  if (!offered || !(*offered > *running)) return std::nullopt;
  auto package = manifest->platforms.find(std::string(platform));
  if (package == manifest->platforms.end()) return std::nullopt;
  // The signature covers the URL's text, not its scheme, so the transport rule is still applied to
  // it.
  if (!check_url(package->second.url, source.allow_loopback_http))
    return std::unexpected(ClientError::rejected("update refused: insecure download URL"));
  return AvailableUpdate{.version = manifest->version,
                         .notes = manifest->notes,
                         .released_at = manifest->released_at,
                         .platform = std::string(platform),
                         .package = package->second};
}

std::expected<void, ClientError> verify_package(kyv_base::ByteView package,
                                                const kyv_protocol::update::PlatformRelease& release) {
  const auto refused = [] {
    return std::unexpected(ClientError::rejected("update refused: the download doesn't match the signed release"));
  };
  // A package of the wrong size is not worth hashing.
  if (package.size() != release.size) return refused();
  if (!ascii_iequal(kyv_base::hex_encode(kyv_crypto::hash::sha512(package)), release.sha512)) return refused();
  return {};
}

}  // namespace kyv_client::update
