// Personal accounts: device keys, sign-up, the personal configuration and signing out.
#include "kyv_client/personal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/setup.hpp"
#include "kyv_core/output.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_protocol/text.hpp"
#include "kyv_client/temp.hpp"
#include "personal_internal.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::personal {
namespace {

namespace ep = kyv_protocol::endpoints;
namespace email = kyv_protocol::email_account;
using kyv_protocol::client::ManagedClient;

// Both account_config and load_device return this when the configuration has no account section,
// so the two ways into a personal account fail alike.
constexpr std::string_view kCompanySetup = "this is a company setup, not a personal account";

// Builds the HTTP client for calls made before a configuration exists, so the dev flag comes from
// the target and not from a Client. A failed construction becomes a ClientError.
std::expected<ManagedClient, ClientError> http_for(const config::ServiceTarget& target) {
  auto http = ManagedClient::new_(target.dev);
  if (!http) return std::unexpected(ClientError(http.error()));
  return std::move(*http);
}

// The registry key the service announces, accepted only with the pinned fingerprint.
std::expected<kyv_crypto::keys::VerifyingKey, ClientError> pin_registry_key(const ManagedClient& http,
                                                                           const config::ServiceTarget& target) {
  // providers, sign_up and sign_up_email call this before they ask the service for anything else.
  // A key that fails the pinning ends the call there, before a sign-in starts or an account
  // request goes out. In the two sign-ups the accepted key ends up in the saved configuration.
  return setup::registry_key(http, target.service_url, target.registry_fingerprint, target.dev);
}

// Runs first in both sign-ups, so an existing configuration stops them before any network call or
// keychain write. With replace set the check passes whatever lies at the path, and save_account
// deals with the old keychain entries.
std::expected<void, ClientError> check_no_config(const Paths& paths, bool replace) {
  std::error_code ec;
  // symlink_status looks at the path itself and doesn't follow a link, so a link whose target is
  // gone still counts as an existing configuration.
  const auto st = std::filesystem::symlink_status(paths.config_file, ec);
  if (!replace && !ec && std::filesystem::exists(st))
    return std::unexpected(ClientError::config(fmt::format("{} exists; sign out first", paths.config_file.string())));
  return {};
}

// The keys a choice stands for, and whether the service is told to reset.
std::pair<DeviceKeys, email::KeyMode> keys_of(KeyChoice& choice) {
  // Restored keys are moved out, which leaves the choice spent, so it can be turned into keys
  // once. They bring along the account and email of their backup, which the owner checks compare
  // later.
  if (auto* r = std::get_if<KeyChoice::Restore>(&choice.value)) return {std::move(*r->keys), email::KeyMode::Keep};
  // Fresh keys are made for a reset and for a plain start alike, and the mode alone tells them
  // apart in the request.
  const auto mode = std::holds_alternative<KeyChoice::Reset>(choice.value) ? email::KeyMode::Reset : email::KeyMode::Keep;
  return {DeviceKeys::generate(), mode};
}

// Keychain entry names of a personal configuration (the signing entry only for a keychain
// reference).
std::vector<std::string> entries_of(const ClientConfig& c) {
  std::vector<std::string> out;
  // A company setup has no account section and yields no names, so replacing one removes nothing
  // from the keychain.
  if (!c.account) return out;
  // A signing reference that doesn't parse, or that points somewhere other than the keychain, adds
  // no name. The KEM entry below is listed all the same.
  if (auto ref = KeyRef::parse(c.account->signing_key); ref && ref->as_keychain())
    out.push_back(keystore::signing_entry(ref->as_keychain()->org, ref->as_keychain()->key_id));
  // The KEM entry is filed under org_id, which in a personal configuration is the account id that
  // save_account stored the key under.
  out.push_back(keystore::kem_entry(c.org_id, c.account->kem_key));
  return out;
}

// Removes what it names unless released; failures to remove are not reported (there is
// already an error on the way).
struct WrittenEntries {
  // Held by reference, so the store has to be alive whenever names are left to remove.
  // save_account empties the list before it gives its store pointer away.
  SecretStore& store;
  std::vector<std::string> names;
  // Does its work when save_account returns early. If the KEM key can't be stored after the
  // signing key was, one name is listed and that entry is removed. With an empty list it does
  // nothing.
  ~WrittenEntries() {
    for (const auto& n : names) (void)store.delete_(n);
  }
};

}  // namespace

