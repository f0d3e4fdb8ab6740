/*
 * Reads and writes key files: small JSON records with a version, a key type, an owner, a key id
 * and the key in hex. For writing, text_of builds the text in wiping storage and write_file puts
 * it in a temporary file, then moves that to its name without replacing one. For loading, read
 * bounds and decodes the file and checks its type against the caller's list; the loader then
 * builds the key object and compares its id with the stored text. The tables are indexed by
 * KeyType and must change together with it.
 */
#include "kyv_core/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "kyv_core/fs_util.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"
#include "kyv_base/utf8.hpp"
#include "text_util.hpp"
#include "kyv_core/wiped_json.hpp"

namespace kyv_core::keyfile {

using error::CoreError;
using kyv_format::error::IoError;
namespace json = kyv_base::json;

namespace {

// The position is the numeric KeyType: parse casts the matched index straight to the enum, and
// json_name goes the other way. Secret and public types alternate, secret first, which kind_code
// and kem_pair_files rely on.
constexpr std::array<std::string_view, 12> kJsonNames = {
    "ed25519-secret",         "ed25519-public",        "ed25519-mldsa65-secret",        "ed25519-mldsa65-public",
    "x25519-secret",          "x25519-public",         "xwing-secret",                  "xwing-public",
    "ed25519-mldsa87-slhdsa-secret", "ed25519-mldsa87-slhdsa-public", "mlkem1024-p384-secret", "mlkem1024-p384-public",
};
constexpr std::array<std::string_view, 12> kDisplayNames = {
    "Ed25519Secret", "Ed25519Public", "HybridSigningSecret", "HybridSigningPublic", "X25519Secret", "X25519Public",
    "XWingSecret",   "XWingPublic",   "MaxSigningSecret",    "MaxSigningPublic",    "MaxKemSecret", "MaxKemPublic",
};
// One entry for each secret and public pair, so the index is the type halved: XWingSecret is 6 and
// XWingPublic is 7, and both give entry 3, code 2.
constexpr std::array<std::uint8_t, 6> kKinds = {0, 3, 1, 2, 5, 4};

std::unexpected<CoreError> invalid(std::string text) { return std::unexpected(CoreError::invalid_key_file(std::move(text))); }

// Empty input yields an empty key rather than a failure, which leaves the length to the key
// constructors. An odd length or a non-hex character gives nullopt; "3f" becomes 3 << 4 | 15 = 63.
std::optional<kyv_base::SecretVec> hex_to_secret(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  kyv_base::SecretVec out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = detail::hex_digit(s[2 * i]), lo = detail::hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = std::uint8_t(hi << 4 | lo);
  }
  return out;
}

void append_text(kyv_base::SecretVec& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

struct Opened {
  int fd;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string_view json_name(KeyType t) noexcept { return kJsonNames[static_cast<std::size_t>(t)]; }
std::string_view display_name(KeyType t) noexcept { return kDisplayNames[static_cast<std::size_t>(t)]; }
std::uint8_t kind_code(KeyType t) noexcept { return kKinds[static_cast<std::size_t>(t) / 2]; }

// The reader holds back problems with the fields until finish, so the fields mean nothing before
// that succeeds. An unknown version number passes here; read compares it with kVersion.
std::expected<KeyFile, CoreError> KeyFile::parse(std::string_view text) {
  auto doc = detail::parse_wiped(text);
  if (!doc) return invalid(doc.error().message());
  json::RecordReader r(doc->root());
  KeyFile f;
  f.version = r.req<std::uint32_t>("kyv_key");
  f.type = static_cast<KeyType>(
      r.req_with("type", [](const json::Json& v) { return json::read_variant(v, kJsonNames); }));
  f.owner = r.req<std::string>("owner");
  f.key_id = r.req<std::string>("key_id");
  // Copied straight from the tree into wiping storage; a missing or non-text value is
  // reported through req, which copies nothing then.
  const json::Json* key = r.raw("key");
  if (key && key->is_string()) {
    const auto& hex = key->get_ref<const std::string&>();
    f.key.assign(hex.begin(), hex.end());
  } else {
    (void)r.req<std::string>("key");
  }
  if (auto fin = r.finish(); !fin) return invalid(fin.error().message());
  return f;
}

kyv_base::SecretVec KeyFile::to_text() const {
  std::string owner_json, key_id_json;
  json::write_string(owner_json, owner);
  json::write_string(key_id_json, key_id);
  kyv_base::SecretVec text;
  // Sized up front so the buffer holding the key never moves.
  text.reserve(96 + json_name(type).size() + owner_json.size() + key_id_json.size() + key.size());
  // The fixed text comes to 72 bytes and the version to at most 10 digits, which fits in the 96
  // reserved. A new field needs a larger figure, or the buffer could move while it holds the key.
  append_text(text, fmt::format("{{\n  \"kyv_key\": {},\n  \"type\": \"", version));
  append_text(text, json_name(type));
  append_text(text, "\",\n  \"owner\": ");
  append_text(text, owner_json);
  append_text(text, ",\n  \"key_id\": ");
  append_text(text, key_id_json);
  append_text(text, ",\n  \"key\": \"");
  text.insert(text.end(), key.begin(), key.end());
  append_text(text, "\"\n}\n");
  return text;
}

// Returns the decoded key with its owner and type, and the key id as stored text. The id is not
// compared with the key here, so a loader must pass it to check_id.
std::expected<Loaded, CoreError> read(const std::filesystem::path& path, const std::array<KeyType, 3>& acceptable) {
  // Non-blocking so that a FIFO cannot stall the open; the type check then refuses it.
  Opened f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(CoreError(IoError::from_errno(errno)));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(CoreError(IoError::from_errno(errno)));
  // A folder cannot be read, and says so as the system does; any other kind of file that is
  // not a regular one is refused before a read could stall or flood.
  if (S_ISDIR(st.st_mode)) return std::unexpected(CoreError(IoError::from_errno(EISDIR)));
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
  if (st.st_size > off_t(kMaxFileSize)) return invalid("file too large");

  // One byte more than allowed, in case the file grew since the check.
  kyv_base::SecretVec text(kMaxFileSize + 1);
  std::size_t len = 0;
  // Stops at end of file or when the buffer is full; a full buffer means kMaxFileSize + 1 bytes,
  // which the test after the loop refuses.
  while (len < text.size()) {
    ssize_t n = ::read(f.fd, text.data() + len, text.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    len += std::size_t(n);
  }
  if (len > kMaxFileSize) return invalid("file too large");
  const kyv_base::ByteView bytes(text.data(), len);
  if (!kyv_base::utf8::valid(kyv_base::as_chars(bytes)))
    return std::unexpected(CoreError(IoError::other("stream did not contain valid UTF-8")));

  KYV_TRY_LET(file, KeyFile::parse(kyv_base::as_chars(bytes)));
  if (file.version != kVersion) return invalid(fmt::format("unsupported key file version {}", file.version));
  const auto type = file.type;
  // Keeps a public key file from being loaded where a secret one is needed, and a signing key from
  // standing in for a KEM key.
  if (std::find(acceptable.begin(), acceptable.end(), type) == acceptable.end())
    return invalid(fmt::format("expected one of [{}, {}, {}], found {}", display_name(acceptable[0]),
                               display_name(acceptable[1]), display_name(acceptable[2]), display_name(type)));
  auto owner = Identifier::new_(file.owner);
  if (!owner) return invalid("invalid owner");
  auto key = hex_to_secret(kyv_base::as_chars(file.key));
  if (!key) return invalid("invalid key encoding");
  return Loaded{std::move(*owner), std::move(*key), std::move(file.key_id), type};
}

// Ties the stored id to the key it came with. The texts are compared exactly, so an id in another
// letter case is a mismatch.
std::expected<void, CoreError> check_id(std::string_view text, const kyv_crypto::keys::KeyId& key_id) {
  if (text != kyv_crypto::keys::hex16(key_id)) return invalid("key_id does not match key");
  return {};
}

// Appends rather than replacing an extension: base acme.v1 with kem.key gives acme.v1.kem.key.
std::filesystem::path with_suffix(const std::filesystem::path& base, std::string_view suffix) {
  std::string s = base.native();
  s += '.';
  s += suffix;
  return std::filesystem::path(std::move(s));
}

namespace {

// Device and inode number identify the file itself, which lets write_kem_pair recognise it later
// even if the name has been reused.
struct Written {
  dev_t dev;
  ino_t ino;
};

// Goes by way of a temporary file so that path does not show a half-written key, and fails if the
// name already exists. The result identifies the placed file.
[[nodiscard]]
std::expected<Written, CoreError> write_file(const std::filesystem::path& path, KeyType type,
                                             const kyv_base::SecretVec& text) {
  const bool secret = is_secret(type);
  const auto dir = detail::parent_dir(path);
  // Created beside the target because neither a rename nor a hard link can cross file systems. The
  // 0666 for a public key is narrowed by the creation mask: 022 leaves 0644.
  KYV_TRY_LET(tmp, detail::create_temp(dir, ".kyv-key-", secret ? 0600 : 0666));
  struct Cleanup {
    detail::TempFile& t;
    bool keep = false;
    ~Cleanup() {
      if (t.fd >= 0) ::close(t.fd);
      if (!keep) ::unlink(t.path.c_str());
    }
  } cleanup{tmp};

  auto fail = [](int err) { return std::unexpected(CoreError(IoError::from_errno(err))); };
  // Exactly 0600 for secrets, whatever the file-creation mask says.
  if (secret && ::fchmod(tmp.fd, 0600) != 0) return fail(errno);
  KYV_TRY(detail::write_fd(tmp.fd, text.data(), text.size()));
  if (::fsync(tmp.fd) != 0) return fail(errno);
  struct stat st;
  // Taken while the descriptor is open; the move keeps the inode, so the numbers also hold for the
  // file at path.
  if (::fstat(tmp.fd, &st) != 0) return fail(errno);
  const int fd = tmp.fd;
  // Cleared before the close, so that Cleanup does not close the same number again if close
  // reports an error.
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  KYV_TRY(detail::move_no_replace(tmp.path, path));
  cleanup.keep = true;
  // Not written until it lasts where it went: what was placed is taken back.
  if (auto synced = detail::sync_dir(dir); !synced) {
    ::unlink(path.c_str());
    return std::unexpected(CoreError(synced.error()));
  }
  return Written{st.st_dev, st.st_ino};
}

}  // namespace

kyv_base::SecretVec text_of(KeyType type, const Identifier& owner, const kyv_crypto::keys::KeyId& key_id,
                            kyv_base::ByteView key) {
  KeyFile file{.version = kVersion,
               .type = type,
               .owner = std::string(owner.as_str()),
               .key_id = kyv_crypto::keys::hex16(key_id),
               .key = {}};
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first: 0xa7 gives a, then 7. Reserving twice the key
  // size keeps the hex from being moved as it grows.
  file.key.reserve(2 * key.size());
  for (std::uint8_t b : key) {
    file.key.push_back(std::uint8_t(kDigits[b >> 4]));
    file.key.push_back(std::uint8_t(kDigits[b & 15]));
  }
  return file.to_text();
}

std::expected<void, CoreError> write(const std::filesystem::path& path, KeyType type, const Identifier& owner,
                                     const kyv_crypto::keys::KeyId& key_id, kyv_base::ByteView key) {
  KYV_TRY(write_file(path, type, text_of(type, owner, key_id, key)));
  return {};
}

std::array<PairFile, 2> kem_pair_files(const std::filesystem::path& base, const Identifier& owner,
                                       const kyv_crypto::keys::KemSecretKey& key) {
  KeyType secret_type;
  switch (key.kind_code()) {
    case kyv_crypto::keys::kind::X25519: secret_type = KeyType::X25519Secret; break;
    case kyv_crypto::keys::kind::XWing: secret_type = KeyType::XWingSecret; break;
    // Any other kind is taken for the maximum KEM, so a new kind needs its own case above.
    default: secret_type = KeyType::MaxKemSecret; break;
  }
  // A public type directly follows its secret one: X25519Secret is 4 and X25519Public is 5.
  const auto public_type = static_cast<KeyType>(static_cast<std::uint8_t>(secret_type) + 1);
  const auto pub = key.to_public();
  // Both files carry the id of the public half, which is what load_kem_public recomputes and
  // checks.
  const auto id = pub.key_id();
  auto secret = key.to_bytes();
  return {PairFile{with_suffix(base, "kem.key"), secret_type, text_of(secret_type, owner, id, secret)},
          PairFile{with_suffix(base, "kem.pub"), public_type, text_of(public_type, owner, id, pub.bytes())}};
}

// If the public file cannot be placed, for instance because its name is taken, the secret file is
// taken back, so that it does not block a retry.
std::expected<void, CoreError> write_kem_pair(const std::filesystem::path& base, const Identifier& owner,
                                              const kyv_crypto::keys::KemSecretKey& key) {
  const auto files = kem_pair_files(base, owner, key);
  const auto& secret_path = files[0].path;
  KYV_TRY_LET(written, write_file(secret_path, files[0].type, files[0].text));

  auto second = write_file(files[1].path, files[1].type, files[1].text);
  if (!second) {
    // Take back the secret file, but only if it is still the one written above.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link put there since has its own inode and is
    // left alone.
    if (::lstat(secret_path.c_str(), &st) == 0 && st.st_dev == written.dev && st.st_ino == written.ino)
      ::unlink(secret_path.c_str());
    return std::unexpected(second.error());
  }
  return {};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::SigningKey>, CoreError> load_signing_key(
    const std::filesystem::path& path) {
  KYV_TRY_LET(l, read(path, {KeyType::Ed25519Secret, KeyType::HybridSigningSecret, KeyType::MaxSigningSecret}));
  auto key = kyv_crypto::keys::SigningKey::from_secret_bytes(kind_code(l.type), l.key);
  if (!key) return invalid("invalid key");
  // The id is recomputed from the verifying half of the decoded secret, so a key and an id that do
  // not belong together are refused.
  KYV_TRY(check_id(l.key_id, key->verifying_key().key_id()));
  return std::pair{std::move(l.owner), std::move(*key)};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::VerifyingKey>, CoreError> load_verifying_key(
    const std::filesystem::path& path) {
  KYV_TRY_LET(l, read(path, {KeyType::Ed25519Public, KeyType::HybridSigningPublic, KeyType::MaxSigningPublic}));
  KYV_TRY_LET(key, kyv_crypto::keys::VerifyingKey::from_kind_bytes(kind_code(l.type), l.key));
  KYV_TRY(check_id(l.key_id, key.key_id()));
  return std::pair{std::move(l.owner), std::move(key)};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::KemPublicKey>, CoreError> load_kem_public(
    const std::filesystem::path& path) {
  KYV_TRY_LET(l, read(path, {KeyType::X25519Public, KeyType::XWingPublic, KeyType::MaxKemPublic}));
  KYV_TRY_LET(key, kyv_crypto::keys::KemPublicKey::from_kind_bytes(kind_code(l.type), l.key));
  KYV_TRY(check_id(l.key_id, key.key_id()));
  return std::pair{std::move(l.owner), std::move(key)};
}

}  // namespace kyv_core::keyfile
