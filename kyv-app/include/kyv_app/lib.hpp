#pragma once
// The application object: one per program, shared by every command. It owns the paths, the
// secret store handed to every client, the current client (rebuilt from the configuration
// file by reload), the last configuration failure, the preferences, the local file names,
// the files this run wrote, the cancel flag of the latest open, the presence gate and the
// history last read for the pages' windows.
//
// Locks are held for a copy, a change or one small file write, never across a request or a
// prompt, one at a time except in three fixed orders: config_error then prefs (state), prefs
// then the gate (set_presence), the kept history then the client (reload, keep_history).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_app/prefs.hpp"
#include "kyv_app/shell.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/presence.hpp"
#include "kyv_client/update.hpp"
#include "kyv_client/work.hpp"

namespace kyv_app::personal {
class KeptHistory;
}  // namespace kyv_app::personal

namespace kyv_app::lib {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One step of an open as the pages receive it ("open-progress").
struct Progress {
  std::string step;
  std::uint8_t index = 0;
  std::optional<std::string> sender;

  static Progress from(const kyv_client::open::Step& step);
  // {"step", "index", "sender"}, "sender" null when absent.
  Json to_json() const;
  bool operator==(const Progress&) const = default;
};
using ProgressSink = std::function<void(const Progress&)>;

// The answer of an open.
struct OpenResult {
  std::filesystem::path path;
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::string sender_org;
  std::string artifact_id;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  bool can_open = false;
  // The sender's name, when it could not be used here and `name` was made from it.
  std::optional<std::string> sent_as;

  // The ten keys in order, absent texts null; Other "path contains invalid UTF-8 characters"
  // for a path that is not valid text.
  [[nodiscard]] std::expected<Json, AppError> to_json() const;
};

// What the interface reads to decide what to show; copies only.
struct AppState {
  bool configured = false;
  std::filesystem::path config_path;
  std::optional<std::string> config_error;
  std::optional<std::string> org_id;
  std::optional<std::string> service_url;
  std::optional<std::string> idp_issuer;
  bool dev = false;
  std::optional<std::filesystem::path> output_dir;
  Prefs prefs;
  bool personal = false;
  std::optional<std::string> email;
  bool presence_available = false;
  bool presence_active = false;
  bool updates_available = false;
  bool view_supported = false;  // this desktop cannot keep a window out of screen capture

  // The fifteen keys in order, absent values null; Other "path contains invalid UTF-8
  // characters" for a path that is not valid text.
  [[nodiscard]] std::expected<Json, AppError> to_json() const;
};

// "desktop.json" beside the configuration file.
std::filesystem::path prefs_path(const kyv_client::Paths& paths);
// The configuration's default output folder, else "KYV" in the home folder.
[[nodiscard]] std::expected<std::filesystem::path, AppError> configured_output_dir(
    const kyv_client::ClientConfig& config);
// A regular document type that may be opened with its default application: one of 35
// extensions, any letter case ("a.tar.gz" is "gz"; ".pdf" has none).
bool is_document(const std::filesystem::path& path);

class App {
 public:
  // The configuration path as given, else $KYV_CONFIG, else the platform's; fails only when
  // no path can be found. Missing or broken state files give their defaults.
  [[nodiscard]] static std::expected<std::unique_ptr<App>, AppError> new_(
      const std::optional<std::filesystem::path>& config_path);
  [[nodiscard]] static std::expected<std::unique_ptr<App>, AppError> with_secret_store(
      const std::optional<std::filesystem::path>& config_path, std::shared_ptr<kyv_client::SecretStore> store);
  // For tests: requests without a configured client go to this target.
  [[nodiscard]] static std::expected<std::unique_ptr<App>, AppError> with_target(
      const std::optional<std::filesystem::path>& config_path, kyv_client::config::ServiceTarget target,
      std::shared_ptr<kyv_client::SecretStore> store);
  // Gives the object a presence gate over the shell's prompt (interval from the
  // preferences) and reloads. Before the object is shared.
  [[nodiscard]] static std::unique_ptr<App> with_presence(std::unique_ptr<App> app,
                                                          std::shared_ptr<kyv_client::UserPresence> presence);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const kyv_client::Paths& paths() const { return paths_; }
  // The secret store every client of this object is built with.
  const std::shared_ptr<kyv_client::SecretStore>& secrets() const { return store_; }
  std::filesystem::path names_path() const;
  // The configuration's folder, where the records of work under way are kept.
  std::filesystem::path state_dir() const;
  // At start-up, before any job: removes what jobs of this profile whose process has gone
  // left behind, and keeps what they were doing for take_stopped.
  void recover();
  // What recover found, once; empty afterwards.
  std::vector<kyv_client::work::CutShort> take_stopped();
  // The configuration's folder (empty without one): where export dialogs start.
  std::filesystem::path default_export_dir() const;

