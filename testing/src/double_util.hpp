#pragma once
// Small helpers the doubles share: the service's refusal body, the clock, key kind names and
// the reading of a sealed file's header region.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
#include <nlohmann/json.hpp>

#include "kyv_format/header.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/key_wire.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing::double_util {

// The wire names of the key kinds, by kind number: the protocol's own table.
inline constexpr const auto& kKeyKindNames = kyv_base::json::EnumNames<kyv_protocol::registry::KeyKindWire>::names;

inline std::int64_t now() { return kyv_protocol::unix_now(); }

inline Reply refuse(int status, std::string_view code, std::string_view detail = {}) {
  return ServiceDouble::error_body(status, code, detail);
}

inline std::string b64(kyv_base::ByteView b) { return kyv_base::base64_encode(b); }
inline std::string b64(std::string_view s) { return kyv_base::base64_encode(kyv_base::as_bytes(s)); }

// ASCII only, so the answer does not depend on the locale.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The header of a sealed file from its header region (prelude and header bytes, nothing more).
inline std::optional<kyv_format::header::Header> header_of(kyv_base::ByteView region) {
  constexpr std::size_t kPre = kyv_format::header::kPreludeLen;
  if (region.size() < kPre) return std::nullopt;
  std::array<std::uint8_t, kPre> pre{};
  std::copy_n(region.begin(), kPre, pre.begin());
  auto prelude = kyv_format::header::Prelude::decode(pre);
  if (!prelude || region.size() != kPre + prelude->header_len) return std::nullopt;
  auto h = kyv_format::header::Header::decode(region.subspan(kPre));
  if (!h) return std::nullopt;
  return std::move(*h);
}

// A 16-byte id (a file's, a request's) in lower-case hex, as paths and saved states carry it.
inline std::optional<std::array<std::uint8_t, 16>> id_from_hex(std::string_view text) {
  auto b = kyv_base::hex_decode(text, kyv_base::HexCase::Lower);
  if (!b || b->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

// Reading a saved state: a 16-byte id or any byte string in hex. The need_ forms throw
// std::runtime_error, which the restoring call turns into its error text.
inline std::optional<std::array<std::uint8_t, 16>> saved_id(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return id_from_hex(v.get<std::string>());
}
inline std::array<std::uint8_t, 16> need_saved_id(const nlohmann::json& v) {
  auto id = saved_id(v);
  if (!id) throw std::runtime_error("saved state: not a 16-byte id");
  return *id;
}
inline kyv_base::Bytes saved_hex(const nlohmann::json& v) {
  auto b = v.is_string() ? kyv_base::hex_decode(v.get<std::string>()) : std::nullopt;
  if (!b) throw std::runtime_error("saved state: not hex");
  return std::move(*b);
}


// An organisation's registry entry in a saved state, and back.
inline nlohmann::json saved_org(const OrgEntry& o) {
  nlohmann::json e{{"org_id", o.org_id},
                   {"display_name", o.display_name},
                   {"domain", o.domain},
                   {"idp_issuer", o.idp_issuer},
                   {"runs_key_agent", o.runs_key_agent}};
  nlohmann::json keys = nlohmann::json::array();
  for (const PublishedKey& k : o.keys) {
    nlohmann::json pk{{"kind", k.kind}, {"public_key", kyv_base::hex_encode(k.public_key)}, {"status", k.status}};
    if (k.stated_key_id) pk["key_id"] = kyv_base::hex_encode(*k.stated_key_id);
    keys.push_back(std::move(pk));
  }
  e["keys"] = std::move(keys);
  if (o.kind) e["kind"] = *o.kind;
  if (o.account_email) e["account_email"] = *o.account_email;
  return e;
}
inline OrgEntry org_from_saved(const nlohmann::json& e) {
  OrgEntry o{.org_id = e.at("org_id"),
             .display_name = e.at("display_name"),
             .domain = e.at("domain"),
             .idp_issuer = e.at("idp_issuer"),
             .runs_key_agent = e.at("runs_key_agent"),
             .keys = {}};
  for (const auto& k : e.at("keys")) {
    PublishedKey pk{.kind = k.at("kind"), .public_key = saved_hex(k.at("public_key")), .status = k.at("status")};
    if (k.contains("key_id")) pk.stated_key_id = need_saved_id(k.at("key_id"));
    o.keys.push_back(std::move(pk));
  }
  if (e.contains("kind")) o.kind = e.at("kind").get<std::string>();
  if (e.contains("account_email")) o.account_email = e.at("account_email").get<std::string>();
  return o;
}

}  // namespace kyv_testing::double_util
