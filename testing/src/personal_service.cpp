/*
 * Plays the personal-account side of the service: e-mail codes, sign-up and sign-in by password or
 * identity provider, names, passwords, and the files an account has sent or received. The
 * constructor binds routes to methods of one shared State, whose mutex guards accounts, codes and
 * sent files. Each change to a file's rules is also pushed to the ServiceDouble through
 * apply_rules, while open requests stay in the ServiceDouble and are laid over copies of the
 * records when a sender or recipient asks. State can be written out with snapshot and sent_lines,
 * read back with restore, or filled with made-up history.
 */
#include "kyv_testing/personal_service.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/personal_account.hpp"

namespace kyv_testing {
namespace {

using kyv_crypto::keys::KemPublicKey;
using kyv_crypto::keys::VerifyingKey;
using Json = nlohmann::json;
namespace pp = kyv_protocol::personal;
using Id = PersonalService::Id;

// In seconds, so a code issued at 1000 carries expires_at 1600.
constexpr std::int64_t kCodeLifetime = 600;
constexpr std::size_t kMadeUpCorrespondents = 15;
constexpr std::int64_t kMadeUpSpacing = 1800;  // half an hour apart: 50,000 files span about three years
constexpr std::string_view kEmailIssuer = "kyv:email";
constexpr std::string_view kFilesPath = "/v1/me/files/";

using double_util::lower;
using double_util::now;
using double_util::refuse;

template <class T>
Reply answer(const T& record) {
  return Reply::json(kyv_base::json::to_text(record));
}

// The fields a request body must have, as strings; nothing else is allowed.
std::optional<Json> read_body(const ServerRequest& req, std::initializer_list<std::string_view> required,
                              std::initializer_list<std::string_view> optional = {}) {
  // Only the names of the members are checked here, not the types of their values. Bad JSON parses
  // to a discarded value and fails the object test.
  Json j = Json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (auto k : required)
    if (!j.contains(std::string(k))) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (auto r : required) known = known || k == r;
    for (auto o : optional) known = known || k == o;
    // One unknown member refuses the whole request.
    if (!known) return std::nullopt;
  }
  return j;
}

// The caller must already know that both members exist, since reading a missing key of a const
// object is undefined; read_body sees to that when both are listed as required. Bad hex and bytes
// that do not form a key of the expected kind both give nullopt.
std::optional<std::pair<VerifyingKey, KemPublicKey>> device_keys(const Json& j) {
  if (!j["signing_public"].is_string() || !j["kem_public"].is_string()) return std::nullopt;
  auto sb = kyv_base::hex_decode(j["signing_public"].get<std::string>());
  auto kb = kyv_base::hex_decode(j["kem_public"].get<std::string>());
  if (!sb || !kb) return std::nullopt;
  auto sign = VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::MaxSign, *sb);
  auto kem = KemPublicKey::from_kind_bytes(kyv_crypto::keys::kind::Mlkem1024P384, *kb);
  if (!sign || !kem) return std::nullopt;
  return std::pair{std::move(*sign), std::move(*kem)};
}

// "u." and the first 20 hex digits of the SHA-256, which is 10 bytes of it. The same seed gives
// the same id, and fill_history relies on this to give its correspondents the id their address
// would get at an e-mail sign-up.
std::string account_id(std::string_view seed) {
  return "u." + kyv_base::hex_encode(kyv_crypto::hash::sha256(kyv_base::as_bytes(seed))).substr(0, 20);
}

// The k-th made-up file of a long history: its rules, and each recipient's state in turn.
pp::FileStatus made_up_file(std::size_t k, std::int64_t created_at, pp::RecipientStatus from,
                            std::vector<pp::RecipientStatus> to) {
  pp::FileStatus f;
  // Random, so filling the history again does not overwrite earlier files.
  f.artifact_id = kyv_base::random_array<16>();
  f.sender = std::move(from.account);
  f.sender_email = std::move(from.email);
  f.created_at = created_at;
  // The remainders mix the cases predictably. File 22 needs approval (even), is one-time (22 % 3 =
  // 1), view-only (22 % 11 = 0) and open to share requests, but has no expiry (22 % 7 = 1) and is
  // not revoked.
  f.rules.require_approval = k % 2 == 0;
  f.rules.one_time = k % 3 == 1;
  // The rule and the signed value start out equal, here 30 days after creation; a later PATCH
  // changes only the rule.
  if (k % 7 == 0) f.rules.expires_at = f.signed_expires_at = created_at + 30 * 86400;
  f.rules.view_only = f.signed_view_only = k % 11 == 0;
  f.rules.allow_share_requests = f.rules.view_only && k % 2 == 0;
  if (k % 23 == 0) f.revoked_at = created_at + 86400;
  for (std::size_t j = 0; j < to.size(); ++j) {
    // Revoked is tested first and so wins where both remainders fit: k + j = 51 divides by 17 and
    // by 3 and ends up Revoked.
    if ((k + j) % 17 == 0) to[j].state = pp::RecipientState::Revoked;
    else if ((k + j) % 3 == 0) {
      to[j].state = pp::RecipientState::Opened;
      to[j].opened_at = created_at + 600;
    }
  }
  f.recipients = std::move(to);
  return f;
}