  // The current client, or NotConfigured.
  [[nodiscard]] std::expected<std::shared_ptr<const kyv_client::Client>, AppError> client() const;
  // Rebuilds the client from the configuration file: no file, no client and no error; a
  // file that does not load or build, no client and its error text. The client carries the
  // gate only when the object holds one, presence is asked for and the configuration is not
  // in development mode. Never fails; running operations keep the client they took.
  void reload();
  // The target given at construction, else the environment's or the built-in one.
  [[nodiscard]] std::expected<kyv_client::config::ServiceTarget, AppError> target() const;
  // The development sign-in for a non-blank user name (trimmed), else the browser, whose wait
  // for its callback ends when `cancel` is set.
  static kyv_client::LoginMethod login_method(const std::optional<std::string>& dev_user,
                                              kyv_client::login::UrlOpener opener,
                                              kyv_client::login::CancelFlag cancel = nullptr);
  // Set once the program closes: what waits on the browser sign-in ends with it.
  kyv_client::login::CancelFlag closing() const { return closing_; }

  const std::shared_ptr<kyv_client::PresenceGate>& presence_gate() const { return presence_; }
  // The gate forgets its last confirmation; nothing without one.
  void lock();

  // Records a file or folder this run wrote in full.
  void add_produced(std::filesystem::path path);
  // The path when this run wrote it, else Other "not a file produced by this app".
  [[nodiscard]] std::expected<std::filesystem::path, AppError> produced(const std::filesystem::path& path) const;
  // produced, and a regular document (links followed), else Other "this kind of file is
  // only shown in its folder, not opened".
  [[nodiscard]] std::expected<std::filesystem::path, AppError> openable(const std::filesystem::path& path) const;

  // Opens a sealed file through the personal or the company release; records what was
  // written and answers what the pages show.
  [[nodiscard]] std::expected<OpenResult, AppError> open(const std::filesystem::path& path,
                                                         std::optional<std::filesystem::path> output_dir,
                                                         kyv_client::LoginMethod method, const ProgressSink& progress);

  // A new flag, false, that cancel_open sets from now on (an older one no longer); already set
  // once the object is closed.
  CancelFlag new_cancel();
  void cancel_open();
  // The program is closing: every open and sign-in still waiting ends as cancelled, and so do
  // the presence prompts; later ones are cancelled at once. Writes under way are left to end.
  void close();
  // A later launch took the closing program back: opens, sign-ins and prompts wait again.
  void reopen();

  Prefs prefs() const;
  // Changes the preferences and rewrites "desktop.json" under the mutex; the change stays
  // in memory when the write fails, and the write's error is answered for the callers whose
  // change must survive a restart. A change whose values cannot be written as text (a path
  // that is not UTF-8) is not kept at all.
  [[nodiscard]] std::expected<void, AppError> update_prefs(const std::function<void(Prefs&)>& change);
  std::optional<std::string> local_name(std::string_view id) const;
  // Every remembered name by id, copied: many files are named at once without the lock.
  std::map<std::string, std::string> local_names() const;
  // Remembers a received file's name; a failed write is dropped.
  void remember_received(std::string id, std::string name);

  // The history read for its windows (kyv_app/files.hpp): at most one read is kept, with the
  // account it was read for, and dropped once that account signs out or another replaces it.
  // Keeps `read`, made with `read_with`, in place of any earlier one and answers its view
  // number, new for each read; a read made for an account that is no longer the current one
  // is not kept.
  std::uint64_t keep_history(const kyv_client::Client& read_with, std::shared_ptr<const personal::KeptHistory> read);
  // The kept read when it is `view`; else none.
  std::shared_ptr<const personal::KeptHistory> kept_history(std::uint64_t view) const;

  AppState state() const;
  // 1 to 240 minutes, else Invalid "choose between 1 and 240 minutes". Loosening the
  // protection while presence is asked for prompts first, forced; then the preferences, the
  // gate's interval and a reload. Answers the new state.
  [[nodiscard]] std::expected<AppState, AppError> set_presence(bool on, std::uint32_t relock_minutes);
  // Makes the folder the configuration's default output folder, saves and reloads.
  [[nodiscard]] std::expected<void, AppError> set_output_dir(const std::filesystem::path& dir);

