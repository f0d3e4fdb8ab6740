/*
 * Finds, reads, checks and writes the client's TOML configuration. Loading runs in two stages:
 * from_toml checks the shape (known keys, types, required fields) and validate checks what the
 * values mean, including that the registry key matches its pinned fingerprint. Saving runs the
 * same validation first, then writes text that from_toml can read back. Lookups in the environment
 * go through a function passed in, which lets a caller supply other values.
 */
#include "kyv_client/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <initializer_list>

#include "kyv_base/codec.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_protocol/client.hpp"
#include "state_file.hpp"
#include "kyv_base/utf8.hpp"
#include "text.hpp"

namespace kyv_client::config {
namespace {

using detail::trim;

// One message for every way a fingerprint can be malformed, whether by length or by characters.
constexpr std::string_view kFingerprintMessage = "the registry key fingerprint must be 64 hex characters";

// A key missing from this list makes the whole file invalid, so a new setting must be added here
// as well as in from_toml and to_toml. The order is the one shown in the error message.
constexpr std::array<std::string_view, 11> kTopKeys{"service_url",   "registry_key", "registry_public",
                                                    "org_id",        "idp_issuer",   "idp_client_id",
                                                    "group_claim",   "dev",          "default_output_dir",
                                                    "idp_client_secret", "account"};
// The order must match the outs array in from_toml, which pairs the two by index.
constexpr std::array<std::string_view, 3> kAccountKeys{"email", "signing_key", "kem_key"};

// Far above any real configuration; a larger file is not read into memory.
constexpr std::size_t kMaxConfigSize = 1u << 20;

// Gives the words for "invalid type" messages, article included, so they fit straight into the
// sentence.
std::string_view type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

std::string where(const toml::source_region& src) {
  // A node without a known position adds nothing to the message; otherwise the text starts with a
  // space so it can be appended directly.
  if (!src.begin) return {};
  return fmt::format(" at line {}, column {}", src.begin.line, src.begin.column);
}

// For the account keys this gives `email`, `signing_key`, `kem_key`, with the separator before
// each entry but the first.
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& keys) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", keys[i]);
  return out;
}

// The table's keys must all be known: the first unknown one, in file order, is refused.
template <std::size_t N>
std::expected<void, std::string> only_known(const toml::table& t, const std::array<std::string_view, N>& keys,
                                            std::string_view table_name) {
  // Points at a key inside the table, so it stays usable until the message is built.
  const toml::key* first = nullptr;
  for (const auto& [k, v] : t) {
    bool known = false;
    for (auto name : keys) known = known || k.str() == name;
    if (known) continue;
    // Tables iterate by name; report the unknown key that comes first in the file.
    if (!first || k.source().begin.line < first->source().begin.line ||
        (k.source().begin.line == first->source().begin.line &&
         k.source().begin.column < first->source().begin.column))
      first = &k;
  }
  if (!first) return {};
  return std::unexpected(fmt::format("unknown field `{}`{}{}, expected one of {}", first->str(),
                                     table_name.empty() ? "" : " in ", table_name, expected_list(keys)) +
                         where(first->source()));
}

// There are two layers in the result: the outer one holds an error, the inner one is empty when an
// optional key is absent. A key set to an empty string counts as present.
std::expected<std::optional<std::string>, std::string> string_key(const toml::table& t, std::string_view key,
                                                                   bool required, std::string_view table_name) {
  const toml::node* n = t.get(key);
  if (!n) {
    if (required)
      return std::unexpected(fmt::format("missing field `{}`{}{}", key, table_name.empty() ? "" : " in ", table_name));
    return std::optional<std::string>();
  }
  // Values are not converted: org_id = 5 is refused as "an integer, expected a string", with its
  // position.
  if (!n->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(n->type())) +
                           where(n->source()));
  return std::optional<std::string>(**n->as_string());
}

// A TOML basic string.
std::expected<std::string, ClientError> quoted(std::string_view key, std::string_view s) {
  // TOML text must be UTF-8, and a path from the file system need not be. Refusing it here keeps
  // save from writing a file that load would reject.
  if (!kyv_base::utf8::valid(s)) return std::unexpected(ClientError::other(fmt::format("{} is not valid UTF-8", key)));
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass the c
    // < 0x20 test; as unsigned values they are 0x80 or more and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::filesystem::path> home_dir(const defaults::Environment& env) {
  auto home = env("HOME");
  // Only an absolute path counts; a relative HOME would make the result depend on the working
  // directory.
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  return std::filesystem::path(*home);
}

