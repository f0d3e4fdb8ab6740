#pragma once
// Helpers shared by the personal-account sources.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_client/error.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_protocol/endpoints.hpp"

namespace kyv_client::personal::detail {

// Invalid "choose a stronger password: {feedback}" unless the password is acceptable for
// these user inputs.
[[nodiscard]] std::expected<void, ClientError> check_password(std::string_view password,
                                                              const std::vector<std::string>& user_inputs);

// The device keys of the configured account, read from the store (which may wait on the
// keychain); Config "this is a company setup, not a personal account" without an account.
[[nodiscard]] std::expected<Device, ClientError> load_device(SecretStore& store, const config::ClientConfig& config);

// The route's path with its values placed.
[[nodiscard]] std::expected<std::string, ClientError> path_of(const kyv_protocol::endpoints::Route& route,
                                                              std::initializer_list<kyv_protocol::endpoints::Param> params = {});

}  // namespace kyv_client::personal::detail
