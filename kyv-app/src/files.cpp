/*
 * Implements the commands that inspect, send and list files, in three layers. The functions in cmd
 * read the JSON arguments and call lib or personal, which get the client from the App, ask it for
 * the data and turn its errors into AppError. Results go back as JSON values, or for the history
 * as text written straight into a string, since it can be long. A history can be read whole or in
 * windows: history_window fetches the records and has the App keep them under a view number, and
 * history_rows serves further windows from those kept records.
 */
#include "kyv_app/files.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/info.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/registry.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::lib {

namespace json = kyv_base::json;

namespace {

// The order is that of the array form of a request, and the names must be those read_send_object
// reads; a change to one needs the same change in the other.
constexpr std::array<std::string_view, 9> kSendKeys{"input",          "output",      "recipient",
                                                    "policy",         "expires_at",  "classification",
                                                    "description",    "signing_key", "register"};
// In the array form these must all be present, even the ones that may be null; only "register" can
// be left off.
constexpr std::size_t kRequiredSendValues = 8;  // through "signing_key"

// The single reads are not checked one by one, so finish must succeed before the request is used.
json::Result<SendRequest> read_send_object(const Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  SendRequest s;
  s.input = r.req<std::string>("input");
  if (auto out = r.opt<std::string>("output")) s.output = std::filesystem::path(std::move(*out));
  s.recipient = r.req<std::string>("recipient");
  s.policy = r.req<std::string>("policy");
  s.expires_at = r.opt<std::int64_t>("expires_at");
  s.classification = r.opt<std::string>("classification");
  s.description = r.opt<std::string>("description");
  s.signing_key = r.req<std::string>("signing_key");
  s.register_ = r.def<bool>("register", false);
  KYV_TRY(r.finish());
  return s;
}

}  // namespace

Json StatusView::to_json() const {
  Json o = Json::object();
  o["artifact_id"] = artifact_id;
  o["sender_org"] = sender_org;
  // This field is passed through lossy_utf8 because the JSON library throws when it writes out a
  // string that is not UTF-8.
  o["sender_name"] = detail::lossy_utf8(sender_name);
  o["recipient_org"] = recipient_org;
  o["recipients"] = recipients;
  o["my_org"] = my_org;
  o["for_you"] = for_you;
  o["expired"] = expired;
  o["created_at"] = created_at;
  // An absent expiry is written as null rather than left out, so the record has the same keys each
  // time.
  o["expires_at"] = detail::or_null(expires_at);
  o["policy"] = policy;
  o["service_id"] = service_id;
  o["protection"] = protection;
  o["post_quantum"] = post_quantum;
  o["suite_id"] = suite_id;
  o["view_only"] = view_only;
  return o;
}

std::expected<StatusView, AppError> status(const App& app, const std::filesystem::path& path) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(s, detail::app_result(kyv_client::info::status(client->config(), client->http(), path)));
  // A reference into s, whose strings are moved out below; s must not be read for them afterwards.
  auto& i = s.info;
  return StatusView{.artifact_id = std::move(i.artifact_id),
                    .sender_org = std::move(i.sender_org),
                    .sender_name = std::move(s.sender_name),
                    .recipient_org = std::move(i.recipient_org),
                    .recipients = std::move(i.recipients),
                    .my_org = client->config().org_id,
                    .for_you = s.for_you,
                    .expired = s.expired,
                    .created_at = i.created_at,
                    .expires_at = i.expires_at,
                    .policy = std::move(i.policy),
                    .service_id = std::move(i.service_id),
                    .protection = std::move(i.protection),
                    .post_quantum = i.post_quantum,
                    .suite_id = i.suite,
                    .view_only = i.view_only};
}

Json Recipient::to_json() const {
  Json o = Json::object();
  o["org_id"] = org_id;
  o["display_name"] = detail::lossy_utf8(display_name);
  o["domain"] = detail::lossy_utf8(domain);
  o["can_receive"] = can_receive;
  return o;
}

std::expected<Recipient, AppError> recipient(const App& app, std::string_view org) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(record, detail::app_result(client->org_record(detail::trim_unicode(org))));
  // Why it cannot receive is not the sender's concern, only that it cannot.
  const bool can_receive = record.key_agent_url.has_value() && kyv_client::registry::active_kem_key(record).has_value();
  // can_receive has to be worked out before these moves, which take the strings out of the record.
  return Recipient{.org_id = std::move(record.org_id),
                   .display_name = std::move(record.display_name),
                   .domain = std::move(record.domain),
                   .can_receive = can_receive};
}

