/*
 * Turns the personal-file records into JSON and back: approval requests, received files, file
 * rules and status, history, share status, and the requests that register or update a file. A
 * read_json pulls its fields through a RecordReader and hands the record out only once finish()
 * has succeeded; write_json puts the fields on a RecordWriter under the same names, so both sides
 * of a record have to change together. Records nest: History holds FileStatus and ReceivedFile
 * entries, and FileStatus holds FileRules and RecipientStatus. History can also be read straight
 * from text, converting each list entry while the parse is still running.
 */
#include "kyv_protocol/personal_files.hpp"
#include "kyv_base/try.hpp"

#include "kyv_protocol/encoding.hpp"

namespace kyv_protocol::personal {

using encoding::Hex16;
using json::RecordReader;
using json::RecordWriter;

// The field reads hand back plain values, so nothing before finish() tests for failure. The record
// may leave the function only after finish() has passed; returning earlier would let out a
// half-filled one.
json::Result<ApprovalRequest> ApprovalRequest::read_json(const json::Json& v) {
  RecordReader r(v);
  ApprovalRequest a;
  // A request without a kind reads as Open. The two ids, the requester and both times have no such
  // fallback.
  a.kind = r.opt<RequestKind>("kind").value_or(RequestKind::Open);
  a.request_id = r.req_with("request_id", Hex16::read);
  a.artifact_id = r.req_with("artifact_id", Hex16::read);
  a.requester = r.req<std::string>("requester");
  a.requester_email = r.opt<std::string>("requester_email");
  a.requested_at = r.req<std::int64_t>("requested_at");
  a.expires_at = r.req<std::int64_t>("expires_at");
  KYV_TRY(r.finish());
  return a;
}

void ApprovalRequest::write_json(RecordWriter& w) const {
  w.field("kind", kind)
      .field("request_id", Hex16::write(request_id))
      .field("artifact_id", Hex16::write(artifact_id))
      .field("requester", requester)
      .field("requester_email", requester_email)
      .field("requested_at", requested_at)
      .field("expires_at", expires_at);
}

json::Result<ReceivedFile> ReceivedFile::read_json(const json::Json& v) {
  RecordReader r(v);
  ReceivedFile f;
  f.artifact_id = r.req_with("artifact_id", Hex16::read);
  f.sender = r.req<std::string>("sender");
  f.sender_email = r.opt<std::string>("sender_email");
  f.created_at = r.req<std::int64_t>("created_at");
  f.state = r.req<RecipientState>("state");
  f.requested_at = r.opt<std::int64_t>("requested_at");
  f.opened_at = r.opt<std::int64_t>("opened_at");
  // May be absent and then reads as false, unlike state, which the record must carry.
  f.view_only = r.def("view_only", false);
  KYV_TRY(r.finish());
  return f;
}

void ReceivedFile::write_json(RecordWriter& w) const {
  w.field("artifact_id", Hex16::write(artifact_id))
      .field("sender", sender)
      .field("sender_email", sender_email)
      .field("created_at", created_at)
      .field("state", state)
      .field("requested_at", requested_at)
      .field("opened_at", opened_at)
      .field("view_only", view_only);
}

json::Result<FileRules> FileRules::read_json(const json::Json& v) {
  RecordReader r(v);
  FileRules f;
  // These two rules must be present, while view_only and allow_share_requests fall back to false.
  // A record with just require_approval and one_time is therefore complete and has no expiry.
  f.require_approval = r.req<bool>("require_approval");
  f.one_time = r.req<bool>("one_time");
  f.expires_at = r.opt<std::int64_t>("expires_at");
  f.view_only = r.def("view_only", false);
  f.allow_share_requests = r.def("allow_share_requests", false);
  KYV_TRY(r.finish());
  return f;
}

void FileRules::write_json(RecordWriter& w) const {
  w.field("require_approval", require_approval)
      .field("one_time", one_time)
      .field("expires_at", expires_at)
      .field("view_only", view_only)
      .field("allow_share_requests", allow_share_requests);
}

json::Result<RecipientStatus> RecipientStatus::read_json(const json::Json& v) {
  RecordReader r(v);
  RecipientStatus s;
  s.account = r.req<std::string>("account");
  s.email = r.opt<std::string>("email");
  s.state = r.req<RecipientState>("state");
  s.requested_at = r.opt<std::int64_t>("requested_at");
  s.opened_at = r.opt<std::int64_t>("opened_at");
  KYV_TRY(r.finish());
  return s;
}

void RecipientStatus::write_json(RecordWriter& w) const {
  w.field("account", account)
      .field("email", email)
      .field("state", state)
      .field("requested_at", requested_at)
      .field("opened_at", opened_at);
}

json::Result<FileStatus> FileStatus::read_json(const json::Json& v) {
  RecordReader r(v);
  FileStatus f;
  f.artifact_id = r.req_with("artifact_id", Hex16::read);
  f.sender = r.req<std::string>("sender");
  f.sender_email = r.opt<std::string>("sender_email");
  f.created_at = r.req<std::int64_t>("created_at");
  f.signed_expires_at = r.opt<std::int64_t>("signed_expires_at");
  f.rules = r.req<FileRules>("rules");
  // Kept apart from rules.view_only, as signed_expires_at is from rules.expires_at. Each is read
  // from its own field, and nothing here compares them or carries a value over.
  f.signed_view_only = r.def("signed_view_only", false);
  f.revoked_at = r.opt<std::int64_t>("revoked_at");
  f.recipients = r.req<std::vector<RecipientStatus>>("recipients");
  KYV_TRY(r.finish());
  return f;
}

void FileStatus::write_json(RecordWriter& w) const {
  w.field("artifact_id", Hex16::write(artifact_id))
      .field("sender", sender)
      .field("sender_email", sender_email)
      .field("created_at", created_at)
      .field("signed_expires_at", signed_expires_at)
      .field("rules", rules)
      .field("signed_view_only", signed_view_only)
      .field("revoked_at", revoked_at)
      .field("recipients", recipients);
}

json::Result<History> History::read_json(const json::Json& v) {
  RecordReader r(v);
  History h;
  h.sent = r.req<std::vector<FileStatus>>("sent");
  h.received = r.req<std::vector<ReceivedFile>>("received");
  KYV_TRY(r.finish());
  return h;
}

namespace {

// One list of the history as its entries arrive, or the first entry that could not be read.
template <class T>
struct Entries {
  std::vector<T> items;
  std::optional<json::JsonError> error;

