#pragma once
// The three cipher suites of a sealed file.
#include <cstdint>
#include <expected>
#include <string_view>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/hash.hpp"

namespace kyv_crypto::suite {

enum class Suite : std::uint8_t { Classical = 0, Hybrid = 1, Max = 2 };

[[nodiscard]] std::expected<Suite, error::CryptoError> from_id(std::uint16_t id);
std::uint16_t suite_id(Suite s);
std::string_view label_prefix(Suite s);
// prefix || word || 0x00
kyv_base::Bytes label(Suite s, kyv_base::ByteView word);
inline kyv_base::Bytes label(Suite s, std::string_view word) { return label(s, kyv_base::as_bytes(word)); }
std::string_view describe(Suite s);
std::uint8_t kem_kind(Suite s);
std::uint8_t signing_kind(Suite s);
hash::Algo hash_algo(Suite s);
inline std::size_t hash_len(Suite s) { return hash::digest_len(hash_algo(s)); }
// The trailer's signature algorithm number: the suite's position plus one.
inline std::uint16_t trailer_sig_alg(Suite s) { return std::uint16_t(static_cast<std::uint8_t>(s) + 1); }

}  // namespace kyv_crypto::suite
