/*
 * Converts personal-account records between memory and JSON: the account, its holder's name, the
 * sign-up request and the identity providers on offer. Records with a reader return only after
 * finish() has reported no error, and their writers use the same field names.
 */
#include "kyv_protocol/personal_account.hpp"
#include "kyv_base/try.hpp"

#include "kyv_protocol/encoding.hpp"

namespace kyv_protocol::personal {

using json::RecordReader;
using json::RecordWriter;

json::Result<Account> Account::read_json(const json::Json& v) {
  RecordReader r(v);
  Account a;
  a.account = r.req<std::string>("account");
  a.email = r.req<std::string>("email");
  a.issuer = r.req<std::string>("issuer");
  a.created_at = r.req<std::int64_t>("created_at");
  KYV_TRY(r.finish());
  return a;
}

void Account::write_json(RecordWriter& w) const {
  w.field("account", account).field("email", email).field("issuer", issuer).field("created_at", created_at);
}

json::Result<AccountName> AccountName::read_json(const json::Json& v) {
  RecordReader r(v);
  AccountName n;
  // Both parts are optional, so an account without a name reads as an empty record, not as an
  // error.
  n.first_name = r.opt<std::string>("first_name");
  n.last_name = r.opt<std::string>("last_name");
  KYV_TRY(r.finish());
  return n;
}

void AccountName::write_json(RecordWriter& w) const {
  w.field("first_name", first_name).field("last_name", last_name);
}

void SetNameRequest::write_json(RecordWriter& w) const {
  w.field("first_name", first_name).field("last_name", last_name);
}

// Both keys go out as hex, whereas signup_nonce hashes their raw bytes.
void SignUpRequest::write_json(RecordWriter& w) const {
  w.field("issuer", issuer)
      .field("id_token", id_token)
      .field("signing_public", encoding::hex_encode(signing_public))
      .field("kem_public", encoding::hex_encode(kem_public))
      .field("reset", reset);
}

json::Result<PersonalIdp> PersonalIdp::read_json(const json::Json& v) {
  RecordReader r(v);
  PersonalIdp p;
  p.name = r.req<std::string>("name");
  p.issuer = r.req<std::string>("issuer");
  p.client_id = r.req<std::string>("client_id");
  // Absent for a public client; exchange_code likewise takes the secret as optional and then
  // leaves it out of the form.
  p.client_secret = r.opt<std::string>("client_secret");
  KYV_TRY(r.finish());
  return p;
}

void PersonalIdp::write_json(RecordWriter& w) const {
  w.field("name", name).field("issuer", issuer).field("client_id", client_id).field("client_secret", client_secret);
}

}  // namespace kyv_protocol::personal
