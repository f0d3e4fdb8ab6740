#pragma once
// Onboarding at the service double. POST /v1/orgs keeps a registration and answers the DNS
// TXT record to publish. POST /v1/orgs/{org}/verify refuses with the service's text until the
// test says that record is published; then it checks the ID token at the registration's
// provider (signature, issuer, audience, expiry), makes its subject the first administrator
// and serves the new organisation's record in the signed registry, naming the double's key
// agent when the registration named one. Test code only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

struct OrgRegistration {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::string group_claim;
  std::optional<std::string> key_agent_url;
  std::string txt_name;
  std::string txt_value;
  bool published = false;
  std::vector<std::string> admins;  // subjects; the first is the one who verified
};

class OnboardingDouble {
 public:
  // Adds both routes to the service, whose server keeps them.
  explicit OnboardingDouble(ServiceDouble& service);

  // Whether the registration's TXT record counts as published.
  void set_published(std::string_view org_id, bool published = true);
  std::optional<OrgRegistration> registration(std::string_view org_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
