/*
 * Checks signed account requests on the server side, against keys held in memory. add_account
 * fills the key table; check parses the headers, then finds the account's key, tests time and
 * nonce, and verifies the signature, with one mutex guarding the shared tables. A request that
 * passes yields its account name and uses up its nonce, so sending it again fails.
 */
#include "kyv_testing/signed_requests.hpp"

#include <charconv>
#include "kyv_crypto/context.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/personal.hpp"

namespace kyv_testing {

namespace personal = kyv_protocol::personal;

// An empty Clock falls back to unix_now; passing one lets a caller control time.
SignedRequestChecker::SignedRequestChecker(std::int64_t window_seconds, Clock now)
    : window_(window_seconds), now_(now ? std::move(now) : Clock(kyv_protocol::unix_now)) {}

void SignedRequestChecker::add_account(std::string account, kyv_crypto::keys::VerifyingKey key) {
  std::lock_guard lock(mu_);
  // Adding an account again replaces its key, but its used nonces stay used.
  keys_.insert_or_assign(std::move(account), std::move(key));
}

std::expected<std::string, std::string> SignedRequestChecker::check(const ServerRequest& req) {
  using Fail = std::unexpected<std::string>;
  // The dereferences below rely on each header being present.
  for (auto name : {personal::kHeaderAccount, personal::kHeaderKeyId, personal::kHeaderTime, personal::kHeaderNonce,
                    personal::kHeaderSignature})
    if (req.header_count(name) != 1) return Fail("header " + std::string(name) + " missing or repeated");
  const std::string account = *req.header(personal::kHeaderAccount);
  const std::string key_hex = *req.header(personal::kHeaderKeyId);
  const std::string time_text = *req.header(personal::kHeaderTime);
  const std::string nonce_hex = *req.header(personal::kHeaderNonce);

  auto key_id = kyv_protocol::encoding::hex_array_decode<16>(key_hex);
  auto nonce = kyv_protocol::encoding::hex_array_decode<16>(nonce_hex);
  auto sig = kyv_protocol::encoding::b64_decode(*req.header(personal::kHeaderSignature));
  if (!key_id || !nonce || !sig) return Fail("malformed header");
  std::int64_t time = 0;
  auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
  // from_chars stops at the first non-digit, so the end test is what rejects "12x".
  if (ec != std::errc() || end != time_text.data() + time_text.size()) return Fail("malformed time");

  // Held through the final insert, so two concurrent copies of a request can't both pass the nonce
  // test.
  std::lock_guard lock(mu_);
  auto it = keys_.find(account);
  if (it == keys_.end()) return Fail("unknown account");
  const auto& key = it->second;
  if (key.key_id() != *key_id) return Fail("not the account's device key");
  const std::int64_t now = now_();
  // Both bounds are inclusive: with now 1000 and a window of 60, times 940 to 1060 pass.
  if (time > now + window_ || time < now - window_) return Fail("time outside the window");
  // Hex is read in either case: compare nonces by value.
  const std::string nonce_key = kyv_protocol::encoding::hex_encode(*nonce);
  if (seen_.contains({account, nonce_key})) return Fail("nonce already used");

  const std::string msg = personal::request_message(req.method, req.target, kyv_base::as_bytes(req.body), account,
                                                    *key_id, time, *nonce);
  auto ok = kyv_crypto::context::verify_context(key, kyv_crypto::context::ContextKind::AccountRequest,
                                                kyv_base::as_bytes(msg), *sig);
  if (!ok) return Fail("bad signature");
  // Recorded after verification, so a badly signed request doesn't use up the nonce.
  seen_.insert({account, nonce_key});
  return account;
}

}  // namespace kyv_testing
