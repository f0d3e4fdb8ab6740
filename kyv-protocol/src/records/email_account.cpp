/*
 * Writes the JSON bodies for creating an account by email and for resetting or changing its
 * password, and reads the answer to a code request. That answer's challenge has to be kept,
 * because the account and reset requests send it back together with the emailed code.
 */
#include "kyv_protocol/email_account.hpp"
#include "kyv_base/try.hpp"

#include "kyv_protocol/encoding.hpp"

namespace kyv_protocol::email_account {

using encoding::Hex16;
using json::RecordWriter;

void EmailCodeRequest::write_json(RecordWriter& w) const { w.field("email", email).field("purpose", purpose); }

json::Result<EmailCodeResponse> EmailCodeResponse::read_json(const json::Json& v) {
  // No mode is named, so the reader's default applies, not the lenient one that the admin records
  // ask for.
  json::RecordReader r(v);
  EmailCodeResponse e;
  e.challenge = r.req_with("challenge", Hex16::read);
  e.expires_at = r.req<std::int64_t>("expires_at");
  KYV_TRY(r.finish());
  return e;
}

void EmailCodeResponse::write_json(RecordWriter& w) const {
  w.field("challenge", Hex16::write(challenge)).field("expires_at", expires_at);
}

void EmailAccountRequest::write_json(RecordWriter& w) const {
  // The names go through opt_field because they may be absent; the public keys travel as hex.
  w.field("challenge", Hex16::write(challenge))
      .field("code", code)
      .field("email", email)
      .field("password", password)
      .opt_field("first_name", first_name)
      .opt_field("last_name", last_name)
      .field("signing_public", encoding::hex_encode(signing_public))
      .field("kem_public", encoding::hex_encode(kem_public))
      .field("keys", keys);
}

void PasswordResetRequest::write_json(RecordWriter& w) const {
  w.field("challenge", Hex16::write(challenge)).field("code", code).field("email", email).field("new_password", new_password);
}

// The current password takes the place of the challenge and code that a reset needs.
void ChangePasswordRequest::write_json(RecordWriter& w) const {
  w.field("current_password", current_password).field("new_password", new_password);
}

void PasswordStrength::write_json(RecordWriter& w) const {
  w.field("score", score).field("ok", ok).field("feedback", feedback);
}

}  // namespace kyv_protocol::email_account
