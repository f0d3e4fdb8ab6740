#pragma once
// The file commands: opening a sealed file and checking it first, sealing one for another
// organisation, and a personal account's sent and received files. The client does the work;
// these take the client once, record what was written, remember names and preferences, and
// answer the records the pages show.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "kyv_protocol/personal_files.hpp"

namespace kyv_app::lib {

// The personal open that App::open runs (the client's); open_with takes any other, so what
// the application does around it can be shown without a service that releases.
using PersonalOpen = std::function<std::expected<kyv_client::OpenOutcome, kyv_client::ClientError>(
    const kyv_client::Client& client, const std::filesystem::path& path, kyv_client::Output output,
    const kyv_client::Client::Progress& progress, const std::atomic<bool>& cancel)>;
[[nodiscard]] std::expected<OpenResult, AppError> open_with(App& app, const std::filesystem::path& path,
                                                            std::optional<std::filesystem::path> output_dir,
                                                            kyv_client::LoginMethod method,
                                                            const ProgressSink& progress,
                                                            const PersonalOpen& personal_open);

// What the pages show of a sealed file before it is opened.
struct StatusView {
  std::string artifact_id;
  std::string sender_org;
  std::string sender_name;
  std::string recipient_org;
  std::vector<std::string> recipients;
  std::string my_org;
  bool for_you = false;
  bool expired = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string policy;
  std::string service_id;
  std::string protection;
  bool post_quantum = false;
  std::uint16_t suite_id = 0;
  bool view_only = false;

  // The sixteen keys in order, "expires_at" null when absent.
  Json to_json() const;
};

// The sender's record and the whole file checked; nothing decrypted, nobody asked.
[[nodiscard]] std::expected<StatusView, AppError> status(const App& app, const std::filesystem::path& path);

// Whether an organisation can receive sealed files.
struct Recipient {
  std::string org_id;
  std::string display_name;
  std::string domain;
  bool can_receive = false;  // a key agent, and an active MLKEM1024-P384 key that reads

  Json to_json() const;
};

// The organisation's verified registry record, the id trimmed.
[[nodiscard]] std::expected<Recipient, AppError> recipient(const App& app, std::string_view org);

// The organisation send form: an object (unknown keys ignored) or an array of its values in
// this order, eight or nine of them.
struct SendRequest {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;
  std::string recipient;
  std::string policy;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  std::string signing_key;
  bool register_ = false;

  [[nodiscard]] static kyv_base::json::Result<SendRequest> read_json(const Json& v);
};

// The key reference is read first (Config before any prompt); then the client seals; the
// sealed file counts as produced and the preferences note the recipient, key and policy (a
// failed write of them is ignored).
[[nodiscard]] std::expected<kyv_client::PackResult, AppError> send(App& app, const SendRequest& request);

}  // namespace kyv_app::lib

namespace kyv_app::personal {

// {"sent": [...], "received": [...]}: the service's records flat, each with "file_name" last
// (the name this computer remembers for the file, or null), as compact text.
[[nodiscard]] std::expected<JsonText, AppError> history(const lib::App& app);
// The same text of records already read, written entry by entry: no tree of the whole, nor
// of an entry, is built.
JsonText history_text(const lib::App& app, const kyv_protocol::personal::History& h);

// A long history goes to the pages a window at a time: each read is kept in the application
// object, and the rows near the page's view are written from it.
enum class HistoryTab : std::uint8_t { Sent, Received };
// "sent" or "received", else Invalid "unknown History tab".
[[nodiscard]] std::expected<HistoryTab, AppError> history_tab(std::string_view name);

// One read of the history, as it was read. What the filter looks through (each file's shown
// title, then its addresses and accounts, lowercased) is made for a tab the first time that
// tab is filtered, once, whichever thread asks first.
class KeptHistory {
 public:
  explicit KeptHistory(kyv_protocol::personal::History history) : history_(std::move(history)) {}
  KeptHistory(const KeptHistory&) = delete;
  KeptHistory& operator=(const KeptHistory&) = delete;

