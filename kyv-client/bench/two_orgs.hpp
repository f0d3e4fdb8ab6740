/*
 * Sets up a whole company exchange in one constructor and tears it down again with the object. The
 * service is started first, then both organisations are registered with their public keys, and
 * only then are the two clients built and the sender's key stored and signed in. After that a
 * caller seals with a->pack and key_ref, and opens the result with open(), which goes through b.
 * Both clients share one in-memory secret store, and each has its own folder under dir.
 */
#pragma once
// Two organisations on the in-process doubles, for benchmarks of the company road: org-a seals
// (alice signed in, its signing key stored), org-b opens through its key agent (bob). Their
// configurations live under `dir`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/open.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_bench {

struct TwoOrgs {
  kyv_testing::OidcProvider idp_a, idp_b;
  kyv_testing::ServiceDouble svc;
  std::unique_ptr<kyv_testing::ArtifactRegistry> artifacts;
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  kyv_crypto::keys::SigningKey key;
  std::filesystem::path dir;
  // Optional because the clients need the running service's URL, so they can be filled only in the
  // constructor's body.
  std::optional<kyv_client::Client> a, b;
  std::optional<kyv_client::KeyRef> key_ref;

  TwoOrgs(std::filesystem::path folder, std::uint8_t key_seed)
      : key(kyv_testing::make_signing_key(5, key_seed)), dir(std::move(folder)) {
    ::setenv("KYV_DEV", "1", 1);
    svc.start();
    svc.set_token_reader(kyv_testing::read_provider_token);
    artifacts = std::make_unique<kyv_testing::ArtifactRegistry>(svc);
    const auto vk = key.verifying_key();
    const auto& agent = kyv_testing::service_double_keys().agent_kem;
    // The public half of key is what the registry hands out for org-a. The same key is stored for
    // the client below, so signatures made through key_ref match the registered one.
    svc.add_org({.org_id = "org-a", .display_name = "A", .domain = "a.test", .idp_issuer = idp_a.issuer(),
                 .keys = {{.kind = vk.kind_code(), .public_key = vk.to_vec()}}});
    // org-b's registered key is the agent's KEM key instead of a signing key: files for org-b are
    // sealed to it, and the agent's private half opens them.
    svc.add_org({.org_id = "org-b", .display_name = "B", .domain = "b.test", .idp_issuer = idp_b.issuer(),
                 .runs_key_agent = true, .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
    svc.set_agent_org("org-b");
    a.emplace(client("org-a", idp_a));
    b.emplace(client("org-b", idp_b));
    auto stored = kyv_client::keystore::store_key(*store, "org-a", key);
    // The result must be checked before key_ref() is read from it.
    if (!stored) die(stored.error().message());
    key_ref = stored->key_ref();
    // Only the sender is signed in ahead of time, with its session kept in its own session file.
    // The receiver's sign-in is passed with each open.
    if (auto who = kyv_client::account::login(a->config(), a->http(), a->paths().session_file,
                                              kyv_client::LoginMethod::dev("alice"));
        !who)
      die(who.error().message());
  }
  ~TwoOrgs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would share dir, and the first of the two to be destroyed would delete the folder under
  // the other.
  TwoOrgs(const TwoOrgs&) = delete;
  TwoOrgs& operator=(const TwoOrgs&) = delete;

  // Called from the constructor, so it may use only members that are set by then: svc, store and
  // dir. The issuer comes from the same provider that was registered for the organisation, and the
  // two have to agree for a sign-in to be accepted.
  kyv_client::Client client(const std::string& org, const kyv_testing::OidcProvider& idp) {
    auto c = kyv_testing::company_config(svc.service_url());
    c.org_id = org;
    c.idp_issuer = idp.issuer();
    c.idp_client_id = idp.options().client_id;
    c.dev = true;
    std::filesystem::create_directories(dir / org);
    auto made = kyv_client::Client::with_config(kyv_client::Paths::for_config(dir / org / "config.toml"), c);
    if (!made) die(made.error().message());
    return std::move(*made).with_secret_store(store);
  }

  // Bob opens `artifact` into the folder `out`.
  kyv_client::OpenOutcome open(const std::filesystem::path& artifact, const std::filesystem::path& out) const {
    // The steps reported on the way are ignored. A failure ends the run through die, so a caller
    // gets an outcome only for a file that was really opened.
    auto r = b->open(artifact, kyv_client::Output::to_dir(out, false), kyv_client::LoginMethod::dev("bob"),
                     [](kyv_client::Step) {});
    if (!r) die(r.error().message());
    return std::move(*r);
  }
};

}  // namespace kyv_bench
