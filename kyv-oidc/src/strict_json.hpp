#pragma once
// JSON text to a value, refusing any object that names a member twice (nlohmann keeps the
// last of two equal keys silently, which would let two readers see different claims).
#include <expected>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace kyv_oidc::detail {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

}  // namespace kyv_oidc::detail
