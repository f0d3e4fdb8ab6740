// Release manifests: the envelope, its checks in their fixed order, and the fetch from the
// update endpoint.
#include "kyv_protocol/update.hpp"

#include <array>
#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/text.hpp"

// The envelope limit and the crypto library's limit are separate constants, and the build stops if
// they drift apart.
static_assert(kyv_protocol::update::kMaxSignatureLen == kyv_crypto::keys::kMaxFullSignatureLen);

namespace kyv_protocol::update {
namespace {

using json::RecordReader;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_os(std::string_view s) { return s == "darwin" || s == "windows" || s == "linux"; }
bool is_arch(std::string_view s) { return s == "x86_64" || s == "aarch64" || s == "universal"; }

// Splits at the first dash: "linux-x86_64" gives "linux" and "x86_64", while "linux-x86-64" fails
// on "x86-64". Case matters, and each system may be paired with each architecture.
bool is_platform_key(std::string_view key) {
  const auto dash = key.find('-');
  if (dash == std::string_view::npos) return false;
  return is_os(key.substr(0, dash)) && is_arch(key.substr(dash + 1));
}

// Whether the text parses as an absolute URL of any scheme. http(s) addresses go through the
// client's own parser; other special schemes must name a host; the rest need only a scheme.
// The address rule of the client applies later, to the one entry the application picks.
bool is_absolute_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  // Lowered while it is checked, so that "HTTPS" and "https" take the same branch below.
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme += (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
  }
  const std::string_view rest = text.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return client::parse_url(text).has_value();
  if (scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return client::parse_url(std::string("https:").append(rest)).has_value();
  return true;
}

}  // namespace

std::string UpdateError::message() const {
  switch (kind_) {
    case Kind::UntrustedSigner: return "the release is signed by a key this app doesn't trust";
    case Kind::BadSignature: return "the release signature is invalid";
    // Only this kind carries a text of its own.
    case Kind::Malformed: return "the release manifest is malformed: " + text_;
  }
  return {};
}

// Takes exactly three decimal numbers separated by dots, with outer space ignored. Leading zeros
// are accepted, so "01.2.3" equals "1.2.3"; suffixes such as "-beta" are refused.
std::optional<Version> parse_version(std::string_view text) {
  text = text::trim_unicode_space(text);
  std::array<std::uint64_t, 3> parts{};
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The count is tested before anything is stored, so a fourth part cannot write past the array.
    // Nine digits give at most 999999999, which keeps the sum below from overflowing. An empty
    // part, as in "1..2", is refused.
    if (n == parts.size() || part.empty() || part.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + std::uint64_t(c - '0');
    }
    parts[n++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few parts end up here: "1.2" leaves n at 2.
  if (n != parts.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// ---- records

json::Result<PlatformRelease> PlatformRelease::read_json(const json::Json& v) {
  RecordReader r(v);
  PlatformRelease p;
  p.url = r.req<std::string>("url");
  p.size = r.req<std::uint64_t>("size");
  p.sha512 = r.req<std::string>("sha512");
  p.signature = r.req<std::string>("signature");
  // The reads above return plain values, so this is where a bad field turns into an error. The
  // record must not be used before it.
  KYV_TRY(r.finish());
  return p;
}

void PlatformRelease::write_json(json::RecordWriter& w) const {
  // The names must match those in read_json, or a written record could not be read back.
  w.field("url", url).field("size", size).field("sha512", sha512).field("signature", signature);
}

json::Result<ReleaseManifest> ReleaseManifest::read_text(std::string_view text) {
  // The keys under "platforms" come from the document rather than from a fixed set of fields, so
  // the parser is told to treat that member as a map.
  static constexpr std::string_view kMaps[] = {"platforms"};
  KYV_TRY_LET(doc, json::parse_with_maps(text, kMaps));
  return read_json(doc.root());
}

json::Result<ReleaseManifest> ReleaseManifest::read_json(const json::Json& v) {
  RecordReader r(v);
  ReleaseManifest m;
  m.v = r.req<std::uint32_t>("v");
  m.product = r.req<std::string>("product");
  m.version = r.req<std::string>("version");
  m.released_at = r.req<std::int64_t>("released_at");
  // The one field that may be absent; it is then empty.
  m.notes = r.def<std::string>("notes", {});
  m.platforms = r.req<std::map<std::string, PlatformRelease>>("platforms");
  KYV_TRY(r.finish());
  return m;
}

// Judges the content after read_json has settled the shape. The returned text becomes the detail
// of a malformed error in verify.
std::expected<void, std::string> ReleaseManifest::check() const {
  using Fail = std::unexpected<std::string>;
  // The format number comes first, because the other rules hold for this format only.
  if (v != kManifestFormat) return Fail("unknown manifest version");
  if (product != kProduct) return Fail("not a release of this app");
  if (!parse_version(version)) return Fail("invalid version");
  // A manifest with no platforms passes, as the loop then has nothing to refuse.
  for (const auto& [key, entry] : platforms) {
    if (!is_platform_key(key)) return Fail("unknown platform");
    // SHA-512 is 64 bytes, hence 128 hex digits. The decoding only proves that they are hex
    // digits; its result is dropped.
    if (entry.sha512.size() != 128 || !kyv_base::hex_decode(entry.sha512)) return Fail("invalid package hash");
    // The package signature is only required to be present here; it is not verified.
    if (entry.size == 0 || entry.signature.empty()) return Fail("invalid package entry");
    if (!is_absolute_url(entry.url)) return Fail("invalid package entry");
  }
  return {};
}

json::Result<SignedReleaseManifest> SignedReleaseManifest::read_json(const json::Json& v) {
  RecordReader r(v);
  SignedReleaseManifest s;
  // The payload stays as the decoded bytes. The signature covers exactly these, so they must not
  // be parsed and written anew before verify has run.
  s.payload = r.req_with("payload", encoding::B64::read);
  s.signature = r.req_with("signature", encoding::B64::read);
  s.public_key = r.req_with("public_key", encoding::HexVec::read);
  KYV_TRY(r.finish());
  return s;
}

void SignedReleaseManifest::write_json(json::RecordWriter& w) const {
  w.field("payload", encoding::B64::write(payload))
      .field("signature", encoding::B64::write(signature))
      .field("public_key", encoding::HexVec::write(public_key));
}

// trusted_signer is the key's fingerprint in hex, compared without regard to case or outer space.
// The content is parsed only after the signature holds, so no manifest field is acted on before
// that.
std::expected<ReleaseManifest, UpdateError> SignedReleaseManifest::verify(std::string_view trusted_signer) const {
  namespace keys = kyv_crypto::keys;
  // A public key that cannot be decoded is reported like an unknown signer.
  auto key = keys::VerifyingKey::from_kind_bytes(keys::kind::MaxSign, public_key);
  if (!key) return std::unexpected(UpdateError::untrusted_signer());
  // The signature is not looked at for a signer that is not trusted.
  if (!text::ascii_caseless_equal(encoding::hex_encode(key->fingerprint()), text::trim_unicode_space(trusted_signer)))
    return std::unexpected(UpdateError::untrusted_signer());
  // Checked before the signature, so an oversized payload is never hashed or parsed.
  if (payload.size() > kMaxPayload) return std::unexpected(UpdateError::malformed("too large"));
  // The context kind ties the signature to release manifests: one made by the same key for another
  // purpose does not pass.
  if (!kyv_crypto::context::verify_context(*key, kyv_crypto::context::ContextKind::ReleaseManifest, payload, signature))
    return std::unexpected(UpdateError::bad_signature());
  // Parses the very bytes that were just verified.
  auto manifest = ReleaseManifest::read_text(kyv_base::as_chars(payload));
  if (!manifest) return std::unexpected(UpdateError::malformed(client::describe_json_error(manifest.error())));
  if (auto ok = manifest->check(); !ok) return std::unexpected(UpdateError::malformed(std::move(ok.error())));
  return std::move(*manifest);
}

// Yields a manifest, nothing when the server answers 404, or an error. The manifest is still
// unverified: the caller must run verify before using its payload.
[[nodiscard]] std::expected<std::optional<SignedReleaseManifest>, ProtocolError> fetch_manifest(const client::ManagedClient& http,
                                                                                  std::string_view update_base) {
  KYV_TRY_LET(answer, endpoints::send<endpoints::kUpdateManifest>(http, update_base, {}));
  // This answer is read on its own terms: no error body is looked at.
  if (answer.status == 404) return std::nullopt;
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(ProtocolError::unexpected_status(answer.status));
  KYV_TRY_LET(body, client::read_body<endpoints::AnswerOf<endpoints::kUpdateManifest>>(answer));
  // The body is wrapped by hand because the function returns an optional inside an expected.
  return std::optional<SignedReleaseManifest>(std::move(body));
}

}  // namespace kyv_protocol::update
