/*
 * Sets up an organisation in two steps that may lie far apart. The first registers it with the
 * service and returns a pending record that can be stored as JSON; the second takes that record,
 * signs the administrator in, has the service verify the organisation, and writes the
 * configuration and session. Both steps rebuild the HTTP client, pinned key and configuration from
 * the original request, so nothing derived has to be stored. Local files are touched at the very
 * end of the second step, and a session that can't be saved puts the old configuration back.
 */
#include "kyv_client/onboard.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

#include "kyv_base/codec.hpp"
#include "kyv_client/account.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_protocol/text.hpp"
#include "placing.hpp"
#include "state_file.hpp"
#include "text.hpp"

namespace kyv_client::onboard {
namespace {

namespace json = kyv_base::json;
using kyv_protocol::text::trim_unicode_space;

// The keys in the writer's order, which is also the order of the array form.
constexpr std::array<std::string_view, 11> kRequestKeys{
    "service_url",   "registry_key", "org_id",        "display_name", "domain",            "idp_issuer",
    "idp_client_id", "group_claim",  "key_agent_url", "dev",          "default_output_dir"};
// The first seven keys are the ones read_request_object() demands; the remaining four may be left
// out. Array input is matched by position, so inserting or moving a key changes the meaning of
// arrays already written.
constexpr std::size_t kRequiredKeys = 7;

// Far above any real configuration, as the configuration reader bounds it.
constexpr std::size_t kMaxConfigSize = 1u << 20;

// The fields are not tested one by one; r.finish() gives the verdict on the reading, and q is
// returned only after it succeeds. A missing dev counts as false.
json::Result<OnboardRequest> read_request_object(const json::Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  OnboardRequest q;
  q.service_url = r.req<std::string>("service_url");
  q.registry_key = r.req<std::string>("registry_key");
  q.org_id = r.req<std::string>("org_id");
  q.display_name = r.req<std::string>("display_name");
  q.domain = r.req<std::string>("domain");
  q.idp_issuer = r.req<std::string>("idp_issuer");
  q.idp_client_id = r.req<std::string>("idp_client_id");
  q.group_claim = r.opt<std::string>("group_claim");
  q.key_agent_url = r.opt<std::string>("key_agent_url");
  q.dev = r.def<bool>("dev", false);
  if (auto dir = r.opt<std::string>("default_output_dir")) q.default_output_dir = std::filesystem::path(*dir);
  KYV_TRY(r.finish());
  return q;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool path_taken(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

// complete() runs this twice on the same token and nonce, with different configurations: first the
// one from the request, then the one from the registry.
std::expected<void, ClientError> check_token(const kyv_oidc::Validator& validator, const ClientConfig& config,
                                             std::string_view id_token, std::string_view nonce) {
  auto id = validator.validate(config.issuer_config(), id_token, nonce);
  if (!id)
    return std::unexpected(
        ClientError::login(fmt::format("the IdP returned an invalid token: {}", id.error().message())));
  return {};
}

// What was at the configuration path before it is replaced, to be put back.
struct Previous {
  // Selects the way back: false means put_back() removes the new file, true means it writes the
  // old contents again, or reports that it has none.
  bool existed = false;
  std::optional<std::string> contents;  // none: there was a file that could not be read
};

Previous remember(const std::filesystem::path& p) {
  Previous prev;
  prev.existed = path_taken(p);
  if (prev.existed)
    if (auto text = detail::read_small_file(p, kMaxConfigSize)) prev.contents = std::move(*text);
  return prev;
}

// The caller reports the failure that made it necessary; what this could not undo is told
// with it, so the user knows the configuration is not what it was.
std::expected<void, std::string> put_back(const std::filesystem::path& p, const Previous& prev) {
  // With no earlier file, undoing means removing the new one. remove() also returns false when the
  // file is already gone, but then ec is clear and that counts as success. A failed directory sync
  // is reported even though the file has been removed.
  if (!prev.existed) {
    std::error_code ec;
    if (!std::filesystem::remove(p, ec) && ec) return std::unexpected(ec.message());
    if (auto synced = temp::sync_dir(detail::parent_or_dot(p)); !synced) return std::unexpected(synced.error().message());
    return {};
  }
  // Nothing is written in this case, so the new configuration stays and the caller's message says
  // so.
  if (!prev.contents) return std::unexpected(std::string("it could not be read before it was replaced"));
  if (auto written = detail::replace_file(p, *prev.contents); !written) return std::unexpected(written.error().message());
  return {};
}

// What both steps start from: the request's own HTTP client, the registry key pinned by the
// typed fingerprint, and the validated configuration the request describes.
struct Start {
  kyv_protocol::client::ManagedClient http;
  kyv_crypto::keys::VerifyingKey key;
  ClientConfig config;
};

// The key is fetched first because the configuration is derived from it, and it is moved into the
// result only after that. The configuration is validated here, so neither step contacts the
// service about an organisation with one that fails.
std::expected<Start, ClientError> start(const OnboardRequest& request) {
  auto http = kyv_protocol::client::ManagedClient::new_(request.dev);
  if (!http) return std::unexpected(ClientError(http.error()));
  KYV_TRY_LET(key, setup::registry_key(*http, trim_unicode_space(request.service_url), request.registry_key,
                                       request.dev));
  ClientConfig config = request.config(key);
  KYV_TRY(config.validate());
  return Start{std::move(*http), std::move(key), std::move(config)};
}

}  // namespace

json::Result<OnboardRequest> OnboardRequest::read_json(const json::Json& v) {
  if (!json::is_array(v)) return read_request_object(v);
  const std::size_t n = json::array_size(v);
  // An array of 8 values fills the keys up to group_claim and leaves the last three to their
  // defaults. With 6 values a required key would be missing, and with 12 one value would have no
  // key, so both are refused.
  if (n < kRequiredKeys || n > kRequestKeys.size())
    return std::unexpected(json::JsonError(fmt::format("invalid length {}, expected an array of {} to {} values", n,
                                                       kRequiredKeys, kRequestKeys.size())));
  // The array names the keys by position; read it as the object it stands for.
  json::Json obj = json::Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kRequestKeys[i])] = json::array_at(v, i);
  return read_request_object(obj);
}

// Writes the same keys as kRequestKeys in the same order; a field added to one needs adding to the
// other and to read_request_object().
void OnboardRequest::write_json(json::RecordWriter& w) const {
  std::optional<std::string> dir;
  if (default_output_dir) dir = default_output_dir->string();
  w.field("service_url", service_url)
      .field("registry_key", registry_key)
      .field("org_id", org_id)
      .field("display_name", display_name)
      .field("domain", domain)
      .field("idp_issuer", idp_issuer)
      .field("idp_client_id", idp_client_id)
      .field("group_claim", group_claim)
      .field("key_agent_url", key_agent_url)
      .field("dev", dev)
      .field("default_output_dir", dir);
}

// The key fields are derived from the pinned key and not copied from the typed text: its
// fingerprint and the full key, both in hex. Surrounding blanks are trimmed, so " acme " is stored
// as "acme". A group claim of blanks alone becomes the default, while " groups " stays as typed.
// The display name, domain and key agent URL have no place in the client's configuration and are
// used at registration.
ClientConfig OnboardRequest::config(const kyv_crypto::keys::VerifyingKey& pinned) const {
  ClientConfig c;
  c.service_url = std::string(trim_unicode_space(service_url));
  c.registry_key = kyv_base::hex_encode(pinned.fingerprint());
  c.registry_public = kyv_base::hex_encode(pinned.to_vec());
  c.org_id = std::string(trim_unicode_space(org_id));
  c.idp_issuer = std::string(trim_unicode_space(idp_issuer));
  c.idp_client_id = std::string(trim_unicode_space(idp_client_id));
  // A claim with blanks around it is kept as it is; only a blank one falls back.
  c.group_claim = group_claim && !trim_unicode_space(*group_claim).empty() ? *group_claim
                                                                            : std::string(config::default_group_claim());
  c.dev = dev;
  c.default_output_dir = default_output_dir;
  return c;
}

// The request is read as a nested record, so it accepts both the object and the array form.
json::Result<PendingOrg> PendingOrg::read_json(const json::Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  PendingOrg p;
  p.request = r.req<OnboardRequest>("request");
  p.txt_name = r.req<std::string>("txt_name");
  p.txt_value = r.req<std::string>("txt_value");
  p.registered_at = r.req<std::int64_t>("registered_at");
  KYV_TRY(r.finish());
  return p;
}

void PendingOrg::write_json(json::RecordWriter& w) const {
  w.field("request", request)
      .field("txt_name", txt_name)
      .field("txt_value", txt_value)
      .field("registered_at", registered_at);
}

std::expected<PendingOrg, ClientError> register_(OnboardRequest request) {
  // Checked before any network traffic, as start() knows nothing of this URL. A request without
  // one passes.
  if (request.key_agent_url && !kyv_protocol::client::check_url(*request.key_agent_url, request.dev))
    return std::unexpected(ClientError::config("key agent URL must be https"));
  KYV_TRY_LET(begun, start(request));
  const auto& [http, key, config] = begun;
  // Only proves that the service's record verifies with the pinned key.
  if (auto service = kyv_protocol::client::service_record(http, config.service_url, key); !service)
    return std::unexpected(ClientError(service.error()));

  // Values that also live in the configuration are taken from it, so the service gets the same
  // trimmed text that complete() will use later. The domain is trimmed and lower-cased as well: "
  // Example.COM " is sent as "example.com". The body holds its own copies, which lets the request
  // be moved into the result afterwards.
  const kyv_protocol::admin::RegisterOrgRequest body{
      .org_id = config.org_id,
      .display_name = std::string(trim_unicode_space(request.display_name)),
      .domain = to_lower_ascii(trim_unicode_space(request.domain)),
      .idp_issuer = config.idp_issuer,
      .idp_client_id = config.idp_client_id,
      .group_claim = config.group_claim,
      .key_agent_url = request.key_agent_url,
  };
  auto answer =
      kyv_protocol::endpoints::call<kyv_protocol::endpoints::kRegisterOrg>(http, config.service_url, {}, body);
  if (!answer) return std::unexpected(ClientError(answer.error()));
  // The request is kept as it was given, blanks included; start() treats it the same way again in
  // complete().
  return PendingOrg{.request = std::move(request),
                    .txt_name = std::move(answer->txt_name),
                    .txt_value = std::move(answer->txt_value),
                    .registered_at = static_cast<std::int64_t>(now())};
}

std::expected<setup::SetupPreview, ClientError> complete(const Paths& paths, const PendingOrg& pending,
                                                         login::LoginMethod method, bool replace) {
  // Tested before the sign-in, so the user doesn't go through it just to learn that the file is in
  // the way. The replace flag is handed to setup::write() as well, which comes much later.
  if (!replace && path_taken(paths.config_file))
    return std::unexpected(
        ClientError::config(fmt::format("{} exists (replace it to continue)", paths.config_file.string())));
  KYV_TRY_LET(begun, start(pending.request));
  const auto& [http, key, config] = begun;

  KYV_TRY_LET(auth, account::authenticator(config, http, std::move(method)));
  // 16 random bytes give 32 hex digits. This one nonce goes into the sign-in, both token checks
  // and the saved session, so it must stay the same throughout.
  const std::string nonce = kyv_base::hex_encode(kyv_crypto::random_bytes<16>());
  KYV_TRY_LET(id_token, auth->id_token(nonce));
  // The token is judged here before the service makes its subject the administrator.
  KYV_TRY_LET(validator, account::validator(config));
  KYV_TRY(check_token(validator, config, id_token, nonce));

  namespace ep = kyv_protocol::endpoints;
  // This step takes effect at the service. The undo further down covers the local configuration
  // file alone.
  auto verified = ep::call<ep::kVerifyOrg>(http, config.service_url, {ep::Param::org(std::string_view(config.org_id))},
                                           kyv_protocol::admin::VerifyOrgRequest{id_token});
  if (!verified) return std::unexpected(ClientError(verified.error()));

  // The request configuration is checked against the registry here, and the preview that comes
  // back is what gets written. The group claim isn't part of SetupRequest's fields as filled in
  // here, so it is carried over by hand below.
  KYV_TRY_LET(preview, setup::verify(setup::SetupRequest{.service_url = config.service_url,
                                                         .registry_key = config.registry_key,
                                                         .org_id = config.org_id,
                                                         .idp_client_id = config.idp_client_id,
                                                         .default_output_dir = config.default_output_dir,
                                                         .dev = config.dev}));
  preview.config.group_claim = config.group_claim;
  // The issuer now comes from the registry record: the token must fit it before anything is
  // written.
  KYV_TRY(check_token(validator, preview.config, id_token, nonce));

  // The old file has to be read before setup::write() replaces it. Both token checks have passed
  // by now, so a bad token leaves the file untouched.
  const Previous previous = remember(paths.config_file);
  KYV_TRY(setup::write(paths.config_file, preview.config, replace));
  // The token is moved away here, so anything that needs it must come earlier. A failure to save
  // the session undoes the configuration, so that a failed setup doesn't leave a new configuration
  // without its session. If the undo fails too, both errors go into one message.
  auto who = account::save_session(std::move(id_token), preview.config, nonce, paths.session_file);
  if (!who) {
    if (auto back = put_back(paths.config_file, previous); !back)
      return std::unexpected(ClientError::other(fmt::format("{}; the old configuration could not be put back in {}: {}",
                                                            who.error().message(),
                                                            detail::lossy(paths.config_file.string()), back.error())));
    return std::unexpected(who.error());
  }
  return preview;
}

}  // namespace kyv_client::onboard
