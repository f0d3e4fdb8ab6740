#pragma once
// Small helpers the doubles share: the service's refusal body, the clock, key kind names and
// the reading of a sealed file's header region.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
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

}  // namespace kyv_testing::double_util
