#pragma once
// Personal accounts: the device keys in the keychain, signing up (through an identity provider
// or with an e-mail address and password), the personal configuration, signing out, the
// device-signed calls of Client, and recovery backups of the device keys.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/work.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/personal_account.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/release.hpp"

namespace kyv_client::personal {

using kyv_protocol::email_account::Challenge;
using kyv_protocol::email_account::CodePurpose;
using kyv_protocol::email_account::EmailCodeResponse;
using kyv_protocol::personal::Account;
using kyv_protocol::personal::PersonalIdp;
using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kEmailIssuer = "kyv:email";
inline constexpr std::string_view kEmailClientId = "kyv";
inline constexpr std::string_view kEmailProvider = "Email";
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

// The device keys loaded for one operation; never cached here (the secret store caches).
struct Device {
  std::string account;  // the configuration's org_id
  kyv_crypto::keys::SigningKey signing;
  kyv_crypto::keys::KemSecretKey kem;
};

// Device keys not yet stored. Keys read from a backup carry its account id and address.
struct DeviceKeys {
  kyv_crypto::keys::SigningKey signing;
  kyv_crypto::keys::KemSecretKey kem;
  std::optional<std::string> account;
  std::optional<std::string> email;

  // Fresh max-kind keys from the operating system's random source.
  static DeviceKeys generate();
};

// Which device keys a sign-up uses, and what the service is told about existing ones.
struct KeyChoice {
  struct New {};
  struct Restore {
    std::unique_ptr<DeviceKeys> keys;
  };
  struct Reset {};
  std::variant<New, Restore, Reset> value;

  static KeyChoice new_() { return {New{}}; }
  static KeyChoice restore(DeviceKeys keys) { return {Restore{std::make_unique<DeviceKeys>(std::move(keys))}}; }
  static KeyChoice reset() { return {Reset{}}; }
};

struct SignUpOptions {
  config::ServiceTarget target;
  KeyChoice keys = KeyChoice::new_();
  std::optional<std::string> issuer;  // none: the first provider the service offers
  std::optional<std::filesystem::path> output_dir;
  bool replace = false;  // an existing configuration may be overwritten
};

// The inputs of an e-mail sign-up or sign-in; the password is wiped with the value.
struct EmailCredentials {
  std::string email;
  kyv_base::SecretText password;
  std::string code;
  std::optional<std::pair<std::string, std::string>> name;  // first, last
  Challenge challenge{};
};

// The account as shown to the user; compact JSON in field order.
struct AccountInfo {
  std::string account;
  std::string email;
  std::string provider;
  std::string issuer;
  std::optional<std::int64_t> created_at;
  std::string signing_key_id;
  std::string kem_key_id;
  std::string kem_public;

