#pragma once
// What the service checks on a signed personal request: the five "kyv-" headers, the
// account's device key, the signature over the canonical text, a time window and
// single-use nonces. For service doubles in tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include "kyv_crypto/signing.hpp"
#include "kyv_testing/test_server.hpp"

namespace kyv_testing {

class SignedRequestChecker {
 public:
  using Clock = std::function<std::int64_t()>;

  // Requests whose time is more than `window_seconds` away from `now()` are refused.
  explicit SignedRequestChecker(std::int64_t window_seconds = 300, Clock now = {});

  void add_account(std::string account, kyv_crypto::keys::VerifyingKey key);

  // The account id when the request is sound; else why it is not. A nonce is used up by
  // the first request that passes with it.
  std::expected<std::string, std::string> check(const ServerRequest& request);

 private:
  std::int64_t window_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, kyv_crypto::keys::VerifyingKey> keys_;
  std::set<std::pair<std::string, std::string>> seen_;  // (account, nonce)
};

}  // namespace kyv_testing