// One sent file a line, each read on one of a few threads.
std::vector<kyv_base::json::Result<pp::FileStatus>> read_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further newline find gives npos, which min turns into the end of the text, so a
    // last line needs no newline. Empty lines are dropped: "a\n\nb" gives "a" and "b".
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Sized before the threads start and not resized after, so each thread can write its own
  // elements without a lock.
  std::vector<kyv_base::json::Result<pp::FileStatus>> files(lines.size());
  // hardware_concurrency may report 0, which the clamp raises to one thread.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Rounded up so that no line is left over: 10 lines on 4 threads give shares of 3, 3, 3 and 1.
  // With no lines the share is 0, but then the loop below does not run.
  const std::size_t share = (lines.size() + threads - 1) / threads;
  std::vector<std::jthread> readers;
  for (std::size_t from = 0; from < lines.size(); from += share)
    readers.emplace_back([&, from] {
      for (std::size_t i = from; i < std::min(from + share, lines.size()); ++i)
        files[i] = kyv_base::json::read_text<pp::FileStatus>(lines[i]);
    });
  // Destroying a jthread joins it, so all results are in place before `files` is returned.
  readers.clear();
  return files;
}

// A salted Argon2id string: the development service writes accounts to disk. The smallest
// costs keep the many sign-ups of the tests quick; it is no service to deploy.
std::string password_hash(const std::string& password) {
  // libsodium returns 1 when it is initialized already, so calling this for each hash is fine and
  // only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  char out[crypto_pwhash_STRBYTES];
  // The result holds the salt and the costs as well, so checking a password later needs nothing
  // but this string. The memory cost is raised to at least 1 MiB.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                        std::max<std::size_t>(crypto_pwhash_MEMLIMIT_MIN, std::size_t{1} << 20)) != 0)
    throw std::runtime_error("cannot hash a password");
  return out;
}

// A value that is not a string matches nothing. Neither does any password match the empty hash of
// an identity-provider account, because libsodium rejects it as malformed.
bool password_matches(const std::string& hash, const Json& typed) {
  if (!typed.is_string()) return false;
  const auto& text = typed.get_ref<const std::string&>();
  return crypto_pwhash_str_verify(hash.c_str(), text.data(), text.size()) == 0;
}

}  // namespace

// Reached through a shared_ptr from every route handler, so it lives on after the PersonalService
// is gone; the ServiceDouble it refers to must outlive it.
struct PersonalService::State {
  struct Account {
    std::string id;
    std::string email;
    std::string issuer;
    std::string subject;  // at the identity provider; empty for e-mail accounts
    std::string password_hash;  // never the password itself: the development service saves it
    std::optional<std::string> first_name, last_name;
    std::int64_t created_at = 0;
    // Kept to recognize the device at the next sign-in; the KEM key is only passed on to the
    // service double.
    std::optional<VerifyingKey> sign;
  };
  struct Code {
    std::string email;
    std::string code;
    std::string purpose;
    std::int64_t expires_at = 0;
    std::uint64_t seq = 0;  // issue order
    bool used = false;
  };

  ServiceDouble& service;
  std::string idp_issuer;
  std::string idp_client_id;
  mutable std::mutex mu;
  std::map<std::string, Account> accounts;  // by id
  std::map<std::string, Code> codes;        // by challenge (hex)
  // The state kept here covers opening and revocation; requests, approvals and refusals are added
  // by with_requests on copies.
  std::map<Id, pp::FileStatus> sent;
  // Set by answer_account_id and used up by the next new account.
  std::optional<std::string> next_id;
  std::uint64_t codes_issued = 0;

  State(ServiceDouble& s, std::string issuer, std::string client_id)
      : service(s), idp_issuer(std::move(issuer)), idp_client_id(std::move(client_id)) {}

  // Compares addresses without regard to case and returns nullptr when none fits. The pointer is
  // into `accounts`: it survives later insertions but not a restore, so use it only while the lock
  // is held.
  Account* by_email(const std::string& email) {
    for (auto& [id, a] : accounts)
      if (lower(a.email) == lower(email)) return &a;
    return nullptr;
  }

  std::string new_id(std::string_view seed) {
    if (next_id) {
      std::string id = std::move(*next_id);
      next_id.reset();
      return id;
    }
    return account_id(seed);
  }

  // The device keys of a sign-up: a first set, the same set again, or a reset; a different
  // set without reset is the account-exists refusal. Under the lock.
  std::optional<Reply> take_keys(Account& a, const VerifyingKey& sign, const KemPublicKey& kem, bool reset) {
    // Sets are told apart by the signing key's id. An account without a key takes any set, so this
    // refusal concerns only accounts that signed in before.
    if (a.sign && a.sign->key_id() != sign.key_id() && !reset) return refuse(409, "invalid_request", kAccountExists);
    a.sign = sign;
    service.add_personal_account(a.id, a.email, sign, kem);
    publish_name(a);
    return std::nullopt;
  }

