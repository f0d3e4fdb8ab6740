/*
 * Holds the app's running state behind separate locks and answers the commands that read or change
 * it. build resolves the paths, loads the preferences and names kept beside the configuration
 * file, and calls reload, which builds the client. A new gate or configuration goes through reload
 * again, which swaps in a new shared client while callers keep the one they already hold. The
 * commands at the end call App or a dialog and turn the result into JSON. Where locks nest,
 * history_mu_ is taken before client_mu_, and config_error_mu_ before prefs_mu_.
 */
#include "kyv_app/lib.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_base/utf8.hpp"
#include "text.hpp"

namespace kyv_app::lib {
namespace {

using kyv_client::ClientError;

// Lowercase and without a dot, because is_document lowers the extension's ASCII letters before it
// compares. An uppercase entry here would never match.
constexpr std::array<std::string_view, 35> kDocumentExtensions{
    "pdf",  "txt",  "md",  "csv",  "tsv",   "log",     "json", "xml", "yaml", "yml", "rtf",  "png",
    "jpg",  "jpeg", "gif", "webp", "heic",  "tif",     "tiff", "bmp", "docx", "xlsx", "pptx", "odt",
    "ods",  "odp",  "pages", "numbers", "key", "mp3", "m4a",  "wav", "mp4",  "mov", "zip",
};

// pick casts what one_of finds in this list straight to PickKind, so the order here must stay that
// of the enum.
constexpr std::array<std::string_view, 6> kPickKinds{"send_file",   "send_folder", "artifact",
                                                     "signing_key", "config",      "output_dir"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Swaps only the last component, so the result stays in the configuration file's folder:
// conf/app.toml with desktop.json gives conf/desktop.json.
std::filesystem::path sibling(const std::filesystem::path& config_file, std::string_view name) {
  std::filesystem::path p = config_file;
  p.replace_filename(name);
  return p;
}

// Whose history a client reads: the account at its service; empty for no client.
std::string history_account(const kyv_client::Client* client) {
  if (!client) return {};
  // The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
  // the same account.
  return client->config().service_url + '\n' + client->config().org_id;
}

}  // namespace

std::filesystem::path prefs_path(const kyv_client::Paths& paths) { return sibling(paths.config_file, "desktop.json"); }

std::expected<std::filesystem::path, AppError> configured_output_dir(const kyv_client::ClientConfig& config) {
  if (config.default_output_dir) return *config.default_output_dir;
  auto dir = kyv_client::config::default_open_dir();
  if (!dir) return std::unexpected(AppError(dir.error()));
  return std::move(*dir);
}

// Judges by the name alone, so a folder named a.pdf passes too; openable adds the check for a
// regular file. Report.PDF gives PDF, then pdf, which is in the list. A name without an extension,
// or with one that is not valid UTF-8, is no document.
bool is_document(const std::filesystem::path& path) {
  const std::string name = detail::last_component(path);
  auto ext = detail::extension_of(name);
  if (!ext || !kyv_base::utf8::valid(*ext)) return false;
  const std::string lower = ascii_lower(*ext);
  return std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), lower) != kDocumentExtensions.end();
}

std::expected<Json, AppError> AppState::to_json() const {
  Json o = Json::object();
  o["configured"] = configured;
  KYV_TRY_LET(path, detail::path_json(config_path));
  o["config_path"] = std::move(path);
  o["config_error"] = detail::or_null(config_error);
  o["org_id"] = detail::or_null(org_id);
  o["service_url"] = detail::or_null(service_url);
  o["idp_issuer"] = detail::or_null(idp_issuer);
  o["dev"] = dev;
  KYV_TRY_LET(out, detail::path_json(output_dir));
  o["output_dir"] = std::move(out);
  KYV_TRY_LET(p, prefs.to_json());
  o["prefs"] = std::move(p);
  o["personal"] = personal;
  o["email"] = detail::or_null(email);
  o["presence_available"] = presence_available;
  o["presence_active"] = presence_active;
  o["updates_available"] = updates_available;
  o["view_supported"] = view_supported;
  // Texts from the configuration may still hold bytes the writer refuses.
  KYV_TRY(detail::dump_checked(o));
  return o;
}

// Members are initialised in the order the class declares them, and prefs_ and names_ read paths_,
// so paths_ must be declared before both.
App::App(kyv_client::Paths paths, std::shared_ptr<kyv_client::SecretStore> store,
         std::optional<kyv_client::config::ServiceTarget> target)
    : paths_(std::move(paths)),
      store_(std::move(store)),
      prefs_(Prefs::load(prefs_path(paths_))),
      target_(std::move(target)),
      names_(LocalNames::load(sibling(paths_.config_file, "history.json"))) {}