json::Result<SendRequest> SendRequest::read_json(const Json& v) {
  // Anything but an array goes to the object reader, which also reports values of a wrong type.
  if (!json::is_array(v)) return read_send_object(v);
  const std::size_t n = json::array_size(v);
  // Eight values reach through "signing_key" and leave register at false, nine set it too, and
  // seven or ten are refused.
  if (n < kRequiredSendValues || n > kSendKeys.size())
    return std::unexpected(json::JsonError(
        fmt::format("invalid length {}, expected an array of {} to {} values", n, kRequiredSendValues, kSendKeys.size())));
  // The array is rebuilt as an object so that both forms go through one reader and obey the same
  // rules.
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kSendKeys[i])] = json::array_at(v, i);
  return read_send_object(obj);
}

std::expected<kyv_client::PackResult, AppError> send(App& app, const SendRequest& request) {
  KYV_TRY_LET(client, app.client());
  // The signing key is parsed first, so a malformed one fails before any packing starts.
  KYV_TRY_LET(key, detail::app_result(kyv_client::KeyRef::parse(detail::trim_unicode(request.signing_key))));
  // Recipient, policy and the optional texts are trimmed, but input and output are passed as
  // given, since spaces can belong to a file name.
  const kyv_client::pack::PackRequest pack{.input = request.input,
                                           .output = request.output,
                                           .recipient = std::string(detail::trim_unicode(request.recipient)),
                                           .policy = std::string(detail::trim_unicode(request.policy)),
                                           .expires_at = request.expires_at,
                                           .classification = detail::trimmed_or_none(request.classification),
                                           .description = detail::trimmed_or_none(request.description),
                                           .signing_key = key,
                                           .name = std::nullopt,
                                           .overwrite = false,
                                           .register_ = request.register_};
  // Lives until the function returns, so the job spans both the packing and the bookkeeping after
  // it.
  const kyv_client::work::Job job(kyv_client::work::JobKind::Seal, prefs::display_name(request.input));
  KYV_TRY_LET(result, detail::app_result(client->pack(pack)));
  // Reached only after a successful pack, so a failed send records no produced file and no used
  // preferences.
  app.add_produced(result.path);
  // The send stands even when the preferences cannot be written.
  (void)app.update_prefs([&](Prefs& p) { p.used(result.recipient_org, key.to_string(), result.policy); });
  return result;
}

}  // namespace kyv_app::lib