  // The account's record shows the person's name once they gave it.
  void publish_name(const Account& a) const {
    // Does nothing until both names are there.
    if (a.first_name && a.last_name) service.set_display_name(a.id, *a.first_name + " " + *a.last_name);
  }

  Reply account_answer(const Account& a) const {
    return answer(pp::Account{a.id, a.email, a.issuer, a.created_at});
  }

  // The code of a challenge, used up when it fits.
  std::optional<Reply> take_code(const Json& j, std::string_view purpose) {
    if (!j["challenge"].is_string() || !j["code"].is_string() || !j["email"].is_string())
      return refuse(400, "invalid_request", "malformed request");
    auto it = codes.find(lower(j["challenge"].get<std::string>()));
    // Unknown, used, expired and mismatched codes share one answer, so the caller does not learn
    // which it was. A code still works in the very second of expires_at.
    if (it == codes.end() || it->second.used || it->second.expires_at < now() ||
        lower(it->second.email) != lower(j["email"].get<std::string>()) || it->second.code != j["code"].get<std::string>())
      return refuse(400, "invalid_request", "the code is wrong or has expired");
    // email_account asks for sign_up whenever names are given, even if the account exists, so a
    // sign_in code is good there too. The reverse is refused.
    if (it->second.purpose != purpose && !(purpose == "sign_up" && it->second.purpose == "sign_in"))
      return refuse(400, "invalid_request", "the code was sent for something else");
    // Used up before the caller's own checks: a wrong password in email_account, for example,
    // costs the code and a new one must be requested.
    it->second.used = true;
    return std::nullopt;
  }

  // Sends no mail: the code is only stored, to be fetched with code_for, and the answer carries
  // just the challenge and the expiry. It is the same whether or not the address has an account.
  Reply email_code(const ServerRequest& req) {
    auto j = read_body(req, {"email", "purpose"});
    if (!j || !(*j)["email"].is_string() || !(*j)["purpose"].is_string())
      return refuse(400, "invalid_request", "malformed request");
    const std::string purpose = (*j)["purpose"];
    if (purpose != "sign_up" && purpose != "sign_in" && purpose != "reset_password")
      return refuse(400, "invalid_request", "unknown purpose");
    const Id challenge = kyv_base::random_array<16>();
    const auto r = kyv_base::random_array<4>();
    // Three random bytes form a number up to 16777215, cut to six digits and padded with zeros:
    // bytes 1, 2, 3 give 66051 and so the code "066051".
    const std::string code = fmt::format("{:06}", (std::uint32_t(r[0]) << 16 | std::uint32_t(r[1]) << 8 | r[2]) % 1000000);
    std::lock_guard lock(mu);
    const std::int64_t expires = now() + kCodeLifetime;
    // Numbering starts at 1, which lets code_for use 0 for "none seen yet".
    codes[kyv_base::hex_encode(challenge)] = Code{(*j)["email"], code, purpose, expires, ++codes_issued};
    Json out;
    out["challenge"] = kyv_base::hex_encode(challenge);
    out["expires_at"] = expires;
    return Reply::json(out.dump());
  }

  // One route for sign-up and sign-in by password. Giving both names makes it a sign-up, which
  // also signs in an existing account if the password fits; without them an unknown address is
  // refused.
  Reply email_account(const ServerRequest& req) {
    auto j = read_body(req, {"challenge", "code", "email", "password", "signing_public", "kem_public", "keys"},
                       {"first_name", "last_name"});
    if (!j || !(*j)["password"].is_string() || !(*j)["keys"].is_string())
      return refuse(400, "invalid_request", "malformed request");
    // Read before the code is taken, so unreadable keys do not use it up.
    auto keys = device_keys(*j);
    if (!keys) return refuse(400, "invalid_request", "device keys unreadable");
    const bool named = j->contains("first_name") && j->contains("last_name");
    // Held from the code check to the stored account, so two requests cannot use one code or
    // create the same account twice.
    std::lock_guard lock(mu);
    if (auto bad = take_code(*j, named ? "sign_up" : "sign_in")) return *bad;
    const std::string email = (*j)["email"];
    Account* a = by_email(email);
    // An address first seen through the identity provider has no password here and must keep
    // signing in there.
    if (a && a->issuer != kEmailIssuer) return refuse(409, "invalid_request", "this address signs in elsewhere");
    if (a && !password_matches(a->password_hash, (*j)["password"]))
      return refuse(403, "not_authorized", "wrong e-mail address or password");
    if (!a) {
      if (!named) return refuse(404, "invalid_request", "no account with this address");
      // Built from the lower-case address, so the spelling of the address does not change the id.
      const std::string id = new_id("email:" + lower(email));
      a = &accounts[id];
      *a = Account{id, email, std::string(kEmailIssuer), "", password_hash((*j)["password"]), (*j)["first_name"],
                   (*j)["last_name"], now(), std::nullopt};
    }
    // Only the word "reset" replaces the keys of another device; any other string keeps the
    // account-exists refusal. An account created just above has no key yet and cannot be refused.
    if (auto bad = take_keys(*a, keys->first, keys->second, (*j)["keys"] == "reset")) return *bad;
    return account_answer(*a);
  }

