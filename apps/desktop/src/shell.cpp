#include "shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "bridge.hpp"
#include "handover.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/work.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/text.hpp"
#include "pool.hpp"
#include "signals.hpp"
#include "view_commands.hpp"

namespace kyv_desktop {

using kyv_app::Json;

namespace {

// The command task threads only hand work on; everything that waits has a blocking thread.
constexpr std::size_t kTaskThreads = 4;
constexpr std::size_t kMaxCallBody = std::size_t{64} << 20;
constexpr std::string_view kPagePrefix = "kyv://localhost/";
// How long quitting waits for the blocking jobs once their waits were cancelled. A cancelled
// wait ends within 200 ms and a state file is written in far less; what is still running
// after this is a network call (up to 30 s) or a drawing. Work that writes files is not
// bounded by it: a decryption whose release was spent keeps the loop, then the process, until
// it ends; sealing, zipping and converting stop and remove what they made.
constexpr auto kQuitGrace = std::chrono::seconds(5);

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void post_main(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> job) {
  struct Posted {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> job;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        if (p->alive->load()) p->job();
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(alive), std::move(job)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

bool can_open_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator(dri, ec)) {
    if (!node.path().filename().string().starts_with("renderD")) continue;
    // One outside the user's render group is listed too, and of no use to them.
    const int fd = ::open(node.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  std::set<std::string> events;  // the events its page listens to
};

// The application handle: events, windows and dialogs, usable from any thread.
class ShellHandle final : public kyv_app::Handle, public handover::Target, public ViewerWindows {
 public:
  explicit ShellHandle(Shell::Impl& impl) : impl_(impl) {}

  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> dialog(
      const kyv_app::shell::Dialog& d) override;
  std::vector<std::string> window_labels() const override;
  void destroy_window(std::string_view label) override;
  void emit(std::string_view event, const Json& payload) override;
  void present(std::string_view label) override;
  // Ends the event loop; the program then starts itself again.
  void restart();

  std::expected<void, std::string> create_viewer(const Settings& settings) override;
  std::expected<void, std::string> protect(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;

  // After the loop: every answer still awaited from it (a dialog, a new window) fails, and no
  // new wait starts.
  void close();
  // A later launch took the closing program back.
  void reopen();

 private:
  // A thread waiting for the main loop registers how to end its wait; whoever takes the entry
  // off the list (the answer, or close()) is the one that ends it. None once closed.
  std::optional<std::uint64_t> await_main(std::function<void()> fail);
  bool claim(std::uint64_t id);

  Shell::Impl& impl_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;
};

struct Shell::Impl {
  std::unique_ptr<kyv_app::App> app;
  kyv_app::Pending pending;
  kyv_app::PendingUpdate pending_update;
  updater::Installer installer;
  viewer::Views views;
  std::shared_ptr<HandleCell> cell;
  config::Context ctx;
  Options options;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  GtkApplication* gapp = nullptr;
  WebKitWebContext* web = nullptr;
  std::map<WebKitWebView*, WindowEntry> windows;
  mutable std::mutex labels_mu;
  std::vector<std::string> labels;
  std::shared_ptr<ShellHandle> handle;
  std::unique_ptr<bridge::Bridge> bridge;
  bool started = false;
  // The windows are gone and the program ends once the files being written are complete;
  // a later launch takes it back. Main thread only.
  bool quitting = false;
  std::uint64_t quit_epoch = 0;
  // The default main context is this thread's from the shell's making until it is gone, so
  // that what jobs post after the loop has ended waits for this thread rather than running the
  // toolkit on theirs.
  bool owns_context = false;
  // What came of this launch; unless done it handed nothing over (run_program starts it again,
  // or ends).
  Shell::Launch launch = Shell::Launch::done;
  std::string launch_error;
  bool automation = false;  // driven by a WebDriver (test programs only)
  bool drop_pending = false;  // a drop on the main window waits for its file list
  std::atomic<bool> restart{false};
  // Destroyed first: no job runs once the rest is going.
  std::unique_ptr<BlockingPool> blocking = std::make_unique<BlockingPool>();
  std::unique_ptr<Pool> tasks = std::make_unique<Pool>(kTaskThreads);

  void post(std::function<void()> job) { post_main(alive, std::move(job)); }

  WebKitWebView* find_view(std::string_view label) const {
    for (const auto& [view, w] : windows)
      if (w.label == label) return view;
    return nullptr;
  }

  // Whether a viewer window's view is still in the registry; true for every other window.
  bool registered(std::string_view label) const {
    const auto number = viewer::view_number(label);
    return !number || views.contains(*number);
  }

  // Main thread: viewer windows whose view has gone. A clear on another thread can cross a
  // window being made, after close_views took its list of windows.
  void sweep_viewers() {
    std::vector<GtkWidget*> gone;
    for (const auto& [view, w] : windows)
      if (!registered(w.label)) gone.push_back(GTK_WIDGET(w.window));
    for (GtkWidget* w : gone) gtk_widget_destroy(w);
  }

  void publish_labels() {
    std::lock_guard lock(labels_mu);
    labels.clear();
    for (const auto& [view, w] : windows) labels.push_back(w.label);
  }

  // A viewer window is built hidden, and may show nothing but the viewer page.
  WebKitWebView* open_window(const config::Window& w, bool viewer = false);
  void serve_page(WebKitURISchemeRequest* request);
  void serve_call(WebKitURISchemeRequest* request);
  std::optional<bridge::Response> shell_command(const bridge::Request& request);
  void setup_hook(GApplicationCommandLine* line);
  void ensure_main_window();
  void begin_quit();
  void close_down();
  bool register_instance();
  int run_remote(int argc, char** argv);
  int hand_over(int argc, char** argv);
  void connect_drops(WebKitWebView* view);
};

// ---------------------------------------------------------------------------------------
// The handle

std::expected<std::optional<std::filesystem::path>, std::string> ShellHandle::dialog(const kyv_app::shell::Dialog& d) {
  // Commands that open a dialog run on the blocking pool: this thread may wait for the user.
  // The main loop shows the dialog, so waiting there could never end.
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected(std::string("a dialog can't be awaited on the main thread"));
  auto answer = std::make_shared<std::promise<dialogs::Chosen>>();
  auto result = answer->get_future();
  const auto id = await_main(
      [answer] { answer->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise))); });
  if (!id) return std::unexpected(std::string("the program is closing"));
  auto finish = [this, id = *id, answer](dialogs::Chosen chosen) {
    if (claim(id)) answer->set_value(std::move(chosen));
  };
  impl_.post([this, d, finish] { impl_.options.dialogs->show(d, finish); });
  try {
    return result.get();
  } catch (const std::future_error& e) {
    return std::unexpected(std::string("the dialog task failed: ") + e.what());
  }
}

std::optional<std::uint64_t> ShellHandle::await_main(std::function<void()> fail) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  waiting_.emplace(++next_, std::move(fail));
  return next_;
}

bool ShellHandle::claim(std::uint64_t id) {
  std::lock_guard lock(mu_);
  return waiting_.erase(id) == 1;
}

void ShellHandle::reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

void ShellHandle::close() {
  std::map<std::uint64_t, std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(waiting_);
  }
  for (auto& [id, fail] : left) fail();
}