// Fails only when the paths cannot be resolved. A missing configuration leaves the app without a
// client, and one that does not load leaves its message in config_error_, so the app still starts
// and can show it.
std::expected<std::unique_ptr<App>, AppError> App::build(const std::optional<std::filesystem::path>& config_path,
                                                         std::shared_ptr<kyv_client::SecretStore> store,
                                                         std::optional<kyv_client::config::ServiceTarget> target) {
  auto paths = kyv_client::Paths::resolve(config_path);
  if (!paths) return std::unexpected(AppError(paths.error()));
  std::unique_ptr<App> app(new App(std::move(*paths), std::move(store), std::move(target)));
  app->reload();
  return app;
}

std::expected<std::unique_ptr<App>, AppError> App::new_(const std::optional<std::filesystem::path>& config_path) {
  return build(config_path, kyv_client::keystore::os_keychain(), std::nullopt);
}

std::expected<std::unique_ptr<App>, AppError> App::with_secret_store(
    const std::optional<std::filesystem::path>& config_path, std::shared_ptr<kyv_client::SecretStore> store) {
  return build(config_path, std::move(store), std::nullopt);
}

std::expected<std::unique_ptr<App>, AppError> App::with_target(const std::optional<std::filesystem::path>& config_path,
                                                               kyv_client::config::ServiceTarget target,
                                                               std::shared_ptr<kyv_client::SecretStore> store) {
  return build(config_path, std::move(store), std::move(target));
}

// build has already run reload without a gate, so reload runs again here to give the client one.
// The preferences lock is let go before that, as reload takes it too.
std::unique_ptr<App> App::with_presence(std::unique_ptr<App> app, std::shared_ptr<kyv_client::UserPresence> presence) {
  std::chrono::seconds idle;
  {
    std::lock_guard lock(app->prefs_mu_);
    idle = app->prefs_.relock();
  }
  app->presence_ = kyv_client::PresenceGate::new_(std::move(presence), idle);
  app->reload();
  return app;
}

std::filesystem::path App::names_path() const { return sibling(paths_.config_file, "history.json"); }