  // Needs a code issued for reset_password; the account's device keys stay as they are.
  Reply password_reset(const ServerRequest& req) {
    auto j = read_body(req, {"challenge", "code", "email", "new_password"});
    if (!j || !(*j)["new_password"].is_string()) return refuse(400, "invalid_request", "malformed request");
    std::lock_guard lock(mu);
    if (auto bad = take_code(*j, "reset_password")) return *bad;
    Account* a = by_email((*j)["email"]);
    if (!a) return refuse(404, "invalid_request", "no account with this address");
    a->password_hash = password_hash((*j)["new_password"]);
    return Reply::json("{}");
  }

  Reply sign_up(const ServerRequest& req) {
    auto j = read_body(req, {"issuer", "id_token", "signing_public", "kem_public", "reset"});
    if (!j || !(*j)["issuer"].is_string() || !(*j)["id_token"].is_string() || !(*j)["reset"].is_boolean())
      return refuse(400, "invalid_request", "malformed request");
    if ((*j)["issuer"] != idp_issuer) return refuse(403, "not_authorized", "this provider is not offered");
    auto keys = device_keys(*j);
    if (!keys) return refuse(400, "invalid_request", "device keys unreadable");
    // The token must come from the provider and be bound to exactly these device keys.
    auto validator = kyv_oidc::Validator::new_(true);
    if (!validator) return refuse(500, "unavailable", "no validator");
    // The nonce is derived from both public keys, so a token fetched for one set of keys is
    // refused together with another.
    const std::string nonce = pp::signup_nonce(keys->first.to_vec(), keys->second.to_vec());
    auto id = validator->validate({idp_issuer, idp_client_id, "groups"}, (*j)["id_token"].get<std::string>(), nonce);
    if (!id) return refuse(403, "not_authorized", "id token: " + id.error().message());
    // The address becomes the account's e-mail, so a token without one cannot open an account.
    if (!id->email) return refuse(403, "not_authorized", "the provider names no e-mail address");
    // Taken only after the token is validated, so that work does not hold up other calls.
    std::lock_guard lock(mu);
    Account* a = nullptr;
    // The match is on issuer and subject, not on the address: someone whose address changed at the
    // provider still gets the same account, with the address stored at first sign-up.
    for (auto& [aid, acc] : accounts)
      if (acc.issuer == idp_issuer && acc.subject == id->sub) a = &acc;
    if (!a) {
      const std::string aid = new_id(idp_issuer + "|" + id->sub);
      a = &accounts[aid];
      *a = Account{aid, *id->email, idp_issuer, id->sub, "", std::nullopt, std::nullopt, now(), std::nullopt};
    }
    if (auto bad = take_keys(*a, keys->first, keys->second, (*j)["reset"].get<bool>())) return *bad;
    return account_answer(*a);
  }

  // The signed-in account of a signed call, or the refusal.
  std::expected<Account*, Reply> signed_account(const ServerRequest& req) {
    auto id = service.check_signed(req);
    if (!id) return std::unexpected(refuse(401, "not_authorized", "signed request: " + id.error()));
    auto it = accounts.find(*id);
    if (it == accounts.end()) return std::unexpected(refuse(403, "not_authorized", "no such account"));
    return &it->second;
  }

  // A signed call that must carry nothing at all.
  std::expected<Account*, Reply> signed_bare(const ServerRequest& req) {
    // A content-type header alone is enough for the refusal, and this is tested before the
    // signature.
    if (!req.body.empty() || req.header("content-type"))
      return std::unexpected(refuse(400, "invalid_request", "this call carries no body"));
    return signed_account(req);
  }

  Reply me(const ServerRequest& req) {
    std::lock_guard lock(mu);
    auto a = signed_bare(req);
    if (!a) return a.error();
    return account_answer(**a);
  }

  // Serves both GET and PUT: reading must carry no body, while writing replaces both names
  // together.
  Reply name(const ServerRequest& req) {
    std::lock_guard lock(mu);
    if (req.method == "GET") {
      auto a = signed_bare(req);
      if (!a) return a.error();
      return answer(pp::AccountName{(*a)->first_name, (*a)->last_name});
    }
    auto a = signed_account(req);
    if (!a) return a.error();
    auto j = read_body(req, {"first_name", "last_name"});
    if (!j || !(*j)["first_name"].is_string() || !(*j)["last_name"].is_string())
      return refuse(400, "invalid_request", "malformed request");
    (*a)->first_name = (*j)["first_name"];
    (*a)->last_name = (*j)["last_name"];
    // The service double keeps its own display name, which would stay the old one without this
    // call.
    publish_name(**a);
    return answer(pp::AccountName{(*a)->first_name, (*a)->last_name});
  }