// Set, valid Unicode and not blank: the trimmed value.
std::optional<std::string> given(const defaults::Environment& env, const char* name) {
  auto v = env(name);
  if (!v || !kyv_base::utf8::valid(*v)) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  // t is a view into v, so the text is copied before v goes out of scope.
  return std::string(t);
}

}  // namespace

Paths Paths::for_config(std::filesystem::path config_file) {
  Paths p;
  // The session file sits beside the configuration, so /a/config.toml goes with /a/session.json.
  // The path is copied here before it is moved into config_file.
  p.session_file = config_file;
  p.session_file.replace_filename("session.json");
  p.config_file = std::move(config_file);
  return p;
}

std::expected<Paths, ClientError> Paths::resolve(const std::optional<std::filesystem::path>& explicit_path,
                                                 const defaults::Environment& env) {
  // The first source that applies wins: the explicit path, KYV_CONFIG, XDG_CONFIG_HOME, then HOME.
  // Whether the file exists is not tested here.
  if (explicit_path) return for_config(*explicit_path);
  // Taken as it stands, even when relative, unlike the two folders below.
  if (auto v = env("KYV_CONFIG")) return for_config(std::filesystem::path(*v));
  // An XDG folder must be absolute to count.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return for_config(std::filesystem::path(*xdg) / "kyv" / "config.toml");
  auto home = home_dir(env);
  if (!home) return std::unexpected(ClientError::config("cannot determine config directory"));
  return for_config(*home / ".config" / "kyv" / "config.toml");
}

// Checks form only: a URL or key with a senseless value still passes, and it is load that calls
// validate afterwards.
std::expected<ClientConfig, std::string> ClientConfig::from_toml(std::string_view text) {
  toml::table t;
  // The parser reports errors by throwing; they are turned into the returned error here, with
  // their position.
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()) + where(e.source()));
  }
  if (auto ok = only_known(t, kTopKeys, ""); !ok) return std::unexpected(ok.error());
  ClientConfig c;
  // One row for each plain string setting. The pointers lead into c, so the loop below fills the
  // configuration directly.
  struct Field {
    std::string_view key;
    std::string* out;
    bool required;
  };
  std::string registry_public, group_claim;
  const Field fields[] = {
      {"service_url", &c.service_url, true},       {"registry_key", &c.registry_key, true},
      {"registry_public", &c.registry_public, false}, {"org_id", &c.org_id, true},
      {"idp_issuer", &c.idp_issuer, true},         {"idp_client_id", &c.idp_client_id, true},
      {"group_claim", &c.group_claim, false},
  };
  for (const auto& f : fields) {
    auto v = string_key(t, f.key, f.required, "");
    if (!v) return std::unexpected(v.error());
    // An absent optional key leaves the member with its default value.
    if (*v) *f.out = std::move(**v);
  }
  if (const toml::node* n = t.get("dev")) {
    // Only a real boolean is accepted, so dev = "true" is an error and not a quiet yes.
    if (!n->is_boolean())
      return std::unexpected(fmt::format("invalid type for `dev`: {}, expected a boolean", type_name(n->type())) +
                             where(n->source()));
    c.dev = **n->as_boolean();
  }
  auto out_dir = string_key(t, "default_output_dir", false, "");
  if (!out_dir) return std::unexpected(out_dir.error());
  if (*out_dir) c.default_output_dir = std::filesystem::path(**out_dir);
  auto secret = string_key(t, "idp_client_secret", false, "");
  if (!secret) return std::unexpected(secret.error());
  // Moved as an optional, so a secret that is not set stays distinct from an empty one.
  c.idp_client_secret = std::move(*secret);
  if (const toml::node* n = t.get("account")) {
    // as_table gives null for any other kind of node, for example account = "x".
    const toml::table* a = n->as_table();
    if (!a)
      return std::unexpected(fmt::format("invalid type for `account`: {}, expected a table", type_name(n->type())) +
                             where(n->source()));
    if (auto ok = only_known(*a, kAccountKeys, "`account`"); !ok) return std::unexpected(ok.error());
    AccountConfig acc;
    // Same order as kAccountKeys; entry i of one belongs to entry i of the other.
    std::string* outs[] = {&acc.email, &acc.signing_key, &acc.kem_key};
    for (std::size_t i = 0; i < kAccountKeys.size(); ++i) {
      // All three keys are required once the table is there, so an account is never half filled.
      auto v = string_key(*a, kAccountKeys[i], true, "`account`");
      if (!v) return std::unexpected(v.error());
      *outs[i] = std::move(**v);
    }
    // Set only after every field was read, and its presence is what marks a personal account in
    // validate.
    c.account = std::move(acc);
  }
  return c;
}