  // Converts one entry as the parse delivers it, which is why the raw values need not be collected
  // first. Only the first failure is recorded; entries after it are skipped without being read.
  void add(std::size_t index, const json::Json& entry) {
    if (error) return;
    auto r = json::read<T>(entry);
    if (!r) {
      // The index goes into the error's path, so a failure in the entry with index 3 is reported
      // under [3].
      error = std::move(r.error().within("[" + std::to_string(index) + "]"));
      // Once the list has failed, take() returns the error and never the items, so those already
      // read are dropped.
      items = {};
      return;
    }
    items.push_back(std::move(*r));
  }
  // The list's field as the document holds it: its array was left empty by the parse.
  json::Result<std::vector<T>> take(const json::Json& v) {
    // Without this test a field holding, say, a string could pass for an empty list, because no
    // entries would have been collected for it.
    if (!json::is_array(v)) return std::unexpected(json::JsonError::invalid_type(v, "an array"));
    // Error and items are both moved out, so take() is meant to be called once per list.
    if (error) return std::unexpected(std::move(*error));
    return std::move(items);
  }
};

}  // namespace

// Gives the same History as read_json, but from text: the entries of both lists go to the sink one
// by one, and the remaining document is then read like any other record. max_values is handed to
// the parser as its limit.
json::Result<History> History::read_text(std::string_view text, std::size_t max_values) {
  static constexpr std::string_view kLists[] = {"sent", "received"};
  Entries<FileStatus> sent;
  Entries<ReceivedFile> received;
  const json::ElementSink sink = [&](std::string_view key, std::size_t index, const json::Json& entry) {
    // The else branch relies on kLists naming just these two fields; a third name added there
    // would land in received.
    if (key == kLists[0]) sent.add(index, entry);
    else received.add(index, entry);
  };
  // The sink has no way to stop the parse, so an unreadable entry is only remembered. If the text
  // also turns out to be broken further on, the parse error is returned and the entry's error is
  // never looked at.
  KYV_TRY_LET(doc, json::parse_streamed(text, kLists, sink, max_values));
  RecordReader r(doc.root());
  History h;
  // The field is still required here, although its entries were collected earlier: take() swaps
  // the emptied array for them.
  h.sent = r.req_with("sent", [&](const json::Json& v) { return sent.take(v); });
  h.received = r.req_with("received", [&](const json::Json& v) { return received.take(v); });
  KYV_TRY(r.finish());
  return h;
}

void History::write_json(RecordWriter& w) const { w.field("sent", sent).field("received", received); }

json::Result<ShareStatus> ShareStatus::read_json(const json::Json& v) {
  RecordReader r(v);
  ShareStatus s;
  s.artifact_id = r.req_with("artifact_id", Hex16::read);
  s.state = r.req<ShareState>("state");
  s.expires_at = r.opt<std::int64_t>("expires_at");
  KYV_TRY(r.finish());
  return s;
}

void ShareStatus::write_json(RecordWriter& w) const {
  w.field("artifact_id", Hex16::write(artifact_id)).field("state", state).field("expires_at", expires_at);
}

void RegisterFileRequest::write_json(RecordWriter& w) const {
  w.field("header_region", encoding::b64_encode(header_region))
      .field("trailer", encoding::b64_encode(trailer))
      .field("rules", rules);
}

json::Result<UpdateFileRequest> UpdateFileRequest::read_json(const json::Json& v) {
  RecordReader r(v);
  UpdateFileRequest u;
  // Optionals keep three cases apart: absent, false and true. Reading these with a default, as
  // FileRules does for view_only, would make a missing field look like an explicit false.
  u.require_approval = r.opt<bool>("require_approval");
  u.one_time = r.opt<bool>("one_time");
  u.expires_at = r.opt<std::int64_t>("expires_at");
  u.view_only = r.opt<bool>("view_only");
  u.allow_share_requests = r.opt<bool>("allow_share_requests");
  u.revoke = r.def("revoke", false);
  u.revoke_recipients = r.def("revoke_recipients", std::vector<std::string>{});
  KYV_TRY(r.finish());
  return u;
}

void UpdateFileRequest::write_json(RecordWriter& w) const {
  w.opt_field("require_approval", require_approval)
      .opt_field("one_time", one_time)
      .opt_field("expires_at", expires_at)
      .opt_field("view_only", view_only)
      .opt_field("allow_share_requests", allow_share_requests)
      .field("revoke", revoke);
  // Left out when empty, which read_json turns back into an empty list, so the round trip loses
  // nothing.
  if (!revoke_recipients.empty()) w.field("revoke_recipients", revoke_recipients);
}

}  // namespace kyv_protocol::personal