  Reply change_password(const ServerRequest& req) {
    std::lock_guard lock(mu);
    auto a = signed_account(req);
    if (!a) return a.error();
    auto j = read_body(req, {"current_password", "new_password"});
    if (!j || !(*j)["new_password"].is_string()) return refuse(400, "invalid_request", "malformed request");
    // Accounts from the identity provider have an empty hash, so they are turned away here rather
    // than told that the password is wrong.
    if ((*a)->issuer != kEmailIssuer) return refuse(409, "invalid_request", "this account has no password");
    if (!password_matches((*a)->password_hash, (*j)["current_password"]))
      return refuse(403, "not_authorized", "wrong password");
    (*a)->password_hash = password_hash((*j)["new_password"]);
    return Reply::json("{}");
  }

  // A sent file as its sender sees it: each recipient's state follows their latest request to
  // open it among `asked` (the service double's requests), unless they opened it or were
  // revoked; a revocation leaves no request waiting.
  pp::FileStatus with_requests(pp::FileStatus f, const std::vector<ServiceDouble::ApprovalState>& asked) const {
    for (auto& r : f.recipients) {
      if (r.state == pp::RecipientState::Opened || r.state == pp::RecipientState::Revoked) continue;
      const ServiceDouble::ApprovalState* latest = nullptr;
      // The latest request decides; on equal times the one later in the list wins. Declined at 100
      // and asked again at 200, a recipient shows as Requested while the second request is open.
      for (const auto& q : asked)
        if (q.artifact_id == f.artifact_id && q.requester == r.account && (!latest || q.requested_at >= latest->requested_at))
          latest = &q;
      if (!latest) continue;
      r.requested_at = latest->requested_at;
      // A latest request that has expired or was withdrawn leaves the state as stored, though
      // requested_at is still filled in.
      if (latest->declined) r.state = pp::RecipientState::Declined;
      else if (latest->approved) r.state = pp::RecipientState::Approved;
      else if (latest->expires_at > now() && !latest->withdrawn) r.state = pp::RecipientState::Requested;
    }
    return f;
  }

  // The service double's rules for a sent file, from what its sender set.
  void apply_rules(const pp::FileStatus& f) {
    ReleaseRules rules{.require_approval = f.rules.require_approval,
                       .sender = f.sender,
                       .sender_email = f.sender_email.value_or(""),
                       .one_time = f.rules.one_time,
                       .expires_at = f.rules.expires_at,
                       .revoked_recipients = {}};
    // Revoked recipients exist in the service double only through this list, so they must be
    // marked in the record before the call.
    for (const auto& r : f.recipients)
      if (r.state == pp::RecipientState::Revoked) rules.revoked_recipients.push_back(r.account);
    service.set_release_rules(f.artifact_id, std::move(rules));
    if (f.rules.allow_share_requests) service.allow_share_requests(f.artifact_id);
    if (f.revoked_at) service.revoke(f.artifact_id);
  }

  Reply requests(const ServerRequest& req) {
    std::vector<pp::ApprovalRequest> out;
    std::lock_guard lock(mu);
    auto a = signed_bare(req);
    if (!a) return a.error();
    for (const auto& s : service.approvals()) {
      auto f = sent.find(s.artifact_id);
      // Keeps only requests still waiting for an answer on files this account sent. One whose
      // expires_at equals the current second has already lapsed, as in with_requests.
      if (f == sent.end() || f->second.sender != (*a)->id || s.requester.empty() || s.approved || s.declined ||
          s.withdrawn || s.expires_at <= now())
        continue;
      std::optional<std::string> email;
      // Stays empty for a requester without an account here, such as a made-up correspondent.
      if (auto r = accounts.find(s.requester); r != accounts.end()) email = r->second.email;
      out.push_back(pp::ApprovalRequest{pp::RequestKind::Open, s.request_id, s.artifact_id, s.requester, email,
                                        s.requested_at, s.expires_at});
    }
    return answer(out);
  }

