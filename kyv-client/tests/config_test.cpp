/*
 * Checks the client's configuration from its rules to its file: which values are valid, which
 * service the environment selects, where the files live, and what saving and loading do on success
 * and failure. Service and path lookups get a made-up environment through `env_of`, while the
 * validity tests change the real process environment with `ScopedEnv`. Most refusals start from a
 * valid configuration and spoil one thing, so the message checked belongs to that one rule. The
 * file tests each work in a temporary folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <fstream>
#include <functional>
#include <map>

#include "client_fixtures.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_client::ClientConfig;
using kyv_client::Paths;
using kyv_client::config::AccountConfig;
using kyv_client::defaults::Environment;
using kyv_client_test::company_config;
using kyv_client_test::ScopedEnv;

// The returned function owns its copy of the map, so it may outlive the argument. A missing name
// gives no value and a blank one gives its blank text, which lets the tables tell "unset" from
// "set but empty".
Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A valid account whose key reference names u.me, so a configuration using it must also have
// `org_id` set to u.me. The part after the slash and the last field are 32 hex digits each.
AccountConfig test_account() { return {"me@example.org", "keychain:u.me/" + std::string(32, 'a'), std::string(32, 'b')}; }

// A file that cannot be opened reads as an empty string, with no error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each case changes a fresh valid company configuration and names the one message expected,
// without its "configuration error: " prefix, which the loop adds.
TEST(ClientConfigValidate, EveryRuleInOrder) {
  // With KYV_DEV=1 inherited from the caller, the `dev = true` case would be valid and the test
  // would fail.
  ScopedEnv no_dev("KYV_DEV", std::nullopt);
  // Given only for a `registry_public` that is really empty. Three spaces do not count as empty
  // and get the KYV-2 text below, as does a key that is too short.
  const std::string predates_pq =
      "this setup predates post-quantum registry signatures: run `kyv init` again (or Setup in the app) with the "
      "service's registry key fingerprint";
  const std::string predates_kyv2 =
      "this setup predates KYV-2 registry signatures: run `kyv init` again (or Setup in the app) with the service's "
      "registry key fingerprint";
  const std::string fingerprint = "the registry key fingerprint must be 64 hex characters";
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> mut;
    std::string want;  // empty: valid
  };
  // Some cases pass one rule to reach the next. Cutting `registry_public` to 64 digits leaves good
  // hex of 32 bytes, so the length is what is refused; 64 times "a" is a well-formed fingerprint,
  // so only the comparison with the public key can fail. The "kyv:email" issuer is refused for a
  // company and accepted once an account is present.
  const Case cases[] = {
      {"valid company", [](ClientConfig&) {}, ""},
      {"dev without KYV_DEV", [](ClientConfig& c) { c.dev = true; },
       "dev = true is only allowed when the program runs with KYV_DEV=1"},
      {"http service", [](ClientConfig& c) { c.service_url = "http://127.0.0.1:8080"; }, "service_url must be https"},
      {"not a URL", [](ClientConfig& c) { c.service_url = "svc"; }, "service_url must be https"},
      {"http issuer", [](ClientConfig& c) { c.idp_issuer = "http://idp.example"; }, "idp_issuer must be https"},
      {"email issuer for a company", [](ClientConfig& c) { c.idp_issuer = "kyv:email"; }, "idp_issuer must be https"},
      {"bad org", [](ClientConfig& c) { c.org_id = "Acme"; }, "invalid org_id"},
      {"empty client id", [](ClientConfig& c) { c.idp_client_id.clear(); }, "idp_client_id is empty"},
      {"blank client id is not empty", [](ClientConfig& c) { c.idp_client_id = " "; }, ""},
      {"fingerprint 63", [](ClientConfig& c) { c.registry_key.pop_back(); }, fingerprint},
      {"fingerprint 65", [](ClientConfig& c) { c.registry_key += "0"; }, fingerprint},
      {"fingerprint non-hex", [](ClientConfig& c) { c.registry_key[5] = 'g'; }, fingerprint},
      {"fingerprint with spaces and upper case",
       [](ClientConfig& c) {
         // Upper case and surrounding white space do not change a fingerprint: the same 64 digits
         // must still match `registry_public`.
         for (auto& ch : c.registry_key) ch = static_cast<char>(std::toupper(ch));
         c.registry_key = " \n" + c.registry_key + "\t ";
       },
       ""},
      {"no registry_public", [](ClientConfig& c) { c.registry_public.clear(); }, predates_pq},
      {"blank registry_public", [](ClientConfig& c) { c.registry_public = "   "; }, predates_kyv2},
      {"odd registry_public", [](ClientConfig& c) { c.registry_public.pop_back(); }, "registry_public is not hex"},
      {"non-hex registry_public", [](ClientConfig& c) { c.registry_public[0] = 'z'; }, "registry_public is not hex"},
      {"short registry_public", [](ClientConfig& c) { c.registry_public.resize(64); }, predates_kyv2},
      {"other key", [](ClientConfig& c) { c.registry_key = std::string(64, 'a'); },
       "registry_public does not match the pinned registry key fingerprint"},
      {"personal with company id", [](ClientConfig& c) { c.account = test_account(); },
       "a personal account's ID starts with u."},
      {"personal", [](ClientConfig& c) { c.org_id = "u.me", c.account = test_account(); }, ""},
      {"email issuer for a personal account",
       [](ClientConfig& c) { c.org_id = "u.me", c.account = test_account(), c.idp_issuer = "kyv:email"; }, ""},
      {"bad signing key ref",
       [](ClientConfig& c) {
         // The u. prefix is put right first, so the bad key reference is the only thing left to
         // refuse.
         c.org_id = "u.me", c.account = test_account();
         c.account->signing_key = "keychain:u.me/abc";
       },
       "invalid key reference \"keychain:u.me/abc\""},
      {"kem key upper case",
       [](ClientConfig& c) { c.org_id = "u.me", c.account = test_account(), c.account->kem_key = std::string(32, 'C'); }, ""},
      {"kem key 31",
       [](ClientConfig& c) { c.org_id = "u.me", c.account = test_account(), c.account->kem_key.pop_back(); },
       "invalid kem_key"},
      {"kem key 33",
       [](ClientConfig& c) { c.org_id = "u.me", c.account = test_account(), c.account->kem_key += "0"; }, "invalid kem_key"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg = company_config();
    c.mut(cfg);
    auto r = cfg.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // Stops at a case that was wrongly accepted, because the lines below read an error that
      // would not exist.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::Config) << c.name;
      EXPECT_EQ(r.error().message(), "configuration error: " + c.want) << c.name;
    }
  }
}

TEST(ClientConfigValidate, DevModeAllowsLoopbackHttpOnlyInADevProcess) {
  ClientConfig c = company_config("http://127.0.0.1:9999");
  c.idp_issuer = "http://localhost:8000";
  c.dev = true;
  {
    ScopedEnv dev("KYV_DEV", "1");
    EXPECT_TRUE(c.validate());
    c.service_url = "http://10.0.0.1:8080";
    EXPECT_EQ(c.validate().error().message(), "configuration error: service_url must be https");
  }
  ScopedEnv dev("KYV_DEV", "true");
  // Back to the address accepted above, so the value "true" in KYV_DEV is the only reason left for
  // a refusal.
  c.service_url = "http://127.0.0.1:9999";
  EXPECT_FALSE(c.validate());
}

// The address and the fingerprint count only as a pair: if either is missing, blank or not
// Unicode, both built-in values are used and no error is raised. KYV_DEV is looked at only when
// the pair is complete.
TEST(ServiceTarget, EnvironmentRules) {
  const kyv_client::defaults::Builtins builtins{"https://builtin.example:8443", std::string_view("ab12")};
  const kyv_client::config::ServiceTarget fallback{"https://builtin.example:8443", "ab12", false};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    kyv_client::config::ServiceTarget want;
  };
  const Case cases[] = {
      {"nothing set", {}, fallback},
      {"both, trimmed", {{"KYV_SERVICE_URL", " https://s.example \n"}, {"KYV_REGISTRY_FINGERPRINT", "\tff "}},
       {"https://s.example", "ff", false}},
      {"both and dev", {{"KYV_SERVICE_URL", "u"}, {"KYV_REGISTRY_FINGERPRINT", "f"}, {"KYV_DEV", "1"}}, {"u", "f", true}},
      {"dev true", {{"KYV_SERVICE_URL", "u"}, {"KYV_REGISTRY_FINGERPRINT", "f"}, {"KYV_DEV", "true"}}, {"u", "f", false}},
      {"dev with a space", {{"KYV_SERVICE_URL", "u"}, {"KYV_REGISTRY_FINGERPRINT", "f"}, {"KYV_DEV", " 1"}},
       {"u", "f", false}},
      {"dev with a trailing space", {{"KYV_SERVICE_URL", "u"}, {"KYV_REGISTRY_FINGERPRINT", "f"}, {"KYV_DEV", "1 "}},
       {"u", "f", false}},
      {"url alone, dev ignored", {{"KYV_SERVICE_URL", "u"}, {"KYV_DEV", "1"}}, fallback},
      {"fingerprint alone", {{"KYV_REGISTRY_FINGERPRINT", "f"}}, fallback},
      {"blank url", {{"KYV_SERVICE_URL", "  "}, {"KYV_REGISTRY_FINGERPRINT", "f"}}, fallback},
      {"blank fingerprint", {{"KYV_SERVICE_URL", "u"}, {"KYV_REGISTRY_FINGERPRINT", ""}}, fallback},
      {"url not Unicode", {{"KYV_SERVICE_URL", "u\xff"}, {"KYV_REGISTRY_FINGERPRINT", "f"}}, fallback},
  };
  for (const auto& c : cases) {
    auto t = kyv_client::config::service_target(env_of(c.env), builtins);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.want) << c.name;
  }
  // The build's own built-ins: an https address on port 8443 and 64 lower-case hex digits.
  const auto& b = kyv_client::defaults::builtins();
  EXPECT_TRUE(b.service_url.starts_with("https://") && b.service_url.ends_with(":8443"));
  EXPECT_EQ(b.registry_fingerprint.size(), 64u);
}

TEST(Paths, Resolution) {
  auto resolve = [](std::map<std::string, std::string> env, std::optional<std::filesystem::path> explicit_path = {}) {
    return Paths::resolve(explicit_path, env_of(std::move(env)));
  };
  EXPECT_EQ(resolve({{"KYV_CONFIG", "/x/y.toml"}}, "/a/b.toml")->session_file, "/a/session.json");
  auto p = resolve({{"KYV_CONFIG", "/tmp/x/alt.toml"}, {"HOME", "/home/u"}});
  EXPECT_EQ(p->config_file, "/tmp/x/alt.toml");
  EXPECT_EQ(p->session_file, "/tmp/x/session.json");
  EXPECT_EQ(resolve({{"XDG_CONFIG_HOME", "/xdg"}})->config_file, "/xdg/kyv/config.toml");
  // A relative XDG_CONFIG_HOME is passed over as if unset, so the result does not depend on the
  // working folder.
  EXPECT_EQ(resolve({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}})->config_file, "/home/u/.config/kyv/config.toml");
  EXPECT_EQ(resolve({{"HOME", "/home/u"}})->session_file, "/home/u/.config/kyv/session.json");
  auto none = resolve({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "configuration error: cannot determine config directory");
  EXPECT_EQ(*kyv_client::config::default_open_dir(env_of({{"HOME", "/home/u"}})), "/home/u/KYV");
  EXPECT_EQ(kyv_client::config::default_open_dir(env_of({})).error().message(),
            "configuration error: cannot determine home directory");
}

TEST(ClientConfigFile, SavedConfigurationReadsBackEqualAndPrivate) {
  kyv_testing::TempDir dir;
  // Neither "new" nor "folder" exists yet, so `save` has to make both.
  const auto path = dir.path / "new" / "folder" / "config.toml";
  ClientConfig c = company_config();
  c.org_id = "u.me";
  c.account = test_account();
  // The quotes here and the backslash in the secret must be escaped in TOML; the C++ literal below
  // stands for s3cr\et, with one backslash.
  c.default_output_dir = "/home/me/Opened \"files\"";
  c.idp_client_secret = "s3cr\\et";
  ::umask(0);
  // With the mask at 0 nothing is taken from the mode, so the 0600 checked below must come from
  // `save` itself. The mask is set again before the first assertion, which could leave the test
  // early.
  const auto saved = c.save(path);
  ::umask(022);
  ASSERT_TRUE(saved) << saved.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ClientConfig::load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // The fixed key order, and toml++ reads the same values.
  const std::string text = read_all(path);
  const char* order[] = {"service_url =",    "registry_key =",       "registry_public =", "org_id =",
                         "idp_issuer =",     "idp_client_id =",      "group_claim =",     "dev = false",
                         "default_output_dir =", "idp_client_secret =", "[account]",       "email =",
                         "signing_key =",    "kem_key ="};
  // Each search starts at the previous hit, so a key written before its predecessor in the list is
  // not found and fails the test.
  std::size_t at = 0;
  for (const char* k : order) {
    const auto next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    at = next;
  }
  EXPECT_EQ(toml::parse(text)["idp_client_secret"].value_or(std::string()), "s3cr\\et");
  // Saving again leaves nothing but the file.
  ASSERT_TRUE(c.save(path));
  // One entry means that replacing an existing file leaves no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(ClientConfigFile, DefaultsOfAMinimalFile) {
  kyv_testing::TempDir dir;
  const auto path = dir.path / "config.toml";
  const ClientConfig c = company_config();
  // Written by hand with just the six required keys, so everything checked below is a default. The
  // key and fingerprint come from the valid configuration because they must match each other. The
  // unnamed stream closes at the end of the statement, so the text is on disk before `load`.
  std::ofstream(path) << "org_id = \"acme\"\nservice_url = \"" << c.service_url << "\"\nregistry_key = \""
                      << c.registry_key << "\"\nregistry_public = \"" << c.registry_public
                      << "\"\nidp_issuer = \"https://idp.example\"\nidp_client_id = \"kyv-desktop\"\n";
  auto back = ClientConfig::load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->group_claim, "groups");
  EXPECT_FALSE(back->dev);
  EXPECT_FALSE(back->default_output_dir || back->idp_client_secret || back->account);
}

TEST(ClientConfigFile, ReaderRefusals) {
  kyv_testing::TempDir dir;
  const auto path = dir.path / "config.toml";
  // The writer's own output is the starting text, so each edit below is the file's only error.
  const std::string base = *company_config().to_toml();
  // The account table comes last in the output, so a line appended to this text lands inside the
  // table, while one appended to `base` is a top-level key. Cutting at "kem_key" likewise removes
  // that key alone.
  const std::string with_account = [&] {
    ClientConfig c = company_config();
    c.org_id = "u.me";
    c.account = test_account();
    return *c.to_toml();
  }();
  struct Case {
    const char* name;
    std::string text;
    std::string_view needle;
  };
  // Changes the first occurrence only. If `from` is absent, `std::string::replace` throws, so a
  // case cannot quietly test an unchanged text.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // An empty needle checks only the prefix with the path, leaving the parser's wording open.
  // Replacing "idp_client_id" with "#" turns the line into a TOML comment, so the key is missing
  // while the file still parses.
  const Case cases[] = {
      {"not TOML", "service_url = ", ""},
      {"unknown top-level key", base + "colour = \"red\"\n", "unknown field `colour`"},
      {"unknown account key", with_account + "extra = \"x\"\n", "unknown field `extra` in `account`"},
      {"account without kem_key", with_account.substr(0, with_account.find("kem_key")), "missing field `kem_key`"},
      {"key twice", base + "org_id = \"beta\"\n", ""},
      {"missing required", replace(base, "idp_client_id", "#"), "missing field `idp_client_id`"},
      {"dev not boolean", replace(base, "dev = false", "dev = 1"), "`dev`"},
      {"dev as a string", replace(base, "dev = false", "dev = \"false\""), "`dev`"},
      {"org_id not a string", replace(base, "org_id = \"acme\"", "org_id = 7"), "`org_id`"},
      {"account not a table", base + "account = \"me\"\n", "`account`"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto r = ClientConfig::load(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::Config) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("configuration error: " + path.string() + ": ")) << c.name;
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << c.name << ": " << r.error().message();
  }
  // The byte 0xff cannot occur in UTF-8. This is reported as a failure to read the file, with the
  // advice to run `kyv init`, and not as a TOML error.
  std::ofstream(path, std::ios::trunc) << "org_id = \"\xff\"\n";
  EXPECT_EQ(ClientConfig::load(path).error().message(),
            "configuration error: cannot read " + path.string() + " (stream did not contain valid UTF-8); run `kyv init`");
  auto missing = ClientConfig::load(dir.path / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configuration error: cannot read " + (dir.path / "none.toml").string() +
                                           " (No such file or directory); run `kyv init`");
}

// Four saves fail at different stages, and the checks at the end cover them all: the first file
// keeps its bytes and no temporary is left in the folder.
TEST(ClientConfigFile, FailedSaveKeepsTheOldFile) {
  kyv_testing::TempDir dir;
  const auto path = dir.path / "config.toml";
  ClientConfig c = company_config();
  ASSERT_TRUE(c.save(path));
  const std::string before = read_all(path);

  // Invalid: nothing written.
  ClientConfig bad = c;
  bad.org_id = "";
  EXPECT_FALSE(bad.save(path));
  // Not writable as UTF-8: the writer's refusal, nothing written.
  ClientConfig odd = c;
  // The kind expected is Other and not Config: the value passes the validity rules and is refused
  // only when the TOML is written.
  odd.default_output_dir = std::string("/home/\xff");
  auto r = odd.save(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::Other);
  // The rename fails (the target is a folder of that name): the temporary goes too.
  const auto as_dir = dir.path / "taken";
  // A file cannot be renamed over a folder, so this save gets as far as its last step before
  // failing.
  std::filesystem::create_directories(as_dir / "x");
  auto renamed = c.save(as_dir);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), kyv_client::ClientError::Kind::Io);
  // A folder that cannot be made.
  auto unmade = c.save(path / "sub" / "config.toml");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().kind(), kyv_client::ClientError::Kind::Io);

  // `path` was also used as a parent folder just above, so this shows that the attempt did not
  // replace the file either.
  EXPECT_EQ(read_all(path), before);
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_FALSE(kyv_client::temp::is_temporary_name(e.path().filename().string())) << e.path();
}

}  // namespace