std::filesystem::path App::state_dir() const {
  // A bare file name such as app.toml has an empty parent, which stands for the current folder.
  auto dir = paths_.config_file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

void App::recover() {
  auto stopped = kyv_client::work::recover(state_dir());
  std::lock_guard lock(stopped_mu_);
  stopped_ = std::move(stopped);
}

std::vector<kyv_client::work::CutShort> App::take_stopped() {
  std::lock_guard lock(stopped_mu_);
  // Emptied in the same step as it is read, so each stopped job is handed out once.
  return std::exchange(stopped_, {});
}

std::filesystem::path App::default_export_dir() const { return paths_.config_file.parent_path(); }

std::expected<std::shared_ptr<const kyv_client::Client>, AppError> App::client() const {
  std::shared_lock lock(client_mu_);
  if (!client_) return std::unexpected(AppError::not_configured());
  return client_;
}

// Builds the new client first and takes the history and client locks only to put it in place. When
// the load fails the old client goes too: client_ becomes null and the error is kept for state.
void App::reload() {
  std::shared_ptr<const kyv_client::Client> client;
  std::optional<std::string> error;
  struct stat st {};
  // No configuration file (or none that can be examined): not configured, and no error.
  if (::stat(paths_.config_file.c_str(), &st) == 0) {
    auto built = [&]() -> std::expected<kyv_client::Client, ClientError> {
      KYV_TRY_LET(config, kyv_client::ClientConfig::load(paths_.config_file));
      return kyv_client::Client::with_config(paths_, std::move(config));
    }();
    if (!built) {
      error = detail::lossy_utf8(built.error().message());
    } else {
      bool ask;
      {
        std::lock_guard lock(prefs_mu_);
        ask = prefs_.asks_presence();
      }
      // A development configuration loads only in a process in development mode; there it
      // goes without the gate.
      const bool gated = presence_ && ask && !built->config().dev;
      auto c = std::move(*built).with_secret_store(store_);
      if (gated) c = std::move(c).with_presence(presence_);
      client = std::make_shared<const kyv_client::Client>(std::move(c));
    }
  }
  std::shared_ptr<const personal::KeptHistory> dropped;  // freed once the locks are let go
  {
    // History first, then client, as in keep_history; the reverse order in one of them could
    // deadlock. Both are held across the swap, so no history of the former account can be stored
    // in between.
    std::lock_guard kept(history_mu_);
    // With no client the account is empty and differs from that of a kept history, so the history
    // is dropped. A reload for the same service and organization keeps it.
    if (history_ && history_account(client.get()) != history_account_) dropped = std::exchange(history_, nullptr);
    std::unique_lock lock(client_mu_);
    client_ = std::move(client);
  }
  std::unique_lock lock(config_error_mu_);
  config_error_ = std::move(error);
}

std::expected<kyv_client::config::ServiceTarget, AppError> App::target() const {
  if (target_) return *target_;
  auto t = kyv_client::config::service_target();
  if (!t) return std::unexpected(AppError(t.error()));
  return std::move(*t);
}

// The name is trimmed first: " ana " signs in as ana, while a name of spaces alone falls through
// to the browser, as does no name.
kyv_client::LoginMethod App::login_method(const std::optional<std::string>& dev_user,
                                          kyv_client::login::UrlOpener opener, kyv_client::login::CancelFlag cancel) {
  if (dev_user) {
    const auto name = detail::trim_unicode(*dev_user);
    if (!name.empty()) return kyv_client::LoginMethod::dev(std::string(name));
  }
  return kyv_client::LoginMethod::browser(std::move(opener), std::move(cancel));
}

void App::lock() {
  if (presence_) presence_->lock();
}

void App::add_produced(std::filesystem::path path) {
  std::lock_guard lock(produced_mu_);
  produced_.insert(std::move(path));
}

// Looks the path up as given, without normalising it here, so the caller should pass back the path
// that add_produced got.
std::expected<std::filesystem::path, AppError> App::produced(const std::filesystem::path& path) const {
  std::lock_guard lock(produced_mu_);
  if (!produced_.contains(path)) return std::unexpected(AppError::other("not a file produced by this app"));
  return path;
}

std::expected<std::filesystem::path, AppError> App::openable(const std::filesystem::path& path) const {
  KYV_TRY_LET(p, produced(path));
  std::error_code ec;
  // The error_code form makes a file deleted in the meantime read as not regular instead of
  // throwing.
  if (!std::filesystem::is_regular_file(p, ec) || !is_document(p))
    return std::unexpected(AppError::other("this kind of file is only shown in its folder, not opened"));
  return p;
}

CancelFlag App::new_cancel() {
  std::lock_guard lock(cancel_mu_);
  // Starts out set when the app is closing. close sets closing_ and walks opens_ under this same
  // lock, so an open that starts around that moment is cancelled either way.
  auto flag = std::make_shared<std::atomic<bool>>(closing_->load());
  cancel_ = flag;
  // opens_ does not own the flags; those of finished opens are cleared here, or the list would
  // grow with each open.
  std::erase_if(opens_, [](const auto& f) { return f.expired(); });
  opens_.push_back(flag);
  return flag;
}

void App::cancel_open() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_) cancel_->store(true, std::memory_order_relaxed);
}

// Unlike cancel_open, which reaches the newest flag only, this sets the flag of each open still
// alive. The gate is cancelled after cancel_mu_ has been let go.
void App::close() {
  {
    std::lock_guard lock(cancel_mu_);
    closing_->store(true);
    for (const auto& f : opens_)
      if (auto flag = f.lock()) flag->store(true);
    opens_.clear();
  }
  if (presence_) presence_->cancel();
}

// Affects only opens started from now on; flags that close has set stay set.
void App::reopen() {
  {
    std::lock_guard lock(cancel_mu_);
    closing_->store(false);
  }
  if (presence_) presence_->resume();
}

Prefs App::prefs() const {
  std::lock_guard lock(prefs_mu_);
  return prefs_;
}

// The change is made on a copy, so a value that cannot be written leaves prefs_ as it was. change
// runs with prefs_mu_ held and must not call methods that take it, such as prefs or state. If only
// the save fails, the new value still holds in memory and the error is returned.
std::expected<void, AppError> App::update_prefs(const std::function<void(Prefs&)>& change) {
  std::lock_guard lock(prefs_mu_);
  Prefs next = prefs_;
  change(next);
  // A value that cannot be written is never kept: every later save and state would fail on it.
  if (auto text = next.to_text(); !text) return std::unexpected(std::move(text.error()));
  prefs_ = std::move(next);
  return prefs_.save(prefs_path(paths_));
}