  Reply history(const ServerRequest& req) {
    std::lock_guard lock(mu);
    auto a = signed_bare(req);
    if (!a) return a.error();
    const std::string& me = (*a)->id;
    // A long history is most of what this double answers: each record is written as it is
    // made, into text reserved once, and only files with requests are copied to be changed.
    std::map<Id, std::vector<ServiceDouble::ApprovalState>> asked;
    // Grouped by file once, so the loop below looks up each file's requests instead of scanning
    // them all.
    for (auto& q : service.approvals()) asked[q.artifact_id].push_back(std::move(q));
    std::string sent_text, received_text;
    // Adds a comma before every record but the first, judging by whether the text is still empty.
    const auto add = [](std::string& out, const auto& record) {
      if (!out.empty()) out += ',';
      kyv_base::json::RecordWriter w;
      record.write_json(w);
      const auto text = std::move(w).finish_secret();
      out.append(text.data(), text.size());
    };
    for (const auto& [id, stored] : sent) {
      const bool mine = stored.sender == me;
      // A file sent to oneself appears in both lists.
      const bool to_me = std::ranges::any_of(stored.recipients, [&](const auto& r) { return r.account == me; });
      if (!mine && !to_me) continue;
      const auto q = asked.find(id);
      // Declared outside the test because `f` below may refer to it.
      std::optional<pp::FileStatus> changed;
      if (q != asked.end()) changed = with_requests(stored, q->second);
      const pp::FileStatus& f = changed ? *changed : stored;
      if (mine) add(sent_text, f);
      // A recipient sees only their own state, not that of the others.
      if (to_me)
        for (const auto& r : f.recipients)
          if (r.account == me)
            add(received_text, pp::ReceivedFile{id, f.sender, f.sender_email, f.created_at, r.state, r.requested_at,
                                                r.opened_at, f.rules.view_only});
    }
    std::string text;
    // The fixed pieces come to 25 characters, so 32 spare ones cover them without another
    // allocation. With no files the text is {"sent":[],"received":[]}.
    text.reserve(sent_text.size() + received_text.size() + 32);
    text += R"({"sent":[)";
    text += sent_text;
    text += R"(],"received":[)";
    text += received_text;
    text += "]}";
    return Reply::json(std::move(text));
  }

  Reply file(const ServerRequest& req) {
    // substr cannot run past the end, because the route is bound to this prefix and the path
    // therefore starts with it.
    const auto artifact = double_util::id_from_hex(std::string_view(req.path).substr(kFilesPath.size()));
    if (!artifact) return refuse(404, "invalid_request", "no such file");
    std::lock_guard lock(mu);
    // A GET must carry no body, while a PATCH brings its changes in one.
    auto a = req.method == "GET" ? signed_bare(req) : signed_account(req);
    if (!a) return a.error();
    auto it = sent.find(*artifact);
    // A file of another sender gets the same answer as one that does not exist, even when the
    // caller is its recipient.
    if (it == sent.end() || it->second.sender != (*a)->id) return refuse(404, "invalid_request", "no such file");
    pp::FileStatus& f = it->second;
    if (req.method == "PATCH") {
      auto doc = kyv_base::json::read_text<pp::UpdateFileRequest>(req.body);
      if (!doc) return refuse(400, "invalid_request", doc.error().message());
      const pp::UpdateFileRequest& u = *doc;
      // Members left out of the request keep their present value. The signed expiry and view-only
      // values are not touched.
      if (u.require_approval) f.rules.require_approval = *u.require_approval;
      if (u.one_time) f.rules.one_time = *u.one_time;
      if (u.expires_at) f.rules.expires_at = *u.expires_at;
      if (u.view_only) f.rules.view_only = *u.view_only;
      if (u.allow_share_requests) f.rules.allow_share_requests = *u.allow_share_requests;
      // The first revocation time stays when revoke is sent again, and there is no way back: false
      // is simply ignored.
      if (u.revoke && !f.revoked_at) f.revoked_at = now();
      // Ids that are not recipients of this file match nothing; a recipient who has opened the
      // file becomes Revoked as well.
      for (auto& r : f.recipients)
        for (const auto& gone : u.revoke_recipients)
          if (r.account == gone) r.state = pp::RecipientState::Revoked;
      apply_rules(f);
    }
    return answer(with_requests(f, service.approvals()));
  }
};

// The provider's issuer and client id are copied now, and sign_up compares every token with these
// copies.
PersonalService::PersonalService(ServiceDouble& service, OidcProvider& idp)
    : service_(service), state_(std::make_shared<State>(service, idp.issuer(), idp.options().client_id)) {
  service_.set_personal_idps({ServiceDouble::PersonalIdpEntry{std::string(kProviderName), idp.issuer(),
                                                              idp.options().client_id, idp.options().client_secret}});
  auto st = state_;
  // Turns a State method into a route handler that holds the shared state.
  auto on = [&](const char* method, const char* path, Reply (State::*fn)(const ServerRequest&)) {
    service_.on(method, path, [st, fn](const ServerRequest& r) { return ((*st).*fn)(r); });
  };
  on("POST", "/v1/auth/email/code", &State::email_code);
  on("POST", "/v1/accounts/email", &State::email_account);
  on("POST", "/v1/auth/email/reset", &State::password_reset);
  on("POST", "/v1/accounts", &State::sign_up);
  on("GET", "/v1/me", &State::me);
  on("GET", "/v1/me/name", &State::name);
  on("PUT", "/v1/me/name", &State::name);
  on("POST", "/v1/me/password", &State::change_password);
  on("GET", "/v1/me/requests", &State::requests);
  on("GET", "/v1/me/history", &State::history);
  // Bound by prefix because the artifact id is the rest of the path.
  for (const char* method : {"GET", "PATCH"})
    service_.on_prefix(method, std::string(kFilesPath), [st](const ServerRequest& r) { return st->file(r); });
}

