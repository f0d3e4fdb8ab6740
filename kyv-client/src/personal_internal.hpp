#pragma once
// Helpers shared by the personal-account sources.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_client/error.hpp"

namespace kyv_client::personal::detail {

// Invalid "choose a stronger password: {feedback}" unless the password is acceptable for
// these user inputs.
[[nodiscard]] std::expected<void, ClientError> check_password(std::string_view password,
                                                              const std::vector<std::string>& user_inputs);

}  // namespace kyv_client::personal::detail
