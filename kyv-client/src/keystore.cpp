/*
 * Keeps signing and encryption secrets in a secret store and loads them back as keys. An entry is
 * named by organization and key id, and holds one kind byte followed by the secret. The key
 * functions work on the SecretStore they are given; os_keychain() supplies the shared one, a
 * CachedStore that answers repeated reads from memory and passes the rest to OsKeychain, which
 * calls the secret service. On loading from a store, the id is derived afresh from the secret and
 * must equal the one asked for. A KeyRef may name a file instead, which bypasses the store.
 */
#include "kyv_client/keystore.hpp"

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_client/platform/secret_service.hpp"
#include "kyv_core/keyfile.hpp"
#include "text.hpp"

namespace kyv_client::keystore {
namespace {

namespace ss = platform::secret_service;
using kyv_base::SecretBytes;
using kyv_format::ident::Identifier;

ClientError keychain_error(const ss::Failure& f, std::string_view doing) {
  if (f.kind == ss::Failure::Kind::Unavailable)
    return ClientError::config(fmt::format("the system keychain is unavailable: {}", f.text));
  return ClientError::other(fmt::format("{}: {}", doing, f.text));
}

ClientError invalid_org(std::string_view org) {
  return ClientError::config(fmt::format("invalid organization {}", detail::debug_quoted(org)));
}

// Code plus one, then the secret bytes; the caller wipes the result.
SecretBytes signing_content(const kyv_crypto::keys::SigningKey& key) {
  const SecretBytes secret = key.to_secret_bytes();
  SecretBytes content(secret.size() + 1);
  // Kind code 2 is stored as 3, and load_signing takes the one off again. With a 32-byte secret
  // the entry is 33 bytes long.
  content[0] = static_cast<std::uint8_t>(key.kind_code() + 1);
  std::copy(secret.begin(), secret.end(), content.begin() + 1);
  return content;
}

}  // namespace

// ---- The system keychain

std::expected<std::optional<SecretBytes>, ClientError> OsKeychain::get(std::string_view name) {
  auto r = ss::lookup(name);
  if (!r) return std::unexpected(keychain_error(r.error(), "reading the keychain"));
  return std::move(*r);
}

std::expected<void, ClientError> OsKeychain::set(std::string_view name, kyv_base::ByteView secret) {
  auto r = ss::store(name, secret);
  if (!r) return std::unexpected(keychain_error(r.error(), "writing the keychain"));
  return {};
}

std::expected<void, ClientError> OsKeychain::delete_(std::string_view name) {
  auto r = ss::remove(name);
  if (!r) return std::unexpected(keychain_error(r.error(), "deleting from the keychain"));
  return {};
}

// ---- The cache

CachedStore::CachedStore(std::shared_ptr<SecretStore> inner, Clock clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

// Remembers three outcomes: a value, the absence of one, and a failure, the last for kFailureTtl
// only. The lock is held across the inner read, so threads that ask for the same stored name at
// once cause one read, not several.
std::expected<std::optional<SecretBytes>, ClientError> CachedStore::get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(name); it != values_.end()) {
    // An empty optional in the map means known to be absent, unlike a name that isn't in the map.
    if (!it->second) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(it->second->clone());
  }
  if (auto it = failures_.find(name); it != failures_.end() && clock_() - it->second.at < kFailureTtl)
    return std::unexpected(it->second.error);
  auto r = inner_->get(name);
  if (!r) {
    failures_.insert_or_assign(std::string(name), Failure{clock_(), r.error()});
    return std::unexpected(std::move(r.error()));
  }
  if (auto it = failures_.find(name); it != failures_.end()) failures_.erase(it);
  // Cloned because the secret goes two ways: one copy stays in the map, the original moves to the
  // caller.
  std::optional<SecretBytes> copy;
  if (*r) copy = (*r)->clone();
  values_.insert_or_assign(std::string(name), std::move(copy));
  return std::move(*r);
}

