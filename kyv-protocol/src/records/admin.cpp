/*
 * Converts the records of the organisation admin interface to and from JSON. Requests are only
 * written here, while answers have both a reader and a writer, whose field names and encodings
 * must stay in step. OrgOverview nests lists of AdminEntry and KeyDetail, and AuditPage nests
 * AuditEntry. Each reader runs in lenient mode, fills a fresh record field by field and returns it
 * only once finish() has succeeded.
 */
#include "kyv_protocol/admin.hpp"
#include "kyv_base/try.hpp"

#include "kyv_protocol/encoding.hpp"

namespace kyv_protocol::admin {

using encoding::Hex16;
using encoding::HexVec;
using json::Mode;
using json::RecordReader;
using json::RecordWriter;

// There is no reader for this record here, so a renamed field shows up first at the receiving end.
void RegisterOrgRequest::write_json(RecordWriter& w) const {
  w.field("org_id", org_id)
      .field("display_name", display_name)
      .field("domain", domain)
      .field("idp_issuer", idp_issuer)
      .field("idp_client_id", idp_client_id)
      .field("group_claim", group_claim)
      .field("key_agent_url", key_agent_url);
}

json::Result<RegisterOrgResponse> RegisterOrgResponse::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  RegisterOrgResponse o;
  o.txt_name = r.req<std::string>("txt_name");
  o.txt_value = r.req<std::string>("txt_value");
  // The req calls hand back plain values even on failure; this is where the error surfaces and the
  // half-filled record is dropped.
  KYV_TRY(r.finish());
  return o;
}

void RegisterOrgResponse::write_json(RecordWriter& w) const {
  w.field("txt_name", txt_name).field("txt_value", txt_value);
}

void VerifyOrgRequest::write_json(RecordWriter& w) const { w.field("id_token", id_token); }

json::Result<AdminEntry> AdminEntry::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  AdminEntry a;
  a.subject = r.req<std::string>("subject");
  a.added_at = r.req<std::int64_t>("added_at");
  KYV_TRY(r.finish());
  return a;
}

void AdminEntry::write_json(RecordWriter& w) const { w.field("subject", subject).field("added_at", added_at); }

json::Result<KeyDetail> KeyDetail::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  KeyDetail k;
  // Key ids and public keys are raw bytes in memory and hex text in JSON; Hex16 handles the
  // fixed-size id and HexVec the key of variable length.
  k.key_id = r.req_with("key_id", Hex16::read);
  k.kind = r.req<KeyKindWire>("kind");
  k.public_key = r.req_with("public_key", HexVec::read);
  k.status = r.req<KeyStatus>("status");
  k.created_at = r.req<std::int64_t>("created_at");
  // A key that was neither retired nor revoked may lack both times. They are not compared with
  // status here, so a caller should not infer one from the other.
  k.retired_at = r.opt<std::int64_t>("retired_at");
  k.revoked_at = r.opt<std::int64_t>("revoked_at");
  KYV_TRY(r.finish());
  return k;
}

void KeyDetail::write_json(RecordWriter& w) const {
  // The two hex writers mirror the readers used in read_json; changing one side alone would break
  // the round trip.
  w.field("key_id", Hex16::write(key_id))
      .field("kind", kind)
      .field("public_key", HexVec::write(public_key))
      .field("status", status)
      .field("created_at", created_at)
      .field("retired_at", retired_at)
      .field("revoked_at", revoked_at);
}

json::Result<OrgOverview> OrgOverview::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  OrgOverview o;
  o.org_id = r.req<std::string>("org_id");
  o.display_name = r.req<std::string>("display_name");
  o.domain = r.req<std::string>("domain");
  o.idp_issuer = r.req<std::string>("idp_issuer");
  o.idp_client_id = r.req<std::string>("idp_client_id");
  o.group_claim = r.req<std::string>("group_claim");
  // The one field an organisation may lack; leaving out any other makes finish() fail.
  o.key_agent_url = r.opt<std::string>("key_agent_url");
  o.verified_at = r.req<std::int64_t>("verified_at");
  // Both lists are required, so an organisation without keys has to send an empty array rather
  // than omit the field.
  o.admins = r.req<std::vector<AdminEntry>>("admins");
  o.keys = r.req<std::vector<KeyDetail>>("keys");
  KYV_TRY(r.finish());
  return o;
}

void OrgOverview::write_json(RecordWriter& w) const {
  w.field("org_id", org_id)
      .field("display_name", display_name)
      .field("domain", domain)
      .field("idp_issuer", idp_issuer)
      .field("idp_client_id", idp_client_id)
      .field("group_claim", group_claim)
      .field("key_agent_url", key_agent_url)
      .field("verified_at", verified_at)
      .field("admins", admins)
      .field("keys", keys);
}

void AddAdminRequest::write_json(RecordWriter& w) const { w.field("subject", subject); }

// Unlike KeyDetail, this carries no key_id, so the receiver has to work out the id for itself.
void PutKeyRequest::write_json(RecordWriter& w) const {
  w.field("kind", kind).field("public_key", HexVec::write(public_key)).field("status", status);
}

void UpdateOrgRequest::write_json(RecordWriter& w) const {
  // Removal has its own flag, so it need not be expressed through an empty key_agent_url.
  w.field("display_name", display_name).field("key_agent_url", key_agent_url).field("remove_key_agent", remove_key_agent);
}

json::Result<AuditEntry> AuditEntry::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  AuditEntry e;
  e.seq = r.req<std::int64_t>("seq");
  e.at = r.req<std::int64_t>("at");
  e.event = r.req<std::string>("event");
  // These four depend on the kind of event and may be missing, whereas seq, at, event and hash
  // must be there.
  e.subject = r.opt<std::string>("subject");
  e.artifact_id = r.opt<std::string>("artifact_id");
  e.txn = r.opt<std::string>("txn");
  e.reason = r.opt<std::string>("reason");
  // Kept as the text received, not decoded to bytes, so comparing two hashes is sensitive to upper
  // and lower case.
  e.hash = r.req<std::string>("hash");
  KYV_TRY(r.finish());
  return e;
}

void AuditEntry::write_json(RecordWriter& w) const {
  w.field("seq", seq)
      .field("at", at)
      .field("event", event)
      .field("subject", subject)
      .field("artifact_id", artifact_id)
      .field("txn", txn)
      .field("reason", reason)
      .field("hash", hash);
}

json::Result<AuditPage> AuditPage::read_json(const json::Json& v) {
  RecordReader r(v, Mode::Lenient);
  AuditPage p;
  p.entries = r.req<std::vector<AuditEntry>>("entries");
  // This is the sender's own verdict on the chain; it is stored as read and not recomputed from
  // the entries.
  p.chain_valid = r.req<bool>("chain_valid");
  KYV_TRY(r.finish());
  return p;
}

void AuditPage::write_json(RecordWriter& w) const { w.field("entries", entries).field("chain_valid", chain_valid); }

}  // namespace kyv_protocol::admin
