// A local development service for trying the desktop program: the service, one organisation's
// key agent, an OpenID provider and an update source, all on 127.0.0.1 with ports chosen by the
// system. It writes a development configuration pointing at them and runs until it is stopped
// (SIGINT or SIGTERM). For trying the program only: it keeps its
// keys in memory, trusts any development sign-in and is not a service to deploy.
//
// Usage: kyv_dev_service CONFIG_PATH
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kyv_base/codec.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_files_double.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/receipt_double.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/update_double.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG_PATH\n", argv[0]);
    return 2;
  }
  ::setenv("KYV_DEV", "1", 1);  // a development configuration is written below
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  kyv_testing::OidcProvider::Options idp_options;
  idp_options.email_from_hint = true;  // alice, bob and carol each their own address
  kyv_testing::OidcProvider idp(std::move(idp_options));
  kyv_testing::UpdateDouble updates;
  kyv_testing::ServiceDouble service;
  service.start();
  const auto& keys = kyv_testing::service_double_keys();
  service.add_org({"dev", "Development organisation", "dev.example", idp.issuer(), true,
                   {{4, keys.agent_kem.public_key().to_vec(), "active"}}});
  service.set_agent_org("dev");
  // Personal accounts (signed up through the provider above), their sent files and receipts.
  kyv_testing::PersonalService personal(service, idp);
  kyv_testing::PersonalFiles personal_files(service, personal);
  kyv_testing::ReceiptDouble receipts(service);
  receipts.on_receipt([&personal](const kyv_testing::ReceiptDouble::Receipt& r) { personal.record_open(r.account, r.artifact_id); });

  auto config = kyv_testing::company_config(service.service_url());
  config.org_id = "dev";
  config.idp_issuer = idp.issuer();
  config.dev = true;
  const std::filesystem::path path = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto saved = config.save(path); !saved) {
    std::fprintf(stderr, "kyv_dev_service: %s\n", saved.error().message().c_str());
    return 1;
  }
  std::printf("service     %s\nkey agent   %s\nsign-in     %s\nupdates     %s\nregistry    %s\nconfiguration %s\n",
              service.service_url().c_str(), service.agent_url().c_str(), idp.issuer().c_str(),
              updates.base_url().c_str(), kyv_base::hex_encode(service.registry_fingerprint()).c_str(),
              path.c_str());
  std::fflush(stdout);

  while (!g_stop) ::pause();
  service.stop();
  return 0;
}