std::vector<std::string> ShellHandle::window_labels() const {
  std::lock_guard lock(impl_.labels_mu);
  return impl_.labels;
}

void ShellHandle::destroy_window(std::string_view label) {
  impl_.post([this, label = std::string(label)] {
    if (auto* view = impl_.find_view(label)) gtk_widget_destroy(GTK_WIDGET(impl_.windows.at(view).window));
  });
}

void ShellHandle::emit(std::string_view event, const Json& payload) {
  const std::string script =
      fmt::format("window.__KYV_DISPATCH__ && window.__KYV_DISPATCH__({}, {})", dump(Json(event)), dump(payload));
  impl_.post([this, event = std::string(event), script] {
    for (const auto& [view, w] : impl_.windows)
      if (w.events.contains(event))
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void ShellHandle::present(std::string_view label) {
  impl_.post([this, label = std::string(label)] {
    if (auto* view = impl_.find_view(label)) {
      GtkWindow* w = impl_.windows.at(view).window;
      gtk_window_deiconify(w);
      gtk_window_present(w);
    }
  });
}

void ShellHandle::restart() {
  impl_.restart = true;
  impl_.post([this] { g_application_quit(G_APPLICATION(impl_.gapp)); });
}

std::expected<void, std::string> ShellHandle::create_viewer(const Settings& w) {
  auto made = std::make_shared<std::promise<std::string>>();  // empty: made
  auto answer = made->get_future();
  const auto id = await_main([made] { made->set_value("the program is closing"); });
  if (!id) return std::unexpected(std::string("the program is closing"));
  impl_.post([this, w, made, id = *id] {
    // Checked here, on the main thread where locking closes the viewer windows: a view that a
    // lock took before its window was made never gets one.
    std::string failure;
    if (!impl_.registered(w.label)) {
      failure = "its view was closed";
    } else if (impl_.find_view(w.label)) {
      failure = fmt::format("a window labelled {} already exists", w.label);
    } else {
      const config::Window window{w.label, w.page, w.title, w.width, w.height, w.min_width, w.min_height};
      if (!impl_.open_window(window, true)) failure = "the window could not be made";
    }
    if (claim(id)) made->set_value(std::move(failure));
  });
  if (auto failure = answer.get(); !failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

std::expected<void, std::string> ShellHandle::protect(std::string_view) {
  // X11 and Wayland let any client read a window's pixels; there is no request to refuse it.
  if (!impl_.options.unprotected_viewers)
    return std::unexpected(std::string("X11 and Wayland windows can't be kept out of screen capture"));
  return {};
}

std::expected<void, std::string> ShellHandle::show(std::string_view label) {
  if (!impl_.alive->load()) return std::unexpected(std::string("the program is closing"));
  impl_.post([this, label = std::string(label)] {
    auto* view = impl_.find_view(label);
    if (!view) return;
    GtkWidget* window = GTK_WIDGET(impl_.windows.at(view).window);
    // Its view went since the window was made: it is never shown.
    if (!impl_.registered(label)) return gtk_widget_destroy(window);
    gtk_widget_show_all(window);
  });
  return {};
}

std::expected<void, std::string> ShellHandle::focus(std::string_view label) {
  if (!impl_.alive->load()) return std::unexpected(std::string("the program is closing"));
  present(label);
  return {};
}

// ---------------------------------------------------------------------------------------
// Windows and the two schemes

GBytes* answer_bytes(bridge::Response& response) {
  if (response.content_type != "application/octet-stream") {
    auto* text = new std::string(std::move(response.body));
    return g_bytes_new_with_free_func(text->data(), text->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  }
  // A page bitmap runs to tens of MiB: its buffer itself goes to the stream.
  auto* raw = new std::vector<std::uint8_t>(std::move(response.bytes));
  return g_bytes_new_with_free_func(raw->data(), raw->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, raw);
}

namespace {

struct ViewSignals {
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Pages never leave the program's own origin; a viewer window never leaves its page.
    const bool viewer = data != nullptr;
    if (!uri || !(viewer ? viewer_page(uri) : std::string_view(uri).starts_with(kPagePrefix))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
};

// Mesa's software rasteriser is all there is without a render node, or when it is asked for.
// WebKit's GPU painting threads on it have crashed the page's process (Mesa 22.3, WebKitGTK
// 2.50 under Xvfb); without acceleration the page is painted on the CPU instead.
bool software_gl_only() {
  static const bool only = [] {
    if (const char* s = std::getenv("LIBGL_ALWAYS_SOFTWARE"); s && *s && std::string_view(s) != "0") return true;
    return !can_open_render_node("/dev/dri");
  }();
  return only;
}

// A window whose page's process ended loads its page again: the core kept its state, so the
// page lands where that says, and "reloaded" in its address lets it say what happened. The
// third end within a minute asks whether to quit rather than going round again.
constexpr std::size_t kEndsBeforeAsking = 3;
constexpr auto kEndsWithin = std::chrono::minutes(1);

struct PageEnds {
  Shell::Impl* impl;
  std::string label;
  std::string page;
  std::deque<std::chrono::steady_clock::time_point> ends;
  GtkWidget* asking = nullptr;  // the message, while it is up

  static std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended on request";
    }
    return "stopped";
  }

  void reload(WebKitWebView* view) {
    // The new page subscribes again.
    impl->windows.at(view).events.clear();
    const std::string uri = fmt::format("{}{}{}reloaded=1", kPagePrefix, page, page.contains('?') ? '&' : '?');
    webkit_web_view_load_uri(view, uri.c_str());
  }

  static void terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<PageEnds*>(data);
    if (!self->impl->alive->load() || !self->impl->windows.contains(view) || self->asking) return;
    const auto reason_shown = reason_text(reason);
    fmt::print(stderr, "{}: the page of window {} {}\n", config::kProductName, self->label, reason_shown);
    const auto now = std::chrono::steady_clock::now();
    while (!self->ends.empty() && now - self->ends.front() >= kEndsWithin) self->ends.pop_front();
    self->ends.push_back(now);
    if (self->ends.size() < kEndsBeforeAsking) return self->reload(view);
    self->ask(view, reason_shown);
  }

  void ask(WebKitWebView* view, std::string_view reason) {
    GtkWindow* window = impl->windows.at(view).window;
    asking = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                    fmt::format("{}'s window stopped three times in a minute", config::kProductName).c_str());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(asking), "%s",
        fmt::format("The last time, its page {}. You can quit {}, or try loading the window again.", reason,
                    config::kProductName)
            .c_str());
    gtk_window_set_title(GTK_WINDOW(asking), gtk_window_get_title(window));
    gtk_window_set_modal(GTK_WINDOW(asking), TRUE);
    gtk_dialog_add_buttons(GTK_DIALOG(asking), "_Quit", GTK_RESPONSE_CLOSE, "_Try again", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(asking), GTK_RESPONSE_ACCEPT);
    g_signal_connect(asking, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<PageEnds*>(d)->asking = nullptr; }),
                     this);
    g_signal_connect(asking, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer d) {
                       auto* self = static_cast<PageEnds*>(d);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       // As on closing the last window: what is being written is finished first.
                       if (response == GTK_RESPONSE_CLOSE) return self->impl->begin_quit();
                       // Closed without a choice, as with "Try again": the window is not left dead.
                       self->ends.clear();
                       if (auto* v = self->impl->find_view(self->label)) self->reload(v);
                     }),
                     this);
    gtk_widget_show(asking);
  }

  static void release(gpointer data, GClosure*) {
    auto* self = static_cast<PageEnds*>(data);
    if (self->asking) gtk_widget_destroy(self->asking);
    delete self;
  }
};