// The two empty optionals are the account and the email of a backup. They mark keys not yet tied
// to anyone, and both owner checks let such keys pass.
DeviceKeys DeviceKeys::generate() {
  return DeviceKeys{kyv_crypto::keys::SigningKey::generate_max(), kyv_crypto::keys::KemSecretKey::generate_max(),
                    std::nullopt, std::nullopt};
}

// Carries key ids and the public KEM key, no secret key. The key fields are hex text already,
// since account_info_from encodes them.
void AccountInfo::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("account", account)
      .field("email", email)
      .field("provider", provider)
      .field("issuer", issuer)
      .field("created_at", created_at)
      .field("signing_key_id", signing_key_id)
      .field("kem_key_id", kem_key_id)
      .field("kem_public", kem_public);
}

std::string AccountInfo::to_json() const { return kyv_base::json::to_text(*this); }

// Serves callers that know just the issuer, such as Client::account, while sign_up passes on the
// name from the service record. An issuer other than the two known here is returned unchanged.
std::string provider_name(std::string_view issuer) {
  if (issuer == kGoogleIssuer) return "Google";
  if (issuer == kEmailIssuer) return std::string(kEmailProvider);
  return std::string(issuer);
}

// The bytes go into a temporary file in the destination's directory, and place puts it at path
// after the write has succeeded. A failed write returns before that step, so it leaves whatever
// stands at path alone.
std::expected<void, ClientError> write_private(const std::filesystem::path& path, kyv_base::ByteView bytes) {
  KYV_TRY_LET(file, temp::File::create(kyv_client::detail::parent_or_dot(path), temp::kPartial));
  KYV_TRY(file->write(bytes));
  return file->place(path);
}

// The owner check made after the service has answered, by exact account id. Keys without an
// account pass. The message names the backup's email and falls back to its account id when there
// is none.
std::expected<void, ClientError> check_backup_owner(const DeviceKeys& keys, const Account& account) {
  if (!keys.account || *keys.account == account.account) return {};
  return std::unexpected(ClientError::invalid(
      fmt::format("this backup belongs to {}, not to {}", keys.email.value_or(*keys.account), account.email)));
}

namespace {

// Keys restored from a backup of one address go back to that address only. The provider's
// token names who signed in: it is checked here, before the service is asked to take the
// keys, rather than after the account was registered.
std::expected<void, ClientError> check_signed_in_owner(const DeviceKeys& keys, const PersonalIdp& idp, bool dev,
                                                       std::string_view id_token, std::string_view nonce) {
  // Fresh keys carry neither value and need no check. A backup lacking one of them is left to
  // check_backup_owner.
  if (!keys.account || !keys.email) return {};
  auto v = kyv_oidc::Validator::new_(dev);
  if (!v) return std::unexpected(ClientError::other(v.error().message()));
  // The nonce is the one derived from the public keys of this sign-up, so a token issued for other
  // keys is refused here.
  auto who = v->validate({idp.issuer, idp.client_id, "groups"}, id_token, nonce);
  if (!who) {
    // An issuer that can't be reached is reported apart from a bad token, so a caller can tell an
    // outage from a failed sign-in.
    if (who.error().kind() == kyv_oidc::OidcError::Kind::IssuerUnavailable)
      return std::unexpected(ClientError::unavailable(who.error().message()));
    return std::unexpected(
        ClientError::login(fmt::format("the IdP returned an invalid token: {}", who.error().message())));
  }
  // Without an address in the token the account id is compared once the service answers.
  if (who->email && !kyv_protocol::text::ascii_caseless_equal(*who->email, *keys.email))
    return std::unexpected(
        ClientError::invalid(fmt::format("this backup belongs to {}, not to {}", *keys.email, *who->email)));
  return {};
}

}  // namespace