// The inner store is written first; if that fails, the cache keeps what it had. On success an old
// failure is dropped and the new value cached, so the next get sees it without a read.
std::expected<void, ClientError> CachedStore::set(std::string_view name, kyv_base::ByteView secret) {
  std::lock_guard lock(mu_);
  KYV_TRY(inner_->set(name, secret));
  if (auto it = failures_.find(name); it != failures_.end()) failures_.erase(it);
  values_.insert_or_assign(std::string(name), std::optional<SecretBytes>(SecretBytes(secret)));
  return {};
}

std::expected<void, ClientError> CachedStore::delete_(std::string_view name) {
  std::lock_guard lock(mu_);
  KYV_TRY(inner_->delete_(name));
  if (auto it = failures_.find(name); it != failures_.end()) failures_.erase(it);
  // Absence is recorded rather than the name erased, so the next get answers without asking the
  // inner store.
  values_.insert_or_assign(std::string(name), std::optional<SecretBytes>());
  return {};
}

std::shared_ptr<SecretStore> os_keychain() {
  // A function-local static: made once, even when several threads ask at the same time.
  static const std::shared_ptr<SecretStore> store = std::make_shared<CachedStore>(std::make_shared<OsKeychain>());
  return store;
}

// ---- Key references

std::expected<KeyRef, ClientError> KeyRef::parse(std::string_view text) {
  constexpr std::string_view kPrefix = "keychain:";
  // Text without the prefix is taken as a path as it stands, with no check that the file exists.
  if (!text.starts_with(kPrefix)) return KeyRef::file(std::filesystem::path(std::string(text)));
  auto bad = [&] {
    return std::unexpected(ClientError::config(fmt::format("invalid key reference {}", detail::debug_quoted(text))));
  };
  const auto rest = text.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto org = rest.substr(0, slash);
  const auto id = rest.substr(slash + 1);
  // An id is 32 hex digits, that is 16 bytes. The split was made at the first slash, so a second
  // one lands in the id and fails the hex test below.
  if (!Identifier::is_valid(org) || id.size() != 32) return bad();
  std::string lower;
  for (char c : id) {
    if (!detail::is_hex(c)) return bad();
    // Lowered because entry names are built from hex_encode's output, and load_signing compares
    // the id with it.
    lower += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return KeyRef::keychain(std::string(org), std::move(lower));
}

std::string KeyRef::to_string() const {
  if (const auto* k = as_keychain()) return fmt::format("keychain:{}/{}", k->org, k->key_id);
  return std::get<File>(v_).path.string();
}

// ---- Keys

std::string signing_entry(std::string_view org, std::string_view key_id_hex) {
  return fmt::format("{}/{}", org, key_id_hex);
}
// The letter k is no hex digit, so the kem- part keeps these names apart from the signing entries
// of the same organization.
std::string kem_entry(std::string_view org, std::string_view key_id_hex) {
  return fmt::format("{}/kem-{}", org, key_id_hex);
}

std::expected<StoredKey, ClientError> store_key(SecretStore& store, std::string_view org,
                                                const kyv_crypto::keys::SigningKey& key) {
  // The entry name is checked before anything is written.
  if (!Identifier::is_valid(org)) return std::unexpected(invalid_org(org));
  auto vk = key.verifying_key();
  std::string id = kyv_base::hex_encode(vk.key_id());
  const SecretBytes content = signing_content(key);
  KYV_TRY(store.set(signing_entry(org, id), content));
  return StoredKey{std::string(org), std::move(id), std::move(vk)};
}

// Uses the same layout as signing_content, under the kem_entry name. The id returned is the one
// load_kem needs to find the entry again.
std::expected<std::string, ClientError> store_kem(SecretStore& store, std::string_view org,
                                                  const kyv_crypto::keys::KemSecretKey& key) {
  if (!Identifier::is_valid(org)) return std::unexpected(invalid_org(org));
  std::string id = kyv_base::hex_encode(key.public_key().key_id());
  const SecretBytes secret = key.to_bytes();
  SecretBytes content(secret.size() + 1);
  content[0] = static_cast<std::uint8_t>(key.kind_code() + 1);
  std::copy(secret.begin(), secret.end(), content.begin() + 1);
  KYV_TRY(store.set(kem_entry(org, id), content));
  return id;
}

std::expected<StoredKey, ClientError> generate_in_keychain(SecretStore& store, std::string_view org) {
  // store_key checks this too, but here it saves making a key that could not be stored.
  if (!Identifier::is_valid(org)) return std::unexpected(invalid_org(org));
  return store_key(store, org, kyv_crypto::keys::SigningKey::generate_max());
}

namespace {

std::expected<std::pair<Identifier, kyv_crypto::keys::SigningKey>, ClientError> load_file(
    const std::filesystem::path& path) {
  auto loaded = kyv_core::keyfile::load_signing_key(path);
  if (!loaded)
    return std::unexpected(ClientError::config(fmt::format("loading {}: {}", path.string(), loaded.error().message())));
  return std::move(*loaded);
}

}  // namespace

std::expected<StoredKey, ClientError> import_file(SecretStore& store, const std::filesystem::path& path) {
  KYV_TRY_LET(loaded, load_file(path));
  return store_key(store, loaded.first.as_str(), loaded.second);
}

std::expected<std::pair<Identifier, kyv_crypto::keys::SigningKey>, ClientError> load_signing(SecretStore& store,
                                                                                            const KeyRef& ref) {
  const auto* k = ref.as_keychain();
  if (!k) return load_file(ref.as_file()->path);
  KYV_TRY_LET(content, store.get(signing_entry(k->org, k->key_id)));
  if (!content)
    return std::unexpected(ClientError::config(fmt::format("signing key {} is not in this computer's keychain", k->key_id)));
  auto org = Identifier::new_(k->org);
  if (!org) return std::unexpected(invalid_org(k->org));
  const auto bad = ClientError::other("the keychain entry is not a valid KYV signing key");
  const SecretBytes& c = *content;
  // Codes 0 to 5 are stored as 1 to 6. Emptiness is tested first, as c[0] needs a byte to read.
  if (c.empty() || c[0] < 1 || c[0] > 6) return std::unexpected(bad);
  auto key = kyv_crypto::keys::SigningKey::from_secret_bytes(static_cast<std::uint8_t>(c[0] - 1), c.view().subspan(1));
  // An entry that parses but holds another key than its name says is refused, so a caller doesn't
  // sign with a key it didn't ask for.
  if (!key || kyv_base::hex_encode(key->verifying_key().key_id()) != k->key_id) return std::unexpected(bad);
  return std::pair{std::move(*org), std::move(*key)};
}

std::expected<kyv_crypto::keys::KemSecretKey, ClientError> load_kem(SecretStore& store, std::string_view org,
                                                                    std::string_view key_id) {
  KYV_TRY_LET(content, store.get(kem_entry(org, key_id)));
  if (!content)
    return std::unexpected(ClientError::config(fmt::format("encryption key {} is not in this computer's keychain", key_id)));
  const auto bad = ClientError::other("the keychain entry is not a valid KYV encryption key");
  const SecretBytes& c = *content;
  // 33 is the kind byte plus a 32-byte secret; the exact size also makes c[0] readable.
  if (c.size() != 33 || c[0] < 1 || c[0] > 6) return std::unexpected(bad);
  auto key = kyv_crypto::keys::KemSecretKey::from_kind_bytes(static_cast<std::uint8_t>(c[0] - 1), c.view().subspan(1));
  // key_id is compared as given, without lowering, so the caller passes it in the spelling
  // store_kem returned.
  if (!key || kyv_base::hex_encode(key->public_key().key_id()) != key_id) return std::unexpected(bad);
  return std::move(*key);
}

// For a file reference this does nothing and succeeds: the file stays on disk. Encryption entries
// aren't reached from here, as the name is built by signing_entry.
std::expected<void, ClientError> delete_(SecretStore& store, const KeyRef& ref) {
  const auto* k = ref.as_keychain();
  if (!k) return {};
  return store.delete_(signing_entry(k->org, k->key_id));
}

}  // namespace kyv_client::keystore