void finish_response(WebKitURISchemeRequest* request, bridge::Response r) {
  GBytes* bytes = answer_bytes(r);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Bad Request");
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(config::kPageOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Into wiping storage: a call's body may carry a password.
std::optional<kyv_base::SecretText> read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return kyv_base::SecretText();
  kyv_base::SecretText body;
  char buf[16384];
  const kyv_base::WipeOnExit<char[16384]> wipe_buf(buf);
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0 || body.size() + static_cast<std::size_t>(n) > kMaxCallBody) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

}  // namespace

WebKitWebView* Shell::Impl::open_window(const config::Window& w, bool viewer) {
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  for (const auto& source : {ctx.transport_script, ctx.freeze_script}) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, s);
    webkit_user_script_unref(s);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, ctx.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (software_gl_only()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", scripts,
                                            "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(scripts);
  g_signal_connect(view, "decide-policy", G_CALLBACK(ViewSignals::decide_policy),
                   viewer ? GINT_TO_POINTER(1) : nullptr);
  if (!viewer) connect_drops(view);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(PageEnds::terminated),
                        new PageEnds{this, w.label, w.page, {}, nullptr}, PageEnds::release, GConnectFlags{});

  GtkWidget* window = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  windows[view] = WindowEntry{w.label, GTK_WINDOW(window), {}};
  publish_labels();
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* it = static_cast<Impl*>(data);
                     const auto gone = it->windows.find(WEBKIT_WEB_VIEW(widget));
                     if (gone == it->windows.end()) return;
                     // However a viewer window went, its view goes with it.
                     if (auto number = viewer::view_number(gone->second.label)) it->views.remove(*number);
                     it->windows.erase(gone);
                     it->publish_labels();
                   }),
                   this);
  webkit_web_view_load_uri(view, (std::string(kPagePrefix) + w.page).c_str());
  if (!viewer) gtk_widget_show_all(window);
  return view;
}