PersonalService::~PersonalService() = default;

// Gives the newest code sent to the address, even one that is used or expired. The codes are
// ordered by random challenge, so seq is needed to find it.
std::optional<std::string> PersonalService::code_for(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  std::optional<std::string> code;
  std::uint64_t latest = 0;
  for (const auto& [c, e] : state_->codes)
    if (lower(e.email) == lower(std::string(email)) && e.seq > latest) {
      latest = e.seq;
      code = e.code;
    }
  return code;
}

std::optional<std::string> PersonalService::account_of(std::string_view email) const {
  std::lock_guard lock(state_->mu);
  if (auto* a = state_->by_email(std::string(email))) return a->id;
  return std::nullopt;
}

// Empty both for an unknown account and for one that has no device key.
std::optional<std::string> PersonalService::device_key_id(std::string_view account) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(std::string(account));
  if (it == state_->accounts.end() || !it->second.sign) return std::nullopt;
  return kyv_base::hex_encode(it->second.sign->key_id());
}

bool PersonalService::has_password(std::string_view account, const std::string& password) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(std::string(account));
  return it != state_->accounts.end() && password_matches(it->second.password_hash, password);
}

// Applies to the next account created by either kind of sign-up; signing in to an existing account
// leaves it waiting.
void PersonalService::answer_account_id(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->next_id = std::move(id);
}

// The rules may differ from what the file's header was signed with, so the signed expiry and
// view-only flag are kept beside them. An id that is stored already is replaced.
void PersonalService::add_sent_file(const std::string& sender, const Id& artifact_id, pp::FileRules rules,
                                    std::vector<std::string> recipients, std::optional<std::int64_t> signed_expires_at,
                                    bool signed_view_only) {
  {
    std::lock_guard lock(state_->mu);
    pp::FileStatus f;
    f.artifact_id = artifact_id;
    f.sender = sender;
    if (auto it = state_->accounts.find(sender); it != state_->accounts.end()) f.sender_email = it->second.email;
    f.created_at = now();
    f.signed_expires_at = signed_expires_at;
    f.signed_view_only = signed_view_only;
    f.rules = rules;
    for (auto& r : recipients) {
      pp::RecipientStatus rs;
      rs.account = r;
      // Recipients without an account here are still listed, just without an address.
      if (auto it = state_->accounts.find(r); it != state_->accounts.end()) rs.email = it->second.email;
      f.recipients.push_back(std::move(rs));
    }
    // Must come before the next line, which moves the record away.
    state_->apply_rules(f);
    state_->sent[artifact_id] = std::move(f);
  }
}

// `sent` and `received` are totals to reach, not numbers to add. Files already present count
// towards them, and nothing is removed when there are more.
std::expected<void, std::string> PersonalService::fill_history(std::string_view email, std::size_t sent,
                                                               std::size_t received) {
  std::lock_guard lock(state_->mu);
  const State::Account* a = state_->by_email(std::string(email));
  if (!a) return std::unexpected(fmt::format("no account has the address {}: sign up first", email));
  const pp::RecipientStatus self{.account = a->id, .email = a->email};
  std::size_t has_sent = 0, has_received = 0;
  for (const auto& [id, f] : state_->sent) {
    has_sent += f.sender == self.account;
    has_received += std::ranges::any_of(f.recipients, [&](const auto& r) { return r.account == self.account; });
  }
  std::vector<pp::RecipientStatus> others;
  for (std::size_t i = 1; i <= kMadeUpCorrespondents; ++i) {
    const std::string address = fmt::format("contact-{:02}@example.org", i);
    others.push_back({.account = account_id("email:" + address), .email = address});
  }
  // Wraps around the 15 correspondents, so neighbouring indexes name different people.
  const auto other = [&](std::size_t i) { return others[i % others.size()]; };
  const std::int64_t at = now();
  const auto add = [&](pp::FileStatus f) {
    state_->apply_rules(f);
    state_->sent.insert_or_assign(f.artifact_id, std::move(f));
  };
  // Every fifth file sent goes to three people; every fourth received was sent to one more.
  const std::size_t to_send = sent - std::min(sent, has_sent);
  for (std::size_t k = 0; k < to_send; ++k) {
    std::vector<pp::RecipientStatus> to{other(k)};
    if (k % 5 == 0) to.insert(to.end(), {other(k + 1), other(k + 2)});
    // Oldest first, ending half an hour ago: with three files they lie 5400, 3600 and 1800 seconds
    // back.
    add(made_up_file(k, at - std::int64_t(to_send - k) * kMadeUpSpacing, self, std::move(to)));
  }
  const std::size_t to_receive = received - std::min(received, has_received);
  for (std::size_t k = 0; k < to_receive; ++k) {
    std::vector<pp::RecipientStatus> to{self};
    // k + 3 is never the sender other(k), since the list is longer than 3.
    if (k % 4 == 0) to.push_back(other(k + 3));
    // A further quarter of an hour back, so received files fall between the sent ones instead of
    // sharing their times.
    add(made_up_file(k, at - std::int64_t(to_receive - k) * kMadeUpSpacing - kMadeUpSpacing / 2, other(k),
                     std::move(to)));
  }
  return {};
}