// Picks the sign-in from the alternative that method holds. The browser login works with any
// target, the dev login needs one marked dev. method is taken by value because its opener, cancel
// and hint are moved into the authenticator.
std::expected<std::unique_ptr<login::Authenticator>, ClientError> authenticator(const ManagedClient& http,
                                                                                const PersonalIdp& idp, bool dev,
                                                                                login::LoginMethod method) {
  if (auto* browser = std::get_if<login::LoginMethod::Browser>(&method.value))
    return std::make_unique<login::BrowserLogin>(idp.issuer, idp.client_id, idp.client_secret, http,
                                                 std::move(browser->opener), login::kBrowserTimeout,
                                                 std::move(browser->cancel));
  if (!dev) return std::unexpected(ClientError::config("dev sign-in is only available with a development service"));
  // The browser case has returned by now, so Dev is expected. std::get throws
  // std::bad_variant_access on anything else.
  auto& d = std::get<login::LoginMethod::Dev>(method.value);
  return std::make_unique<login::DevLogin>(idp.issuer, idp.client_id, std::move(d.hint), http);
}

// Turns an accepted account into a signed-in Client, for both sign-ups. The order matters: the id
// is checked, the old entry names are read, the keys stored, the configuration written and the old
// entries removed. An error before the configuration is saved takes the new entries back through
// WrittenEntries. After that they stay.
std::expected<SignedUp, ClientError> save_account(const Paths& paths, std::shared_ptr<SecretStore> store,
                                                  const config::ServiceTarget& target,
                                                  const kyv_crypto::keys::VerifyingKey& registry_key,
                                                  std::string_view issuer, std::string_view client_id,
                                                  std::optional<std::string> client_secret, const DeviceKeys& keys,
                                                  const Account& account, std::string_view provider,
                                                  std::optional<std::filesystem::path> output_dir) {
  // The answered id names keychain entries: it must be a personal account id before any is
  // written.
  if (!account.account.starts_with("u.") || !kyv_format::ident::Identifier::is_valid(account.account))
    return std::unexpected(ClientError::other(
        fmt::format("the service answered an invalid account ID {}", kyv_client::detail::debug_quoted(account.account))));
  // What a configuration being replaced keeps in the keychain, removed once the new one stands.
  std::vector<std::string> old_entries;
  // Has to happen before c.save replaces the file. If no configuration loads, the list stays empty
  // and no old entry is removed.
  if (auto old = ClientConfig::load(paths.config_file); old) old_entries = entries_of(*old);

  WrittenEntries written{*store, {}};
  KYV_TRY_LET(signing, keystore::store_key(*store, account.account, keys.signing));
  // Listed as soon as the signing key is stored, so that a failure to store the KEM key already
  // finds it.
  written.names.push_back(keystore::signing_entry(account.account, signing.key_id));
  KYV_TRY_LET(kem_id, keystore::store_kem(*store, account.account, keys.kem));
  written.names.push_back(keystore::kem_entry(account.account, kem_id));

  ClientConfig c;
  c.service_url = target.service_url;
  // registry_key holds the fingerprint and registry_public the key itself, both in hex.
  c.registry_key = kyv_base::hex_encode(registry_key.fingerprint());
  c.registry_public = kyv_base::hex_encode(registry_key.to_vec());
  // A personal configuration keeps the account id in org_id. load_device and entries_of find the
  // KEM entry through it, so it must equal the id given to store_kem above.
  c.org_id = account.account;
  c.idp_issuer = std::string(issuer);
  c.idp_client_id = std::string(client_id);
  c.group_claim = "groups";
  c.dev = target.dev;
  c.default_output_dir = std::move(output_dir);
  c.idp_client_secret = std::move(client_secret);
  // This section is what makes the configuration a personal one. The signing key is kept as a
  // reference text that KeyRef::parse reads back, the KEM key as a bare id that needs org_id
  // beside it.
  c.account = config::AccountConfig{account.email, signing.key_ref().to_string(), kem_id};
  KYV_TRY(c.save(paths.config_file));
  // The saved configuration now depends on the new entries, so the guard is released and the names
  // are kept for the comparison below. An error from here on returns with the configuration and
  // its keys in place.
  const std::vector<std::string> kept = std::move(written.names);
  written.names.clear();

  // Names the new configuration uses are skipped, because removing them would take away keys just
  // stored. With old names A and B and kept names A and C, B alone is removed. A failed removal is
  // ignored.
  for (const auto& name : old_entries)
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) (void)store->delete_(name);

  KYV_TRY_LET(client, Client::with_config(paths, std::move(c)));
  // The store pointer is given up here, so the clean-up loop has to come before this line.
  Client built = std::move(client).with_secret_store(std::move(store));
  // account_info_from loads both keys from the store again, so keys that can't be read back show
  // up as an error now and not at the first later call.
  KYV_TRY_LET(info, built.account_info_from(account, provider));
  return SignedUp{std::move(built), std::move(info)};
}