  void write_json(kyv_base::json::RecordWriter& w) const;
  std::string to_json() const;
  bool operator==(const AccountInfo&) const = default;
};

// A new client over a freshly written personal configuration, and its account summary.
struct SignedUp {
  Client client;
  AccountInfo info;
};

// The last step of both sign-ups: stores both keys under the account id, writes the personal
// configuration and makes its client. The account id is checked ("u." and an identifier)
// before any keychain entry is named after it; a failure removes the entries written here;
// the entries of a personal configuration that this one replaces are removed once the new
// one is in place (entries of the same name excepted).
[[nodiscard]] std::expected<SignedUp, ClientError> save_account(
    const Paths& paths, std::shared_ptr<SecretStore> store, const config::ServiceTarget& target,
    const kyv_crypto::keys::VerifyingKey& registry_key, std::string_view issuer, std::string_view client_id,
    std::optional<std::string> client_secret, const DeviceKeys& keys, const Account& account,
    std::string_view provider, std::optional<std::filesystem::path> output_dir);

// The sign-in method for a personal provider. Config "dev sign-in is only available with a
// development service" for the development method without `dev`.
[[nodiscard]] std::expected<std::unique_ptr<login::Authenticator>, ClientError> authenticator(
    const kyv_protocol::client::ManagedClient& http, const PersonalIdp& idp, bool dev, login::LoginMethod method);

// "Google", "Email", or the issuer itself.
std::string provider_name(std::string_view issuer);

// A new private file (0600) holding `bytes`, on disk before it appears under its name: written
// to a temporary beside it, flushed, then moved without ever replacing a file (the temporary
// is removed on failure). OutputExists for an existing path, else Io.
[[nodiscard]] std::expected<void, ClientError> write_private(const std::filesystem::path& path, kyv_base::ByteView bytes);

// Keys without an account id pass, as do keys of this account; else Invalid "this backup
// belongs to {}, not to {}".
[[nodiscard]] std::expected<void, ClientError> check_backup_owner(const DeviceKeys& keys, const Account& account);

// The providers the service offers, their client secrets removed.
[[nodiscard]] std::expected<std::vector<PersonalIdp>, ClientError> providers(const config::ServiceTarget& target);

// Blocking, as every call below (network and the sign-in method's wait).
[[nodiscard]] std::expected<SignedUp, ClientError> sign_up(const Paths& paths, std::shared_ptr<SecretStore> store,
                                                           SignUpOptions options, login::LoginMethod method);
[[nodiscard]] std::expected<SignedUp, ClientError> sign_up_email(const Paths& paths, std::shared_ptr<SecretStore> store,
                                                                 SignUpOptions options, EmailCredentials credentials);
[[nodiscard]] std::expected<EmailCodeResponse, ClientError> request_email_code(const config::ServiceTarget& target,
                                                                                std::string_view email,
                                                                                CodePurpose purpose);
[[nodiscard]] std::expected<void, ClientError> reset_password(const config::ServiceTarget& target, std::string_view email,
                                                              const Challenge& challenge, std::string_view code,
                                                              std::string_view new_password);

// A 16-byte id from exactly 32 hex digits of either case, white space around them ignored;
// Config "IDs are 32 hex characters" otherwise.
[[nodiscard]] std::expected<Id16, ClientError> parse_hex_id(std::string_view text);

// ---- Personal release

// What a successful personal release yields: whoever holds it can decrypt the artifact. The
// shares and the session key wipe themselves. The release is spent: until this is let go, the
// program waits for what is done with it.
struct Released {
  kyv_core::verify::VerifiedArtifact artifact;
  std::string sender;
  kyv_protocol::client::ReleaseSession session;
  kyv_core::verify::Share service_share;
  kyv_core::verify::Share recipient_share;
  work::Awaiting spent;
};

// ---- Reading a sealed file back: the header region exactly as written and the trailer.
// Shared by sending (the registration carries both) and the personal release.

// Reads the whole container to its end, chunk contents discarded. Io when the file does not
// open; Rejected with the format error's text for anything the container reader refuses.
[[nodiscard]] std::expected<std::pair<kyv_base::Bytes, kyv_format::container::Trailer>, ClientError>
header_and_trailer(const std::filesystem::path& path);

// ---- Sending to e-mail recipients

inline constexpr std::size_t kMaxRecipients = 15;
inline constexpr std::size_t kMaxEmailBytes = 254;

// A recipient as the directory's verified record names it; JSON {"account", "email"}.
struct Contact {
  std::string account;
  std::string email;  // empty when the record holds none

  void write_json(kyv_base::json::RecordWriter& w) const;
  bool operator==(const Contact&) const = default;
};

// One send: the rules the service applies, the expiry sealed into the file (apart from the
// rules' own), what to send and to whom, and where the sealed file goes.
struct SendRequest {
  kyv_protocol::personal::FileRules rules;  // view_only also makes a view-only package
  std::optional<std::int64_t> expires_at;
  std::filesystem::path input;
  std::vector<std::string> recipients;  // as typed
  std::optional<std::filesystem::path> output;  // absent: beside the input, extension "kyv"
  std::optional<std::string> name;              // absent: the input's own
  bool overwrite = false;
};

struct SendResult {
  std::filesystem::path path;
  std::string artifact_id;  // 32 lower-case hex digits
  std::vector<Contact> recipients;
  kyv_protocol::personal::FileRules rules;
  std::optional<std::int64_t> expires_at;
  std::string protection;

