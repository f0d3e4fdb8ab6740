/*
 * Manages an organization's signing and encryption keys: key files and keychain entries on this
 * computer, and their registration and status in the organization's registry. The free functions
 * do the work on what they are handed, such as a config, a secret store, an HTTP client or a
 * bearer token. A key file's organization is matched against config.org_id before its key is
 * stored or sent. The Client methods at the end supply these arguments, and where they call
 * present() it comes before a token is read or a key is touched.
 */
#include "kyv_client/keyadmin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/signing.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::keyadmin {
namespace {

using kyv_format::ident::Identifier;

// The caller has already done the loading; this turns its outcome into a ClientError that names
// the path. With org_id acme, a file made for globex ends here, before its key reaches the
// keychain or the registry.
template <class T>
std::expected<std::pair<Identifier, T>, ClientError> loaded_for(
    const ClientConfig& config, const std::filesystem::path& path,
    std::expected<std::pair<Identifier, T>, kyv_core::error::CoreError> loaded) {
  if (!loaded)
    return std::unexpected(ClientError::config(fmt::format("loading {}: {}", path.string(), loaded.error().message())));
  if (loaded->first.str() != config.org_id)
    return std::unexpected(
        ClientError::config(fmt::format("{} belongs to {}, not {}", path.string(), loaded->first.str(), config.org_id)));
  return std::move(*loaded);
}

admin::PutKeyRequest put(KeyKindWire kind, kyv_base::ByteView public_key, KeyStatus status) {
  return admin::PutKeyRequest{.kind = kind, .public_key = kyv_base::Bytes(public_key.begin(), public_key.end()),
                              .status = status};
}

// active_kem_keys, and through it the retiring in activate_encryption_key, knows encryption keys
// only by this list. A kind left out of it would stay active beside a newly activated key.
bool is_kem_kind(KeyKindWire k) {
  return k == KeyKindWire::X25519 || k == KeyKindWire::XWing || k == KeyKindWire::MlKem1024P384;
}

// Brings a typed id to the spelling hex_encode gives, so that set_key_status can compare text with
// text: 0A1B becomes 0a1b.
std::string lower_hex_id(std::string_view text) {
  std::string s(detail::trim(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void NewSigningKey::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("key_ref", key_ref).field("key_id", key_id);
}

// Takes two shapes: an array of exactly three strings, in the order id, secret file, public file,
// or an object with the fields by name.
kyv_base::json::Result<ExportedKemKey> ExportedKemKey::read_json(const kyv_base::json::Json& v) {
  namespace json = kyv_base::json;
  if (json::is_array(v)) {
    if (json::array_size(v) != 3)
      return std::unexpected(json::JsonError(
          fmt::format("invalid length {}, expected struct ExportedKemKey with 3 elements", json::array_size(v))));
    std::array<std::string, 3> parts;
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = json::read_string(json::array_at(v, i));
      if (!s) return std::unexpected(std::move(s.error().within(fmt::format("[{}]", i))));
      parts[i] = std::move(*s);
    }
    return ExportedKemKey{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
  }
  json::RecordReader r(v, json::Mode::Lenient);
  ExportedKemKey k;
  k.key_id = r.req<std::string>("key_id");
  k.secret_file = r.req<std::string>("secret_file");
  k.public_file = r.req<std::string>("public_file");
  KYV_TRY(r.finish());
  return k;
}

std::expected<std::string, std::string> ExportedKemKey::to_json() const {
  // Linux file names are arbitrary bytes while JSON text is Unicode, so a path that can't be
  // written unchanged is refused rather than altered.
  if (!kyv_base::utf8::valid(secret_file.native()) || !kyv_base::utf8::valid(public_file.native()))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  kyv_base::json::RecordWriter w;
  w.field("key_id", key_id).field("secret_file", secret_file.native()).field("public_file", public_file.native());
  return std::move(w).finish();
}

// Stores the secret in the keychain and leaves the registry alone. The entry is filed under the
// organization read from the file, which loaded_for has matched to the config.
std::expected<NewSigningKey, ClientError> import_signing_key(const ClientConfig& config, SecretStore& store,
                                                             const std::filesystem::path& key_file) {
  // Read once: the key checked is the key stored.
  KYV_TRY_LET(loaded, loaded_for(config, key_file, kyv_core::keyfile::load_signing_key(key_file)));
  KYV_TRY_LET(stored, keystore::store_key(store, loaded.first.as_str(), loaded.second));
  return NewSigningKey{stored.key_ref().to_string(), stored.key_id};
}

// Makes a new pair and writes it as two files, going through failed() on an error at either.
// Neither the keychain nor the registry is touched; activate_encryption_key registers the key
// later, once the key agent has the secret.
std::expected<ExportedKemKey, ClientError> export_encryption_key(const ClientConfig& config,
                                                                 const std::filesystem::path& folder) {
  auto owner = Identifier::new_(config.org_id);
  if (!owner) return std::unexpected(ClientError::config("invalid org_id"));
  const auto key = kyv_crypto::keys::KemSecretKey::generate_max();
  const std::string id = kyv_base::hex_encode(key.public_key().key_id());
  const std::filesystem::path base = folder / fmt::format("{}-{}", config.org_id, id.substr(0, 8));
  const auto files = kyv_core::keyfile::kem_pair_files(base, *owner, key);
  // Through recorded temporaries, so that a next start removes a secret a kill or a cut left
  // half-way; the public file is readable by all, as it is meant to be handed on.
  std::vector<std::pair<std::filesystem::path, ino_t>> placed;
  const auto failed = [&](const ClientError& e) {
    // Nothing of the pair is left, and only what was placed here goes.
    for (const auto& [path, ino] : placed) {
      // The path is removed only while it still has the inode noted at creation. lstat looks at a
      // link itself, not at its target.
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && st.st_ino == ino) ::unlink(path.c_str());
    }
    const std::string why = e.kind() == ClientError::Kind::OutputExists ? IoError::from_errno(EEXIST).message()
                            : e.kind() == ClientError::Kind::Io ? e.io().message()
                                                                : e.message();
    return std::unexpected(ClientError::other(fmt::format("writing the key files: {}", why)));
  };
  for (const auto& f : files) {
    const bool secret = kyv_core::keyfile::is_secret(f.type);
    auto file = temp::File::create(detail::parent_or_dot(f.path), temp::kKey, secret ? 0600 : 0644);
    if (!file) return failed(file.error());
    struct stat st{};
    // The inode is read from the open descriptor before the file is placed, since afterwards the
    // path could name something else.
    if (::fstat((*file)->fd(), &st) != 0) return failed(ClientError(IoError::from_errno(errno)));
    if (auto written = (*file)->write(kyv_base::ByteView(f.text.data(), f.text.size())); !written)
      return failed(written.error());
    auto put = (*file)->place(f.path);
    // A place that fails with a non-empty kept() is noted as well, so that failed() looks at that
    // path too; its inode check then decides whether there is anything to remove.
    if (put || !put.error().kept().empty()) placed.emplace_back(f.path, st.st_ino);
    if (!put) return failed(put.error());
  }
  return ExportedKemKey{id, files[0].path, files[1].path};
}

// Loads the whole key and derives the id from it, so an id comes back only for a reference that
// leads to a usable signing key.
std::expected<std::string, ClientError> check_signing_key(SecretStore& store, const KeyRef& ref) {
  KYV_TRY_LET(loaded, keystore::load_signing(store, ref));
  return kyv_base::hex_encode(loaded.second.verifying_key().key_id());
}

std::vector<ActiveKemKey> active_kem_keys(const admin::OrgOverview& overview) {
  std::vector<ActiveKemKey> out;
  for (const auto& k : overview.keys)
    if (k.status == KeyStatus::Active && is_kem_kind(k.kind)) out.push_back({k.key_id, k.kind, k.public_key});
  return out;
}

std::expected<admin::KeyEntry, ClientError> register_signing_public(const ClientConfig& config,
                                                                    const admin::ManagedClient& http,
                                                                    std::string_view bearer,
                                                                    const std::filesystem::path& public_file) {
  KYV_TRY_LET(loaded, loaded_for(config, public_file, kyv_core::keyfile::load_verifying_key(public_file)));
  // The request below names a fixed wire kind, so a key of another kind would be registered under
  // a label that doesn't fit its bytes.
  if (loaded.second.kind_code() != kyv_crypto::keys::kind::MaxSign)
    return std::unexpected(ClientError::config(
        "only KYV-2 signing keys (Ed25519 + ML-DSA-87 + SLH-DSA) can be registered for new files: create one with "
        "`kyv keygen --kind sign`"));
  return admin::put_key(config, http, bearer,
                        put(KeyKindWire::Ed25519MlDsa87SlhDsa, loaded.second.wire_bytes(), KeyStatus::Active));
}

// The secret is stored before the public half is registered, so the registry isn't given a key
// whose secret was never kept. When registering fails, its error is returned, whatever comes of
// removing the new entry.
std::expected<NewSigningKey, ClientError> create_signing_key(const ClientConfig& config,
                                                             const admin::ManagedClient& http, std::string_view bearer,
                                                             SecretStore& store) {
  KYV_TRY_LET(stored, keystore::generate_in_keychain(store, config.org_id));
  auto entry = admin::put_key(config, http, bearer,
                              put(KeyKindWire::Ed25519MlDsa87SlhDsa, stored.verifying_key.wire_bytes(), KeyStatus::Active));
  if (!entry) {
    // A fresh id, so this removes only the entry just written.
    (void)keystore::delete_(store, stored.key_ref());
    return std::unexpected(std::move(entry.error()));
  }
  return NewSigningKey{stored.key_ref().to_string(), stored.key_id};
}

// File, kind, agent URL and the agent's own key list are checked before anything changes. Then the
// new key is registered first and the old ones retired after it, so the switch leaves no gap
// without an active encryption key.
std::expected<admin::KeyEntry, ClientError> activate_encryption_key(const ClientConfig& config,
                                                                    const admin::ManagedClient& http,
                                                                    std::string_view bearer,
                                                                    const std::filesystem::path& public_file) {
  KYV_TRY_LET(loaded, loaded_for(config, public_file, kyv_core::keyfile::load_kem_public(public_file)));
  const auto& key = loaded.second;
  if (key.kind_code() != kyv_crypto::keys::kind::Mlkem1024P384)
    return std::unexpected(ClientError::config("only KYV-2 (MLKEM1024-P384) encryption keys can be activated"));
  KYV_TRY_LET(overview, admin::overview(config, http, bearer));
  if (!overview.key_agent_url)
    return std::unexpected(ClientError::config("set the key agent URL before activating an encryption key"));
  KYV_TRY_LET(agent, admin::agent_keys(http, *overview.key_agent_url));
  const auto id = key.key_id();
  const bool listed = std::any_of(agent.keys.begin(), agent.keys.end(), [&](const auto& k) { return k.key_id == id; });
  if (!listed) {
    // Only for the message: the secret is presumed to lie beside the public file, so keys/acme.pub
    // is reported as keys/acme.key. Nothing checks that it exists.
    std::filesystem::path secret_file = public_file;
    secret_file.replace_extension("key");
    return std::unexpected(ClientError::config(
        fmt::format("the key agent doesn't have key {} yet: install {} on the agent server, restart it, then activate "
                    "again",
                    kyv_base::hex_encode(id), secret_file.string())));
  }
  KYV_TRY_LET(entry, admin::put_key(config, http, bearer, put(KeyKindWire::MlKem1024P384, key.bytes(), KeyStatus::Active)));
  for (const auto& old : active_kem_keys(overview)) {
    // The overview was fetched before the registration, yet on a repeated call it can already list
    // this key as active; without the skip, the key just activated would be retired.
    if (old.key_id == id) continue;
    // An error here returns with the new key already registered and some old ones perhaps still
    // active. Calling again takes up the rest, since the loop then works from a fresh overview.
    KYV_TRY(admin::put_key(config, http, bearer, put(old.kind, old.public_key, KeyStatus::Retired)));
  }
  return entry;
}

std::expected<admin::KeyEntry, ClientError> set_key_status(const ClientConfig& config, const admin::ManagedClient& http,
                                                           std::string_view bearer, std::string_view key_id,
                                                           KeyStatus status) {
  KYV_TRY_LET(overview, admin::overview(config, http, bearer));
  const std::string wanted = lower_hex_id(key_id);
  const auto found = std::find_if(overview.keys.begin(), overview.keys.end(),
                                  [&](const auto& k) { return kyv_base::hex_encode(k.key_id) == wanted; });
  if (found == overview.keys.end())
    return std::unexpected(ClientError::config(fmt::format("no key {} in the registry", key_id)));
  // Tested after the lookup, so an unknown id is reported as such even when Active is asked for.
  if (status == KeyStatus::Active) return std::unexpected(ClientError::config("keys are activated by registering them"));
  return admin::put_key(config, http, bearer, put(found->kind, found->public_key, status));
}

}  // namespace kyv_client::keyadmin

namespace kyv_client::client {

std::expected<keyadmin::NewSigningKey, ClientError> Client::import_signing_key(const std::filesystem::path& key_file) const {
  KYV_TRY(present("import a signing key", true));
  return keyadmin::import_signing_key(config_, *secrets_, key_file);
}

std::expected<keyadmin::ExportedKemKey, ClientError> Client::export_encryption_key(
    const std::filesystem::path& folder) const {
  KYV_TRY(present("make a new encryption key for your key agent", true));
  return keyadmin::export_encryption_key(config_, folder);
}

std::expected<admin::KeyEntry, ClientError> Client::register_signing_public(
    const std::filesystem::path& public_file) const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return keyadmin::register_signing_public(config_, http_, token, public_file);
}

std::expected<keyadmin::NewSigningKey, ClientError> Client::create_signing_key() const {
  KYV_TRY(present("create your organization's signing key", true));
  // Fetched before the key is made, so a failure to get the token leaves no new entry in the
  // keychain.
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return keyadmin::create_signing_key(config_, http_, token, *secrets_);
}

std::expected<admin::KeyEntry, ClientError> Client::activate_encryption_key(
    const std::filesystem::path& public_file) const {
  KYV_TRY(present("switch your organization's encryption key", true));
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return keyadmin::activate_encryption_key(config_, http_, token, public_file);
}

std::expected<admin::KeyEntry, ClientError> Client::set_key_status(std::string_view key_id,
                                                                   keyadmin::KeyStatus status) const {
  KYV_TRY(present("retire or revoke an organization key", true));
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return keyadmin::set_key_status(config_, http_, token, key_id, status);
}

}  // namespace kyv_client::client