  const kyv_protocol::personal::History& history() const { return history_; }
  std::size_t total(HistoryTab tab) const;
  // The positions in the tab of the files whose text holds `filter` (trimmed, both lowercased
  // with GLib's g_utf8_strdown), in order; none for a blank filter: then every file matches.
  std::optional<std::vector<std::uint32_t>> matching(const lib::App& app, HistoryTab tab,
                                                     std::string_view filter) const;

 private:
  // Every file's lowercased text end to end, and where each one ends.
  struct Haystacks {
    std::string text;
    std::vector<std::size_t> ends;
  };
  const Haystacks& haystacks(const lib::App& app, HistoryTab tab) const;

  const kyv_protocol::personal::History history_;
  mutable std::once_flag made_[2];
  mutable Haystacks haystacks_[2];
};

// Which rows of a tab: [from, from + count) of those that match the filter.
struct HistoryWindow {
  HistoryTab tab = HistoryTab::Sent;
  std::uint64_t from = 0;
  std::uint64_t count = 100;
  std::string filter;
};
// At most this many rows go in one answer; a larger count is taken as this.
inline constexpr std::uint64_t kHistoryWindowMax = 500;

// {"view", "tab", "total", "count", "from", "rows"}: `total` files in the tab, `count` of them
// matching, and the rows of the window, each written as history_text writes it.
JsonText window_text(const lib::App& app, const KeptHistory& kept, std::uint64_t view, const HistoryWindow& window);
// Reads the history afresh, keeps the read in the application object in place of any earlier
// one, and answers its window from the first row under a new view number.
[[nodiscard]] std::expected<JsonText, AppError> history_window(lib::App& app, HistoryWindow window);
// A window of the kept read `view`; nothing is asked of the service. Other "History has
// changed since it was shown. Open History again to see it." when `view` is not the read the
// application object keeps (a later read replaced it, or the account signed out or changed).
[[nodiscard]] std::expected<JsonText, AppError> history_rows(const lib::App& app, std::uint64_t view,
                                                             const HistoryWindow& window);
// One sent file with its "file_name"; Other "invalid file ID" before anything else for an id
// that is not 32 hex digits once trimmed.
[[nodiscard]] std::expected<Json, AppError> file(const lib::App& app, std::string_view artifact_id);
// The change as given (only the rule keys present, "revoke" always) after a presence prompt
// (not forced); the file's new state with its "file_name".
[[nodiscard]] std::expected<Json, AppError> update_file(const lib::App& app, std::string_view artifact_id,
                                                        const kyv_protocol::personal::UpdateFileRequest& update);

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

// A task; {"path", "outputDir"?, "devUser"?}. Each step goes to `progress` as it happens; the
// OpenResult.
[[nodiscard]] Reply open(lib::App& app, const lib::ProgressSink& progress, const Json& args,
                         kyv_client::login::UrlOpener opener);
// Tasks. {"path"}: the StatusView.
[[nodiscard]] Reply status(const lib::App& app, const Json& args);
// {"org"}: the Recipient.
[[nodiscard]] Reply recipient(const lib::App& app, const Json& args);
// {"req": SendRequest}: the PackResult.
[[nodiscard]] Reply send(lib::App& app, const Json& args);
// Tasks of a personal account. {}: the HistoryView as text. {"tab": "sent" or "received",
// "count"?, "filter"?}: a fresh read kept for history_rows, and its first window ("count"
// 100 when absent, at most 500; negative or not a whole number: Invalid).
[[nodiscard]] TextReply history(lib::App& app, const Json& args);
// {"view", "tab", "from"?, "count"?, "filter"?}: a window of the kept read, "from" 0 when
// absent; read as "count" is.
[[nodiscard]] TextReply history_rows(const lib::App& app, const Json& args);
// {"artifactId"}: the SentView; {"artifactId", "update": UpdateFileRequest, as an object or
// an array of up to its seven values in order}: the SentView.
[[nodiscard]] Reply file(const lib::App& app, const Json& args);
[[nodiscard]] Reply update_file(const lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