std::optional<std::string> App::local_name(std::string_view id) const {
  std::lock_guard lock(names_mu_);
  return names_.get(id);
}

std::map<std::string, std::string> App::local_names() const {
  std::lock_guard lock(names_mu_);
  return names_.names();
}

void App::remember_received(std::string id, std::string name) {
  std::lock_guard lock(names_mu_);
  names_.remember(names_path(), std::move(id), std::move(name));
}

// Returns the number of the new view and retires the earlier ones: with history_view_ at 4 this
// returns 5, and kept_history(4) gives null from then on. The number goes up even when the read is
// not kept; kept_history(5) is then null as well.
std::uint64_t App::keep_history(const kyv_client::Client& read_with,
                                std::shared_ptr<const personal::KeptHistory> read) {
  // Both are freed once the lock is let go.
  std::shared_ptr<const personal::KeptHistory> fresh = std::move(read), dropped;
  std::lock_guard kept(history_mu_);
  std::string account = history_account(&read_with);
  bool current;
  {
    std::shared_lock lock(client_mu_);
    current = account == history_account(client_.get());
  }
  // Signed out or changed while it was read, the read is nobody's now; the earlier one is
  // replaced all the same.
  dropped = std::exchange(history_, current ? std::move(fresh) : nullptr);
  history_account_ = std::move(account);
  return ++history_view_;
}

std::shared_ptr<const personal::KeptHistory> App::kept_history(std::uint64_t view) const {
  std::lock_guard kept(history_mu_);
  if (view != history_view_ || !history_) return nullptr;
  return history_;
}

AppState App::state() const {
  std::shared_ptr<const kyv_client::Client> client;
  {
    std::shared_lock lock(client_mu_);
    client = client_;
  }
  AppState s;
  s.config_path = paths_.config_file;
  // Held to the end while prefs_mu_ is taken below, so nothing may take config_error_mu_ while it
  // holds prefs_mu_; reload lets prefs_mu_ go first.
  std::shared_lock error_lock(config_error_mu_);
  s.config_error = config_error_;
  if (client) {
    const auto& c = client->config();
    s.org_id = c.org_id;
    s.service_url = c.service_url;
    s.idp_issuer = c.idp_issuer;
    s.dev = c.dev;
    if (auto dir = configured_output_dir(c)) s.output_dir = std::move(*dir);
    s.personal = c.account.has_value();
    if (c.account) s.email = c.account->email;
    s.presence_active = client->presence() != nullptr;
  }
  {
    std::lock_guard lock(prefs_mu_);
    s.prefs = prefs_;
  }
  s.presence_available = presence_ != nullptr;
  s.updates_available = update_source_.has_value();
  s.view_supported = view_supported_.load();
  s.configured = client != nullptr;
  return s;
}

std::expected<AppState, AppError> App::set_presence(bool on, std::uint32_t relock_minutes) {
  if (relock_minutes < 1 || relock_minutes > 240)
    return std::unexpected(AppError(ClientError::invalid("choose between 1 and 240 minutes")));
  bool asked;
  std::chrono::seconds current;
  {
    // Read under the lock but confirmed outside it, so other users of the preferences are not held
    // up while someone answers the prompt.
    std::lock_guard lock(prefs_mu_);
    asked = prefs_.asks_presence();
    current = prefs_.relock();
  }
  // Turning the prompt off or lengthening the wait counts as loosening. With a current wait of 10
  // minutes, 30 asks for confirmation, while 10 or 5 goes through without.
  const bool loosens = !on || std::chrono::minutes(relock_minutes) > current;
  // Forced: a confirmation a moment ago must not let someone else switch the prompt off.
  if (presence_ && asked && loosens)
    KYV_TRY(presence_->require(true, "change when you're asked to confirm it's you"));
  {
    std::lock_guard lock(prefs_mu_);
    prefs_.ask_presence = on;
    prefs_.relock_minutes = relock_minutes;
    (void)prefs_.save(prefs_path(paths_));
    if (presence_) presence_->set_idle(prefs_.relock());
  }
  // The client gets its gate when it is built, so switching the prompt on or off needs a new one.
  // prefs_mu_ must be free by now, as reload takes it.
  reload();
  return state();
}

std::expected<void, AppError> App::set_output_dir(const std::filesystem::path& dir) {
  KYV_TRY_LET(client, this->client());
  // A copy, since the shared client is const. The running client keeps its old folder until the
  // save has worked and reload has swapped it.
  auto config = client->config();
  client.reset();
  config.default_output_dir = dir;
  auto saved = config.save(paths_.config_file);
  if (!saved) return std::unexpected(AppError(saved.error()));
  reload();
  return {};
}

