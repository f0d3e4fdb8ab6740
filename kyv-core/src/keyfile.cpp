#include "kyv_core/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "fs_util.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/utf8.hpp"

namespace kyv_core::keyfile {

using error::CoreError;
using kyv_format::error::IoError;
namespace json = kyv_base::json;

namespace {

constexpr std::array<std::string_view, 12> kJsonNames = {
    "ed25519-secret",         "ed25519-public",        "ed25519-mldsa65-secret",        "ed25519-mldsa65-public",
    "x25519-secret",          "x25519-public",         "xwing-secret",                  "xwing-public",
    "ed25519-mldsa87-slhdsa-secret", "ed25519-mldsa87-slhdsa-public", "mlkem1024-p384-secret", "mlkem1024-p384-public",
};
constexpr std::array<std::string_view, 12> kDisplayNames = {
    "Ed25519Secret", "Ed25519Public", "HybridSigningSecret", "HybridSigningPublic", "X25519Secret", "X25519Public",
    "XWingSecret",   "XWingPublic",   "MaxSigningSecret",    "MaxSigningPublic",    "MaxKemSecret", "MaxKemPublic",
};
constexpr std::array<std::uint8_t, 6> kKinds = {0, 3, 1, 2, 5, 4};

std::unexpected<CoreError> invalid(std::string text) { return std::unexpected(CoreError::invalid_key_file(std::move(text))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<kyv_base::SecretVec> hex_to_secret(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  kyv_base::SecretVec out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = std::uint8_t(hi << 4 | lo);
  }
  return out;
}

void append_text(kyv_base::SecretVec& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The parse tree keeps its own copy of the key text: wipe it before the tree goes.
void wipe_key_text(const json::Document& doc) {
  const json::Json* v = json::find(doc.root(), "key");
  if (!v || !v->is_string()) return;
  auto& s = const_cast<json::Json*>(v)->get_ref<std::string&>();
  kyv_base::cleanse(s.data(), s.size());
}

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

std::expected<Loaded, CoreError> read(const std::filesystem::path& path, const std::array<KeyType, 3>& acceptable) {
  // Non-blocking so that a FIFO cannot stall the open; the type check then refuses it.
  Opened f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(CoreError(IoError::from_errno(errno)));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(CoreError(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
  if (st.st_size > off_t(kMaxFileSize)) return invalid("file too large");

  // One byte more than allowed, in case the file grew since the check.
  kyv_base::SecretVec text(kMaxFileSize + 1);
  std::size_t len = 0;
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

  auto doc = json::parse(kyv_base::as_chars(bytes));
  if (!doc) return invalid(doc.error().message());
  struct WipeDoc {
    const json::Document& d;
    ~WipeDoc() { wipe_key_text(d); }
  } wipe_doc{*doc};

  json::RecordReader r(doc->root());
  const auto version = r.req<std::uint32_t>("kyv_key");
  const auto type_index = r.req_with("type", [](const json::Json& v) { return json::read_variant(v, kJsonNames); });
  auto owner_text = r.req<std::string>("owner");
  auto key_id = r.req<std::string>("key_id");
  // Read in place (no copy of the key text); a missing or non-text value is reported through req.
  const json::Json* key_value = r.raw("key");
  if (!key_value || !key_value->is_string()) (void)r.req<std::string>("key");
  if (auto fin = r.finish(); !fin) return invalid(fin.error().message());
  const auto& key_text = key_value->get_ref<const std::string&>();

  if (version != kVersion) return invalid(fmt::format("unsupported key file version {}", version));
  const auto type = static_cast<KeyType>(type_index);
  if (std::find(acceptable.begin(), acceptable.end(), type) == acceptable.end())
    return invalid(fmt::format("expected one of [{}, {}, {}], found {}", display_name(acceptable[0]),
                               display_name(acceptable[1]), display_name(acceptable[2]), display_name(type)));
  auto owner = Identifier::new_(owner_text);
  if (!owner) return invalid("invalid owner");
  auto key = hex_to_secret(key_text);
  if (!key) return invalid("invalid key encoding");
  return Loaded{std::move(*owner), std::move(*key), std::move(key_id), type};
}

std::expected<void, CoreError> check_id(std::string_view text, const kyv_crypto::keys::KeyId& key_id) {
  if (text != kyv_crypto::keys::hex16(key_id)) return invalid("key_id does not match key");
  return {};
}

std::filesystem::path with_suffix(const std::filesystem::path& base, std::string_view suffix) {
  std::string s = base.native();
  s += '.';
  s += suffix;
  return std::filesystem::path(std::move(s));
}

namespace {

struct Written {
  dev_t dev;
  ino_t ino;
};

std::expected<Written, CoreError> write_file(const std::filesystem::path& path, KeyType type, const Identifier& owner,
                                             const kyv_crypto::keys::KeyId& key_id, kyv_base::ByteView key) {
  // The text holds the key in hex: build it in a wiping buffer sized up front.
  kyv_base::SecretVec text;
  text.reserve(160 + owner.size() + 2 * key.size());
  append_text(text, "{\n  \"kyv_key\": 1,\n  \"type\": \"");
  append_text(text, json_name(type));
  append_text(text, "\",\n  \"owner\": ");
  std::string owner_json;
  json::write_string(owner_json, owner.as_str());
  append_text(text, owner_json);
  append_text(text, ",\n  \"key_id\": \"");
  append_text(text, kyv_crypto::keys::hex16(key_id));
  append_text(text, "\",\n  \"key\": \"");
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : key) {
    text.push_back(std::uint8_t(kDigits[b >> 4]));
    text.push_back(std::uint8_t(kDigits[b & 15]));
  }
  append_text(text, "\"\n}\n");

  const bool secret = is_secret(type);
  const auto dir = detail::parent_dir(path);
  auto tmp = detail::create_temp(dir, ".kyv-key-", secret ? 0600 : 0666);
  if (!tmp) return std::unexpected(CoreError(tmp.error()));
  struct Cleanup {
    detail::TempFile& t;
    bool keep = false;
    ~Cleanup() {
      if (t.fd >= 0) ::close(t.fd);
      if (!keep) ::unlink(t.path.c_str());
    }
  } cleanup{*tmp};

  auto fail = [](int err) { return std::unexpected(CoreError(IoError::from_errno(err))); };
  // Exactly 0600 for secrets, whatever the file-creation mask says.
  if (secret && ::fchmod(tmp->fd, 0600) != 0) return fail(errno);
  if (auto w = detail::write_fd(tmp->fd, text.data(), text.size()); !w) return std::unexpected(CoreError(w.error()));
  if (::fsync(tmp->fd) != 0) return fail(errno);
  struct stat st;
  if (::fstat(tmp->fd, &st) != 0) return fail(errno);
  const int fd = tmp->fd;
  tmp->fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (auto m = detail::move_no_replace(tmp->path, path); !m) return std::unexpected(CoreError(m.error()));
  cleanup.keep = true;
  detail::sync_dir(dir);
  return Written{st.st_dev, st.st_ino};
}

}  // namespace

std::expected<void, CoreError> write(const std::filesystem::path& path, KeyType type, const Identifier& owner,
                                     const kyv_crypto::keys::KeyId& key_id, kyv_base::ByteView key) {
  auto w = write_file(path, type, owner, key_id, key);
  if (!w) return std::unexpected(w.error());
  return {};
}

std::expected<void, CoreError> write_kem_pair(const std::filesystem::path& base, const Identifier& owner,
                                              const kyv_crypto::keys::KemSecretKey& key) {
  KeyType secret_type, public_type;
  switch (key.kind_code()) {
    case kyv_crypto::keys::kind::X25519: secret_type = KeyType::X25519Secret; break;
    case kyv_crypto::keys::kind::XWing: secret_type = KeyType::XWingSecret; break;
    default: secret_type = KeyType::MaxKemSecret; break;
  }
  public_type = static_cast<KeyType>(static_cast<std::uint8_t>(secret_type) + 1);
  const auto pub = key.to_public();
  const auto id = pub.key_id();

  const auto secret_path = with_suffix(base, "kem.key");
  auto written = [&] {
    auto secret = key.to_bytes();
    return write_file(secret_path, secret_type, owner, id, secret);
  }();
  if (!written) return std::unexpected(written.error());

  auto second = write_file(with_suffix(base, "kem.pub"), public_type, owner, id, pub.bytes());
  if (!second) {
    // Take back the secret file, but only if it is still the one written above.
    struct stat st;
    if (::lstat(secret_path.c_str(), &st) == 0 && st.st_dev == written->dev && st.st_ino == written->ino)
      ::unlink(secret_path.c_str());
    return std::unexpected(second.error());
  }
  return {};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::SigningKey>, CoreError> load_signing_key(
    const std::filesystem::path& path) {
  auto l = read(path, {KeyType::Ed25519Secret, KeyType::HybridSigningSecret, KeyType::MaxSigningSecret});
  if (!l) return std::unexpected(l.error());
  auto key = kyv_crypto::keys::SigningKey::from_secret_bytes(kind_code(l->type), l->key);
  if (!key) return invalid("invalid key");
  if (auto c = check_id(l->key_id, key->verifying_key().key_id()); !c) return std::unexpected(c.error());
  return std::pair{std::move(l->owner), std::move(*key)};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::VerifyingKey>, CoreError> load_verifying_key(
    const std::filesystem::path& path) {
  auto l = read(path, {KeyType::Ed25519Public, KeyType::HybridSigningPublic, KeyType::MaxSigningPublic});
  if (!l) return std::unexpected(l.error());
  auto key = kyv_crypto::keys::VerifyingKey::from_kind_bytes(kind_code(l->type), l->key);
  if (!key) return std::unexpected(CoreError(key.error()));
  if (auto c = check_id(l->key_id, key->key_id()); !c) return std::unexpected(c.error());
  return std::pair{std::move(l->owner), std::move(*key)};
}

std::expected<std::pair<Identifier, kyv_crypto::keys::KemPublicKey>, CoreError> load_kem_public(
    const std::filesystem::path& path) {
  auto l = read(path, {KeyType::X25519Public, KeyType::XWingPublic, KeyType::MaxKemPublic});
  if (!l) return std::unexpected(l.error());
  auto key = kyv_crypto::keys::KemPublicKey::from_kind_bytes(kind_code(l->type), l->key);
  if (!key) return std::unexpected(CoreError(key.error()));
  if (auto c = check_id(l->key_id, key->key_id()); !c) return std::unexpected(c.error());
  return std::pair{std::move(l->owner), std::move(*key)};
}

}  // namespace kyv_core::keyfile
