#pragma once
// Lets the service double accept the ID tokens of the OpenID Connect provider doubles, checked
// as the service would: signature, issuer and audience through the validator; the nonce and
// the expiry are the double's to judge. Header-only, for binaries that link kyv_oidc.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/codec.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

inline std::optional<TestIdClaims> read_provider_token(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = kyv_base::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = nlohmann::json::parse(kyv_base::as_chars(*payload), nullptr, false);
  if (!claims.is_object() || !claims.contains("iss") || !claims["iss"].is_string()) return std::nullopt;
  auto validator = kyv_oidc::Validator::new_(true);
  if (!validator) return std::nullopt;
  const kyv_oidc::IssuerConfig config{claims["iss"].get<std::string>(), "kyv-desktop", "groups"};
  if (!validator->validate(config, token, std::nullopt)) return std::nullopt;
  TestIdClaims out{config.issuer, claims.value("sub", ""), claims.value("nonce", ""),
                   claims.value("exp", std::int64_t{0})};
  if (auto g = claims.find("groups"); g != claims.end() && g->is_array())
    for (const auto& v : *g)
      if (v.is_string()) out.groups.push_back(v.get<std::string>());
  if (auto a = claims.find("acr"); a != claims.end() && a->is_string()) out.acr = a->get<std::string>();
  return out;
}

}  // namespace kyv_testing