  // "path", "artifact_id", "recipients", "rules", "expires_at", "protection"; the caller makes
  // sure the path is valid UTF-8.
  void write_json(kyv_base::json::RecordWriter& w) const;
};

// Addresses trimmed, empty ones skipped, repeats (ASCII case ignored) dropped with the first
// form kept. Config "{} is not an email address" (debug-quoted) for a text without "@" or
// over 254 bytes, "add at least one recipient", "at most 15 recipients per file".
[[nodiscard]] std::expected<std::vector<std::string>, ClientError> normalize_emails(
    const std::vector<std::string>& texts);

// A reader that keeps a value alive for as long as it is read: the folder's temporary zip
// lives exactly as long as the sealing reads it. Reads go to the inner reader unchanged.
template <class K>
class Keep final : public kyv_format::io::Reader {
 public:
  Keep(std::unique_ptr<kyv_format::io::Reader> inner, K kept) : kept_(std::move(kept)), inner_(std::move(inner)) {}
  [[nodiscard]] std::expected<std::size_t, kyv_format::io::IoError> read(kyv_base::MutByteView buf) override {
    return inner_->read(buf);
  }

 private:
  K kept_;
  std::unique_ptr<kyv_format::io::Reader> inner_;  // declared last: released first
};

// ---- Recovery backups

inline constexpr std::size_t kMinBackupPasswordChars = 10;

// The plaintext of a recovery backup: "v", "account", "email", "signing", "kem" (the key
// blobs in hex). Read as an object with exactly these keys, or as an array of the five values
// in this order.
struct BackupBody {
  std::uint32_t v = 1;
  std::string account;
  std::string email;
  kyv_base::SecretText signing;
  kyv_base::SecretText kem;

  [[nodiscard]] static kyv_base::json::Result<BackupBody> read_json(const kyv_base::json::Json& v);
  void write_json(kyv_base::json::RecordWriter& w) const;
};

// The keys of a backup file, with the account id and address it names. Invalid "wrong
// recovery password, or not an KYV backup" when it does not open, "this backup is damaged"
// when its content is not two max-kind keys.
[[nodiscard]] std::expected<DeviceKeys, ClientError> read_backup(const std::filesystem::path& path,
                                                                 std::string_view password);

namespace detail {
// One device-signed exchange: the device loaded, the request signed and sent; the answer
// unread, its body within `body_limit`.
[[nodiscard]] std::expected<kyv_protocol::client::HttpAnswer, ClientError> signed_exchange(
    const Client& client, std::string_view method, std::string_view path, std::optional<std::string> body,
    std::size_t body_limit = kyv_protocol::client::kDefaultBodyLimit);
// The same with device keys the caller already holds: an operation of several requests loads
// them once (loading a signing key recomputes its SLH-DSA public root).
[[nodiscard]] std::expected<kyv_protocol::client::HttpAnswer, ClientError> signed_exchange(
    const Client& client, const Device& device, std::string_view method, std::string_view path,
    std::optional<std::string> body, std::size_t body_limit = kyv_protocol::client::kDefaultBodyLimit);

template <class A>
[[nodiscard]] std::expected<A, ClientError> decode(const kyv_protocol::client::HttpAnswer& answer) {
  auto rec = kyv_protocol::client::decode<A>(answer);
  if (!rec) return std::unexpected(ClientError(rec.error()));
  return std::move(*rec);
}

// One device-signed request with the record `body` as JSON, signed with keys the caller holds,
// and its answer read as A.
template <class A, class B>
[[nodiscard]] std::expected<A, ClientError> signed_call(const Client& client, const Device& device,
                                                        std::string_view method, std::string_view path,
                                                        const B& body) {
  KYV_TRY_LET(answer, detail::signed_exchange(client, device, method, path,
                                              kyv_protocol::client::RecordWriter<B>::write(body)));
  return detail::decode<A>(answer);
}
}  // namespace detail

}  // namespace kyv_client::personal

namespace kyv_client::client {

template <class A>
std::expected<A, ClientError> Client::call(std::string_view method, std::string_view path) const {
  KYV_TRY_LET(answer, personal::detail::signed_exchange(*this, method, path, std::nullopt));
  return personal::detail::decode<A>(answer);
}

template <class A, class B>
std::expected<A, ClientError> Client::call(std::string_view method, std::string_view path, const B& body) const {
  KYV_TRY_LET(answer, personal::detail::signed_exchange(*this, method, path,
                                                        kyv_protocol::client::RecordWriter<B>::write(body)));
  return personal::detail::decode<A>(answer);
}

}  // namespace kyv_client::client
