/*
 * Opens view-only documents in windows of their own and answers what those windows ask for: page
 * sizes, drawn pages, share status, saving and closing. The typed operations come first and work
 * on the view table, the window shell and the app. The command layer after them reads JSON
 * arguments, calls these operations and turns results and errors into replies. Opening puts a view
 * into the table under a number before its window is made. Later calls find it by that number
 * together with the calling window's label, so both must fit.
 */
#include "view_commands.hpp"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/view.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "files.hpp"

namespace kyv_desktop {
namespace {

using kyv_app::AppError;
using kyv_app::Json;

// Filled with the reason of whichever step failed. A failed protect step nests its own text:
// "can't open the viewer: this computer can't block screen capture (...)".
constexpr std::string_view kCantOpen = "can't open the viewer: {}";

}  // namespace

// The number goes into both the window's label and its page address, which ties the two to one
// view: number 7 loads "viewer.html?id=7", and a file "plan.pdf" is titled "plan.pdf (view only)".
ViewerWindows::Settings viewer_window(std::uint64_t number, std::string_view name) {
  return {viewer::view_label(number), fmt::format("viewer.html?id={}", number), fmt::format("{} (view only)", name),
          920, 1000, 480, 360};
}

// The order create, protect, show matters: content must not become visible before the capture
// block is in force. A failure in any of these three ends the opening, while the result of focus
// is dropped.
std::expected<void, AppError> open_viewer_window(kyv_app::Handle& handle, ViewerWindows& windows, std::uint64_t number,
                                                 std::string_view name) {
  const auto settings = viewer_window(number, name);
  if (auto made = windows.create_viewer(settings); !made)
    return std::unexpected(AppError::other(fmt::format(kCantOpen, made.error())));
  // Asked again once it exists, and before it is ever shown.
  if (auto guarded = windows.protect(settings.label); !guarded) {
    // The window already exists here but lacks its capture block, so it is destroyed before the
    // error goes back; otherwise an unprotected window would be left behind.
    handle.destroy_window(settings.label);
    return std::unexpected(AppError::other(
        fmt::format(kCantOpen, fmt::format("this computer can't block screen capture ({})", guarded.error()))));
  }
  if (auto shown = windows.show(settings.label); !shown)
    return std::unexpected(AppError::other(fmt::format(kCantOpen, shown.error())));
  (void)windows.focus(settings.label);  // a window that is not brought forward still works
  return {};
}

bool viewer_page(std::string_view url) {
  // Scheme, host and port exactly the program's own; the path byte for byte.
  constexpr std::string_view kPage = "kyv://localhost/viewer.html";
  if (!url.starts_with(kPage)) return false;
  const std::string_view rest = url.substr(kPage.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

// `start` supplies the session, so the rest of the sequence does not depend on where it comes
// from. Each failing step returns at once, and until the view is added nothing has to be undone by
// hand.
std::expected<void, AppError> view_open(kyv_app::Handle& handle, ViewerWindows& windows, viewer::Views& views,
                                        const std::filesystem::path& path, const StartView& start) {
  // The place is taken before anything is asked or released, and held until the view is in,
  // so a one-time file is never spent on a view that then finds no room.
  KYV_TRY_LET(slot, views.reserve());
  const kyv_app::lib::ProgressSink progress = files::progress_sink(handle);
  KYV_TRY_LET(session, start(path, progress));
  // The kind is read from the session's display name, so it can be tested only after the start. An
  // unsupported kind is refused before the content is taken out.
  const auto kind = kyv_viewer::Kind::from_file_name(session.display_name());
  if (!kind) return std::unexpected(AppError::other("this kind of file can't be shown"));
  auto watermark = kyv_viewer::watermark::Watermark::new_(session.watermark_lines());
  // Everything the view needs is copied or moved out here, because the session is gone a few lines
  // further on.
  kyv_base::SecretVec bytes = session.take_display();
  std::string artifact_id = session.artifact_id();
  std::string file_name = session.file_name();
  std::string sender = session.sender();
  {
    // Moving the session into a local of this inner block ends it at the closing brace, before the
    // document is parsed. `session` is moved from afterwards and must not be read again.
    auto released = std::move(session);
  }
  auto doc = viewer::open_view_document(std::move(bytes), *kind);
  if (!doc) return std::unexpected(AppError::other(doc.error().message()));
  // `file_name` is passed without a move because the window title still needs it below.
  KYV_TRY_LET(view, viewer::View::new_(std::move(*doc), std::move(watermark), std::move(artifact_id), path,
                                       file_name, std::move(sender)));
  // The view goes in before its window is made: the window's label and address need the number,
  // and the page's first lookup must find the view.
  KYV_TRY_LET(number, views.add(std::move(slot), std::move(view)));
  // The result is kept rather than returned at once, so that a view taken away meanwhile is
  // reported as such even if the window failed too.
  auto shown = open_viewer_window(handle, windows, number, file_name);
  // A lock or a sign-out meanwhile took the view; the shell never shows its window.
  if (!views.contains(number)) return std::unexpected(AppError::other(std::string(viewer::kClosedWhileOpening)));
  if (!shown) {
    // Without a window nobody could use or close this view, so its entry is taken out again.
    views.remove(number);
    return std::unexpected(std::move(shown.error()));
  }
  return {};
}

// Runs the sequence above with the app's own view_start. The lambda may hold `app` by reference
// because it is called before this function returns.
std::expected<void, AppError> view_open(kyv_app::Handle& handle, ViewerWindows& windows, kyv_app::App& app,
                                        viewer::Views& views, const std::filesystem::path& path) {
  return view_open(handle, windows, views, path,
                   [&app](const std::filesystem::path& p, const kyv_app::lib::ProgressSink& sink) {
                     return app.view_start(p, sink);
                   });
}

// Pages are given as [width, height] pairs in page order, so two pages of 600 by 800 become
// [[600,800],[600,800]].
std::expected<Json, AppError> view_info(std::string_view window, const viewer::Views& views, std::uint64_t number) {
  KYV_TRY_LET(view, views.get(number, window));
  Json pages = Json::array();
  for (const auto& p : view->pages()) pages.push_back(Json::array({p.width, p.height}));
  Json o = Json::object();
  o["file_name"] = view->file_name();
  o["sender"] = view->sender();
  o["pages"] = std::move(pages);
  return o;
}

std::expected<viewer::PageAnswer, AppError> view_page(std::string_view window, const viewer::Views& views,
                                                      std::uint64_t number, std::size_t page, std::uint32_t width) {
  KYV_TRY_LET(view, views.get(number, window));
  return viewer::render_view_page(std::move(view), page, width);
}

// The lookup runs on the caller before anything is queued, so `window` need not outlive this call.
// If it fails, `done` is called right here, before the function returns; otherwise `done` is
// handed on with the request.
void view_page_queued(std::string_view window, const viewer::Views& views, std::uint64_t number, std::size_t page,
                      std::uint32_t width, const viewer::Submit& submit,
                      std::function<void(viewer::PageResult)> done) {
  auto view = views.get(number, window);
  if (!view) return done(std::unexpected(std::move(view.error())));
  viewer::View::request_page(std::move(*view), page, width, submit, std::move(done));
}

std::expected<kyv_protocol::personal::ShareStatus, AppError> view_share(std::string_view window,
                                                                        const kyv_app::App& app,
                                                                        const viewer::Views& views,
                                                                        std::uint64_t number, bool ask) {
  KYV_TRY_LET(view, views.get(number, window));
  // The id is copied before the hold on the view is dropped, so the app call neither reads from
  // the view nor keeps it held.
  const std::string artifact = view->artifact_id();
  view.reset();
  return ask ? app.request_share(artifact) : app.share_status(artifact);
}

std::expected<kyv_app::lib::OpenResult, AppError> view_save(std::string_view window, kyv_app::App& app,
                                                            const viewer::Views& views, std::uint64_t number) {
  KYV_TRY_LET(view, views.get(number, window));
  // Only the path is taken from the view. Saving goes through the app's ordinary open of that
  // source, not through the content on display.
  const std::filesystem::path source = view->path();
  view.reset();
  // Saving reports no progress: the main window's open screen is not involved.
  const kyv_app::lib::ProgressSink discard = [](const kyv_app::lib::Progress&) {};
  return app.open(source, std::nullopt, kyv_app::App::login_method(std::nullopt, kyv_client::login::system_browser(), app.closing()),
                  discard);
}

// Takes no number: the caller's own label is all it acts on, so a window can close only itself.
void view_close(kyv_app::Handle& handle, std::string_view window) { handle.destroy_window(window); }

}  // namespace kyv_desktop

namespace kyv_desktop::view_commands {
namespace {

using kyv_app::AppError;
using kyv_app::ArgError;
using kyv_app::Json;
using commands::Answer;
namespace json = kyv_base::json;

// Arguments by key, with the bridge's texts.
class Args {
 public:
  // Keeps a view of the name and a reference to the arguments, so both must outlive this object.
  // The commands below pass a literal and their own parameter.
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  [[nodiscard]] std::expected<std::uint64_t, ArgError> uint(std::string_view key, std::uint64_t max,
                                                            std::string_view what) const {
    KYV_TRY_LET(v, get(key));
    auto n = json::read_uint(*v, max, what);
    if (!n) return std::unexpected(invalid(key, n.error().message()));
    return *n;
  }
  [[nodiscard]] std::expected<bool, ArgError> boolean(std::string_view key) const {
    KYV_TRY_LET(v, get(key));
    auto b = json::read_bool(*v);
    if (!b) return std::unexpected(invalid(key, b.error().message()));
    return *b;
  }
  [[nodiscard]] std::expected<std::filesystem::path, ArgError> path(std::string_view key) const {
    KYV_TRY_LET(v, get(key));
    auto s = json::read_string(*v);
    if (!s) return std::unexpected(invalid(key, s.error().message()));
    return std::filesystem::path(std::move(*s));
  }
  // The full 64-bit range is accepted; whether a view has this number is left to the lookup.
  [[nodiscard]] std::expected<std::uint64_t, ArgError> id() const {
    return uint("id", std::numeric_limits<std::uint64_t>::max(), "u64");
  }

 private:
  // Arguments that are not an object are treated like a missing key. The result points into the
  // arguments and is not a copy. A missing id reads "invalid args `id` for command `view_info`:
  // command view_info missing required key id".
  [[nodiscard]] std::expected<const Json*, ArgError> get(std::string_view key) const {
    const Json* v = args_.is_object() ? json::find(args_, key) : nullptr;
    if (!v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    return v;
  }
  ArgError invalid(std::string_view key, std::string_view why) const {
    return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why)};
  }

  std::string_view command_;
  const Json& args_;
};

// The converter returns plain Json and so cannot report an error; save, whose conversion can fail,
// does its own steps instead.
template <class T>
Answer answer(std::expected<T, AppError> r, Json (*to_json)(const T&)) {
  if (!r) return std::unexpected(kyv_app::CommandError(std::move(r.error())));
  return to_json(*r);
}

// Goes through the record's text form, so the reply has the same fields as that text. The text
// must be valid JSON, or parse throws.
Json share_json(const kyv_protocol::personal::ShareStatus& s) { return Json::parse(json::to_text(s)); }

// Where the shell builds no windows: every viewer window fails to open.
struct NoWindows final : ViewerWindows {
  // Creation is the first step of opening a window, so the user sees "can't open the viewer: this
  // program has no windows".
  static std::expected<void, std::string> none() { return std::unexpected(std::string("this program has no windows")); }
  std::expected<void, std::string> create_viewer(const Settings&) override { return none(); }
  std::expected<void, std::string> protect(std::string_view) override { return none(); }
  std::expected<void, std::string> show(std::string_view) override { return none(); }
  std::expected<void, std::string> focus(std::string_view) override { return none(); }
};

}  // namespace

// Answers null, not the new view's number: the new window gets that from its own address.
Answer open(commands::Shared& s, const commands::Caller&, const Json& args) {
  const Args a("view_open", args);
  KYV_TRY_LET(path, a.path("path"));
  NoWindows none;
  auto r = view_open(s.handle, s.windows ? *s.windows : none, s.app, s.views, path);
  if (!r) return std::unexpected(kyv_app::CommandError(std::move(r.error())));
  return Json(nullptr);
}

Answer info(commands::Shared& s, const commands::Caller& c, const Json& args) {
  const Args a("view_info", args);
  KYV_TRY_LET(id, a.id());
  // The label comes from the caller record, not from the arguments, so a page cannot claim to be
  // another window by what it sends.
  auto r = view_info(c.window, s.views, id);
  if (!r) return std::unexpected(kyv_app::CommandError(std::move(r.error())));
  return std::move(*r);
}

Answer page(commands::Shared& s, const commands::Caller& c, const Json& args) {
  const Args a("view_page", args);
  KYV_TRY_LET(id, a.id());
  KYV_TRY_LET(index, a.uint("page", std::numeric_limits<std::size_t>::max(), "usize"));
  KYV_TRY_LET(width, a.uint("width", std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The casts lose nothing, since each limit above is the maximum of the target type: a width of
  // 4294967296 is over the limit and never gets here.
  auto r = view_page(c.window, s.views, id, static_cast<std::size_t>(index), static_cast<std::uint32_t>(width));
  if (!r) return std::unexpected(kyv_app::CommandError(std::move(r.error())));
  return std::move(*r);
}

// Reads the same arguments in the same order as page, and under the same command name, so the
// error texts match. Nothing is returned, so each failure has to go to `done`, and every path must
// reach it or the caller gets no answer.
void page_queued(commands::Shared& s, const commands::Caller& c, const Json& args, const commands::Submit& submit,
                 commands::Done done) {
  const Args a("view_page", args);
  const auto id = a.id();
  if (!id) return done(std::unexpected(kyv_app::CommandError(id.error())));
  const auto index = a.uint("page", std::numeric_limits<std::size_t>::max(), "usize");
  if (!index) return done(std::unexpected(kyv_app::CommandError(index.error())));
  const auto width = a.uint("width", std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!width) return done(std::unexpected(kyv_app::CommandError(width.error())));
  view_page_queued(c.window, s.views, *id, static_cast<std::size_t>(*index), static_cast<std::uint32_t>(*width), submit,
                   [done = std::move(done)](viewer::PageResult r) {
                     // The viewer reports AppError while `done` expects a CommandError, so the
                     // error is converted on the way.
                     if (!r) return done(std::unexpected(kyv_app::CommandError(std::move(r.error()))));
                     done(std::move(*r));
                   });
}

Answer share(commands::Shared& s, const commands::Caller& c, const Json& args) {
  const Args a("view_share", args);
  KYV_TRY_LET(id, a.id());
  KYV_TRY_LET(ask, a.boolean("ask"));
  // With `ask` true the share is requested; with false only its present status is fetched. Both
  // give the same record.
  return answer(view_share(c.window, s.app, s.views, id, ask), &share_json);
}

Answer save(commands::Shared& s, const commands::Caller& c, const Json& args) {
  const Args a("view_save", args);
  KYV_TRY_LET(id, a.id());
  auto saved = view_save(c.window, s.app, s.views, id);
  if (!saved) return std::unexpected(kyv_app::CommandError(std::move(saved.error())));
  // The same record, and the same refusal of a path that is not UTF-8, as the open command's.
  auto j = saved->to_json();
  if (!j) return std::unexpected(kyv_app::CommandError(std::move(j.error())));
  return std::move(*j);
}

Answer close(commands::Shared& s, const commands::Caller& c, const Json&) {
  view_close(s.handle, c.window);
  return Json(nullptr);
}

}  // namespace kyv_desktop::view_commands
