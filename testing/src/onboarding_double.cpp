/*
 * Plays the sign-up of an organization on a ServiceDouble. A registration is checked, given a
 * random TXT challenge and stored, and only then does a verify route for its id exist.
 * Verification succeeds once set_published has been called for the id and the caller brings an ID
 * token that fits the registered provider settings; the token's subject becomes the first admin
 * and the organization is added to the service. The handlers share one State through a shared_ptr,
 * and its mutex guards the registrations.
 */
#include "kyv_testing/onboarding_double.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_testing/test_pki.hpp"

namespace kyv_testing {
namespace {

using OJson = nlohmann::ordered_json;

using double_util::refuse;

// An object with exactly these keys, each a string (or null where allowed); its own reading,
// so the double does not share a fault with the client under test.
std::optional<std::string> check_shape(const OJson& j, std::initializer_list<std::string_view> strings,
                                       std::initializer_list<std::string_view> nullable = {}) {
  // Text that is not JSON arrives here as a discarded value, which is no object, so bad syntax
  // ends here too.
  if (!j.is_object()) return "not an object";
  // Equal counts together with the presence checks below leave no room for an unknown key: a
  // registration has 6 strings and 1 nullable, so exactly 7 members.
  if (j.size() != strings.size() + nullable.size()) return "unexpected keys";
  for (auto k : strings)
    if (!j.contains(k) || !j[std::string(k)].is_string()) return fmt::format("`{}` must be a string", k);
  for (auto k : nullable)
    if (!j.contains(k) || !(j[std::string(k)].is_string() || j[std::string(k)].is_null()))
      return fmt::format("`{}` must be a string or null", k);
  return std::nullopt;
}

}  // namespace

struct OnboardingDouble::State {
  mutable std::mutex mu;
  // The transparent comparator lets registration() search by string_view without building a
  // string.
  std::map<std::string, OrgRegistration, std::less<>> registrations;
  ServiceDouble* service = nullptr;

  Reply register_org(const ServerRequest& req) {
    const OJson j = OJson::parse(req.body, nullptr, false);
    if (auto bad = check_shape(j, {"org_id", "display_name", "domain", "idp_issuer", "idp_client_id", "group_claim"},
                               {"key_agent_url"}))
      return refuse(400, "invalid_request", "registration: " + *bad);
    OrgRegistration reg{.org_id = j["org_id"],
                        .display_name = j["display_name"],
                        .domain = j["domain"],
                        .idp_issuer = j["idp_issuer"],
                        .idp_client_id = j["idp_client_id"],
                        .group_claim = j["group_claim"]};
    // A null leaves the field unset, which verify later turns into runs_key_agent = false.
    if (j["key_agent_url"].is_string()) reg.key_agent_url = j["key_agent_url"].get<std::string>();
    if (!kyv_format::ident::Identifier::is_valid(reg.org_id))
      return refuse(400, "invalid_request", "invalid organization id");
    if (reg.domain.empty()) return refuse(400, "invalid_request", "a domain is required");
    reg.txt_name = "_kyv-challenge." + reg.domain;
    reg.txt_value = "kyv-verification=" + kyv_base::hex_encode(kyv_base::random_array<16>());
    OJson answer;
    answer["txt_name"] = reg.txt_name;
    answer["txt_value"] = reg.txt_value;
    // The id is copied first because reg is moved into the map below.
    const std::string id = reg.org_id;
    {
      std::lock_guard lock(mu);
      // Check and insertion share one lock, so of two simultaneous requests for one id the second
      // gets the 409.
      if (registrations.contains(id)) return refuse(409, "invalid_request", "this organization id is taken");
      registrations.emplace(id, std::move(reg));
    }
    return Reply::json(answer.dump());
  }

  Reply verify(const ServerRequest& req, const std::string& org_id) {
    const OJson j = OJson::parse(req.body, nullptr, false);
    if (auto bad = check_shape(j, {"id_token"})) return refuse(400, "invalid_request", "verification: " + *bad);
    OrgRegistration reg;
    {
      std::lock_guard lock(mu);
      // A copy is taken so that the token is validated without holding the lock; `at` finds the id
      // because this route is added only after its registration was stored.
      reg = registrations.at(org_id);
    }
    if (!reg.admins.empty()) return refuse(409, "invalid_request", "this organization is already verified");
    if (!reg.published)
      return refuse(400, "invalid_request",
                    fmt::format("the DNS TXT record {} with the expected value was not found", reg.txt_name));

    auto validator = kyv_oidc::Validator::new_(true, kyv_oidc::system_clock(), test_ca_trust());
    if (!validator) return refuse(500, "unavailable", validator.error().message());
    // Issuer, client id and group claim come from this organization's own registration.
    auto who = validator->validate({reg.idp_issuer, reg.idp_client_id, reg.group_claim}, j["id_token"].get<std::string>(),
                                   std::nullopt);
    if (!who) return refuse(403, "not_authorized", "the ID token was not accepted: " + who.error().message());
    {
      std::lock_guard lock(mu);
      registrations.at(org_id).admins.push_back(who->sub);
    }
    service->add_org(OrgEntry{.org_id = reg.org_id,
                              .display_name = reg.display_name,
                              .domain = reg.domain,
                              .idp_issuer = reg.idp_issuer,
                              .runs_key_agent = reg.key_agent_url.has_value(),
                              .keys = {},
                              .kind = "company"});
    OJson answer;
    answer["org_id"] = reg.org_id;
    answer["admins"] = OJson::array({who->sub});
    return Reply::json(answer.dump());
  }
};

OnboardingDouble::OnboardingDouble(ServiceDouble& service) : state_(std::make_shared<State>()) {
  state_->service = &service;
  auto st = state_;
  service.on("POST", "/v1/orgs", [st](const ServerRequest& r) {
    Reply reply = st->register_org(r);
    // Only a stored registration opens its verify route; the body can be parsed again without a
    // check because register_org has just accepted it.
    if (reply.status == 200) {
      const std::string id = OJson::parse(r.body)["org_id"];
      st->service->on("POST", "/v1/orgs/" + id + "/verify",
                      [st, id](const ServerRequest& v) { return st->verify(v, id); });
    }
    return reply;
  });
}

void OnboardingDouble::set_published(std::string_view org_id, bool published) {
  std::lock_guard lock(state_->mu);
  // `at` throws std::out_of_range for an id that was never registered.
  state_->registrations.at(std::string(org_id)).published = published;
}

std::optional<OrgRegistration> OnboardingDouble::registration(std::string_view org_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->registrations.find(org_id);
  if (it == state_->registrations.end()) return std::nullopt;
  return it->second;
}

}  // namespace kyv_testing