  // Updates: the release offered for this platform, and the automatic-check preference.
  // None without a request while checks are off in the preferences; otherwise the update
  // source's check against `version`, the running program's. Blocking.
  [[nodiscard]] std::expected<std::optional<kyv_client::AvailableUpdate>, AppError> check_update(
      std::string_view version) const;
  // Sets "check_updates" and saves (a failed save is dropped); the new state. The client
  // and any kept offer stay as they are.
  AppState set_check_updates(bool on);
  // This build's update source (none: no updates). Tests point it at their own endpoint
  // before the object is shared.
  const std::optional<kyv_client::UpdateSource>& update_source() const { return update_source_; }
  void use_update_source(std::optional<kyv_client::UpdateSource> source) { update_source_ = std::move(source); }
  // Viewing view-only files and keeping a copy (kyv_app/view.hpp)
  // Whether the desktop can show a view-only file in a window kept out of screen capture;
  // false until its shell says so.
  bool view_supported() const { return view_supported_.load(); }
  void set_view_supported(bool on) { view_supported_.store(on); }
  // In order: the client (NotConfigured), a personal account (Other "view-only files are for
  // personal accounts"), windows that can be protected (ViewUnsupported), so nothing is asked
  // or released for a file that could not be shown; then a new cancel flag and the release in
  // view mode, its steps passed on; the file's name remembered.
  [[nodiscard]] std::expected<kyv_client::view::ViewSession, AppError> view_start(const std::filesystem::path& path,
                                                                                 const ProgressSink& progress);
  // The keep-a-copy permission of a received file (its id in hex, or its path): asking prompts
  // for presence first, reading never does.
  [[nodiscard]] std::expected<kyv_protocol::personal::ShareStatus, AppError> request_share(
      std::string_view artifact) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::ShareStatus, AppError> share_status(
      std::string_view artifact) const;

 private:
  App(kyv_client::Paths paths, std::shared_ptr<kyv_client::SecretStore> store,
      std::optional<kyv_client::config::ServiceTarget> target);
  [[nodiscard]] static std::expected<std::unique_ptr<App>, AppError> build(
      const std::optional<std::filesystem::path>& config_path, std::shared_ptr<kyv_client::SecretStore> store,
      std::optional<kyv_client::config::ServiceTarget> target);

  const kyv_client::Paths paths_;
  const std::shared_ptr<kyv_client::SecretStore> store_;
  mutable std::shared_mutex client_mu_;
  std::shared_ptr<const kyv_client::Client> client_;
  mutable std::shared_mutex config_error_mu_;
  std::optional<std::string> config_error_;
  mutable std::mutex prefs_mu_;
  Prefs prefs_;
  mutable std::mutex produced_mu_;
  std::set<std::filesystem::path> produced_;
  const std::optional<kyv_client::config::ServiceTarget> target_;
  mutable std::mutex names_mu_;
  LocalNames names_;
  mutable std::mutex cancel_mu_;
  CancelFlag cancel_;
  std::vector<std::weak_ptr<std::atomic<bool>>> opens_;  // every open's flag, for close
  const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<kyv_client::PresenceGate> presence_;
  std::optional<kyv_client::UpdateSource> update_source_ = kyv_client::update::update_source();
  std::atomic<bool> view_supported_{false};
  std::mutex stopped_mu_;
  std::vector<kyv_client::work::CutShort> stopped_;
  // Taken before client_mu_ where both are held, so that the kept read and the client whose
  // account it belongs to change together.
  mutable std::mutex history_mu_;
  std::uint64_t history_view_ = 0;
  std::string history_account_;
  std::shared_ptr<const personal::KeptHistory> history_;
};

// The dialogs of `pick`, by the argument "kind".
enum class PickKind { SendFile, SendFolder, Artifact, SigningKey, Config, OutputDir };
shell::Dialog pick_dialog(PickKind kind);

}  // namespace kyv_app::lib

// The command bodies. Each takes the shared object (and what else the shell gives it) and
// the command's arguments as a JSON object, and answers JSON or the error for the bridge:
// an AppError, or the bridge's own ArgError for an argument that is missing or of the wrong
// type, in which case nothing ran.
namespace kyv_app::cmd {

// Synchronous, on the calling thread.
[[nodiscard]] Reply state(const lib::App& app, const Json& args);
// A task; the prompt waits on its own thread. {"on": boolean, "relockMinutes": u32}
[[nodiscard]] Reply set_presence(lib::App& app, const Json& args);
// Synchronous: locks the gate, closes every viewer window; null.
[[nodiscard]] Reply lock_now(lib::App& app, Handle& handle, Views& views, const Json& args);
// A task; the folder dialog on the blocking pool. The chosen folder, or null when cancelled.
[[nodiscard]] Reply set_output_dir(lib::App& app, Handle& handle, const Json& args);
// A task; {"kind": one of "send_file", "send_folder", "artifact", "signing_key", "config",
// "output_dir"}. The chosen path, or null; nothing is stored.
[[nodiscard]] Reply pick(lib::App& app, Handle& handle, const Json& args);
// Synchronous: the handed-over paths in arrival order, the queue left empty.
[[nodiscard]] Reply take_pending(Pending& pending, const Json& args);
// Synchronous: what jobs the program's last run left unfinished, once, in order: objects
// {"job": "open", "seal", "send" or "other", "name": the input's name, "asked": whether a
// request that may spend a release or record the file had gone}; later an empty array.
[[nodiscard]] Reply take_stopped(lib::App& app, const Json& args);
// Synchronous: sets the latest open's cancel flag; null.
[[nodiscard]] Reply cancel_open(lib::App& app, const Json& args);

}  // namespace kyv_app::cmd

namespace kyv_app {
using lib::App;
using lib::AppState;
}  // namespace kyv_app