std::expected<ClientConfig, ClientError> ClientConfig::load(const std::filesystem::path& path) {
  // The size limit is 1 << 20 bytes, which is 1048576. Any failure to read is reported with the
  // advice to run the setup.
  auto text = detail::read_small_file(path, kMaxConfigSize);
  if (!text)
    return std::unexpected(ClientError::config(
        fmt::format("cannot read {} ({}); run `kyv init`", path.string(), text.error().message())));
  // Tested before parsing, so wrong encoding gets a message of its own and not a syntax error.
  if (!kyv_base::utf8::valid(*text))
    return std::unexpected(ClientError::config(
        fmt::format("cannot read {} (stream did not contain valid UTF-8); run `kyv init`", path.string())));
  auto c = from_toml(*text);
  if (!c) return std::unexpected(ClientError::config(fmt::format("{}: {}", path.string(), c.error())));
  // A configuration is handed out only if it also passes these checks.
  KYV_TRY(c->validate());
  return std::move(*c);
}

std::expected<void, ClientError> ClientConfig::validate() const {
  // A file cannot switch the presence gate and the transport checks off on its own.
  if (dev && !defaults::process_dev_mode())
    return std::unexpected(ClientError::config("dev = true is only allowed when the program runs with KYV_DEV=1"));
  // The dev flag is passed to the URL check, so what it accepts can depend on it. That is why dev
  // itself is checked first.
  if (!kyv_protocol::client::check_url(service_url, dev))
    return std::unexpected(ClientError::config("service_url must be https"));
  // The value kyv:email is not a URL and is let through only together with an account table;
  // without one it fails the check like any other bad issuer.
  const bool email_account = account && idp_issuer == "kyv:email";
  if (!email_account && !kyv_protocol::client::check_url(idp_issuer, dev))
    return std::unexpected(ClientError::config("idp_issuer must be https"));
  if (!kyv_format::ident::Identifier::is_valid(org_id)) return std::unexpected(ClientError::config("invalid org_id"));
  if (idp_client_id.empty()) return std::unexpected(ClientError::config("idp_client_id is empty"));
  // Only the error matters here; the key is built again by whoever needs it.
  KYV_TRY(pinned_registry_key());
  // The checks that follow apply to personal accounts alone.
  if (!account) return {};
  if (!org_id.starts_with("u."))
    return std::unexpected(ClientError::config("a personal account's ID starts with u."));
  // Parsed only to see that it is a well-formed key reference; the result is dropped.
  KYV_TRY(keystore::KeyRef::parse(account->signing_key));
  const auto& kem = account->kem_key;
  // The text must be exactly 32 characters, each a hex digit. A single character outside that set
  // makes the result false for good.
  bool kem_ok = kem.size() == 32;
  for (char ch : kem) kem_ok = kem_ok && detail::is_hex(ch);
  if (!kem_ok) return std::unexpected(ClientError::config("invalid kem_key"));
  return {};
}