void Shell::Impl::serve_page(WebKitURISchemeRequest* request) {
  const auto& entry = assets::look_up(webkit_uri_scheme_request_get_path(request));
  auto body = assets::contents(entry);
  if (!body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const std::string type(assets::media_type(entry.path));
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (entry.path.ends_with(".html")) soup_message_headers_append(headers, "Content-Security-Policy", ctx.page_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Shell::Impl::serve_call(WebKitURISchemeRequest* request) {
  bridge::Request call;
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with('/')) path.remove_prefix(1);
  call.command = kyv_protocol::text::percent_decode(path);
  // The caller is the web view that made the request, never what the page says.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (const auto it = windows.find(view); it != windows.end()) call.window = it->second.label;
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const char* origin = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    origin = soup_message_headers_get_one(h, "Origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.own_origin = page && std::string_view(page).starts_with(kPagePrefix) &&
                    (!origin || std::string_view(origin) == config::kPageOrigin) && method &&
                    std::string_view(method) == "POST";
  call.body = read_body(request);
  g_object_ref(request);
  bridge->handle(std::move(call), [request](bridge::Response r) {
    finish_response(request, std::move(r));
    g_object_unref(request);
  });
}

std::optional<bridge::Response> Shell::Impl::shell_command(const bridge::Request& request) {
  const auto args = request.body ? Json::parse(std::string_view(*request.body), nullptr, false) : Json();
  if (request.command == "plugin:event|listen" || request.command == "plugin:event|unlisten") {
    const Json* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
    if (!event || !event->is_string())
      return bridge::failure_text(fmt::format("invalid args `event` for command `{}`: expected a string", request.command));
    if (auto* view = find_view(request.window)) {
      auto& events = windows.at(view).events;
      if (request.command.ends_with("|listen"))
        events.insert(event->get<std::string>());
      else
        events.erase(event->get<std::string>());
    }
    return bridge::json_answer(Json(nullptr));
  }
  if (request.command == "plugin:app|version") return bridge::json_answer(Json(config::kVersion));
  if (request.command == "plugin:app|name") return bridge::json_answer(Json(config::kProductName));
  if (request.command == "plugin:app|identifier") return bridge::json_answer(Json(config::kIdentifier));
  return std::nullopt;
}

// Files dropped on the main window reach its page as "drag-drop" events with their paths. The
// web view's own handling stays for everything while dragging, but a drop is taken here, so
// the view never navigates to a dropped file.
void Shell::Impl::connect_drops(WebKitWebView* view) {
  g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                                                       guint time, gpointer data) -> gboolean {
                     auto* it = static_cast<Impl*>(data);
                     GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
                     if (!g_list_find(gdk_drag_context_list_targets(context), GDK_ATOM_TO_POINTER(uri_list))) {
                       gtk_drag_finish(context, FALSE, FALSE, time);
                       return TRUE;
                     }
                     it->drop_pending = true;
                     gtk_drag_get_data(widget, context, uri_list, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                  guint, guint time, gpointer data) {
                     auto* it = static_cast<Impl*>(data);
                     if (!it->drop_pending) return;  // the view asking while dragging
                     it->drop_pending = false;
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     std::vector<std::string> uris;
                     if (gchar** list = gtk_selection_data_get_uris(selection)) {
                       for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
                       g_strfreev(list);
                     }
                     const auto event = handover::drop_event(uris);
                     gtk_drag_finish(context, event.has_value(), FALSE, time);
                     if (event) it->handle->emit("drag-drop", *event);
                   }),
                   this);
}

namespace {

// The window icon is the pages' own icon, drawn from the embedded table; a window without one
// is still a working window.
void set_window_icon() {
  const auto& entry = assets::look_up("/favicon.svg");
  if (entry.path != "/favicon.svg") return;
  auto svg = assets::contents(entry);
  if (!svg) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return;
  gdk_pixbuf_loader_set_size(loader, 128, 128);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && read)
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  g_object_unref(loader);
}

}  // namespace

