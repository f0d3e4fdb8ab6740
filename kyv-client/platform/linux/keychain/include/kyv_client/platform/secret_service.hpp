#pragma once
// The desktop's Secret Service (through libsecret) as a byte store: items of the schema
// "org.kyv.desktop" with the attributes `service` ("org.kyv.desktop") and `account` (the
// entry name), binary secrets, in the default collection. Calls block on the session bus.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"

namespace kyv_client::platform::secret_service {

inline constexpr std::string_view kSchema = "org.kyv.desktop";

struct Failure {
  enum class Kind {
    Unavailable,  // no session bus, or no Secret Service on it
    Failed,       // the service refused or failed the operation
  };
  Kind kind;
  std::string text;
};

// The item's secret, or none when there is no such item.
[[nodiscard]] std::expected<std::optional<kyv_base::SecretBytes>, Failure> lookup(std::string_view account);
// Creates or replaces the item.
[[nodiscard]] std::expected<void, Failure> store(std::string_view account, kyv_base::ByteView secret);
// Removes the item; a missing one is no failure.
[[nodiscard]] std::expected<void, Failure> remove(std::string_view account);

}  // namespace kyv_client::platform::secret_service