namespace kyv_app::personal {

namespace {

namespace pp = kyv_protocol::personal;

// A service record written flat with the name this computer remembers for its file last.
template <class R>
struct Named {
  // Only a reference: the record must outlive this wrapper, which is why the helpers below build
  // it and write it within one expression.
  const R& record;
  std::optional<std::string> file_name;
  void write_json(kyv_base::json::RecordWriter& w) const {
    record.write_json(w);
    w.field("file_name", file_name);
  }
};

// Remembered names are looked up by the artifact id in hex, the same spelling append_title uses.
template <class R>
Named<R> named(const lib::App& app, const R& record) {
  return Named<R>{record, app.local_name(kyv_base::hex_encode(record.artifact_id))};
}

template <class R>
std::expected<Json, AppError> named_json(const lib::App& app, const R& record) {
  return detail::record_json(named(app, record));
}

// One record with its name, written by its own writer and appended.
template <class R>
void append_one(std::string& out, const lib::App& app, const R& record) {
  kyv_base::json::RecordWriter w;
  named(app, record).write_json(w);
  const auto text = std::move(w).finish_secret();
  out.append(text.data(), text.size());
}

// The records with their names, comma-separated.
template <class R>
void append_named(std::string& out, const lib::App& app, std::span<const R> records) {
  // No records append nothing, which leaves the caller with a valid empty array.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    append_one(out, app, records[i]);
  }
}

// The text of all the records, judged by that of their first ones.
template <class R>
std::size_t likely_size(const lib::App& app, std::span<const R> records) {
  constexpr std::size_t kSample = 64;
  // Returns early because the average below divides by the number of sampled records.
  if (records.empty()) return 0;
  const auto first = records.first(std::min(records.size(), kSample));
  std::string sample;
  append_named(sample, app, first);
  // With 1000 records whose first 64 take 19263 bytes, the average is 300 and the guess 301000.
  // The extra byte for each record makes up for what the whole-number division drops.
  return sample.size() / first.size() * records.size() + records.size();
}

// Indexed by the number of the HistoryTab; history_tab goes from name to number and window_text
// back, so the order must match the enum.
constexpr std::array<std::string_view, 2> kTabNames{"sent", "received"};

std::size_t tab_index(HistoryTab tab) { return static_cast<std::size_t>(tab); }

// The remembered names of files by id, looked up once for each file of a read.
using NameIndex = std::unordered_map<std::string_view, std::string_view>;

// The title the History screen shows for a file: its remembered name, else the start of its id.
void append_title(std::string& out, const NameIndex& names, const pp::Id& artifact_id) {
  // An id starting 3fa85f64 with no remembered name gives the title "File 3fa85f64" followed by an
  // ellipsis.
  const std::string id = kyv_base::hex_encode(artifact_id);
  const auto it = names.find(id);
  // An empty remembered name counts as none, so a title is never blank.
  if (it != names.end() && !it->second.empty()) {
    out += it->second;
    return;
  }
  ((out += "File ") += std::string_view(id).substr(0, 8)) += "\u2026";
}

// What the filter looks through, before it is lowercased.
void append_words(std::string& out, const NameIndex& names, const pp::FileStatus& f) {
  // Title, addresses and accounts are set apart by newlines, so a filter typed on one line cannot
  // match across the end of one and the start of the next.
  append_title(out, names, f.artifact_id);
  for (const auto& r : f.recipients) {
    if (r.email) (out += '\n') += *r.email;
    (out += '\n') += r.account;
  }
}

// A missing sender address leaves an empty line, which matches nothing and does no harm to the
// fields around it.
void append_words(std::string& out, const NameIndex& names, const pp::ReceivedFile& f) {
  append_title(out, names, f.artifact_id);
  (out += '\n') += f.sender_email.value_or("");
  (out += '\n') += f.sender;
}

// A cheap test that spares plain text the full UTF-8 check; an empty text passes.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// Lowercased as the page lowercases text; bytes that are not UTF-8 first become U+FFFD, as
// the page receives them. GLib stops at a NUL, so the text goes to it a piece at a time.
void append_lower(std::string& out, std::string_view text) {
  // Empty means the text can be used as it stands. A repaired text is never empty, because invalid
  // input has at least one byte to replace, so the next line can tell the two apart.
  const std::string valid = is_ascii(text) || kyv_base::utf8::valid(text) ? std::string() : detail::lossy_utf8(text);
  const std::string_view in = valid.empty() ? text : std::string_view(valid);
  for (std::size_t start = 0;;) {
    const std::size_t nul = in.find('\0', start);
    // When no NUL is left the length is far too large, and substr cuts it to the end of the text.
    // "A", NUL, "B" is handled as two pieces and comes out as "a", NUL, "b".
    const std::string_view piece = in.substr(start, nul - start);
    if (!piece.empty()) {
      // g_utf8_strdown returns memory the caller must release with g_free; the pointer does so
      // even if the append throws.
      std::unique_ptr<gchar, decltype(&g_free)> lower(
          g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), g_free);
      out += lower.get();
    }
    if (nul == std::string_view::npos) return;
    out += '\0';
    start = nul + 1;
  }
}

// Gives the filter the same lowercasing as the searched text; with two different ways, matches
// would be missed.
std::string lowered(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

// The window's rows: the records at `positions`, or [from, to) of all of them.
template <class R>
void append_rows(std::string& out, const lib::App& app, std::span<const R> records,
                 const std::optional<std::vector<std::uint32_t>>& positions, std::size_t from, std::size_t to) {
  // With positions, i counts matches and is translated to a record index; without, it is the
  // record index itself. The caller must keep to within the matches or the records respectively.
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out += ',';
    append_one(out, app, records[positions ? (*positions)[i] : i]);
  }
}

const char* const kHistoryChanged = "History has changed since it was shown. Open History again to see it.";

}  // namespace

std::expected<HistoryTab, AppError> history_tab(std::string_view name) {
  // The comparison is exact, so "Sent" with a capital is an unknown tab.
  for (std::size_t i = 0; i < kTabNames.size(); ++i)
    if (name == kTabNames[i]) return static_cast<HistoryTab>(i);
  return std::unexpected(AppError(kyv_client::ClientError::invalid("unknown History tab")));
}

std::size_t KeptHistory::total(HistoryTab tab) const {
  return tab == HistoryTab::Sent ? history_.sent.size() : history_.received.size();
}