void Shell::Impl::ensure_main_window() {
  if (!started) {
    started = true;
    // The loop ends only when this program says so (begin_quit), not with its last window.
    g_application_hold(G_APPLICATION(gapp));
    set_window_icon();
    open_window(ctx.main);
    cell->set_once(handle);
    return;
  }
  if (quitting) {
    // Closed while a file was still being written: the program is taken back.
    quitting = false;
    ++quit_epoch;
    kyv_client::work::clear_idle();
    kyv_client::work::resume();
    app->reopen();
    handle->reopen();
  }
  // Closed while viewer windows kept the program running: it comes back.
  if (!find_view(ctx.main.label)) open_window(ctx.main);
}

// Main thread: the last window closed, or the program was asked to end. Every window leaves
// at once and the waits end; the loop goes on, for later launches too, until no file whose
// release was spent is still being written.
void Shell::Impl::begin_quit() {
  if (quitting) return;
  quitting = true;
  for (auto& [view, w] : std::map(windows)) gtk_widget_destroy(GTK_WIDGET(w.window));
  close_down();
  kyv_client::work::when_idle([this, alive = alive, epoch = quit_epoch] {
    post_main(alive, [this, epoch] {
      if (quitting && epoch == quit_epoch) g_application_quit(G_APPLICATION(gapp));
    });
  });
}