std::expected<std::array<std::uint8_t, 32>, ClientError> parse_registry_fingerprint(std::string_view text) {
  const auto t = trim(text);
  std::array<std::uint8_t, 32> out{};
  // The length is tested before decoding: 64 hex characters make 32 bytes, and anything else goes
  // straight to the error. Blanks around the text have been trimmed and do not count.
  auto bytes = t.size() == 64 ? kyv_base::hex_decode(t) : std::nullopt;
  if (!bytes || bytes->size() != out.size()) return std::unexpected(ClientError::config(std::string(kFingerprintMessage)));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The configuration holds the full public key and a separately given fingerprint. The key is
// returned only if its own fingerprint equals the pinned one, so changing registry_public alone is
// noticed.
std::expected<kyv_crypto::keys::VerifyingKey, ClientError> ClientConfig::pinned_registry_key() const {
  KYV_TRY_LET(pinned, parse_registry_fingerprint(registry_key));
  // The key cannot be worked out from the fingerprint, so a setup with only the fingerprint has to
  // be made again.
  if (registry_public.empty())
    return std::unexpected(ClientError::config(
        "this setup predates post-quantum registry signatures: run `kyv init` again (or Setup in the app) with the "
        "service's registry key fingerprint"));
  auto bytes = kyv_base::hex_decode(trim(registry_public));
  if (!bytes) return std::unexpected(ClientError::config("registry_public is not hex"));
  // The bytes must form a key of this one kind; a key of another kind or length is not tried in
  // any other way.
  auto key = kyv_crypto::keys::VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::MaxSign, *bytes);
  if (!key)
    return std::unexpected(ClientError::config(
        "this setup predates KYV-2 registry signatures: run `kyv init` again (or Setup in the app) with the service's "
        "registry key fingerprint"));
  const auto fp = key->fingerprint();
  // The form with four iterators also compares the lengths, so a shorter fingerprint cannot match
  // as a prefix.
  if (!std::equal(fp.begin(), fp.end(), pinned.begin(), pinned.end()))
    return std::unexpected(ClientError::config("registry_public does not match the pinned registry key fingerprint"));
  return std::move(*key);
}

kyv_oidc::IssuerConfig ClientConfig::issuer_config() const { return {idp_issuer, idp_client_id, group_claim}; }

std::expected<std::string, ClientError> ClientConfig::to_toml() const {
  std::string out;
  // Writes one key and its quoted value. On an error nothing is added for that key, and KYV_TRY
  // ends to_toml without returning the partial text.
  auto line = [&](std::string_view key, std::string_view value) -> std::expected<void, ClientError> {
    KYV_TRY_LET(q, quoted(key, value));
    out += fmt::format("{} = {}\n", key, q);
    return {};
  };
  KYV_TRY(line("service_url", service_url));
  KYV_TRY(line("registry_key", registry_key));
  // Written even when empty, as group_claim is; the optional settings further down are written
  // only when they are set.
  KYV_TRY(line("registry_public", registry_public));
  KYV_TRY(line("org_id", org_id));
  KYV_TRY(line("idp_issuer", idp_issuer));
  KYV_TRY(line("idp_client_id", idp_client_id));
  KYV_TRY(line("group_claim", group_claim));
  // Written without quotes, as from_toml accepts only a boolean here.
  out += fmt::format("dev = {}\n", dev);
  if (default_output_dir) KYV_TRY(line("default_output_dir", default_output_dir->native()));
  if (idp_client_secret) KYV_TRY(line("idp_client_secret", *idp_client_secret));
  if (account) {
    // This table has to come last: in TOML, every key after the header belongs to it, so a
    // top-level setting written later would be read as an unknown account key.
    out += "\n[account]\n";
    KYV_TRY(line("email", account->email));
    KYV_TRY(line("signing_key", account->signing_key));
    KYV_TRY(line("kem_key", account->kem_key));
  }
  return out;
}

std::expected<void, ClientError> ClientConfig::save(const std::filesystem::path& path) const {
  // Runs before any file is touched, so an invalid configuration cannot replace a working one.
  KYV_TRY(validate());
  KYV_TRY_LET(text, to_toml());
  return detail::replace_file(path, text);
}

std::expected<std::filesystem::path, ClientError> default_open_dir(const defaults::Environment& env) {
  auto home = home_dir(env);
  if (!home) return std::unexpected(ClientError::config("cannot determine home directory"));
  // Only the path is built; the folder is not created here.
  return *home / "KYV";
}

std::string_view default_group_claim() { return "groups"; }

std::expected<ServiceTarget, ClientError> service_target(const defaults::Environment& env,
                                                         const defaults::Builtins& builtins) {
  auto url = given(env, "KYV_SERVICE_URL");
  auto fingerprint = given(env, "KYV_REGISTRY_FINGERPRINT");
  // The address and the fingerprint are taken from the environment only as a pair. With
  // KYV_SERVICE_URL alone set, both built-in values are used, so an address is never joined to the
  // fingerprint of another service.
  if (url && fingerprint) return ServiceTarget{std::move(*url), std::move(*fingerprint), defaults::process_dev_mode(env)};
  // Dev mode is off for the built-in service, whatever the environment says.
  return ServiceTarget{std::string(builtins.service_url), std::string(builtins.registry_fingerprint), false};
}

}  // namespace kyv_client::config