// Builds the searchable text of a tab on its first filtered read and reuses it later. All records
// share one string, and ends[i] is where record i stops, so it starts at ends[i - 1], or at 0 for
// the first.
const KeptHistory::Haystacks& KeptHistory::haystacks(const lib::App& app, HistoryTab tab) const {
  const std::size_t t = tab_index(tab);
  // Concurrent readers of the same tab wait here while one builds. File names remembered after
  // that do not reach the filter of this kept history, though the rows look theirs up afresh.
  std::call_once(made_[t], [&] {
    // The index holds views into this collection, so it has to stay alive, in a variable of its
    // own, until the text is built.
    const auto remembered = app.local_names();
    NameIndex names(remembered.begin(), remembered.end());
    Haystacks& h = haystacks_[t];
    std::string words;
    const auto add = [&](const auto& records) {
      h.ends.reserve(records.size());
      for (const auto& f : records) {
        // One buffer serves all records, so it must be emptied for each or the words of earlier
        // files would run into later ones.
        words.clear();
        append_words(words, names, f);
        append_lower(h.text, words);
        // Measured after lowercasing, which can change the number of bytes of a text; the length
        // of words would give wrong bounds.
        h.ends.push_back(h.text.size());
      }
    };
    if (tab == HistoryTab::Sent) add(history_.sent);
    else add(history_.received);
    h.text.shrink_to_fit();
  });
  return haystacks_[t];
}

std::optional<std::vector<std::uint32_t>> KeptHistory::matching(const lib::App& app, HistoryTab tab,
                                                                std::string_view filter) const {
  const std::string needle = lowered(detail::trim_unicode(filter));
  // No value means no filter, so all records show; an empty list, by contrast, means that nothing
  // matched. A filter of spaces only is trimmed to nothing and ends here, before any search text
  // is built.
  if (needle.empty()) return std::nullopt;
  const Haystacks& h = haystacks(app, tab);
  const std::string_view text = h.text;
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < h.ends.size(); ++i) {
    // Each record is searched within its own slice, so a match cannot straddle two files. With
    // ends of 12 and 30, the second record is bytes 12 to 29.
    if (text.substr(start, h.ends[i] - start).find(needle) != std::string_view::npos)
      out.push_back(static_cast<std::uint32_t>(i));
    // Must advance for records that do not match too. Positions come out ascending, so filtered
    // rows keep the order of the history.
    start = h.ends[i];
  }
  return out;
}

// Writes one window of a tab as JSON text: "total" counts the whole tab, "count" what the filter
// leaves, and "rows" holds the records of the window.
JsonText window_text(const lib::App& app, const KeptHistory& kept, std::uint64_t view, const HistoryWindow& window) {
  namespace json = kyv_base::json;
  const auto positions = kept.matching(app, window.tab, window.filter);
  const std::size_t total = kept.total(window.tab);
  const std::size_t count = positions ? positions->size() : total;
  // Cut to count first, so that count - from on the next line cannot wrap below zero.
  const std::size_t from = std::min<std::uint64_t>(window.from, count);
  // The smallest of the size asked for, the fixed limit and the rows left wins: from 100 of 120
  // with 50 asked gives at most 20 rows.
  const std::size_t to = from + std::min<std::uint64_t>({window.count, kHistoryWindowMax, count - from});
  std::string out = R"({"view":)";
  json::write_uint(out, view);
  out += R"(,"tab":)";
  json::write_string(out, kTabNames[tab_index(window.tab)]);
  out += R"(,"total":)";
  json::write_uint(out, total);
  out += R"(,"count":)";
  json::write_uint(out, count);
  out += R"(,"from":)";
  // The start as asked for, not as cut: a window from 500 over 120 rows answers "from":500 with no
  // rows.
  json::write_uint(out, window.from);
  out += R"(,"rows":[)";
  const auto& h = kept.history();
  if (window.tab == HistoryTab::Sent)
    append_rows(out, app, std::span<const pp::FileStatus>(h.sent), positions, from, to);
  else
    append_rows(out, app, std::span<const pp::ReceivedFile>(h.received), positions, from, to);
  out += "]}";
  return JsonText{std::move(out)};
}

std::expected<JsonText, AppError> history_window(lib::App& app, HistoryWindow window) {
  // Shared with the App, so the text below is written from these very records even if the App lets
  // go of them meanwhile.
  std::shared_ptr<KeptHistory> kept;
  std::uint64_t view;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->history()));
    kept = std::make_shared<KeptHistory>(std::move(got));
    // The number returned is what later calls to history_rows must present to reach these same
    // records.
    view = app.keep_history(*client, kept);
  }
  // A fresh history is shown from its top, whatever start the window came with.
  window.from = 0;
  return window_text(app, *kept, view, window);
}

