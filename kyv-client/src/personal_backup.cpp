// Recovery backups of the device keys: sealed under a recovery password, read back for a
// restore.
#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_core/wiped_json.hpp"
#include "kyv_crypto/backup.hpp"
#include "kyv_client/state_file.hpp"

namespace kyv_client::personal {
namespace {

namespace json = kyv_base::json;
using kyv_base::SecretBytes;
using kyv_base::SecretText;

// 65536 bytes, the size limit handed to the reader before anything is decrypted.
constexpr std::size_t kMaxBackupFile = 1u << 16;
// The field names in the order of the array form, from v at index 0 to kem at index 4. Their
// number, 5, is the length that form must have.
constexpr std::array<std::string_view, 5> kKeys{"v", "account", "email", "signing", "kem"};

// Used once the password has opened the file, so it speaks of bad contents. A wrong password gets
// its own message.
ClientError damaged() { return ClientError::invalid("this backup is damaged"); }

// Counts UTF-8 characters by skipping continuation bytes, which have the bit pattern 10xxxxxx. The
// two bytes C3 A9 count as one, so a password of accented letters isn't credited with twice its
// length.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Code plus one, then the secret bytes, in hex.
SecretText blob_hex(std::uint8_t kind_code, const SecretBytes& secret) {
  SecretText out;
  // Two digits for each secret byte and two for the leading code: a 32-byte secret gives 66
  // characters. The digits go straight into SecretText, with no plain string in between.
  out.reserve(2 * (secret.size() + 1));
  static constexpr char kDigits[] = "0123456789abcdef";
  auto put = [&](std::uint8_t b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  };
  // Kind code 0 is written as 01 and 5 as 06. read_backup subtracts the one again, so both sides
  // must change together.
  put(static_cast<std::uint8_t>(kind_code + 1));
  for (std::uint8_t b : secret.view()) put(b);
  return out;
}

// Accepts both letter cases, though blob_hex writes lower case. Odd lengths and other characters
// give nullopt, but an empty text gives empty bytes, so callers must test the size before they
// read the first byte.
std::optional<SecretBytes> hex_secret(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

json::Result<SecretText> read_secret_text(const json::Json& v) {
  KYV_TRY_LET(s, json::JsonRead<std::string>::read(v));
  SecretText out(s.data(), s.size());
  // The JSON reader hands out an ordinary string, so that copy is wiped once SecretText holds the
  // value.
  kyv_base::cleanse(s.data(), s.size());
  return out;
}

}  // namespace

// Reads two forms of the same record, an array by position and an object by name. write_json
// produces the object form.
json::Result<BackupBody> BackupBody::read_json(const json::Json& v) {
  BackupBody b;
  if (json::is_array(v)) {
    // The exact length is required before the elements are fetched by index.
    if (json::array_size(v) != kKeys.size())
      return std::unexpected(json::JsonError(fmt::format("a backup holds {} values", kKeys.size())));
    KYV_TRY_LET(ver, json::JsonRead<std::uint32_t>::read(json::array_at(v, 0)));
    KYV_TRY_LET(account, json::JsonRead<std::string>::read(json::array_at(v, 1)));
    KYV_TRY_LET(email, json::JsonRead<std::string>::read(json::array_at(v, 2)));
    KYV_TRY_LET(signing, read_secret_text(json::array_at(v, 3)));
    KYV_TRY_LET(kem, read_secret_text(json::array_at(v, 4)));
    return BackupBody{ver, std::move(account), std::move(email), std::move(signing), std::move(kem)};
  }
  json::RecordReader r(v);
  b.v = r.req<std::uint32_t>("v");
  b.account = r.req<std::string>("account");
  b.email = r.req<std::string>("email");
  b.signing = r.req_with("signing", read_secret_text);
  b.kem = r.req_with("kem", read_secret_text);
  // The req calls hand back values and not results, so a missing or mistyped field shows up here.
  // b may not be used before this succeeds.
  KYV_TRY(r.finish());
  return b;
}

// The two secrets are passed as views, so no plain string copy of them is made here.
void BackupBody::write_json(json::RecordWriter& w) const {
  w.field("v", v)
      .field("account", account)
      .field("email", email)
      .field("signing", std::string_view(signing))
      .field("kem", std::string_view(kem));
}

// Undoes save_backup: read, decrypt, parse, decode the hex, then rebuild both keys. The returned
// keys carry the account and email of the backup, which is what makes the owner checks apply at
// sign-up.
std::expected<DeviceKeys, ClientError> read_backup(const std::filesystem::path& path, std::string_view password) {
  auto blob = state_file::read_small_file(path, kMaxBackupFile);
  if (!blob) return std::unexpected(ClientError(blob.error()));
  // A wrong password and a file that isn't a backup can't be told apart here, so the message names
  // both.
  auto plain = kyv_crypto::backup::open_with_password(kyv_base::as_bytes(password), kyv_base::as_bytes(*blob));
  if (!plain) return std::unexpected(ClientError::invalid("wrong recovery password, or not an KYV backup"));
  // Parsed by the wiping reader: the tree's copies of the secret hex texts are wiped with it.
  auto doc = kyv_core::detail::parse_wiped(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!doc) return std::unexpected(damaged());
  auto body = BackupBody::read_json(doc->root());
  if (!body) return std::unexpected(damaged());

  auto signing = hex_secret(body->signing);
  auto kem = hex_secret(body->kem);
  if (!signing || !kem) return std::unexpected(damaged());
  const SecretBytes& s = *signing;
  // The empty case is tested first, as s[0] needs a byte. Values 1 to 6 stand for kind codes 0 to
  // 5, so a first byte of 3 becomes code 2 and the rest is the secret. Its length is left to
  // from_secret_bytes.
  if (s.size() == 0 || s[0] < 1 || s[0] > 6) return std::unexpected(damaged());
  auto sk = kyv_crypto::keys::SigningKey::from_secret_bytes(static_cast<std::uint8_t>(s[0] - 1), s.view().subspan(1));
  if (!sk) return std::unexpected(damaged());
  const SecretBytes& k = *kem;
  // One code byte and 32 secret bytes make 33.
  if (k.size() != 33 || k[0] < 1 || k[0] > 6) return std::unexpected(damaged());
  auto kk = kyv_crypto::keys::KemSecretKey::from_kind_bytes(static_cast<std::uint8_t>(k[0] - 1), k.view().subspan(1));
  if (!kk) return std::unexpected(damaged());
  // Keys that decode well but are of another kind are refused too, so a restored device has the
  // Max signing form and the ML-KEM-1024 with P-384 kind.
  if (sk->form() != kyv_crypto::keys::SigningForm::Max || kk->kind_code() != kyv_crypto::keys::kind::Mlkem1024P384)
    return std::unexpected(damaged());
  return DeviceKeys{std::move(*sk), std::move(*kk), std::move(body->account), std::move(body->email)};
}

}  // namespace kyv_client::personal

namespace kyv_client::client {

// The password length is tested before the presence prompt, so a short one is refused without
// asking the user for anything.
std::expected<void, ClientError> Client::save_backup(const std::filesystem::path& path,
                                                     std::string_view password) const {
  if (personal::scalar_count(password) < personal::kMinBackupPasswordChars)
    return std::unexpected(ClientError::config(
        fmt::format("use a recovery password of at least {} characters", personal::kMinBackupPasswordChars)));
  if (presence_) KYV_TRY(presence_->require_blocking(true, "save a backup of your keys"));
  KYV_TRY_LET(acc, account_config());
  KYV_TRY_LET(d, device());
  // The signing and KEM keys are written with their kind codes, so read_backup can tell which kind
  // to rebuild.
  const personal::BackupBody body{1, d.account, acc.get().email,
                                  personal::blob_hex(d.signing.kind_code(), d.signing.to_secret_bytes()),
                                  personal::blob_hex(d.kem.kind_code(), d.kem.to_bytes())};
  // The JSON holds both secret keys in hex, so it is built as SecretText. The sealed bytes alone
  // reach the disk.
  const kyv_base::SecretText text = kyv_base::json::to_secret_text(body);
  auto sealed = kyv_crypto::backup::seal_with_password(kyv_base::as_bytes(password), kyv_base::as_bytes(text),
                                                       kyv_crypto::backup::kClientParams);
  if (!sealed) return std::unexpected(ClientError::other(sealed.error().message()));
  return personal::write_private(path, *sealed);
}

}  // namespace kyv_client::client
