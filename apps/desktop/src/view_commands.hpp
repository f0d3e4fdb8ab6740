#pragma once
// Viewer windows and the view commands: opening a view-only file into a window of its own,
// its pages, its information, asking to keep a copy and saving one, and closing. Every
// viewer command names its view by number and is refused unless it comes from that view's
// own window. No GTK here: the shell builds the windows behind ViewerWindows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "commands.hpp"
#include "kyv_app/shell.hpp"
#include "viewer.hpp"

namespace kyv_client::view {
class ViewSession;
}

namespace kyv_desktop {

// What the viewer needs of the shell's windows beyond kyv_app::Handle. Each call hands one
// request to the event loop in call order and fails with the shell's text when it cannot.
class ViewerWindows {
 public:
  virtual ~ViewerWindows() = default;
  struct Settings {
    std::string label;
    std::string page;  // relative to the program's pages
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
  };
  // Builds the window hidden and behind the viewer's navigation filter; waits for the answer.
  [[nodiscard]] virtual std::expected<void, std::string> create_viewer(const Settings& settings) = 0;
  // Keeps the window out of screen capture.
  [[nodiscard]] virtual std::expected<void, std::string> protect(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> show(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> focus(std::string_view label) = 0;
};

// The window of a view: "view-N" showing "viewer.html?id=N", titled "{name} (view only)",
// 920 x 1000, at least 480 x 360.
ViewerWindows::Settings viewer_window(std::uint64_t number, std::string_view name);
// Builds it hidden, protects it, shows and focuses it. Other "can't open the viewer: {}" when
// it cannot be built or shown; when it cannot be protected it is destroyed and never shown.
[[nodiscard]] std::expected<void, kyv_app::AppError> open_viewer_window(kyv_app::Handle& handle,
                                                                        ViewerWindows& windows, std::uint64_t number,
                                                                        std::string_view name);
// The navigation filter of viewer windows: only the viewer page at the program's own origin
// ("kyv://localhost/viewer.html", any query or fragment).
bool viewer_page(std::string_view url);

// Where a view-only session comes from: App::view_start in the program.
using StartView = std::function<std::expected<kyv_client::view::ViewSession, kyv_app::AppError>(
    const std::filesystem::path&, const kyv_app::lib::ProgressSink&)>;

// Refuses a 17th view before anything is asked or released; then the session (its steps as
// "open-progress" events), the document kind from the display entry's name ("this kind of
// file can't be shown"), the watermark, the document opened, the view registered and its
// window opened; a window that fails takes the view out of the registry again.
[[nodiscard]] std::expected<void, kyv_app::AppError> view_open(kyv_app::Handle& handle, ViewerWindows& windows,
                                                               viewer::Views& views, const std::filesystem::path& path,
                                                               const StartView& start);
[[nodiscard]] std::expected<void, kyv_app::AppError> view_open(kyv_app::Handle& handle, ViewerWindows& windows,
                                                               kyv_app::App& app, viewer::Views& views,
                                                               const std::filesystem::path& path);

// {"file_name", "sender", "pages": [[w, h], ...]} of the caller's own view.
[[nodiscard]] std::expected<kyv_app::Json, kyv_app::AppError> view_info(std::string_view window,
                                                                        const viewer::Views& views,
                                                                        std::uint64_t number);
[[nodiscard]] std::expected<viewer::PageAnswer, kyv_app::AppError> view_page(std::string_view window,
                                                                             const viewer::Views& views,
                                                                             std::uint64_t number, std::size_t page,
                                                                             std::uint32_t width);
// The same, queued behind the view's other page requests without holding a thread while it
// waits; `done` gets the answer once (at once for a refusal by the registry).
void view_page_queued(std::string_view window, const viewer::Views& views, std::uint64_t number, std::size_t page,
                      std::uint32_t width, const viewer::Submit& submit, std::function<void(viewer::PageResult)> done);
// Asks for leave to keep a copy (presence first), or reads where the request stands.
[[nodiscard]] std::expected<kyv_protocol::personal::ShareStatus, kyv_app::AppError> view_share(
    std::string_view window, const kyv_app::App& app, const viewer::Views& views, std::uint64_t number, bool ask);
// Opens the view's sealed file again like the open command, into the output folder, with the
// browser as sign-in and no progress events.
[[nodiscard]] std::expected<kyv_app::lib::OpenResult, kyv_app::AppError> view_save(std::string_view window,
                                                                                   kyv_app::App& app,
                                                                                   const viewer::Views& views,
                                                                                   std::uint64_t number);
// Asks for the calling window's destruction; its view leaves the registry when it is gone.
void view_close(kyv_app::Handle& handle, std::string_view window);

}  // namespace kyv_desktop

// The command bodies: the arguments read by key (a missing or mistyped one is the bridge's
// argument error), then the function above.
namespace kyv_desktop::view_commands {

[[nodiscard]] commands::Answer open(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);
[[nodiscard]] commands::Answer info(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);
[[nodiscard]] commands::Answer page(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);
void page_queued(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args,
                 const commands::Submit& submit, commands::Done done);
[[nodiscard]] commands::Answer share(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);
[[nodiscard]] commands::Answer save(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);
[[nodiscard]] commands::Answer close(commands::Shared& s, const commands::Caller& c, const kyv_app::Json& args);

}  // namespace kyv_desktop::view_commands