// Holds the accounts only: sent files go out through sent_lines, and pending codes and a preset
// account id are not saved. Absent names and keys are written as null, which restore reads back as
// absent.
nlohmann::json PersonalService::snapshot() const {
  std::lock_guard lock(state_->mu);
  Json out;
  Json accounts = Json::array();
  for (const auto& [id, a] : state_->accounts) {
    Json e{{"id", a.id},         {"email", a.email},       {"issuer", a.issuer},   {"subject", a.subject},
           {"password_hash", a.password_hash}, {"created_at", a.created_at}};
    e["first_name"] = a.first_name ? Json(*a.first_name) : Json();
    e["last_name"] = a.last_name ? Json(*a.last_name) : Json();
    e["sign"] = a.sign ? Json(kyv_base::hex_encode(a.sign->to_vec())) : Json();
    accounts.push_back(std::move(e));
  }
  out["accounts"] = std::move(accounts);
  return out;
}

// One record a line, the form read_lines splits again, so a record's text must not contain a line
// break.
std::string PersonalService::sent_lines() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [id, f] : state_->sent) {
    out += kyv_base::json::to_text(f);
    out += '\n';
  }
  return out;
}

std::set<PersonalService::Id> PersonalService::sent_ids() const {
  std::lock_guard lock(state_->mu);
  std::set<Id> out;
  // The map runs in ascending order, so the end is always the right hint and each insertion is
  // cheap.
  for (const auto& [id, f] : state_->sent) out.insert(out.end(), id);
  return out;
}

// Reads everything into local maps before taking the lock, so a missing member, a bad key or an
// unreadable file gives an error and leaves the present state untouched. On success accounts and
// sent files are replaced, not merged.
std::expected<void, std::string> PersonalService::restore(const nlohmann::json& saved, std::string_view sent_lines) try {
  const auto opt_text = [](const Json& v) { return v.is_string() ? std::optional<std::string>(v) : std::nullopt; };
  std::map<std::string, State::Account> accounts;
  for (const auto& a : saved.at("accounts")) {
    // State saved by earlier builds held the password itself.
    std::string hash =
        a.contains("password") ? password_hash(a.at("password")) : a.at("password_hash").get<std::string>();
    State::Account acc{a.at("id"),        a.at("email"), a.at("issuer"), a.at("subject"), std::move(hash),
                       opt_text(a.at("first_name")), opt_text(a.at("last_name")), a.at("created_at"), std::nullopt};
    if (a.at("sign").is_string()) {
      auto key = VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::MaxSign, double_util::saved_hex(a.at("sign")));
      if (!key) throw std::runtime_error("saved state: the device key of " + acc.id);
      acc.sign = std::move(*key);
    }
    // Copied because the account is moved in the next line.
    const std::string id = acc.id;
    accounts.insert_or_assign(id, std::move(acc));
  }
  std::map<Id, pp::FileStatus> sent;
  const auto keep = [&](std::expected<pp::FileStatus, kyv_base::json::JsonError> file) {
    if (!file) throw std::runtime_error("saved state: a sent file: " + file.error().message());
    const Id id = file->artifact_id;
    // For a repeated id the last record read wins, so sent_lines takes precedence over files
    // inside `saved`.
    sent.insert_or_assign(id, std::move(*file));
  };
  if (saved.contains("sent"))
    for (const auto& f : saved.at("sent")) keep(kyv_base::json::read_text<pp::FileStatus>(f.dump()));
  for (auto& file : read_lines(sent_lines)) keep(std::move(file));
  {
    std::lock_guard lock(state_->mu);
    state_->accounts = std::move(accounts);
    state_->sent = std::move(sent);
    // The service double holds its own copy of the release rules, so they are set again for each
    // restored file.
    for (const auto& [id, f] : state_->sent) state_->apply_rules(f);
  }
  return {};
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

// A copy of the stored record, without the requests that with_requests would add.
std::optional<pp::FileStatus> PersonalService::sent_file(const Id& artifact_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sent.find(artifact_id);
  if (it == state_->sent.end()) return std::nullopt;
  return it->second;
}

// An unknown file or an account that is not a recipient is ignored. Opening again moves opened_at
// to the latest time.
void PersonalService::record_open(const std::string& account, const Id& artifact_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->sent.find(artifact_id);
  if (it == state_->sent.end()) return;
  for (auto& r : it->second.recipients) {
    if (r.account != account) continue;
    r.state = pp::RecipientState::Opened;
    r.opened_at = now();
  }
}

}  // namespace kyv_testing