// Main thread, on quitting and once the loop has ended: every window of the process (dialogs
// and prompts included) leaves the screen before anything is waited for, then whatever waits
// on a person or the network is told to stop, and so is work that has spent nothing.
void Shell::Impl::close_down() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
  g_list_free(all);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  app->close();
  handle->close();
  kyv_client::work::stop();
}

// The first launch: the main window, then its own arguments handed over.
void Shell::Impl::setup_hook(GApplicationCommandLine* line) {
  ensure_main_window();
  gchar** argv = g_application_command_line_get_arguments(line, nullptr);
  std::vector<std::string> args;
  for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  handover::hand_over(*handle, pending, handover::file_args(args, cwd ? cwd : ""));
}

// ---------------------------------------------------------------------------------------
// The shell

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  impl_->alive->store(false);
  impl_->handle->close();
  // The windows go first: what still runs may take a while to end, and nothing of it reaches
  // them any more.
  for (auto& [view, w] : std::map(impl_->windows)) gtk_widget_destroy(GTK_WIDGET(w.window));
  impl_->tasks.reset();
  impl_->blocking.reset();
  // Nothing of this shell's quitting holds for what the process does next.
  kyv_client::work::clear_idle();
  kyv_client::work::resume();
  if (impl_->web) g_object_unref(impl_->web);
  if (impl_->gapp) g_object_unref(impl_->gapp);
  if (impl_->owns_context) g_main_context_release(nullptr);
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(std::unique_ptr<kyv_app::App> app,
                                                                 std::shared_ptr<HandleCell> cell,
                                                                 config::Context context, Options options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display: {}", display ? display : ""));
  }
  if (!options.dialogs) options.dialogs = dialogs::native();
  // A program's life of its own: nothing of an earlier shell's quitting holds.
  kyv_client::work::clear_idle();
  kyv_client::work::resume();
  auto impl = std::make_unique<Impl>();
  impl->automation = options.automation;
  impl->app = std::move(app);
  impl->cell = std::move(cell);
  impl->ctx = std::move(context);
  impl->options = std::move(options);
  impl->handle = std::make_shared<ShellHandle>(*impl);

  GApplicationFlags flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN);
  if (!impl->options.instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->gapp = gtk_application_new(impl->options.instance.value_or(std::string(config::kIdentifier)).c_str(), flags);
  if (!impl->gapp) return std::unexpected(std::string("cannot create the application"));

  impl->web = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web);
  for (auto scheme : {config::kPageScheme, config::kIpcScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  Impl* self = impl.get();
  if (impl->automation) {
    webkit_web_context_set_automation_allowed(impl->web, TRUE);
    g_signal_connect(impl->web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* it = static_cast<Impl*>(d);
                                          it->ensure_main_window();
                                          for (auto& [view, entry] : it->windows)
                                            if (entry.label == it->ctx.main.label) return view;
                                          return nullptr;
                                        }),
                                        data);
                     }),
                     self);
  }
  webkit_web_context_register_uri_scheme(
      impl->web, std::string(config::kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->serve_page(r); }, self, nullptr);
  webkit_web_context_register_uri_scheme(
      impl->web, std::string(config::kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->serve_call(r); }, self, nullptr);

  auto settings = updater::Settings::from_json(impl->ctx.updater);
  if (!settings) return std::unexpected(settings.error());
  impl->installer = updater::Installer{.settings = std::move(*settings),
                                       .source = impl->app->update_source(),
                                       .version = std::string(config::kVersion),
                                       .executable = updater::running_executable(),
                                       .trust = {},
                                       .restart = [handle = impl->handle] { handle->restart(); }};
  impl->app->set_view_supported(impl->options.unprotected_viewers);
  commands::Shared shared{*impl->app,     *impl->handle,       impl->views,         impl->pending,
                          &impl->pending_update, &impl->installer, impl->handle.get()};
  impl->bridge = std::make_unique<bridge::Bridge>(
      shared, impl->ctx.permissions,
      bridge::Runners{[self](bridge::Job job) { self->tasks->submit(std::move(job)); },
                      [self](bridge::Job job) { return self->blocking->submit(std::move(job)); },
                      [self](bridge::Job job) { self->post(std::move(job)); }},
      [self](const bridge::Request& r) { return self->shell_command(r); });
  impl->views.on_clear([self] { self->post([self] { self->sweep_viewers(); }); });

  g_signal_connect(impl->gapp, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                     auto* it = static_cast<Impl*>(data);
                     if (!g_application_command_line_get_is_remote(line)) {
                       it->setup_hook(line);
                       if (it->options.on_started) it->options.on_started();
                       return 0;
                     }
                     // A later launch: the main window if it was closed, then its arguments
                     // against its own working folder.
                     it->ensure_main_window();
                     gchar** argv = g_application_command_line_get_arguments(line, nullptr);
                     std::vector<std::string> args;
                     for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
                     g_strfreev(argv);
                     const gchar* cwd = g_application_command_line_get_cwd(line);
                     handover::hand_over(*it->handle, it->pending, handover::file_args(args, cwd ? cwd : ""));
                     return 0;
                   }),
                   self);
  g_signal_connect(impl->gapp, "window-removed", G_CALLBACK(+[](GtkApplication* gapp, GtkWindow*, gpointer data) {
                     auto* it = static_cast<Impl*>(data);
                     // Not while the shell itself takes its windows down.
                     if (it->alive->load() && !gtk_application_get_windows(gapp)) it->begin_quit();
                   }),
                   self);
  g_signal_connect(impl->gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* it = static_cast<Impl*>(data);
                     it->ensure_main_window();
                     if (auto* view = it->find_view(it->ctx.main.label)) gtk_window_present(it->windows.at(view).window);
                   }),
                   self);
  g_signal_connect(impl->gapp, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                     auto* it = static_cast<Impl*>(data);
                     it->ensure_main_window();
                     std::vector<std::filesystem::path> paths;
                     for (gint i = 0; i < n; ++i) {
                       char* uri = g_file_get_uri(files[i]);
                       if (auto p = handover::file_url_path(uri)) paths.push_back(std::move(*p));
                       g_free(uri);
                     }
                     handover::hand_over(*it->handle, it->pending, paths);
                   }),
                   self);
  impl->owns_context = g_main_context_acquire(nullptr);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