std::expected<std::vector<PersonalIdp>, ClientError> providers(const config::ServiceTarget& target) {
  KYV_TRY_LET(http, http_for(target));
  KYV_TRY_LET(key, pin_registry_key(http, target));
  auto record = kyv_protocol::client::service_record(http, target.service_url, key);
  if (!record) return std::unexpected(ClientError(record.error()));
  std::vector<PersonalIdp> out = std::move(record->personal_idps);
  // Client secrets are cleared before the list leaves this function. sign_up doesn't depend on
  // this list, as it fetches the record again and takes the secret from there.
  for (auto& idp : out) idp.client_secret.reset();
  return out;
}

// Sign-up through an identity provider. The keys are settled before the login because the nonce is
// derived from them. The token is then checked, sent with the same public keys, and the answer
// checked once more. Until save_account runs, an error leaves the keychain and the configuration
// as they were.
std::expected<SignedUp, ClientError> sign_up(const Paths& paths, std::shared_ptr<SecretStore> store,
                                             SignUpOptions options, login::LoginMethod method) {
  KYV_TRY(check_no_config(paths, options.replace));
  KYV_TRY_LET(http, http_for(options.target));
  KYV_TRY_LET(registry_key, pin_registry_key(http, options.target));
  auto record = kyv_protocol::client::service_record(http, options.target.service_url, registry_key);
  if (!record) return std::unexpected(ClientError(record.error()));
  // Points into record, which must stay alive and unchanged until save_account has been given the
  // issuer, client id and secret.
  const PersonalIdp* idp = nullptr;
  for (const auto& p : record->personal_idps) {
    // Without a requested issuer the first listed provider is taken, otherwise the first exact
    // match. An empty list or no match leaves idp null.
    if (!options.issuer || p.issuer == *options.issuer) {
      idp = &p;
      break;
    }
  }
  if (!idp) return std::unexpected(ClientError::config("the service doesn't offer this sign-in provider"));

  auto [keys, mode] = keys_of(options.keys);
  const kyv_base::Bytes signing_public = keys.signing.verifying_key().to_vec();
  const kyv_base::Bytes kem_public = keys.kem.public_key().to_vec();
  KYV_TRY_LET(auth, authenticator(http, *idp, options.target.dev, std::move(method)));
  // Ties the token to both public keys. The same value goes to the login and to the token check,
  // so the keys may not change in between.
  const std::string nonce = kyv_protocol::personal::signup_nonce(signing_public, kem_public);
  KYV_TRY_LET(token, auth->id_token(nonce));
  // Has to run before the request is built, since the token is moved into it.
  KYV_TRY(check_signed_in_owner(keys, *idp, options.target.dev, token, nonce));

  const kyv_protocol::personal::SignUpRequest body{.issuer = idp->issuer,
                                                   .id_token = std::move(token),
                                                   .signing_public = signing_public,
                                                   .kem_public = kem_public,
                                                   .reset = mode == email::KeyMode::Reset};
  auto account = ep::call<ep::kSignUp>(http, options.target.service_url, {}, body);
  if (!account) return std::unexpected(ClientError(account.error()));
  // Catches what the token check had to let through, such as a token without an address. Nothing
  // has been stored on this computer yet.
  KYV_TRY(check_backup_owner(keys, *account));
  return save_account(paths, std::move(store), options.target, registry_key, idp->issuer, idp->client_id,
                      idp->client_secret, keys, *account, idp->name, std::move(options.output_dir));
}