std::expected<JsonText, AppError> history_rows(const lib::App& app, std::uint64_t view, const HistoryWindow& window) {
  // Asks the service for nothing: the rows come from the records kept under this view, so
  // positions from one window stay true for the next. Null means that view is no longer held.
  const auto kept = app.kept_history(view);
  if (!kept) return std::unexpected(AppError::other(kHistoryChanged));
  return window_text(app, *kept, view, window);
}

// Reads the entire history in one answer and keeps nothing, so there is no view number to ask
// further rows with.
std::expected<JsonText, AppError> history(const lib::App& app) {
  pp::History h;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->history()));
    // Moved out of the block so that the client is let go before the text, which may be long, is
    // built.
    h = std::move(got);
  }
  return history_text(app, h);
}

JsonText history_text(const lib::App& app, const pp::History& h) {
  const std::span<const pp::FileStatus> sent(h.sent);
  const std::span<const pp::ReceivedFile> received(h.received);
  // Growing would copy the text and hold it twice; room reserved but never written costs
  // no memory, so the guess is generous.
  std::string out;
  // Half as much again as the guess: 301000 becomes 451500. The 32 covers the 25 characters of
  // fixed text around the two lists.
  out.reserve((likely_size(app, sent) + likely_size(app, received)) / 2 * 3 + 32);
  out += R"({"sent":[)";
  append_named(out, app, sent);
  out += R"(],"received":[)";
  append_named(out, app, received);
  out += "]}";
  return JsonText{std::move(out)};
}

std::expected<Json, AppError> file(const lib::App& app, std::string_view artifact_id) {
  // A malformed id is turned away before the client is asked for.
  KYV_TRY_LET(id, prefs::hex_id(artifact_id));
  pp::FileStatus f;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->file_status(id)));
    f = std::move(got);
  }
  return named_json(app, f);
}

std::expected<Json, AppError> update_file(const lib::App& app, std::string_view artifact_id,
                                          const pp::UpdateFileRequest& update) {
  KYV_TRY_LET(id, prefs::hex_id(artifact_id));
  pp::FileStatus f;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->update_file(id, update)));
    // The status the client returns for the update is what the caller gets, with the file name
    // added, so no second read is needed.
    f = std::move(got);
  }
  return named_json(app, f);
}

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

namespace {

namespace json = kyv_base::json;

// The keys of the rule change in table order, which is also the order of its array form.
constexpr std::array<std::string_view, 7> kUpdateKeys{"require_approval", "one_time",
                                                      "expires_at",       "view_only",
                                                      "allow_share_requests", "revoke",
                                                      "revoke_recipients"};

// The change as an object, or as an array of up to seven of its values in that order.
json::Result<kyv_protocol::personal::UpdateFileRequest> read_update(const Json& v) {
  // Anything but an array is left to the record's own reader, errors included.
  if (!json::is_array(v)) return kyv_protocol::personal::UpdateFileRequest::read_json(v);
  const std::size_t n = json::array_size(v);
  if (n > kUpdateKeys.size())
    return std::unexpected(json::JsonError(
        fmt::format("invalid length {}, expected an array of at most {} values", n, kUpdateKeys.size())));
  // Values left off the end stay missing keys: [true] sets only "require_approval", and an empty
  // array gives an empty object.
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kUpdateKeys[i])] = json::array_at(v, i);
  return kyv_protocol::personal::UpdateFileRequest::read_json(obj);
}

// "count" or "from" of a History window: absent or null is `absent`; a whole number of 0 or
// more (one past 2^64 taken as the largest), else Invalid.
std::expected<std::uint64_t, AppError> whole_number(const Json& args, std::string_view key, std::uint64_t absent) {
  // Arguments that are not an object have no keys, so they too give the default.
  const Json* v = json::is_object(args) ? json::find(args, key) : nullptr;
  if (!v || v->is_null()) return absent;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  // The page's numbers are doubles: 1e3 is a whole number too.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // This is 2^64, which a double holds exactly, while the largest 64-bit integer it does not.
    // Converting a double this large to an integer is undefined, so it is compared before the
    // cast.
    constexpr double kPastLargest = 18446744073709551616.0;
    // 1000.0 passes, while 2.5, -1.0 and infinity fall through to the error.
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d)
      return d >= kPastLargest ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
  }
  // Strings, booleans, lists and objects end here as well, as do negative and fractional numbers.
  return std::unexpected(
      AppError(kyv_client::ClientError::invalid(fmt::format("{} must be a whole number, 0 or more", key))));
}