bool instance_gone(const GError& error) {
  if (error.domain != G_DBUS_ERROR) return false;
  switch (error.code) {
    case G_DBUS_ERROR_NO_REPLY:  // the bus answers for a peer that left: "disconnected ..."
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
      return true;
    default:
      return false;
  }
}

// A launch registers before it runs, so that finding an instance that no longer answers (one
// whose loop has just ended, which gives up its name and goes) is not the end of it.
bool Shell::Impl::register_instance() {
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(gapp), nullptr, &error)) return true;
  launch = error && instance_gone(*error) ? Shell::Launch::again : Shell::Launch::failed;
  launch_error = error ? error->message : "the running instance did not answer";
  if (error) g_error_free(error);
  return false;
}

// Hands the arguments to the running instance. GLib's own hand-over waits for its answer
// without a limit: this one, with the same call and platform data, takes its place as the
// local options are handled, and the run only lets go of the bus after it. The instance
// answers 0 once it has the arguments.
int Shell::Impl::run_remote(int argc, char** argv) {
  struct Arguments {
    Impl* impl;
    int argc;
    char** argv;
  } arguments{this, argc, argv};
  const gulong handler = g_signal_connect(
      gapp, "handle-local-options", G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer data) -> gint {
        const auto* a = static_cast<const Arguments*>(data);
        return a->impl->hand_over(a->argc, a->argv);
      }),
      &arguments);
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  g_signal_handler_disconnect(gapp, handler);
  return status;
}

