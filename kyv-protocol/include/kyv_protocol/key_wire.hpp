#pragma once
// Wire names of published keys' kinds and life-cycle states, shared by the registry records,
// the key agent's key list and the administration records.
#include <array>
#include <cstdint>
#include <string_view>

#include "kyv_base/json_record.hpp"

namespace kyv_protocol::registry {

// The value is the key kind code unchanged.
enum class KeyKindWire : std::uint8_t {
  Ed25519 = 0,
  X25519 = 1,
  XWing = 2,
  Ed25519MlDsa65 = 3,
  MlKem1024P384 = 4,
  Ed25519MlDsa87SlhDsa = 5,
};

constexpr std::uint8_t code(KeyKindWire k) { return static_cast<std::uint8_t>(k); }
constexpr bool is_signing(KeyKindWire k) { return code(k) == 0 || code(k) == 3 || code(k) == 5; }

enum class KeyStatus : std::uint8_t { Active, Retired, Revoked };

}  // namespace kyv_protocol::registry

template <>
struct kyv_base::json::EnumNames<kyv_protocol::registry::KeyKindWire> {
  static constexpr std::array<std::string_view, 6> names{"ed25519",        "x25519",         "xwing",
                                                         "ed25519-mldsa65", "mlkem1024-p384", "ed25519-mldsa87-slhdsa"};
};
template <>
struct kyv_base::json::EnumNames<kyv_protocol::registry::KeyStatus> {
  static constexpr std::array<std::string_view, 3> names{"active", "retired", "revoked"};
};
