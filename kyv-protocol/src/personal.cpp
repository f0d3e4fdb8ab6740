/*
 * Signs account requests with a device's key and sends them. send_signed checks the base address,
 * has sign_request sign the text laid out by request_message, and attaches the result as the
 * headers built by RequestAuth. The signature covers a hash of the body, so the body must not
 * change between signing and sending. signup_nonce stands apart from this path: it condenses the
 * two public keys of a sign-up into one hex string.
 */
#include "kyv_protocol/personal.hpp"

#include <fmt/format.h>
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_protocol::personal {
namespace {

bool has_control_byte(std::string_view s) {
  for (char ch : s) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative
    // and refuse them as control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string SignError::message() const {
  // A crypto error takes precedence over the field name, and "request" fills in when neither is
  // set.
  if (crypto_) return crypto_->message();
  return fmt::format("the {} contains a control character", field_ ? field_ : "request");
}

// Builds seven lines joined by '\n', with none at the end: method, path, body hash, time, nonce,
// account, key id. The verifier has to rebuild the text byte for byte, so neither order nor
// encoding may change on one side alone.
std::string request_message(std::string_view method, std::string_view path, kyv_base::ByteView body,
                            std::string_view account, const Id16& key_id, std::int64_t time, const Id16& nonce) {
  std::string m(method);
  // "post" and "POST" therefore sign alike. The conversion is ASCII only and does not depend on
  // the locale.
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // An empty body is hashed too, so this line is never blank.
  auto digest = kyv_crypto::hash::sha256(body);
  std::string out;
  out.reserve(m.size() + path.size() + account.size() + 160);
  out += m;
  out += '\n';
  out += path;
  out += '\n';
  out += kyv_base::hex_encode(digest);
  out += '\n';
  out += fmt::format("{}", time);
  out += '\n';
  out += kyv_base::hex_encode(nonce);
  out += '\n';
  out += account;
  out += '\n';
  out += kyv_base::hex_encode(key_id);
  return out;
}

[[nodiscard]] std::expected<RequestAuth, SignError> sign_request(const kyv_crypto::keys::SigningKey& key, std::string_view account,
                                                   std::string_view method, std::string_view path,
                                                   kyv_base::ByteView body, std::int64_t time) {
  // Line breaks separate the signed fields. One inside a path or account could shift the fields,
  // so that two different requests gave the same text.
  if (has_control_byte(method)) return std::unexpected(SignError::control_character("method"));
  if (has_control_byte(path)) return std::unexpected(SignError::control_character("path"));
  if (has_control_byte(account)) return std::unexpected(SignError::control_character("account id"));

  const Id16 key_id = key.verifying_key().key_id();
  const Id16 nonce = kyv_base::random_array<16>();
  const std::string msg = request_message(method, path, body, account, key_id, time, nonce);
  auto sig = kyv_crypto::context::sign_context(key, kyv_crypto::context::ContextKind::AccountRequest,
                                               kyv_base::as_bytes(msg));
  if (!sig) return std::unexpected(SignError::crypto(sig.error()));
  // Time and nonce are the very values that were signed; the server needs them to rebuild the
  // text.
  return RequestAuth{std::string(account), std::move(*sig), key_id, time, nonce};
}

std::array<std::pair<std::string_view, std::string>, 5> RequestAuth::headers() const {
  return {{
      {kHeaderAccount, account},
      {kHeaderKeyId, kyv_base::hex_encode(key_id)},
      {kHeaderTime, fmt::format("{}", time)},
      {kHeaderNonce, kyv_base::hex_encode(nonce)},
      {kHeaderSignature, kyv_base::base64_encode(signature)},
  }};
}

std::string signup_nonce(kyv_base::ByteView signing_public, kyv_base::ByteView kem_public) {
  static constexpr char kLabel[] = "KYV-1 sign-up";  // the array's own zero byte is part of the input
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha256);
  // sizeof counts 14 bytes here, 13 characters and the zero byte.
  h.update(kyv_base::ByteView(reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel));
  for (auto key : {signing_public, kem_public}) {
    // The length before each key marks where it ends, so moving a byte from one key to the other
    // changes the hash. It is written low byte first: 1184 becomes 0xa0 0x04. Keys must be shorter
    // than 65536 bytes to fit.
    const auto n = static_cast<std::uint16_t>(key.size());
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
    h.update(len);
    h.update(key);
  }
  return kyv_base::hex_encode(h.finish());
}

}  // namespace kyv_protocol::personal

namespace kyv_protocol::client {

std::expected<HttpAnswer, ProtocolError> ManagedClient::send_signed(const personal::DeviceCredentials& device,
                                                                    std::string_view method, std::string_view base,
                                                                    std::string_view path,
                                                                    std::optional<std::string> body,
                                                                    std::chrono::milliseconds time_limit,
                                                                    std::size_t body_limit) const {
  if (auto ok = check_url(base, development_); !ok) {
    discard_body(body);
    return std::unexpected(std::move(ok.error()));
  }
  // A missing body is signed like an empty one. This view points into body and must not be used
  // once body has been moved into the request.
  const std::string_view bytes = body ? std::string_view(*body) : std::string_view();
  auto auth = personal::sign_request(device.key, device.account, method, path, kyv_base::as_bytes(bytes), unix_now());
  if (!auth) {
    discard_body(body);
    return std::unexpected(ProtocolError::invalid_response("signing the request: " + auth.error().message()));
  }
  std::vector<Header> headers;
  for (auto& [name, value] : auth->headers()) headers.emplace_back(std::string(name), std::move(value));
  if (body) headers.emplace_back("Content-Type", "application/json");
  HttpRequest r;
  r.method = std::string(method);
  r.url = join(base, path);
  r.headers = std::move(headers);
  // Moved only now, since both the signature and the Content-Type test above need it in place.
  r.body = std::move(body);
  r.time_limit = time_limit;
  r.body_limit = body_limit;
  return execute(std::move(r));
}

}  // namespace kyv_protocol::client