int Shell::Impl::hand_over(int argc, char** argv) {
  GApplication* application = G_APPLICATION(gapp);
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  gchar* cwd = g_get_current_dir();
  g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(cwd));
  g_free(cwd);
  G_APPLICATION_GET_CLASS(application)->add_platform_data(application, &platform);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_application_get_dbus_connection(application), g_application_get_application_id(application),
      g_application_get_dbus_object_path(application), "org.gtk.Application", "CommandLine",
      g_variant_new("(o@aay@a{sv})", "/org/gtk/Application/CommandLine", g_variant_new_bytestring_array(argv, argc),
                    g_variant_builder_end(&platform)),
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options.handover_limit.count()), nullptr, &error);
  int status = 1;
  if (reply) {
    g_variant_get(reply, "(i)", &status);
    g_variant_unref(reply);
  }
  if (error) {
    // It went without answering, or had gone: this launch becomes an instance of its own.
    // Any other failure, a timeout included, is the launch's end.
    launch = instance_gone(*error) ? Shell::Launch::again : Shell::Launch::failed;
    launch_error = error->message;
    g_error_free(error);
  } else if (status != 0) {
    launch = Shell::Launch::failed;
    launch_error = fmt::format("the running instance answered {}", status);
  }
  return status;
}

int Shell::run(int argc, char** argv) {
  // Interrupted, asked to end or hung up: as on closing the last window.
  const guint watch = signals::watch([impl = impl_.get()](int) {
    if (impl->started)
      impl->begin_quit();
    else
      g_application_quit(G_APPLICATION(impl->gapp));
  });
  GApplication* gapp = G_APPLICATION(impl_->gapp);
  if (impl_->options.instance && !impl_->register_instance()) {
    signals::unwatch(watch);
    return 1;
  }
  if (g_application_get_is_registered(gapp) && g_application_get_is_remote(gapp)) {
    const int status = impl_->run_remote(argc, argv);
    signals::unwatch(watch);
    return status;
  }
  // The profile's instance, before any job can start: what a killed run left goes first.
  impl_->app->recover();
  // From here a signal closes the program through the watch, windows and all.
  signals::loop_starts();
  const int status = g_application_run(gapp, argc, argv);
  // Signals are still caught, and only noted from here on.
  signals::unwatch(watch);
  impl_->close_down();
  settled_ = impl_->blocking->settle(kQuitGrace);
  return status;
}

bool Shell::restart_requested() const { return impl_->restart; }
bool Shell::settled() const { return settled_; }
Shell::Launch Shell::launch() const { return impl_->launch; }
const std::string& Shell::launch_error() const { return impl_->launch_error; }
WebKitWebView* Shell::view(std::string_view label) const { return impl_->find_view(label); }
kyv_app::App& Shell::app() { return *impl_->app; }
kyv_app::Pending& Shell::pending() { return impl_->pending; }
ShellHandle& Shell::handle() { return *impl_->handle; }
viewer::Views& Shell::views() { return impl_->views; }
kyv_app::Handle& Shell::app_handle() { return *impl_->handle; }
ViewerWindows& Shell::viewer_windows() { return *impl_->handle; }
void Shell::quit() { g_application_quit(G_APPLICATION(impl_->gapp)); }

}  // namespace kyv_desktop
