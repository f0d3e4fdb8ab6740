#pragma once
// The personal-account side of the service double: accounts made by e-mail code or through an
// identity provider (the OpenID provider double, checked with the real token validator), the
// device keys on file (registered with the service double, so its signed checks, directory and
// personal release know them), names and passwords, the files an account sent with their
// rules, the approval requests about them and the history. A sender's change of a file's rules
// (or its revocation) holds at the service double's next release. Every signed call goes
// through the service double's check (time window, nonce replay, the device key on file).
// Test code only.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_protocol/personal_files.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

class PersonalService {
 public:
  using Id = std::array<std::uint8_t, 16>;
  static constexpr std::string_view kProviderName = "Test ID";
  static constexpr std::string_view kAccountExists =
      "this account already has keys on another device: restore your backup, or reset your keys";

  // Serves the personal calls on `service` and offers `idp` (client id from its options) as
  // the one personal provider. Both must outlive this value.
  PersonalService(ServiceDouble& service, OidcProvider& idp);
  ~PersonalService();
  PersonalService(const PersonalService&) = delete;
  PersonalService& operator=(const PersonalService&) = delete;

  // The last code sent to the address (as the e-mail would carry it).
  std::optional<std::string> code_for(std::string_view email) const;
  // The account id of an address, once signed up.
  std::optional<std::string> account_of(std::string_view email) const;
  // The device signing key id (hex) the service holds for an account.
  std::optional<std::string> device_key_id(std::string_view account) const;
  // Whether `password` is the account's (only a hash of it is kept).
  bool has_password(std::string_view account, const std::string& password) const;
  // The next sign-up of any kind is answered with this account id instead of its own.
  void answer_account_id(std::string id);

  // A file the account sent, with its rules and recipients (account ids); the service double
  // releases it under those rules.
  void add_sent_file(const std::string& sender, const Id& artifact_id, kyv_protocol::personal::FileRules rules,
                     std::vector<std::string> recipients, std::optional<std::int64_t> signed_expires_at = std::nullopt,
                     bool signed_view_only = false);
  std::optional<kyv_protocol::personal::FileStatus> sent_file(const Id& artifact_id) const;
  // A recipient's receipt: the file shows as opened by them in the sender's history.
  void record_open(const std::string& account, const Id& artifact_id);
  // Generated files, sent to and from made-up correspondents with assorted rules and states,
  // until the account of `email` has sent `sent` files and received `received`: a long history
  // to try the program with. Refused when no account has that address.
  std::expected<void, std::string> fill_history(std::string_view email, std::size_t sent, std::size_t received);

  // The accounts as JSON and the sent files as text, one file a line as the service writes it
  // (a long history is most of a saved state, and read so on a few threads), and back: restore()
  // replaces them, taking files from `saved` too where an earlier save kept them there (e-mail
  // codes are not kept).
  nlohmann::json snapshot() const;
  std::string sent_lines() const;
  std::expected<void, std::string> restore(const nlohmann::json& saved, std::string_view sent_lines);
  // The sent files, whose release rules restore() sets again.
  std::set<Id> sent_ids() const;

 private:
  struct State;
  ServiceDouble& service_;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
