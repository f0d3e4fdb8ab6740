#include "kyv_app/prefs.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "kyv_client/state_file.hpp"
#include "kyv_core/manifest.hpp"
#include "text.hpp"

namespace kyv_app::prefs {
namespace {

namespace json = kyv_base::json;

// Far above any file these readers write (eight recipients and two pending records; the
// names, which their writer holds to the cap), so a larger file is damaged and nothing of it
// is read.
constexpr std::size_t kMaxPrefsFile = std::size_t{1} << 20;
constexpr std::size_t kMaxNamesFile = std::size_t{4} << 20;

// The names file as to_text lays it out: a frame, and per name a line `    "id": "name",` and
// its line break (the last one has no comma, so this counts at most 2 bytes over).
constexpr std::size_t kNamesFrame = std::string_view("{\n  \"names\": {\n").size() + std::string_view("\n  }\n}").size();
constexpr std::size_t line_size(std::size_t id_json, std::size_t name_json) { return 4 + id_json + 2 + name_json + 2; }
// The count is what binds for names of up to 255 bytes written in up to twice that, as a name
// kept escaped is; only names escaped further (a kept escape escaped again by JSON) meet the
// size, and then lose the smallest ids as the count does.
static_assert(kNamesFrame + LocalNames::kMaxEntries *
                                line_size(2 + 32, 2 + 2 * kyv_core::manifest::Manifest::kMaxNameLen) <=
              kMaxNamesFile);

std::size_t json_size(const std::string& s) {
  // The size only: a text that is not UTF-8 fails when the file is written, whatever it counts.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace).size();
}
std::size_t names_line(const std::string& id, const std::string& name) {
  return line_size(json_size(id), json_size(name));
}

// Drops the smallest ids, `keep` aside, until the file these names make is one load reads.
void fit_file(std::map<std::string, std::string>& names, const std::string* keep) {
  std::size_t size = kNamesFrame;
  for (const auto& [id, name] : names) size += names_line(id, name);
  for (auto it = names.begin(); size > kMaxNamesFile && it != names.end();) {
    if (keep && it->first == *keep) {
      ++it;
      continue;
    }
    size -= names_line(it->first, it->second);
    it = names.erase(it);
  }
}

using kyv_client::keyadmin::ExportedKemKey;

// Stored as an object with all three keys; other keys are skipped.
json::Result<ExportedKemKey> read_pending_key(const Json& v) {
  if (!json::is_object(v)) return std::unexpected(json::JsonError::invalid_type(v, "struct ExportedKemKey"));
  return ExportedKemKey::read_json(v);
}

// The file's record, or the defaults when it cannot be read or parsed.
template <class T>
T load_state_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = kyv_client::state_file::read_small_file(path, limit);
  if (!text) return T{};
  return T::parse(*text).value_or(T{});
}

// Every entry must be text, as for any list, but only the newest ones the list may hold are
// kept: a longer list comes from elsewhere and would only cost memory.
json::Result<std::vector<std::string>> read_recent(const Json& v) {
  if (!json::is_array(v)) return std::unexpected(json::JsonError::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  const std::size_t n = json::array_size(v);
  out.reserve(std::min(n, Prefs::kMaxRecent));
  for (std::size_t i = 0; i < n; ++i) {
    const Json& e = json::array_at(v, i);
    if (out.size() == Prefs::kMaxRecent && e.is_string()) continue;
    auto s = json::read_string(e);
    if (!s) return std::unexpected(std::move(s.error().within("[" + std::to_string(i) + "]")));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<void, AppError> replace(const std::filesystem::path& path, std::string_view text) {
  auto done = kyv_client::state_file::replace_file(path, text);
  if (!done) return std::unexpected(AppError(done.error()));
  return {};
}

}  // namespace

std::optional<Prefs> Prefs::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  json::RecordReader r(doc->root(), json::Mode::Lenient);
  Prefs p;
  if (r.raw("recent_recipients")) p.recent_recipients = r.req_with("recent_recipients", read_recent);
  p.signing_key = r.opt<std::string>("signing_key");
  p.last_policy = r.opt<std::string>("last_policy");
  p.pending_org = r.opt<kyv_client::onboard::PendingOrg>("pending_org");
  p.pending_encryption_key = r.opt_with("pending_encryption_key", read_pending_key);
  p.ask_presence = r.opt<bool>("ask_presence");
  p.relock_minutes = r.opt<std::uint32_t>("relock_minutes");
  p.check_updates = r.opt<bool>("check_updates");
  if (!r.finish()) return std::nullopt;
  return p;
}

Prefs Prefs::load(const std::filesystem::path& path) { return load_state_file<Prefs>(path, kMaxPrefsFile); }

std::expected<Json, AppError> Prefs::to_json() const {
  Json o = Json::object();
  o["recent_recipients"] = Json::array();
  for (const auto& r : recent_recipients) o["recent_recipients"].push_back(r);
  o["signing_key"] = detail::or_null(signing_key);
  o["last_policy"] = detail::or_null(last_policy);
  o["pending_org"] = nullptr;
  if (pending_org) {
    KYV_TRY_LET(org, detail::record_json(*pending_org));
    o["pending_org"] = std::move(org);
  }
  o["pending_encryption_key"] = nullptr;
  if (pending_encryption_key) {
    KYV_TRY_LET(kem, exported_key_json(*pending_encryption_key));
    o["pending_encryption_key"] = std::move(kem);
  }
  o["ask_presence"] = detail::or_null(ask_presence);
  o["relock_minutes"] = detail::or_null(relock_minutes);
  o["check_updates"] = detail::or_null(check_updates);
  return o;
}

std::expected<std::string, AppError> Prefs::to_text() const {
  KYV_TRY_LET(o, to_json());
  return detail::dump_checked(o, 2);
}

std::expected<void, AppError> Prefs::save(const std::filesystem::path& path) const {
  KYV_TRY_LET(text, to_text());
  return replace(path, text);
}

void Prefs::used(std::string recipient, std::string signing_key_ref, std::string policy) {
  std::erase(recent_recipients, recipient);
  recent_recipients.insert(recent_recipients.begin(), std::move(recipient));
  if (recent_recipients.size() > kMaxRecent) recent_recipients.resize(kMaxRecent);
  signing_key = std::move(signing_key_ref);
  last_policy = std::move(policy);
}

std::chrono::seconds Prefs::relock() const {
  if (relock_minutes && *relock_minutes >= 1 && *relock_minutes <= 240)
    return std::chrono::minutes(*relock_minutes);
  return kDefaultRelock;
}

std::expected<Json, AppError> exported_key_json(const ExportedKemKey& key) {
  auto text = key.to_json();
  if (!text) return std::unexpected(AppError::other(std::move(text.error())));
  return Json::parse(*text);
}

std::optional<LocalNames> LocalNames::parse(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kMaps{"names"};
  // A repeated id inside "names" keeps its last name; a repeated "names" loses the file.
  auto doc = json::parse_with_maps(text, kMaps);
  if (!doc) return std::nullopt;
  json::RecordReader r(doc->root(), json::Mode::Lenient);
  LocalNames n;
  n.names_ = r.def<std::map<std::string, std::string>>("names", {});
  if (!r.finish()) return std::nullopt;
  // Held to the caps by the rule a new name follows: the smallest ids go first.
  while (n.names_.size() > kMaxEntries) n.names_.erase(n.names_.begin());
  fit_file(n.names_, nullptr);
  return n;
}

LocalNames LocalNames::load(const std::filesystem::path& path) {
  return load_state_file<LocalNames>(path, kMaxNamesFile);
}

std::optional<std::string> LocalNames::get(std::string_view id) const {
  auto it = names_.find(std::string(id));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void LocalNames::remember(const std::filesystem::path& path, std::string id, std::string name) {
  if (kNamesFrame + names_line(id, name) > kMaxNamesFile) return;
  if (!names_.contains(id) && names_.size() >= kMaxEntries) names_.erase(names_.begin());
  const auto it = names_.insert_or_assign(std::move(id), std::move(name)).first;
  fit_file(names_, &it->first);
  (void)save(path);
}

std::expected<std::string, AppError> LocalNames::to_text() const {
  Json names = Json::object();
  for (const auto& [id, name] : names_) names[id] = name;
  Json o = Json::object();
  o["names"] = std::move(names);
  return detail::dump_checked(o, 2);
}

std::expected<void, AppError> LocalNames::save(const std::filesystem::path& path) const {
  KYV_TRY_LET(text, to_text());
  return replace(path, text);
}

std::expected<std::string, AppError> hex_id(std::string_view text) {
  std::string id(detail::trim_unicode(text));
  bool ok = id.size() == 32;
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) return std::unexpected(AppError::other("invalid file ID"));
  return id;
}

std::string display_name(const std::filesystem::path& path) {
  return detail::lossy_utf8(detail::last_component(path));
}

}  // namespace kyv_app::prefs
