/*
 * Maps each cipher suite to the constants that the rest of the library derives from it: its stored
 * id, label prefix, description, key kinds and hash.
 */
#include "kyv_crypto/suite.hpp"

namespace kyv_crypto::suite {

// The ids have a gap: 0x0002 is refused like any other unlisted number, and the error carries the
// refused id.
std::expected<Suite, error::CryptoError> from_id(std::uint16_t id) {
  switch (id) {
    case 0x0001: return Suite::Classical;
    case 0x0003: return Suite::Hybrid;
    case 0x0004: return Suite::Max;
    default: return std::unexpected(error::CryptoError::unsupported_suite(id));
  }
}

std::uint16_t suite_id(Suite s) {
  switch (s) {
    case Suite::Classical: return 0x0001;
    case Suite::Hybrid: return 0x0003;
    case Suite::Max: return 0x0004;
  }
  // Reached only for a value outside the enum; from_id does not accept 0 either.
  return 0;
}

std::string_view label_prefix(Suite s) {
  switch (s) {
    case Suite::Classical: return "KYV-1 ";
    case Suite::Hybrid: return "KYV-1H ";
    case Suite::Max: return "KYV-2 ";
  }
  return "";
}

// The closing zero byte marks where the label ends and the data after it begins. Hybrid with
// "envelope" gives "KYV-1H envelope" and a zero: 7 + 8 + 1 = 16 bytes.
kyv_base::Bytes label(Suite s, kyv_base::ByteView word) {
  auto prefix = label_prefix(s);
  kyv_base::Bytes out;
  out.reserve(prefix.size() + word.size() + 1);
  kyv_base::append(out, kyv_base::as_bytes(prefix));
  kyv_base::append(out, word);
  out.push_back(0);
  return out;
}

std::string_view describe(Suite s) {
  switch (s) {
    case Suite::Classical: return "classical (X25519, Ed25519)";
    case Suite::Hybrid: return "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)";
    case Suite::Max: return "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";
  }
  return "";
}

std::uint8_t kem_kind(Suite s) {
  switch (s) {
    case Suite::Classical: return 1;
    case Suite::Hybrid: return 2;
    case Suite::Max: return 4;
  }
  return 0xff;
}

std::uint8_t signing_kind(Suite s) {
  switch (s) {
    case Suite::Classical: return 0;
    case Suite::Hybrid: return 3;
    case Suite::Max: return 5;
  }
  return 0xff;
}

hash::Algo hash_algo(Suite s) { return s == Suite::Max ? hash::Algo::Sha512 : hash::Algo::Sha256; }

}  // namespace kyv_crypto::suite
