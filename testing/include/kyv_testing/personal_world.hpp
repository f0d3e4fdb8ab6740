#pragma once
// A personal-account service for a whole test suite or benchmark: the service double with its
// provider, the personal accounts, the registration of sent files, and sign-ups by e-mail
// code. Header-only, for binaries that link kyv_client. Test code only.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_base/codec.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_files_double.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace kyv_testing {

struct PersonalWorld {
  static constexpr std::string_view kPassword = "quiet-lantern-orbit-57";

  ScopedEnv dev{"KYV_DEV", "1"};
  ServiceDouble svc;
  OidcProvider idp;
  std::unique_ptr<PersonalService> ps;
  std::unique_ptr<PersonalFiles> files;
  TempDir dir;
  kyv_client::config::ServiceTarget target;

  PersonalWorld() {
    svc.start();
    ps = std::make_unique<PersonalService>(svc, idp);
    files = std::make_unique<PersonalFiles>(svc, *ps);
    target = {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true};
  }

  // A new account for the address by e-mail code, its configuration at `paths` (replaced).
  [[nodiscard]] std::expected<kyv_client::personal::SignedUp, kyv_client::ClientError> sign_up(
      const kyv_client::Paths& paths, std::shared_ptr<kyv_client::SecretStore> store, std::string_view email) {
    namespace personal = kyv_client::personal;
    auto code = personal::request_email_code(target, email, kyv_protocol::email_account::CodePurpose::SignUp);
    if (!code) return std::unexpected(code.error());
    personal::EmailCredentials c;
    c.email = std::string(email);
    c.password = kyv_base::SecretText(kPassword);
    c.code = ps->code_for(email).value_or("");
    c.name = std::pair<std::string, std::string>("Alex", "Example");
    c.challenge = code->challenge;
    personal::SignUpOptions o;
    o.target = target;
    o.replace = true;
    return personal::sign_up_email(paths, std::move(store), std::move(o), std::move(c));
  }
};

}  // namespace kyv_testing