// Follows the same path as sign_up, but a challenge and a code stand in for the provider's token,
// so there is no login step and no nonce.
std::expected<SignedUp, ClientError> sign_up_email(const Paths& paths, std::shared_ptr<SecretStore> store,
                                                   SignUpOptions options, EmailCredentials credentials) {
  KYV_TRY(check_no_config(paths, options.replace));
  std::optional<std::pair<std::string, std::string>> name;
  // Names and password strength are checked when a name is given. Without one both checks are
  // skipped and the request carries no names.
  if (credentials.name) {
    const auto& [first, last] = *credentials.name;
    if (!email::valid_name(first) || !email::valid_name(last))
      return std::unexpected(ClientError::invalid("enter your first and last name (without @, < or >)"));
    KYV_TRY(detail::check_password(credentials.password, {credentials.email, first, last}));
    name.emplace(kyv_protocol::text::trim_unicode_space(first), kyv_protocol::text::trim_unicode_space(last));
  }
  KYV_TRY_LET(http, http_for(options.target));
  KYV_TRY_LET(registry_key, pin_registry_key(http, options.target));
  auto [keys, mode] = keys_of(options.keys);
  // A backup of another address cannot belong to this account: refused before the service
  // is asked to take its keys.
  const std::string address(kyv_protocol::text::trim_unicode_space(credentials.email));
  // ASCII letter case is ignored, so a differently capitalised spelling of the same address still
  // matches.
  if (keys.account && keys.email && !kyv_protocol::text::ascii_caseless_equal(*keys.email, address))
    return std::unexpected(
        ClientError::invalid(fmt::format("this backup belongs to {}, not to {}", *keys.email, address)));

  // The code and the address lose surrounding spaces, while the password is sent as typed, because
  // spaces may belong to it.
  email::EmailAccountRequest body{.challenge = credentials.challenge,
                                  .code = std::string(kyv_protocol::text::trim_unicode_space(credentials.code)),
                                  .email = address,
                                  .password = std::string(credentials.password),
                                  .first_name = name ? std::optional(name->first) : std::nullopt,
                                  .last_name = name ? std::optional(name->second) : std::nullopt,
                                  .signing_public = keys.signing.verifying_key().to_vec(),
                                  .kem_public = keys.kem.public_key().to_vec(),
                                  .keys = mode};
  auto account = ep::call<ep::kEmailAccount>(http, options.target.service_url, {}, body);
  // Wiped right after the call and before the error test, so this copy of the password is gone on
  // both outcomes.
  kyv_base::cleanse(body.password.data(), body.password.size());
  if (!account) return std::unexpected(ClientError(account.error()));
  KYV_TRY(check_backup_owner(keys, *account));
  // No provider record is involved here, so a fixed issuer and client id are saved, with no client
  // secret. provider_name later maps that issuer back to kEmailProvider.
  return save_account(paths, std::move(store), options.target, registry_key, kEmailIssuer, kEmailClientId,
                      std::nullopt, keys, *account, kEmailProvider, std::move(options.output_dir));
}

// Trims the address just as sign_up_email does, so the code is requested for the same text that is
// later sent with it. No device keys or configuration are needed.
std::expected<EmailCodeResponse, ClientError> request_email_code(const config::ServiceTarget& target,
                                                                 std::string_view address, CodePurpose purpose) {
  KYV_TRY_LET(http, http_for(target));
  const email::EmailCodeRequest body{std::string(kyv_protocol::text::trim_unicode_space(address)), purpose};
  auto r = ep::call<ep::kEmailCode>(http, target.service_url, {}, body);
  if (!r) return std::unexpected(ClientError(r.error()));
  return std::move(*r);
}

// Works without a signed-in account and leaves local keys and configuration alone. The new
// password is judged first, so a weak one costs no request.
std::expected<void, ClientError> reset_password(const config::ServiceTarget& target, std::string_view address,
                                                const Challenge& challenge, std::string_view code,
                                                std::string_view new_password) {
  KYV_TRY(detail::check_password(new_password, {std::string(address)}));
  KYV_TRY_LET(http, http_for(target));
  email::PasswordResetRequest body{challenge, std::string(code), std::string(address), std::string(new_password)};
  auto r = ep::call<ep::kPasswordReset>(http, target.service_url, {}, body);
  // As in sign_up_email, the copy is wiped before the result is looked at.
  kyv_base::cleanse(body.new_password.data(), body.new_password.size());
  if (!r) return std::unexpected(ClientError(r.error()));
  return {};
}

