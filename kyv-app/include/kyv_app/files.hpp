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
// Tasks of a personal account: the HistoryView as text; {"artifactId"}: the SentView;
// {"artifactId", "update": UpdateFileRequest, as an object or an array of up to its seven
// values in order}: the SentView.
[[nodiscard]] TextReply history(const lib::App& app, const Json& args);
[[nodiscard]] Reply file(const lib::App& app, const Json& args);
[[nodiscard]] Reply update_file(const lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