// The tab, "count" and "filter" of a window; the tab checked first.
std::expected<personal::HistoryWindow, CommandError> read_window(const detail::Args& a, const Json& args,
                                                                  std::string_view tab) {
  personal::HistoryWindow w;
  KYV_TRY_LET(t, personal::history_tab(tab));
  w.tab = t;
  // Without "count" the window keeps the default size it was made with.
  KYV_TRY_LET(count, whole_number(args, "count", w.count));
  w.count = count;
  KYV_TRY_LET(filter, a.opt_text("filter"));
  // No filter and an empty one mean the same from here on. "from" is not read here because only
  // history_rows takes it.
  w.filter = filter.value_or("");
  return w;
}

}  // namespace

Reply status(const lib::App& app, const Json& args) {
  const detail::Args a("status", args);
  // A bad argument returns here as an argument error, before the app is asked for anything; the
  // other commands follow the same order.
  KYV_TRY_LET(path, a.path("path"));
  KYV_TRY_LET(view, lib::status(app, path));
  return view.to_json();
}

Reply recipient(const lib::App& app, const Json& args) {
  const detail::Args a("recipient", args);
  KYV_TRY_LET(org, a.text("org"));
  KYV_TRY_LET(r, lib::recipient(app, org));
  return r.to_json();
}

Reply send(lib::App& app, const Json& args) {
  const detail::Args a("send", args);
  // Takes either form of the request, object or array, since the record's own reader accepts both.
  KYV_TRY_LET(req, a.record<lib::SendRequest>("req"));
  KYV_TRY_LET(r, lib::send(app, req));
  // Written here rather than by the client's writer: a path that is not UTF-8 must become
  // the error record, not a throw.
  Json j = Json::object();
  KYV_TRY_LET(path, detail::path_json(r.path));
  j["path"] = std::move(path);
  j["artifact_id"] = r.artifact_id;
  j["sender_org"] = r.sender_org;
  j["recipient_org"] = r.recipient_org;
  j["service_id"] = r.service_id;
  j["policy"] = r.policy;
  // Null when the file does not expire, so the key is present either way.
  j["expires_at"] = detail::or_null(r.expires_at);
  j["signing_key_id"] = r.signing_key_id;
  j["registered"] = r.registered;
  j["protection"] = r.protection;
  return j;
}

TextReply history(lib::App& app, const Json& args) {
  const detail::Args a("history", args);
  KYV_TRY_LET(tab, a.opt_text("tab"));
  // Without a tab, or with null, the answer is the whole history of both tabs; with one it is the
  // first window, which has a different shape.
  if (!tab) {
    KYV_TRY_LET(text, personal::history(app));
    return text;
  }
  KYV_TRY_LET(window, read_window(a, args, *tab));
  KYV_TRY_LET(text, personal::history_window(app, std::move(window)));
  return text;
}

TextReply history_rows(const lib::App& app, const Json& args) {
  const detail::Args a("history_rows", args);
  // Unlike in history, view and tab are required. The view is read first, so its error is the one
  // reported when several arguments are wrong.
  KYV_TRY_LET(view, a.u64("view"));
  KYV_TRY_LET(tab, a.text("tab"));
  KYV_TRY_LET(window, read_window(a, args, tab));
  // A missing start means the top of the list; one past the end is no error and gives no rows.
  KYV_TRY_LET(from, whole_number(args, "from", 0));
  window.from = from;
  KYV_TRY_LET(text, personal::history_rows(app, view, window));
  return text;
}

Reply file(const lib::App& app, const Json& args) {
  const detail::Args a("file", args);
  KYV_TRY_LET(id, a.text("artifactId"));
  KYV_TRY_LET(j, personal::file(app, id));
  return j;
}

Reply update_file(const lib::App& app, const Json& args) {
  const detail::Args a("update_file", args);
  KYV_TRY_LET(id, a.text("artifactId"));
  // A failure inside the change is reported under "update", with the place of the bad field added
  // when the reader knows it.
  KYV_TRY_LET(update, a.record_with("update", read_update));
  KYV_TRY_LET(j, personal::update_file(app, id, update));
  return j;
}

}  // namespace kyv_app::cmd