std::expected<void, ClientError> detail::check_password(std::string_view password,
                                                       const std::vector<std::string>& user_inputs) {
  const auto s = email::password_strength(password, user_inputs);
  if (s.ok) return {};
  std::string text;
  // Joins the hints with single spaces, so hints "a" and "b" end the message with "a b".
  for (const auto& f : s.feedback) text += (text.empty() ? "" : " ") + f;
  return std::unexpected(ClientError::invalid("choose a stronger password: " + text));
}

std::expected<Id16, ClientError> parse_hex_id(std::string_view text) {
  const auto t = kyv_protocol::text::trim_unicode_space(text);
  // 32 characters decode to the 16 bytes of an id. The length is tested after trimming and before
  // decoding, since the copy below checks no bounds. A wrong length and a non-hex character give
  // the same error.
  auto bytes = t.size() == 32 ? kyv_base::hex_decode(t) : std::nullopt;
  if (!bytes) return std::unexpected(ClientError::config("IDs are 32 hex characters"));
  Id16 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

namespace detail {

// Reverses what save_account stored: the signing key is found through its reference, the KEM key
// through org_id and its id. org_id also becomes the device's account. One missing key fails the
// whole load.
std::expected<Device, ClientError> load_device(SecretStore& store, const config::ClientConfig& config) {
  if (!config.account) return std::unexpected(ClientError::config(std::string(kCompanySetup)));
  const config::AccountConfig& acc = *config.account;
  KYV_TRY_LET(ref, KeyRef::parse(acc.signing_key));
  KYV_TRY_LET(signing, keystore::load_signing(store, ref));
  KYV_TRY_LET(kem, keystore::load_kem(store, config.org_id, acc.kem_key));
  return Device{config.org_id, std::move(signing.second), std::move(kem)};
}

}  // namespace detail

}  // namespace kyv_client::personal

namespace kyv_client::client {

using personal::kCompanySetup;

// The reference points into this Client's configuration, so it is valid no longer than the Client
// itself.
std::expected<std::reference_wrapper<const config::AccountConfig>, ClientError> Client::account_config() const {
  if (!config_.account) return std::unexpected(ClientError::config(std::string(kCompanySetup)));
  return std::cref(*config_.account);
}

// Reads both keys from the secret store on each call and keeps no copy in the Client.
std::expected<personal::Device, ClientError> Client::device() const {
  return personal::detail::load_device(*secrets_, config_);
}

// Joins two sources: account data comes from the service's answer, key ids and the public key from
// the keys on this computer.
std::expected<personal::AccountInfo, ClientError> Client::account_info_from(const kyv_protocol::personal::Account& a,
                                                                            std::string_view provider) const {
  KYV_TRY_LET(d, device());
  return personal::AccountInfo{.account = a.account,
                               .email = a.email,
                               .provider = std::string(provider),
                               .issuer = a.issuer,
                               .created_at = a.created_at,
                               .signing_key_id = kyv_base::hex_encode(d.signing.verifying_key().key_id()),
                               .kem_key_id = kyv_base::hex_encode(d.kem.public_key().key_id()),
                               .kem_public = kyv_base::hex_encode(d.kem.public_key().to_vec())};
}

// The configuration goes last because it names the keychain entries. If removing a key fails, the
// file is still there and sign-out can be tried again.
std::expected<void, ClientError> Client::sign_out() const {
  if (presence_) KYV_TRY(presence_->require_blocking(true, "remove your keys from this computer"));
  KYV_TRY_LET(acc, account_config());
  KYV_TRY_LET(ref, KeyRef::parse(acc.get().signing_key));
  KYV_TRY(keystore::delete_(*secrets_, ref));
  KYV_TRY(secrets_->delete_(keystore::kem_entry(config_.org_id, acc.get().kem_key)));
  std::error_code ec;
  // remove returns false without an error when the file is already gone, which counts as signed
  // out. Other errors are reported, though the keys have been removed by then.
  if (!std::filesystem::remove(paths_.config_file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ClientError(IoError::from_error_code(ec)));
  return {};
}

}  // namespace kyv_client::client
