/*
 * Builds the byte string that is signed for a protocol payload. A label chosen by context kind
 * precedes the payload, so a signature made for one kind does not verify for another.
 */
#include "kyv_crypto/context.hpp"

#include "kyv_crypto/keys.hpp"

namespace kyv_crypto::context {
namespace {

constexpr std::uint8_t kGrant[] = "KYV-1 grant";
constexpr std::uint8_t kRegistry[] = "KYV-1 registry";
constexpr std::uint8_t kService[] = "KYV-1 service";
constexpr std::uint8_t kAccountRequest[] = "KYV-1 account request";
constexpr std::uint8_t kReleaseManifest[] = "KYV-1 release manifest";

}  // namespace

kyv_base::ByteView label(ContextKind k) {
  switch (k) {
    // sizeof counts the terminating zero, which separates label from payload: "KYV-1 grant" gives
    // 12 bytes.
    case ContextKind::Grant: return {kGrant, sizeof kGrant};
    case ContextKind::Registry: return {kRegistry, sizeof kRegistry};
    case ContextKind::Service: return {kService, sizeof kService};
    case ContextKind::AccountRequest: return {kAccountRequest, sizeof kAccountRequest};
    case ContextKind::ReleaseManifest: return {kReleaseManifest, sizeof kReleaseManifest};
  }
  return {};
}

bool uses_short_form(ContextKind k) { return k == ContextKind::Grant || k == ContextKind::AccountRequest; }

kyv_base::Bytes message(ContextKind k, std::uint8_t signing_kind, kyv_base::ByteView payload) {
  kyv_base::Bytes m;
  auto l = label(k);
  // The 6 is the length of "KYV-2 ", reserved even when unused; a 10-byte grant payload under a
  // max key fills 6 + 12 + 10 = 28 bytes.
  m.reserve(6 + l.size() + payload.size());
  if (signing_kind == keys::kind::MaxSign) kyv_base::append(m, kyv_base::as_bytes("KYV-2 "));
  kyv_base::append(m, l);
  kyv_base::append(m, payload);
  return m;
}

}  // namespace kyv_crypto::context