shell::Dialog pick_dialog(PickKind kind) {
  using K = shell::Dialog::Kind;
  auto make = [](K k, std::string title, std::string filter = {}, std::string ext = {}) {
    shell::Dialog d;
    d.kind = k;
    d.title = std::move(title);
    if (!filter.empty()) d.filters.push_back({std::move(filter), {std::move(ext)}});
    return d;
  };
  switch (kind) {
    case PickKind::SendFile: return make(K::OpenFile, "Choose a file to protect");
    case PickKind::SendFolder: return make(K::ChooseFolder, "Choose a folder to protect");
    case PickKind::Artifact: return make(K::OpenFile, "Open an KYV file", "KYV files", "kyv");
    case PickKind::SigningKey:
      return make(K::OpenFile, "Choose your organization's signing key", "KYV signing keys", "key");
    case PickKind::Config: return make(K::OpenFile, "Import an KYV configuration", "KYV configuration", "toml");
    case PickKind::OutputDir: break;
  }
  // OutputDir arrives here by its break, so the function also returns a dialog for a value outside
  // the enum.
  return make(K::ChooseFolder, "Choose where opened files are saved");
}

}  // namespace kyv_app::lib

namespace kyv_app::cmd {
namespace {

// A chosen path as the answer: its text, or null when there is none.
Reply chosen_path(const std::optional<std::filesystem::path>& path) {
  KYV_TRY_LET(j, detail::path_json(path));
  return j;
}

}  // namespace

Reply state(const lib::App& app, const Json&) {
  KYV_TRY_LET(j, app.state().to_json());
  return j;
}

Reply set_presence(lib::App& app, const Json& args) {
  const detail::Args a("set_presence", args);
  KYV_TRY_LET(on, a.boolean("on"));
  KYV_TRY_LET(minutes, a.u32("relockMinutes"));
  KYV_TRY_LET(s, app.set_presence(on, minutes));
  KYV_TRY_LET(j, s.to_json());
  return j;
}

Reply lock_now(lib::App& app, Handle& handle, Views& views, const Json&) {
  app.lock();
  shell::close_views(handle, views);
  return Json(nullptr);
}

Reply set_output_dir(lib::App& app, Handle& handle, const Json&) {
  KYV_TRY_LET(chosen, shell::dialog(handle, lib::pick_dialog(lib::PickKind::OutputDir)));
  if (!chosen) return Json(nullptr);
  KYV_TRY(app.set_output_dir(*chosen));
  return chosen_path(chosen);
}

Reply pick(lib::App&, Handle& handle, const Json& args) {
  const detail::Args a("pick", args);
  KYV_TRY_LET(kind, a.one_of("kind", lib::kPickKinds));
  KYV_TRY_LET(chosen, shell::dialog(handle, lib::pick_dialog(static_cast<lib::PickKind>(kind))));
  return chosen_path(chosen);
}

Reply take_stopped(lib::App& app, const Json&) {
  Json out = Json::array();
  // Asking empties the list, so the caller must keep the answer: a second call gets an empty array
  // until recover stores another list.
  for (const auto& s : app.take_stopped()) {
    Json o = Json::object();
    o["job"] = std::string(kyv_client::work::kind_name(s.kind));
    o["name"] = detail::lossy_utf8(s.name);
    o["asked"] = s.asked;
    out.push_back(std::move(o));
  }
  return out;
}

// The answer is all or nothing. With a, an unwritable b and c waiting, this take fails, puts a and
// c back and drops b, so the next take can return a and c.
Reply take_pending(Pending& pending, const Json&) {
  auto paths = pending.take();
  Json out = Json::array();
  std::vector<std::filesystem::path> kept;
  bool unwritable = false;
  for (auto& p : paths) {
    if (auto text = detail::path_text(p)) {
      out.push_back(std::move(*text));
      kept.push_back(std::move(p));
    } else {
      unwritable = true;
    }
  }
  if (unwritable) {
    // The pages cannot be given a path that is not text; the others wait for the next take.
    pending.restore(std::move(kept));
    return std::unexpected(AppError::other(std::string(detail::kInvalidPathText)));
  }
  return out;
}

Reply cancel_open(lib::App& app, const Json&) {
  app.cancel_open();
  return Json(nullptr);
}

}  // namespace kyv_app::cmd
