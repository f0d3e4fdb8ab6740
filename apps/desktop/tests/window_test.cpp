// The program on a private X server: the main window, its page from the asset table under
// the policy, the command bridge from the page, events reaching the page, the hand-over from
// a second launch over a private session bus, and the start-up exit codes. Each test says
// "skipped" where no display or bus can start. The screenshot lands in the build folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_app/personal.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/platform/system_presence.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/json_member.hpp"
#include "kyv_testing/latch.hpp"
#include "kyv_testing/personal_world.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_testing/xvfb.hpp"
#include "fixtures.hpp"
#include "handover.hpp"
#include "shell.hpp"
#include "signals.hpp"
#include "view_commands.hpp"
#include "view_session.hpp"

#ifdef KYV_SANITIZED
// Font configuration, JavaScriptCore and the toolkit keep caches for the life of the process;
// the leak checker reports them at exit. Only the system libraries are excused.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n";
}
#endif

// From gdk/gdkx.h, whose X11 macros would leak into the other tests of this unit.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

using kyv_app::Json;
using kyv_testing::member;
using namespace std::chrono_literals;

// Answers every dialog as cancelled and records it.
struct ScriptedDialogs final : kyv_desktop::dialogs::DialogService {
  void show(const kyv_app::shell::Dialog& d, std::function<void(kyv_desktop::dialogs::Chosen)> done) override {
    shown.push_back(d);
    done(std::nullopt);
  }
  std::vector<kyv_app::shell::Dialog> shown;
};

// Iterates the main loop until `ready` or the time is up.
bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs an async function body in the page; its value as JSON ({"error": ...} when it threw).
// The answer's slot is shared with the call, which may answer after this has given up.
Json in_page(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string json;
  };
  const auto result = std::make_shared<Result>();
  const std::string wrapped = "try { return JSON.stringify({ value: await (async () => { " + body +
                              " })() }); } catch (e) { return JSON.stringify({ error: e }); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Result>> slot(static_cast<std::shared_ptr<Result>*>(data));
        Result& r = **slot;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          r.json = s;
          g_free(s);
          g_object_unref(v);
        } else {
          r.json = Json{{"error", error ? error->message : "failed"}}.dump();
          if (error) g_error_free(error);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  spin_until([&] { return result->done; });
  return result->done ? Json::parse(result->json, nullptr, false) : Json{{"error", "timed out"}};
}

std::pair<int, std::string> run_program(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs `job` on a thread of its own while the main loop goes on, until it has ended.
void beside_loop(const std::function<void()>& job) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    job();
    done = true;
  });
  spin_until([&] { return done.load(); }, 60s);
  worker.join();
}

// The screen's top left corner, `w` x `h`, into a PNG file; the loop keeps painting meanwhile.
void grab_screen(const std::string& file, int w, int h) {
  beside_loop([&] {
    std::this_thread::sleep_for(500ms);
    (void)run_program("import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+0+0 " + file);
  });
}

// The visible dialogs of this process: the file choosers, or the others (the presence prompt).
std::vector<GtkWidget*> visible_dialogs(bool file_choosers) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w) && GTK_IS_FILE_CHOOSER(w) == file_choosers) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// A command called from the page and left running; its outcome lands in window[name].
std::string start_call(const std::string& name, const std::string& command, const Json& args) {
  return "window." + name + " = window.__KYV_TRANSPORT__.invoke(" + Json(command).dump() + ", " + args.dump() +
         ").then((value) => ({ value }), (error) => ({ error })); return 0;";
}

// Runs `f` (if any) where an exception cannot pass, inside the toolkit's signal emission: one
// that it throws fails the test instead. Whether it returned.
bool without_throwing(const char* what, const std::function<void()>& f) {
  try {
    if (f) f();
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << " threw";
  }
  return false;
}

class Gate;
enum class Ending;

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
    display_skip_ = kyv_testing::start_xvfb();
    if (display_skip_.empty()) bus_skip_ = kyv_testing::start_session_bus();
  }
  void SetUp() override {
    if (!display_skip_.empty()) GTEST_SKIP() << display_skip_;
  }

  // The shell around a fresh application object (or the one given) whose prompt is scripted
  // (or the one given).
  std::unique_ptr<kyv_desktop::Shell> make_shell(std::optional<std::string> instance, std::function<void()> on_started,
                                                 bool unprotected_viewers = false,
                                                 std::unique_ptr<kyv_app::App> given = nullptr,
                                                 std::shared_ptr<kyv_client::UserPresence> system_prompt = nullptr) {
    if (!given) {
      auto app = kyv_app::App::with_target(dir.path / "config.toml",
                                           {"https://svc.example", std::string(64, 'a'), false},
                                           std::make_shared<kyv_testing::MemoryStore>());
      EXPECT_TRUE(app);
      given = std::move(*app);
    }
    auto with_gate = kyv_app::App::with_presence(
        std::move(given), std::make_shared<kyv_desktop::AnnouncedPresence>(
                              cell, system_prompt ? std::move(system_prompt) : std::shared_ptr<kyv_client::UserPresence>(prompt)));
    auto context = kyv_desktop::config::build_context();
    EXPECT_TRUE(context);
    policy = context->page_policy;
    // A start-up callback that throws ends the shell it was given to.
    const auto made = std::make_shared<kyv_desktop::Shell*>(nullptr);
    auto started = [on_started = std::move(on_started), made] {
      if (!without_throwing("the start-up callback", on_started) && *made) (*made)->quit();
    };
    kyv_desktop::Options options{std::move(instance), dialog_service, std::move(started), unprotected_viewers};
    options.handover_limit = handover_limit;
    auto shell = kyv_desktop::Shell::create(std::move(with_gate), cell, std::move(*context), std::move(options));
    EXPECT_TRUE(shell) << (shell ? "" : shell.error());
    if (!shell) return nullptr;
    *made = shell->get();
    return std::move(*shell);
  }
  // What a release would give for a.kyv: a view-only session showing `pdf`.
  static kyv_desktop::StartView session_of(const kyv_core::verify::VerifiedArtifact& artifact,
                                           const kyv_base::Bytes& pdf) {
    return [&artifact, &pdf](const std::filesystem::path&, const kyv_app::lib::ProgressSink&)
               -> std::expected<kyv_client::view::ViewSession, kyv_app::AppError> {
      return view_session::make(artifact, "display.pdf", pdf);
    };
  }
  // Opens a.kyv beside the main loop (the window is made there): "ok" or the error's text.
  std::string open_view(kyv_desktop::Shell& shell, const kyv_desktop::StartView& start) {
    std::string result;
    beside_loop([&] {
      auto r = kyv_desktop::view_open(shell.app_handle(), shell.viewer_windows(), shell.views(), dir.path / "a.kyv", start);
      result = r ? "ok" : r.error().message();
    });
    return result;
  }
  // An application object of the world's account for `email`, signed up.
  static std::unique_ptr<kyv_app::App> signed_up(kyv_testing::PersonalWorld& world,
                                                 const std::filesystem::path& config_file, std::string_view email) {
    auto store = std::make_shared<kyv_testing::MemoryStore>();
    auto app = kyv_app::App::with_target(config_file, world.target, store);
    EXPECT_TRUE(app);
    auto up = world.sign_up((*app)->paths(), store, email);
    EXPECT_TRUE(up) << (up ? "" : up.error().message());
    (*app)->reload();
    return std::move(*app);
  }
  // A file from alice to bob that bob opens only once she approves: its path, empty when it
  // could not be sent.
  static std::string sent_for_approval(kyv_testing::PersonalWorld& world) {
    auto alice = signed_up(world, world.dir.path / "alice" / "config.toml", "alice@example.org");
    const auto input = world.dir.path / "report.txt";
    std::ofstream(input) << "the figures";
    const Json req = {{"input", input.string()},
                      {"to", {"bob@example.org"}},
                      {"require_approval", true},
                      {"one_time", false}};
    auto sent = kyv_app::cmd::send_personal(*alice, Json{{"req", req}});
    EXPECT_TRUE(sent);
    return sent ? (*sent)["path"].get<std::string>() : "";
  }
  // `input` (a file or a folder) sent by `from` to bob, one-time and without approval: the
  // send's answer.
  static Json sent_once(kyv_app::App& from, const std::filesystem::path& input) {
    const Json req = {{"input", input.string()}, {"to", {"bob@example.org"}}, {"require_approval", false}, {"one_time", true}};
    auto sent = kyv_app::cmd::send_personal(from, Json{{"req", req}});
    EXPECT_TRUE(sent);
    return sent ? *sent : Json();
  }
  // Alice and Bob signed up in a world of their own; the program runs as Bob (KYV_CONFIG).
  struct AliceAndBob {
    kyv_testing::TempDir here;
    kyv_testing::ScopedEnv config{"KYV_CONFIG", (here.path / "bob" / "config.toml").string()};
    kyv_testing::PersonalWorld world;
    std::unique_ptr<kyv_app::App> alice = signed_up(world, world.dir.path / "alice" / "config.toml", "alice@example.org");
    std::unique_ptr<kyv_app::App> bob = signed_up(world, here.path / "bob" / "config.toml", "bob@example.org");
  };
  // What a test does around work held at a gate: once it is held, once the program was ended
  // (still in its loop), once the work was let go from the loop, and as the loop ends, which
  // it does once nothing holds the program (before the shell waits for its jobs).
  struct Around {
    std::function<void()> held, ended, let_go, loop_ended;
  };
  // The program for `app`, with its page's call `command` left running, ended `how` once `gate`
  // holds that call's work, which is then let go from the loop. The shell after its run, which
  // must have let the work go from its loop and have nothing left running.
  std::unique_ptr<kyv_desktop::Shell> end_while_held(std::unique_ptr<kyv_app::App> app, Gate& gate,
                                                     const std::string& command, const Json& args, Ending how,
                                                     const Around& around = {});
  static int run(kyv_desktop::Shell& shell) {
    char name[] = "kyv-desktop";
    char* argv[] = {name, nullptr};
    return shell.run(1, argv);
  }

  static inline std::string display_skip_, bus_skip_;
  kyv_testing::TempDir dir;
  kyv_testing::ScopedEnv home{"HOME", dir.path.string()};
  kyv_testing::ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  std::shared_ptr<kyv_desktop::HandleCell> cell = std::make_shared<kyv_desktop::HandleCell>();
  std::shared_ptr<kyv_testing::ScriptedPresence> prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<kyv_desktop::dialogs::DialogService> dialog_service = dialogs;
  std::string policy;
  // How long the shells made from now on wait for their hand-over.
  std::chrono::milliseconds handover_limit = kyv_desktop::Options{}.handover_limit;
};

TEST_F(Desktop, MainWindowServesItsPageUnderThePolicyAndAnswersCommands) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(std::nullopt, [&] {
    const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
    WebKitWebView* view = shell->view("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    EXPECT_STREQ(gtk_window_get_title(window), "Velmora");
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(std::pair(w, h), std::pair(980, 740));
    // The window icon is the pages' icon, drawn at 128 pixels.
    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1u);
    EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 128);
    g_list_free(icons);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "kyv://localhost/index.html");

    EXPECT_EQ(in_page(view, "return Object.isFrozen(Object.prototype);"), Json({{"value", true}}));
    const Json inline_script = in_page(view, R"js(
      return await new Promise((resolve) => {
        let violated = null, policy = null;
        document.addEventListener("securitypolicyviolation", (e) => {
          violated = e.violatedDirective;
          policy = e.originalPolicy;
        });
        const s = document.createElement("script");
        s.textContent = "window.inlineRan = true";
        document.head.appendChild(s);
        setTimeout(() => resolve({ ran: window.inlineRan === true, violated, policy }), 300);
      });)js");
    EXPECT_EQ(member(inline_script, "value", "ran"), false) << inline_script.dump();
    EXPECT_TRUE(member(inline_script, "value", "violated").get<std::string>().starts_with("script-src")) << inline_script.dump();
    // The policy the page's answer carried: the built-in one with the scripts' hashes.
    EXPECT_EQ(member(inline_script, "value", "policy"), policy);

    const Json state = in_page(view, "return await window.__KYV_TRANSPORT__.invoke('state', {});");
    EXPECT_EQ(member(state, "value", "configured"), false) << state.dump();
    EXPECT_EQ(in_page(view, "return await window.__KYV_TRANSPORT__.invoke('x', {});"),
              Json({{"error", "Command x not found"}}));
    EXPECT_EQ(in_page(view, "return await window.__KYV_TRANSPORT__.invoke('view_page', {id: 1, page: 0, width: 9});"),
              Json({{"error", "Command view_page not allowed by ACL"}}));
    EXPECT_EQ(in_page(view, "return await window.__KYV_TRANSPORT__.invoke('plugin:app|version', {});"),
              Json({{"value", "0.1.7"}}));
    // A dialog command runs as a task; the scripted dialog is cancelled.
    EXPECT_EQ(in_page(view, "return await window.__KYV_TRANSPORT__.invoke('pick', {kind: 'config'});"),
              Json({{"value", nullptr}}));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "Import an KYV configuration");

    // Loosening the protection prompts: the page hears "presence" true, then false.
    const Json presence = in_page(view, R"js(
      const seen = [];
      await window.__KYV_TRANSPORT__.listen("presence", (shown) => seen.push(shown));
      await window.__KYV_TRANSPORT__.invoke("set_presence", { on: false, relockMinutes: 15 });
      for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
      return seen;)js");
    EXPECT_EQ(presence, Json({{"value", Json::array({true, false})}}));
    EXPECT_EQ(prompt->reasons.size(), 1u);

    const std::string shot = std::string(KYV_TEST_OUTPUT_DIR) + "/main-window.png";
    if (kyv_testing::on_path("import")) {
      EXPECT_TRUE(spin_until([&] { return in_page(view, "return !!document.querySelector('h1');")["value"] == true; }));
      grab_screen(shot, 980, 740);
    }
  });
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

TEST_F(Desktop, ViewerWindowsShowTheirOwnWatermarkedViewOnly) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  const auto artifact = view_session::sealed(dir.path / "a.kyv");
  const kyv_base::Bytes pdf = fixtures::text_pdf(2);
  const kyv_desktop::StartView start = session_of(artifact, pdf);
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        const auto open = [&] { return open_view(*shell, start); };
        const auto invoke = [](WebKitWebView* v, const std::string& call) {
          return in_page(v, "return await window.__KYV_TRANSPORT__.invoke(" + call + ");");
        };
        ASSERT_EQ(open(), "ok");
        WebKitWebView* first = shell->view("view-1");
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(first); }));
        GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(first)));
        EXPECT_STREQ(gtk_window_get_title(window), "report.pdf (view only)");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        EXPECT_EQ(std::pair(w, h), std::pair(920, 1000));
        EXPECT_STREQ(webkit_web_view_get_uri(first), "kyv://localhost/viewer.html?id=1");

        // The page's own drawing (a canvas starts 300 x 150), then one page asked for by hand:
        // 8 + 4 w h bytes.
        EXPECT_TRUE(spin_until([&] {
          return in_page(first, "const c = document.querySelector('canvas.view-canvas');"
                                "return !!c && c.width !== 300 && c.height !== 150;")["value"] == true;
        }));
        const Json page = in_page(first, R"js(
          const a = await window.__KYV_TRANSPORT__.invoke("view_page", { id: 1, page: 1, width: 300 });
          const v = new DataView(a.buffer);
          return [a.length, v.getUint32(0, true), v.getUint32(4, true)];)js");
        // An answer with an error has no "value".
        const Json drawn = page.value("value", Json());
        ASSERT_TRUE(drawn.is_array() && drawn.size() == 3) << page.dump();
        const auto pw = drawn[1].get<std::size_t>(), ph = drawn[2].get<std::size_t>();
        EXPECT_EQ(pw, 300u);
        EXPECT_EQ(drawn[0].get<std::size_t>(), 8 + 4 * pw * ph);

        const std::string shot = std::string(KYV_TEST_OUTPUT_DIR) + "/viewer-window.png";
        if (kyv_testing::on_path("import")) grab_screen(shot, 920, 1000);

        // Navigation away from the viewer page does not happen.
        in_page(first, "location.href = 'kyv://localhost/index.html'; return 0;");
        spin_until([] { return false; }, 300ms);
        EXPECT_STREQ(webkit_web_view_get_uri(first), "kyv://localhost/viewer.html?id=1");

        ASSERT_EQ(open(), "ok");
        WebKitWebView* second = shell->view("view-2");
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(second); }));
        EXPECT_EQ(invoke(second, "'view_info', {id: 1}")["error"]["message"], "not your view");
        // The window may be gone before the call's answer reaches its page.
        in_page(second, "window.__KYV_TRANSPORT__.invoke('view_close', {}); return 0;");
        EXPECT_TRUE(spin_until([&] { return shell->view("view-2") == nullptr; }));
        // The window went, and its view with it.
        EXPECT_EQ(shell->views().size(), 1u);
        auto closed = shell->views().get(2, "view-2");
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), "this view has been closed");

        // Locking closes every viewer window; numbering goes on.
        WebKitWebView* main_view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(main_view); }));
        EXPECT_EQ(invoke(main_view, "'lock_now', {}"), Json({{"value", nullptr}}));
        EXPECT_TRUE(spin_until([&] { return shell->view("view-1") == nullptr; }));
        EXPECT_EQ(shell->views().size(), 0u);
        ASSERT_EQ(open(), "ok");
        EXPECT_NE(shell->view("view-3"), nullptr);
      },
      true);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

TEST_F(Desktop, SecondLaunchHandsItsFilesToTheFirst) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  kyv_testing::ScopedEnv config("KYV_CONFIG", std::nullopt);
  const auto work = dir.path / "work";
  std::filesystem::create_directories(work / "rel");
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell("org.kyv.desktop", [&] {
    const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
    std::atomic<bool> done = false;
    std::pair<int, std::string> second;
    std::thread launch([&] {
      second = run_program("cd '" + work.string() + "' && timeout 30 " KYV_DESKTOP_EXE " rel/a.kyv notes.txt");
      done = true;
    });
    spin_until([&] { return done.load(); }, 40s);
    launch.join();
    EXPECT_EQ(second.first, 0) << second.second;
    spin_until([&] { return false; }, 200ms);  // the posted window operations
    EXPECT_EQ(shell->pending().take(), std::vector<std::filesystem::path>{work / "rel/a.kyv"});

    // With KYV_CONFIG set but empty, which names no file, the launch is an instance of its own.
    done = false;
    std::thread own([&] {
      second = run_program("cd '" + work.string() + "' && KYV_CONFIG= timeout 3 " KYV_DESKTOP_EXE " rel/b.kyv");
      done = true;
    });
    spin_until([&] { return done.load(); }, 40s);
    own.join();
    EXPECT_EQ(second.first, 124) << second.second;  // still running when stopped
    EXPECT_TRUE(shell->pending().take().empty());
  });
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// The process that owns `name` on the session bus, when one does.
std::optional<pid_t> bus_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST_F(Desktop, LaunchesOfOneConfigurationAreOneInstance) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  const auto work = dir.path / "work";
  std::filesystem::create_directories(work / "rel");
  const auto a = dir.path / "a/config.toml", b = dir.path / "b/config.toml";
  kyv_testing::ScopedEnv config("KYV_CONFIG", a.string());
  const auto instance_of = [&](std::optional<std::string> file) {
    return kyv_desktop::handover::instance_id(
        [&](const char* name) {
          return std::string_view(name) == "KYV_CONFIG" ? file : kyv_client::defaults::process_environment()(name);
        },
        work);
  };
  const auto mine = instance_of(a.string());
  ASSERT_TRUE(mine);
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(mine, [&] {
    const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
    // The same file, named from another folder: the launch hands its file over and ends.
    std::pair<int, std::string> second;
    beside_loop([&] {
      second = run_program("cd '" + work.string() + "' && KYV_CONFIG=../a/config.toml timeout 30 " KYV_DESKTOP_EXE
                           " rel/a.kyv");
    });
    EXPECT_EQ(second.first, 0) << second.second;
    spin_until([&] { return false; }, 200ms);  // the posted window operations
    EXPECT_EQ(shell->pending().take(), std::vector<std::filesystem::path>{work / "rel/a.kyv"});

    // Another file, and the default one: each launch is an instance of its own, under its own name.
    const std::vector<std::pair<std::string, std::optional<std::string>>> others = {
        {"KYV_CONFIG='" + b.string() + "'", instance_of(b.string())}, {"env -u KYV_CONFIG", "org.kyv.desktop"}};
    for (const auto& [env, name] : others) {
      ASSERT_TRUE(name && name != mine) << env;
      std::atomic<bool> done = false;
      std::thread launch([&] {
        second = run_program("cd '" + work.string() + "' && " + env + " timeout 60 " KYV_DESKTOP_EXE " rel/b.kyv");
        done = true;
      });
      std::optional<pid_t> owner;
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!(owner = bus_owner(*name)) && !done && std::chrono::steady_clock::now() < until)
        spin_until([] { return false; }, 100ms);
      if (owner) ::kill(*owner, SIGTERM);
      spin_until([&] { return done.load(); }, 60s);
      launch.join();
      EXPECT_TRUE(owner) << env << " ended without its own name: " << second.second;
      EXPECT_TRUE(shell->pending().take().empty()) << env;
    }
  });
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// Eight file dialogs and four opens waiting for the sender's approval are all waits of their
// own: other commands are answered while every one of them still waits, and each then ends.
TEST_F(Desktop, DialogsAndApprovalWaitsLeaveTheOtherCommandsAnswering) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::PersonalWorld world;
  auto bob = signed_up(world, dir.path / "config.toml", "bob@example.org");
  const std::string sealed = sent_for_approval(world);
  ASSERT_FALSE(sealed.empty());
  Json outs = Json::array();
  for (int i = 0; i < 4; ++i) {
    const auto out = dir.path / ("out" + std::to_string(i));
    std::filesystem::create_directories(out);
    outs.push_back(out.string());
  }
  dialog_service = kyv_desktop::dialogs::native();

  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        WebKitWebView* view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
        const Json started = in_page(view, "const FILE = " + Json(sealed).dump() + ", OUTS = " + outs.dump() + ";" + R"js(
          window.__waiting = 0;
          await window.__KYV_TRANSPORT__.listen("open-progress", (p) => {
            if (p.step === "awaiting_approval") window.__waiting++;
          });
          const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
          const call = (name, args) => settle(window.__KYV_TRANSPORT__.invoke(name, args));
          window.__settled = 0;
          window.__picks = [];
          for (let i = 0; i < 8; i++) window.__picks.push(call("pick", { kind: "send_file" }));
          window.__opens = OUTS.map((o) => call("open", { path: FILE, outputDir: o }));
          for (const p of [...window.__picks, ...window.__opens]) p.then(() => window.__settled++);
          return 0;)js");
        ASSERT_EQ(started, Json({{"value", 0}}));
        ASSERT_TRUE(spin_until(
            [&] {
              return visible_dialogs(true).size() == 8 && in_page(view, "return window.__waiting;")["value"] == 4;
            },
            60s))
            << visible_dialogs(true).size() << " dialogs, " << in_page(view, "return window.__waiting;").dump()
            << " waiting; the opens: "
            << in_page(view, "const late = new Promise((r) => setTimeout(() => r('pending'), 50));"
                             "return await Promise.all(window.__opens.map((p) => Promise.race([p, late])));")
                   .dump();
        if (kyv_testing::on_path("import")) grab_screen(std::string(KYV_TEST_OUTPUT_DIR) + "/waiting-dialogs.png", 1280, 1024);

        const Json answered = in_page(view, R"js(
          const who = await window.__KYV_TRANSPORT__.invoke("whoami", {});
          const state = await window.__KYV_TRANSPORT__.invoke("state", {});
          return { who, email: state.email, settled: window.__settled };)js");
        EXPECT_EQ(answered, Json({{"value", {{"who", nullptr}, {"email", "bob@example.org"}, {"settled", 0}}}}));
        // Answered while every dialog is still open.
        EXPECT_EQ(visible_dialogs(true).size(), 8u);

        for (GtkWidget* d : visible_dialogs(true)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        // Every open asks on its own and an approval lets one through: approve what waits
        // until all twelve calls have ended.
        ASSERT_TRUE(spin_until(
            [&] {
              for (const auto& a : world.svc.approvals())
                if (!a.approved && !a.declined) world.svc.approve(a.artifact_id);
              return in_page(view, "return window.__settled;") == Json({{"value", 12}});
            },
            60s));
        const Json done = in_page(view, R"js(
          return { picks: await Promise.all(window.__picks), opens: await Promise.all(window.__opens) };)js");
        EXPECT_EQ(member(done, "value", "picks"), Json(std::vector<Json>(8, Json{{"value", nullptr}}))) << done.dump();
        ASSERT_EQ(member(done, "value", "opens").size(), 4u) << done.dump();
        for (std::size_t i = 0; i < 4; ++i) {
          EXPECT_FALSE(member(done, "value", "opens", i).contains("error")) << member(done, "value", "opens", i).dump();
          EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(outs[i].get<std::string>()) / "report.txt")) << i;
        }
      },
      false, std::move(bob));
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// The X server's view of a window of this process: whether it is still on the screen.
bool mapped(const std::string& xid) {
  return run_program("xwininfo -id " + xid).second.find("Map State: IsViewable") != std::string::npos;
}

std::string xid_of(GtkWidget* widget) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(gtk_widget_get_toplevel(widget))));
}

// Quitting while an open waits for the sender's approval and a file dialog is up: every window
// is off the screen before the loop returns, and the open ends as cancelled, the approval never
// having come.
TEST_F(Desktop, QuittingTakesTheWindowsDownAndCancelsAnApprovalWait) {
  if (!kyv_testing::on_path("xwininfo")) GTEST_SKIP() << "skipped: xwininfo is not installed";
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::PersonalWorld world;
  auto bob = signed_up(world, dir.path / "config.toml", "bob@example.org");
  const std::string sealed = sent_for_approval(world);
  ASSERT_FALSE(sealed.empty());
  const auto out = dir.path / "out";
  std::filesystem::create_directories(out);
  dialog_service = kyv_desktop::dialogs::native();

  std::unique_ptr<kyv_desktop::Shell> shell;
  WebKitWebView* view = nullptr;
  std::vector<std::string> windows;
  std::chrono::steady_clock::time_point quit_at;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) {
          quit_at = std::chrono::steady_clock::now();
          shell->quit();
        });
        view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
        in_page(view, "const FILE = " + Json(sealed).dump() + ", OUT = " + Json(out.string()).dump() + ";" + R"js(
          window.__waiting = 0;
          await window.__KYV_TRANSPORT__.listen("open-progress", (p) => {
            if (p.step === "awaiting_approval") window.__waiting++;
          });
          const call = (name, args) =>
            window.__KYV_TRANSPORT__.invoke(name, args).then((value) => ({ value }), (error) => ({ error }));
          window.__open = call("open", { path: FILE, outputDir: OUT });
          window.__pick = call("pick", { kind: "send_file" });
          return 0;)js");
        ASSERT_TRUE(spin_until(
            [&] { return visible_dialogs(true).size() == 1 && in_page(view, "return window.__waiting;")["value"] == 1; },
            60s));
        windows = {xid_of(GTK_WIDGET(view)), xid_of(visible_dialogs(true)[0])};
        for (const auto& w : windows) EXPECT_TRUE(mapped(w)) << w;
      },
      false, std::move(bob));
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  ASSERT_EQ(windows.size(), 2u);
  for (const auto& w : windows) EXPECT_FALSE(mapped(w)) << w;
  EXPECT_TRUE(shell->settled());
  // Far below the approval's own time limit; what it took is a fraction of a second.
  EXPECT_LT(took, 30s);
  // The answer the open posted before the loop ended reaches the page.
  const Json open = in_page(view, "return await window.__open;");
  EXPECT_EQ(member(open, "value", "error", "kind"), "cancelled") << open.dump();
  EXPECT_FALSE(std::filesystem::exists(out / "report.txt"));
  for (const auto& a : world.svc.approvals()) EXPECT_FALSE(a.approved || a.declined);
}

// A personal profile whose prompts go through the real system prompt, under a PAM service that
// takes any password.
struct RealPrompt {
  kyv_testing::ScopedEnv config;
  kyv_testing::TempDir pam{"kyv-pam-"};
  std::shared_ptr<kyv_client::presence::SystemPresence> system;

  explicit RealPrompt(const std::filesystem::path& dir) : config("KYV_CONFIG", (dir / "config.toml").string()) {
    std::ofstream(pam.path / "permit") << "auth required pam_permit.so\n";
    EXPECT_TRUE(kyv_testing::personal_config().save(dir / "config.toml"));
    system = std::make_shared<kyv_client::presence::SystemPresence>(
        kyv_client::presence::SystemPresenceOptions{{"permit", pam.path, false}, 60s});
  }
};

// Quitting while the real prompt is up and a second one waits for its turn: the prompt leaves
// the screen and both end as not confirmed, so nothing is signed out.
TEST_F(Desktop, QuittingRefusesThePromptsStillWaiting) {
  if (!kyv_testing::on_path("xwininfo")) GTEST_SKIP() << "skipped: xwininfo is not installed";
  const RealPrompt real(dir.path);
  ASSERT_FALSE(HasFailure());
  const auto& system = real.system;
  std::unique_ptr<kyv_desktop::Shell> shell;
  WebKitWebView* view = nullptr;
  std::string shown;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
        in_page(view, start_call("__first", "sign_out", Json::object()));
        ASSERT_TRUE(spin_until([&] { return visible_dialogs(false).size() == 1; })) << "the prompt did not show";
        shown = xid_of(visible_dialogs(false)[0]);
        EXPECT_TRUE(mapped(shown));
        in_page(view, start_call("__second", "sign_out", Json::object()));
        spin_until([] { return false; }, 500ms);  // the second asks for its turn meanwhile
      },
      false, nullptr, system);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
  ASSERT_FALSE(shown.empty());
  EXPECT_FALSE(mapped(shown));
  EXPECT_TRUE(shell->settled());
  const Json answers = in_page(view, "return [await window.__first, await window.__second];");
  EXPECT_EQ(member(answers, "value", 0, "error", "kind"), "not_confirmed") << answers.dump();
  EXPECT_EQ(member(answers, "value", 1, "error", "kind"), "not_confirmed") << answers.dump();
  EXPECT_TRUE(std::filesystem::exists(dir.path / "config.toml"));
}

// Signing out asks through the real prompt on a thread that may wait: the dialog shows while
// the main loop goes on drawing and answering; cancelling refuses, the password signs out.
TEST_F(Desktop, SignOutAsksThroughTheRealPromptWhileTheLoopGoesOn) {
  if (!kyv_testing::on_path("xdotool")) GTEST_SKIP() << "skipped: xdotool is not installed";
  const RealPrompt real(dir.path);
  ASSERT_FALSE(HasFailure());
  const auto& system = real.system;
  // The prompt's X window, for synthetic input.
  const auto prompt_window = [] {
    const auto shown = visible_dialogs(false);
    return shown.size() == 1 ? std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(shown[0]))) : "";
  };
  const auto xdotool = [](const std::string& args) {
    int code = -1;
    beside_loop([&] { code = run_program("xdotool " + args).first; });
    return code;
  };

  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        WebKitWebView* view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));

        in_page(view, start_call("__out", "sign_out", Json::object()));
        ASSERT_TRUE(spin_until([&] { return !prompt_window().empty(); })) << "the prompt did not show";
        // The page goes on drawing frames and getting answers while the prompt waits.
        EXPECT_EQ(in_page(view, R"js(
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          return (await window.__KYV_TRANSPORT__.invoke("state", {})).configured;)js"),
                  Json({{"value", true}}));
        if (kyv_testing::on_path("import")) grab_screen(std::string(KYV_TEST_OUTPUT_DIR) + "/sign-out-prompt.png", 980, 740);
        EXPECT_EQ(xdotool("windowfocus --sync " + prompt_window() + " key Escape"), 0);
        const Json refused = in_page(view, "return await window.__out;");
        EXPECT_EQ(member(refused, "value", "error", "kind"), "not_confirmed") << refused.dump();
        EXPECT_TRUE(std::filesystem::exists(dir.path / "config.toml"));

        in_page(view, start_call("__out", "sign_out", Json::object()));
        ASSERT_TRUE(spin_until([&] { return !prompt_window().empty(); })) << "the prompt did not show again";
        EXPECT_EQ(xdotool("windowfocus --sync " + prompt_window() + " type --delay 20 'my password'"), 0);
        EXPECT_EQ(xdotool("key Return"), 0);
        EXPECT_EQ(in_page(view, "return await window.__out;"), Json({{"value", {{"value", nullptr}}}}));
        EXPECT_FALSE(std::filesystem::exists(dir.path / "config.toml"));
        EXPECT_TRUE(spin_until([&] { return prompt_window().empty(); }));
      },
      false, nullptr, system);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// A lock wins over a view-only open under way: whether it comes during the release or after
// the view was registered but before the main loop made its window, no window is left.
TEST_F(Desktop, ALockDuringASlowOpenLeavesNoWindow) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  const auto artifact = view_session::sealed(dir.path / "a.kyv");
  const kyv_base::Bytes pdf = fixtures::text_pdf(1);
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> releasing = false;
  const kyv_desktop::StartView quick = session_of(artifact, pdf);
  const kyv_desktop::StartView slow = [&](const std::filesystem::path& p, const kyv_app::lib::ProgressSink& progress) {
    releasing = true;
    released.wait();
    return quick(p, progress);
  };
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        WebKitWebView* main_view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(main_view); }));
        std::string result;
        std::atomic<bool> done = false;
        const auto open_on_a_thread = [&](const kyv_desktop::StartView& start) {
          done = false;
          return std::thread([&, start] {
            auto r = kyv_desktop::view_open(shell->app_handle(), shell->viewer_windows(), shell->views(),
                                            dir.path / "a.kyv", start);
            result = r ? "ok" : r.error().message();
            done = true;
          });
        };
        const auto no_viewer_window = [&] {
          spin_until([] { return false; }, 500ms);  // whatever was posted has run
          for (const auto& label : shell->app_handle().window_labels())
            if (label != "main") return false;
          return shell->views().size() == 0;
        };

        // Until each open has ended a failure does not end the test: the open waits on it.
        std::thread first = open_on_a_thread(slow);
        EXPECT_TRUE(spin_until([&] { return releasing.load(); }));
        EXPECT_EQ(in_page(main_view, "return await window.__KYV_TRANSPORT__.invoke('lock_now', {});"),
                  Json({{"value", nullptr}}));
        go.set_value();
        spin_until([&] { return done.load(); });
        first.join();
        EXPECT_EQ(result, kyv_desktop::viewer::kClosedWhileOpening);
        EXPECT_TRUE(no_viewer_window());

        // The loop does not turn until the lock: the window the open asked for is still to be made.
        std::thread second = open_on_a_thread(quick);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (shell->views().size() == 0 && !done && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        EXPECT_EQ(shell->views().size(), 1u);
        EXPECT_TRUE(kyv_app::cmd::lock_now(shell->app(), shell->app_handle(), shell->views(), Json::object()));
        spin_until([&] { return done.load(); });
        second.join();
        EXPECT_EQ(result, kyv_desktop::viewer::kClosedWhileOpening);
        EXPECT_TRUE(no_viewer_window());
      },
      true);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// Closed while a viewer window keeps the program running, the main window comes back when the
// program is activated, and with a later launch.
TEST_F(Desktop, TheMainWindowComesBackOnActivationAndASecondLaunch) {
  const bool bus = bus_skip_.empty();
  kyv_testing::ScopedEnv config("KYV_CONFIG",
                                bus ? std::nullopt : std::optional<std::string>((dir.path / "config.toml").string()));
  const auto artifact = view_session::sealed(dir.path / "a.kyv");
  const kyv_base::Bytes pdf = fixtures::text_pdf(1);
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      bus ? std::optional<std::string>("org.kyv.desktop") : std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        ASSERT_EQ(open_view(*shell, session_of(artifact, pdf)), "ok");
        GtkApplication* gapp = gtk_window_get_application(
            GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell->view("main")))));
        ASSERT_NE(gapp, nullptr);
        const auto close_main = [&] {
          gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell->view("main"))));
          return spin_until([&] { return shell->view("main") == nullptr; });
        };
        const auto main_back = [&] {
          return spin_until([&] {
            WebKitWebView* v = shell->view("main");
            return v && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(v))) && !webkit_web_view_is_loading(v);
          });
        };

        ASSERT_TRUE(close_main());
        EXPECT_NE(shell->view("view-1"), nullptr);
        g_application_activate(G_APPLICATION(gapp));
        ASSERT_TRUE(main_back());
        EXPECT_EQ(in_page(shell->view("main"), "return (await window.__KYV_TRANSPORT__.invoke('state', {})).configured;"),
                  Json({{"value", false}}));
        if (!bus) return;
        ASSERT_TRUE(close_main());
        std::pair<int, std::string> second;
        beside_loop([&] { second = run_program("timeout 30 " KYV_DESKTOP_EXE); });
        EXPECT_EQ(second.first, 0) << second.second;
        EXPECT_TRUE(main_back());
      },
      true);
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

enum class Ending { CloseWindow, Terminate, HangUp };

// Ends the program the way a user or the system would, from inside the loop: its window
// closed, asked to end, or the terminal it was started from closed.
void end_program(kyv_desktop::Shell& shell, Ending how) {
  if (how == Ending::CloseWindow)
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell.view("main"))));
  else
    ::kill(::getpid(), how == Ending::HangUp ? SIGHUP : SIGTERM);
  ASSERT_TRUE(spin_until([&] { return shell.view("main") == nullptr; }));
}

// Work held at a latch until the test lets it go. Let go "from the loop", it is let go by a
// timeout that only a main loop still turning runs.
class Gate {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool entered() const { return latch_->passed() > 0; }
  std::size_t passed() const { return latch_->passed(); }
  void release() { latch_->open(); }
  // Lets go from the main loop a moment from now.
  void release_from_loop() {
    timer_ = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Gate*>(data);
          self->timer_ = 0;
          self->from_loop_ = true;
          self->release();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  bool released_from_loop() const { return from_loop_; }

 protected:
  Gate() = default;
  ~Gate() {
    if (timer_) g_source_remove(timer_);  // the loop never got there
    release();
  }
  const std::shared_ptr<kyv_testing::Latch>& latch() const { return latch_; }

 private:
  std::shared_ptr<kyv_testing::Latch> latch_ = std::make_shared<kyv_testing::Latch>();
  bool from_loop_ = false;  // main thread only
  guint timer_ = 0;
};

// Holds the work that writes files at its first block (a decryption's write, a seal's read)
// until released; the work then goes on as it would have.
class HeldWork final : public Gate {
 public:
  HeldWork() { kyv_client::work::set_step_hook([latch = latch()] { latch->wait(); }); }
  ~HeldWork() {
    release();
    kyv_client::work::set_step_hook(nullptr);
  }
};

// Keeps the service's answers to `path` back until released.
class KeptAnswers final : public Gate {
 public:
  KeptAnswers(kyv_testing::TestServer& server, std::string path) : kept_(server, std::move(path), latch()) {}

 private:
  kyv_testing::KeptAnswers kept_;
};

std::unique_ptr<kyv_desktop::Shell> Desktop::end_while_held(std::unique_ptr<kyv_app::App> app, Gate& gate,
                                                            const std::string& command, const Json& args, Ending how,
                                                            const Around& around) {
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        // Until the program has been ended as the test means, a failure ends it here and lets
        // the work go, so that the test fails rather than waits.
        bool ending = false;
        const std::unique_ptr<void, std::function<void(void*)>> on_failure(&shell, [&](void*) {
          if (ending) return;
          gate.release();
          shell->quit();
        });
        WebKitWebView* view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
        if (around.loop_ended)
          g_signal_connect(gtk_window_get_application(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))),
                           "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                             without_throwing("the loop's end", static_cast<const Around*>(data)->loop_ended);
                           }),
                           const_cast<Around*>(&around));
        in_page(view, start_call("__held", command, args));
        ASSERT_TRUE(spin_until([&] { return gate.entered(); }, 60s));
        if (around.held) around.held();
        end_program(*shell, how);
        if (HasFatalFailure()) return;
        ending = true;
        if (around.ended) around.ended();
        // The loop still turns with no window on the screen.
        gate.release_from_loop();
        if (around.let_go) around.let_go();
      },
      false, std::move(app));
  if (!shell) return nullptr;
  EXPECT_EQ(run(*shell), 0);
  gate.release();
  EXPECT_TRUE(gate.released_from_loop());
  EXPECT_TRUE(shell->settled());
  return shell;
}

// What a folder holds, by relative name: each file's size and a digest of its bytes.
std::string summary_of(const std::string& bytes) {
  return fmt::format("{} bytes, {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = summary_of(std::string(std::istreambuf_iterator<char>(in), {}));
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

std::string random_text(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return out;
}

// Ended while it decrypts, the program goes on until the opened file or folder is complete
// and in place: the release is spent, a one-time file cannot be had again. Nothing else is left.
TEST_F(Desktop, EndingTheProgramDuringADecryptionLeavesTheOpenedFileComplete) {
  struct Case {
    const char* name;
    Ending how;
    bool folder;
  };
  for (const Case c : {Case{"closed", Ending::CloseWindow, false}, Case{"terminated", Ending::Terminate, false},
                       Case{"closed, a folder", Ending::CloseWindow, true}}) {
    SCOPED_TRACE(c.name);
    AliceAndBob ab;
    auto& [here, config, world, alice, bob] = ab;
    const auto input = world.dir.path / "report";
    std::map<std::string, std::string> sent;
    if (c.folder) {
      std::filesystem::create_directories(input / "inner");
      for (const auto* name : {"a.bin", "inner/b.bin"}) {
        const std::string bytes = random_text(std::size_t{1} << 20, unsigned(sent.size()));
        std::ofstream(input / name, std::ios::binary) << bytes;
        sent[std::string("report/") + name] = summary_of(bytes);
      }
      sent["report"] = sent["report/inner"] = "<dir>";
    } else {
      const std::string bytes = random_text(std::size_t{3} << 20, 7);
      std::ofstream(input, std::ios::binary) << bytes;
      sent["report"] = summary_of(bytes);
    }
    const std::string artifact = sent_once(*alice, input).value("path", "");
    const auto out = here.path / "out";
    std::filesystem::create_directories(out);

    HeldWork held;
    auto shell = end_while_held(std::move(bob), held, "open", {{"path", artifact}, {"outputDir", out.string()}}, c.how,
                                {.ended = [] {
                                  // the spent release and its writing
                                  EXPECT_EQ(kyv_client::work::finishing(), 2u);
                                }});
    ASSERT_TRUE(shell);
    EXPECT_EQ(kyv_client::work::finishing(), 0u);
    EXPECT_EQ(tree_of(out), sent);
    shell.reset();
  }
}

// The program ends at once when told to before its loop runs; from its loop on it ends in
// order though: terminated while it decrypts a spent release, it writes the file whole and
// places it, and its run returns. In a process of its own, whose end tells which it was: an
// end at once leaves with 0.
TEST_F(Desktop, TerminatedWhileItDecryptsAProgramThatEndedAtOnceBeforeItsLoopEndsInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kInOrder = 42;
  const auto ended = [&] {
    int code = kInOrder;
    {
      AliceAndBob ab;
      const std::string bytes = random_text(std::size_t{3} << 20, 13);
      std::ofstream(ab.world.dir.path / "report", std::ios::binary) << bytes;
      const std::string artifact = sent_once(*ab.alice, ab.world.dir.path / "report").value("path", "");
      const auto out = ab.here.path / "out";
      std::filesystem::create_directories(out);
      kyv_desktop::signals::end_at_once();  // as the program's start does
      HeldWork held;
      auto shell = end_while_held(std::move(ab.bob), held, "open", {{"path", artifact}, {"outputDir", out.string()}},
                                  Ending::Terminate);
      if (!shell)
        code = 1;
      else if (tree_of(out) != std::map<std::string, std::string>{{"report", summary_of(bytes)}})
        code = 2;
      else if (HasFailure())
        code = 3;
    }
    // Its _Exit passes the fixture's folder by.
    std::error_code ec;
    std::filesystem::remove_all(dir.path, ec);
    return code;
  };
  EXPECT_EXIT(std::_Exit(ended()), testing::ExitedWithCode(kInOrder), "");
}

// A later launch while the closed program still writes a file takes the program back: its
// main window returns, the open in progress ends in place, and opening works again.
TEST_F(Desktop, ALaterLaunchTakesBackTheProgramThatFinishesAnOpen) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  kyv_testing::ScopedEnv config("KYV_CONFIG", std::nullopt);
  kyv_testing::PersonalWorld world;
  auto alice = signed_up(world, world.dir.path / "alice" / "config.toml", "alice@example.org");
  auto bob = signed_up(world, dir.path / "bob" / "config.toml", "bob@example.org");
  std::vector<std::string> sealed;
  for (const auto* name : {"first", "second"}) {
    const auto input = world.dir.path / name;
    std::ofstream(input, std::ios::binary) << random_text(std::size_t{1} << 20, unsigned(sealed.size()));
    sealed.push_back(sent_once(*alice, input).value("path", ""));
  }
  const auto out = dir.path / "out";
  std::filesystem::create_directories(out);

  // The shell goes after the work it holds is let go: its end waits for that work.
  std::unique_ptr<kyv_desktop::Shell> shell;
  HeldWork held;
  shell = make_shell(
      std::optional<std::string>("org.kyv.desktop"),
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        const auto main_ready = [&] {
          return spin_until([&] {
            WebKitWebView* v = shell->view("main");
            return v && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(v))) && !webkit_web_view_is_loading(v);
          });
        };
        ASSERT_TRUE(main_ready());
        in_page(shell->view("main"), start_call("__open", "open", {{"path", sealed[0]}, {"outputDir", out.string()}}));
        ASSERT_TRUE(spin_until([&] { return held.entered(); }, 60s));
        end_program(*shell, Ending::CloseWindow);

        std::pair<int, std::string> later;
        beside_loop([&] { later = run_program("timeout 30 " KYV_DESKTOP_EXE); });
        EXPECT_EQ(later.first, 0) << later.second;
        ASSERT_TRUE(main_ready());
        held.release();
        ASSERT_TRUE(spin_until([&] { return kyv_client::work::finishing() == 0 && std::filesystem::exists(out / "first"); }));
        spin_until([] { return false; }, 500ms);  // whatever the end of the open posted has run
        EXPECT_NE(shell->view("main"), nullptr);

        const Json second = in_page(shell->view("main"), "return await window.__KYV_TRANSPORT__.invoke('open', " +
                                                             Json{{"path", sealed[1]}, {"outputDir", out.string()}}.dump() + ");");
        EXPECT_TRUE(second.contains("value")) << second.dump();
      },
      false, std::move(bob));
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
  EXPECT_EQ(tree_of(out).size(), 2u);
}

// Ended while it seals a folder, the program stops the seal: nothing is left beside the
// folder, nor in the temporary folder.
TEST_F(Desktop, EndingTheProgramDuringASealLeavesNothingBehind) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "alice" / "config.toml").string());
  kyv_testing::PersonalWorld world;
  auto alice = signed_up(world, dir.path / "alice" / "config.toml", "alice@example.org");
  auto bob = signed_up(world, world.dir.path / "bob" / "config.toml", "bob@example.org");
  kyv_testing::TempDir tmp;
  kyv_testing::ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  const auto outbox = dir.path / "outbox";
  std::filesystem::create_directories(outbox / "report");
  std::ofstream(outbox / "report" / "a.bin", std::ios::binary) << random_text(std::size_t{2} << 20, 3);
  const auto before = tree_of(outbox);

  HeldWork held;
  const Json req = {{"input", (outbox / "report").string()},
                    {"to", {"bob@example.org"}},
                    {"require_approval", true},
                    {"one_time", false}};
  auto shell = end_while_held(std::move(alice), held, "send_personal", {{"req", req}}, Ending::CloseWindow,
                              {.held = [&] { EXPECT_FALSE(tree_of(tmp.path).empty()); },  // the folder's zip
                               .let_go = [] {
                                 // The seal sees that the program ends at its next block and goes
                                 // with what it made.
                                 spin_until([] { return kyv_client::work::temporaries() == 0; });
                               }});
  ASSERT_TRUE(shell);
  EXPECT_EQ(tree_of(outbox), before);
  EXPECT_EQ(tree_of(tmp.path), (std::map<std::string, std::string>{}));
  EXPECT_EQ(kyv_client::work::temporaries(), 0u);
}

// Closed while the service's answer to a release is on its way, the program waits for it: only
// the answer tells whether the release was spent, and a spent one is written out whole. An
// answer that spends nothing leaves nothing. Nothing further is asked once it is closing.
TEST_F(Desktop, ClosingWhileAReleaseAnswerIsOnItsWayKeepsWhatItSpent) {
  struct Case {
    const char* name;
    Ending how;
    bool revoked;  // the service refuses
  };
  for (const Case c : {Case{"released, closed", Ending::CloseWindow, false},
                       Case{"released, hung up", Ending::HangUp, false},
                       Case{"refused, terminated", Ending::Terminate, true}}) {
    SCOPED_TRACE(c.name);
    AliceAndBob ab;
    auto& [here, config, world, alice, bob] = ab;
    const auto input = world.dir.path / "report";
    const std::string bytes = random_text(std::size_t{3} << 20, 11);
    std::ofstream(input, std::ios::binary) << bytes;
    const Json sealed = sent_once(*alice, input);
    const std::string artifact = sealed.value("path", "");
    if (c.revoked) {
      const auto id = kyv_base::hex_decode(sealed.value("artifact_id", ""));
      ASSERT_TRUE(id && id->size() == 16);
      std::array<std::uint8_t, 16> artifact_id{};
      std::copy(id->begin(), id->end(), artifact_id.begin());
      world.svc.revoke(artifact_id);
    }
    const auto out = here.path / "out";
    std::filesystem::create_directories(out);

    KeptAnswers kept(world.svc.service_server(), "/v1/personal/release");
    std::optional<std::map<std::string, std::string>> at_loop_end;
    auto shell = end_while_held(std::move(bob), kept, "open", {{"path", artifact}, {"outputDir", out.string()}}, c.how,
                                {.ended = [] { EXPECT_EQ(kyv_client::work::finishing(), 1u); },  // the answer awaited
                                 .loop_ended = [&] { at_loop_end = tree_of(out); }});
    ASSERT_TRUE(shell);
    EXPECT_EQ(kyv_client::work::finishing(), 0u);
    EXPECT_EQ(kept.passed(), 1u);
    const auto want = c.revoked ? std::map<std::string, std::string>{}
                                : std::map<std::string, std::string>{{"report", summary_of(bytes)}};
    // Written whole before the program let itself end, not only by the time it was gone.
    EXPECT_EQ(at_loop_end, want);
    EXPECT_EQ(tree_of(out), want);
    shell.reset();
  }
}

// Closed while the service's answer to a file's registration is on its way, the program waits
// for it: a file the service recorded is placed beside the original; a refused one leaves
// nothing there.
TEST_F(Desktop, ClosingWhileARegistrationAnswerIsOnItsWayPlacesWhatWasRecorded) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "recorded");
    kyv_testing::TempDir here;
    kyv_testing::ScopedEnv config("KYV_CONFIG", (here.path / "alice" / "config.toml").string());
    kyv_testing::PersonalWorld world;
    auto alice = signed_up(world, here.path / "alice" / "config.toml", "alice@example.org");
    auto bob = signed_up(world, world.dir.path / "bob" / "config.toml", "bob@example.org");
    const auto outbox = here.path / "outbox";
    std::filesystem::create_directories(outbox);
    std::ofstream(outbox / "report.txt", std::ios::binary) << random_text(std::size_t{1} << 20, 5);
    const auto before = tree_of(outbox);
    if (refused)
      world.svc.fail("/v1/me/files", kyv_testing::ServiceDouble::error_body(403, "not_authorized"));

    KeptAnswers kept(world.svc.service_server(), "/v1/me/files");
    const Json req = {{"input", (outbox / "report.txt").string()},
                      {"to", {"bob@example.org"}},
                      {"require_approval", true},
                      {"one_time", false}};
    std::map<std::string, std::string> at_loop_end;
    auto shell = end_while_held(std::move(alice), kept, "send_personal", {{"req", req}}, Ending::CloseWindow,
                                {.loop_ended = [&] { at_loop_end = tree_of(outbox); }});
    ASSERT_TRUE(shell);
    EXPECT_EQ(kyv_client::work::temporaries(), 0u);
    // Placed before the program let itself end, not only by the time it was gone.
    EXPECT_EQ(tree_of(outbox), at_loop_end);
    auto after = at_loop_end;
    if (!refused) {
      EXPECT_EQ(world.files->registered().size(), 1u);
      ASSERT_TRUE(after.contains("report.kyv"));
      after.erase("report.kyv");
    }
    EXPECT_EQ(after, before);
    shell.reset();
  }
}

// The signals a process status (/proc/PID/status) says are ignored.
std::optional<unsigned long long> ignored_signals(const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  return std::nullopt;
}

// Once the loop has ended the main thread keeps the toolkit's context: what a job that ends
// later posts waits for it rather than running on the job's thread. Interrupting, ending or
// hanging up then changes nothing, and a program started from here gets the default actions.
TEST_F(Desktop, AfterItsLoopTheProgramKeepsItsThreadAndItsSignals) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  std::unique_ptr<kyv_desktop::Shell> shell = make_shell(std::nullopt, [&] { shell->quit(); });
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);

  std::mutex mu;
  std::optional<std::thread::id> ran_on;
  std::thread::id job_thread;
  std::thread job([&] {
    job_thread = std::this_thread::get_id();
    kyv_desktop::post_main(std::make_shared<std::atomic<bool>>(true), [&] {
      std::lock_guard lock(mu);
      ran_on = std::this_thread::get_id();
    });
  });
  job.join();
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(ran_on) << (ran_on == job_thread ? "it ran on the job's thread" : "it ran elsewhere");
  }
  EXPECT_TRUE(spin_until([&] {
    std::lock_guard lock(mu);
    return ran_on.has_value();
  }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::raise(sig);
  const auto [code, status] = run_program("cat /proc/self/status");
  ASSERT_EQ(code, 0);
  const auto ignored = ignored_signals(status);
  ASSERT_TRUE(ignored) << status;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ((*ignored >> (sig - 1)) & 1, 0u) << "signal " << sig;
  shell.reset();
}

// A launch that waited on an instance which then went without answering (stopped, then
// killed) starts an instance of its own, and says nothing of it.
TEST_F(Desktop, ALaunchWhoseInstanceWentWithoutAnsweringStartsItsOwn) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  // Its exit status is read: in a sanitized build the leak checker would answer for the
  // toolkit's caches, which live as long as the process.
  const std::string launch = "ASAN_OPTIONS=detect_leaks=0 timeout 60 " KYV_DESKTOP_EXE;
  kyv_testing::ScopedEnv config("KYV_CONFIG", std::nullopt);
  const std::string name = "org.kyv.desktop";
  const auto owner_other_than = [&](std::optional<pid_t> not_this, const std::atomic<bool>& done) {
    for (int i = 0; i < 600 && !done; ++i) {
      if (auto o = bus_owner(name); o && o != not_this) return o;
      std::this_thread::sleep_for(100ms);
    }
    return std::optional<pid_t>();
  };
  std::atomic<bool> first_done = false, second_done = false;
  std::pair<int, std::string> first, second;
  std::thread first_launch([&] {
    first = run_program(launch);
    first_done = true;
  });
  const auto stuck = owner_other_than(std::nullopt, first_done);
  if (!stuck) {
    first_launch.join();  // it has ended, or ends at its time limit
    FAIL() << first.second;
  }
  ::kill(*stuck, SIGSTOP);
  std::thread second_launch([&] {
    second = run_program(launch);
    second_done = true;
  });
  std::this_thread::sleep_for(1s);  // the second launch asks the stopped one; the test holds either way
  ::kill(*stuck, SIGKILL);
  first_launch.join();
  const auto taken = owner_other_than(stuck, second_done);
  if (taken) ::kill(*taken, SIGTERM);
  second_launch.join();
  EXPECT_TRUE(taken) << second.second;
  EXPECT_EQ(second.first, 0) << second.second;
  EXPECT_FALSE(second.second.contains("Failed")) << second.second;
}

// The processes `parent` started that /proc names `name` (a name cut to 15 bytes).
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    // "pid (name) state ppid ..."
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    char state = 0;
    pid_t started_by = 0;
    std::istringstream(stat.substr(close + 2)) >> state >> started_by;
    if (started_by == parent && stat.substr(open + 1, close - open - 1) == name)
      found.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return found;
}

// The page processes this process started.
std::vector<pid_t> web_processes() { return children_named(::getpid(), "WebKitWebProces"); }

// Whether any page process runs a thread named `name`.
bool any_thread_named(const std::string& name) {
  for (pid_t pid : web_processes()) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm == name) return true;
    }
  }
  return false;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec))
    if (node.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Ends every page process as a crash would; false when there was none.
bool kill_pages() {
  const auto pids = web_processes();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return !pids.empty();
}

// The window's page loaded again and says so.
bool reloaded(WebKitWebView* view) {
  return spin_until(
      [&] { return in_page(view, "return !!document.querySelector('.reload-notice');") == Json({{"value", true}}); },
      60s);
}

// Every window whose page process ended loads its page again, where the core's state says:
// the main window still signed in (at the backup step it was showing), the viewer window
// showing its own view. Each says once that it reloaded.
TEST_F(Desktop, AWindowWhosePageStoppedLoadsItAgain) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::PersonalWorld world;
  auto bob = signed_up(world, dir.path / "config.toml", "bob@example.org");
  const auto artifact = view_session::sealed(dir.path / "a.kyv");
  const kyv_base::Bytes pdf = fixtures::text_pdf(2);
  std::unique_ptr<kyv_desktop::Shell> shell;
  shell = make_shell(
      std::nullopt,
      [&] {
        const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) { shell->quit(); });
        WebKitWebView* main_view = shell->view("main");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(main_view); }));
        ASSERT_EQ(open_view(*shell, session_of(artifact, pdf)), "ok");
        WebKitWebView* viewer = shell->view("view-1");
        ASSERT_NE(viewer, nullptr);
        const auto drawn = [&] {
          return spin_until([&] {
            return in_page(viewer, "const c = document.querySelector('canvas.view-canvas');"
                                   "return !!c && c.width !== 300 && c.height !== 150;")["value"] == true;
          });
        };
        ASSERT_TRUE(drawn());
        // Painting on Mesa's software rasteriser is what crashed: without a render node the
        // pages are painted on the CPU.
        if (!has_render_node()) {
          EXPECT_FALSE(any_thread_named("SkiaGPUWorker"));
        }
        // As the welcome screen does while it shows the backup step after signing up.
        in_page(main_view, "sessionStorage.setItem('kyv.backup-step', 'bob@example.org'); return 0;");

        ASSERT_TRUE(kill_pages());
        ASSERT_TRUE(reloaded(main_view));
        ASSERT_TRUE(reloaded(viewer));
        EXPECT_EQ(shell->view("main"), main_view);
        EXPECT_EQ(shell->view("view-1"), viewer);
        EXPECT_STREQ(webkit_web_view_get_uri(main_view), "kyv://localhost/index.html");
        EXPECT_STREQ(webkit_web_view_get_uri(viewer), "kyv://localhost/viewer.html?id=1");
        const Json state = in_page(main_view, R"js(
          const s = await window.__KYV_TRANSPORT__.invoke("state", {});
          return { personal: s.personal, email: s.email };)js");
        EXPECT_EQ(state, Json({{"value", {{"personal", true}, {"email", "bob@example.org"}}}}));
        EXPECT_TRUE(spin_until([&] {
          return in_page(main_view, "return [...document.querySelectorAll('h2')].map((h) => h.textContent);") ==
                 Json({{"value", {"Save a backup of your keys"}}});
        }));
        EXPECT_EQ(in_page(main_view, "return document.querySelectorAll('.reload-notice[role=status]').length;"),
                  Json({{"value", 1}}));
        EXPECT_EQ(in_page(viewer, "return (await window.__KYV_TRANSPORT__.invoke('view_info', {id: 1})).file_name;"),
                  Json({{"value", "report.pdf"}}));
        EXPECT_TRUE(drawn());
        if (kyv_testing::on_path("import")) {
          grab_screen(std::string(KYV_TEST_OUTPUT_DIR) + "/reloaded-viewer.png", 920, 1000);
          gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(main_view))));
          grab_screen(std::string(KYV_TEST_OUTPUT_DIR) + "/reloaded-main.png", 980, 740);
        }
      },
      true, std::move(bob));
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
}

// The third end of a window's page within a minute shows a message instead of a reload:
// "Try again" loads the page and starts counting anew, "Quit" ends the program.
TEST_F(Desktop, AThirdStopWithinAMinuteAsksWhetherToQuit) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  std::unique_ptr<kyv_desktop::Shell> shell;
  struct Watchdog {
    GApplication* app = nullptr;
    bool fired = false;
    guint source = 0;
  } watchdog;
  shell = make_shell(std::nullopt, [&] {
    // Quitting is the message's to do; a failure on the way ends the program here.
    const std::unique_ptr<void, std::function<void(void*)>> end(&shell, [&](void*) {
      if (HasFailure()) shell->quit();
    });
    WebKitWebView* view = shell->view("main");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    const auto message = [] {
      const auto shown = visible_dialogs(false);
      return shown.size() == 1 && GTK_IS_MESSAGE_DIALOG(shown[0]) ? GTK_DIALOG(shown[0]) : nullptr;
    };
    const auto stop_twice = [&] {
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kill_pages());
        ASSERT_TRUE(reloaded(view)) << i;
        EXPECT_EQ(message(), nullptr) << i;
      }
    };
    stop_twice();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(kill_pages());
    ASSERT_TRUE(spin_until([&] { return message() != nullptr; })) << "no message after the third stop";
    gchar *text = nullptr, *secondary = nullptr;
    g_object_get(message(), "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "Velmora's window stopped three times in a minute");
    EXPECT_STREQ(secondary, "The last time, its page crashed. You can quit Velmora, or try loading the window again.");
    g_free(text);
    g_free(secondary);
    if (kyv_testing::on_path("import")) grab_screen(std::string(KYV_TEST_OUTPUT_DIR) + "/stopped-three-times.png", 980, 740);

    gtk_dialog_response(message(), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(reloaded(view));
    EXPECT_EQ(message(), nullptr);
    stop_twice();  // counted anew
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(kill_pages());
    ASSERT_TRUE(spin_until([&] { return message() != nullptr; }));
    watchdog.app = G_APPLICATION(gtk_window_get_application(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))));
    watchdog.source = g_timeout_add_seconds(90, [](gpointer data) -> gboolean {
      auto* w = static_cast<Watchdog*>(data);
      w->fired = true;
      g_application_quit(w->app);
      return G_SOURCE_REMOVE;
    }, &watchdog);
    gtk_dialog_response(message(), GTK_RESPONSE_CLOSE);
  });
  ASSERT_TRUE(shell);
  EXPECT_EQ(run(*shell), 0);
  EXPECT_FALSE(watchdog.fired) << "Quit did not end the program";
  if (watchdog.source && !watchdog.fired) g_source_remove(watchdog.source);
}

TEST(Program, StartUpExitCodes) {
  kyv_testing::TempDir dir;
  const std::string exe = KYV_DESKTOP_EXE;
  // No folder for the configuration: 2.
  auto [code, out] = run_program("env -i PATH=/usr/bin:/bin " + exe);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out, "Velmora: configuration error: cannot determine config directory\n");
  // No display: the shell cannot be built, 1.
  std::tie(code, out) =
      run_program("env -i PATH=/usr/bin:/bin HOME='" + dir.path.string() + "' KYV_CONFIG='" + dir.path.string() +
                  "/config.toml' " + exe);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.starts_with("Velmora failed to start: cannot open display")) << out;
}

// ---------------------------------------------------------------------------------------
// Launches that wait on an instance, and the program's end

// The real program started with this process's environment, its output into `log`; its pid.
pid_t start_program(const std::filesystem::path& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  char exe[] = KYV_DESKTOP_EXE;
  char* argv[] = {exe, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe, &files, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// The wait status of `pid` if it has ended.
std::optional<int> reaped(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

// The wait status of `pid` once it has ended, the main loop going on meanwhile (and `each`
// called on every turn); none when it still runs after `limit`.
std::optional<int> ended(pid_t pid, std::chrono::milliseconds limit, const std::function<void()>& each = [] {}) {
  std::optional<int> status;
  spin_until(
      [&] {
        if ((status = reaped(pid))) return true;
        each();
        return false;
      },
      limit);
  return status;
}

// Ends `pid` for good once a test has given up on it.
void end_for_good(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bus name a launch takes with KYV_CONFIG as it is now.
std::string launch_name() {
  std::error_code ec;
  return kyv_desktop::handover::instance_id(kyv_client::defaults::process_environment(),
                                            std::filesystem::current_path(ec))
      .value_or("");
}

// An instance of a launch's name on a bus connection and a thread of its own, which the
// launch's calls reach as they would a program: its action list (the registration), then the
// arguments (the hand-over). It holds them unanswered, as a stopped program does, or answers
// with the D-Bus error given; the action list it answers when told to. Killed, its connection
// closes and the bus answers what it held as a killed program's; it kills itself after a
// minute, longer than any launch waits for it, so that no test waits on it for good.
class HeldInstance {
 public:
  HeldInstance(const std::string& name, bool answers_actions, std::string error = {})
      : answers_actions_(answers_actions), error_(std::move(error)), context_(g_main_context_new()) {
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, name, &ready] {
      g_main_context_push_thread_default(context_);
      serve(name);
      GSource* limit = g_timeout_source_new_seconds(60);
      g_source_set_callback(
          limit,
          [](gpointer data) -> gboolean {
            static_cast<HeldInstance*>(data)->leave();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(limit, context_);
      g_source_unref(limit);
      ready.set_value();
      g_main_loop_run(loop_);
      leave();
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~HeldInstance() {
    kill();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  HeldInstance(const HeldInstance&) = delete;
  HeldInstance& operator=(const HeldInstance&) = delete;

  bool owns() const { return owns_; }
  int calls(const std::string& method) const {
    std::lock_guard lock(mu_);
    return calls_.contains(method) ? calls_.at(method) : 0;
  }
  void kill() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<HeldInstance*>(data)->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
  }

 private:
  // On its thread, whose context its calls come to.
  void serve(const std::string& name) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, nullptr)
                   : nullptr;
    if (!bus_) return;
    std::string path = "/" + name;
    std::replace(path.begin(), path.end(), '.', '/');
    static constexpr const char* kInterfaces =
        "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
        "<arg type='a{s(bgav)}' direction='out'/></method></interface>"
        "<interface name='org.gtk.Application'><method name='CommandLine'><arg type='o' direction='in'/>"
        "<arg type='aay' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='out'/>"
        "</method></interface></node>";
    static const GDBusInterfaceVTable vtable = {&HeldInstance::called, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i)
      objects_.push_back(g_dbus_connection_register_object(bus_, path.c_str(), *i, &vtable, this, nullptr, nullptr));
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    owns_ = answer == 1;  // the primary owner
  }
  // On its thread: no call that arrived before is answered from here on.
  void leave() {
    if (!bus_) return;
    for (guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    for (GDBusMethodInvocation* call : held_) g_object_unref(call);
    held_.clear();
  }
  static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<HeldInstance*>(data);
    {
      std::lock_guard lock(self->mu_);
      ++self->calls_[method];
    }
    if (std::string_view(method) == "DescribeAll" && self->answers_actions_)
      g_dbus_method_invocation_return_value(call, g_variant_new("(a{s(bgav)})", nullptr));
    else if (!self->error_.empty())
      g_dbus_method_invocation_return_dbus_error(call, self->error_.c_str(), "as the test says");
    else
      self->held_.push_back(call);
  }

  const bool answers_actions_;
  const std::string error_;
  GMainContext* const context_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Its thread's alone, but for owns_, set before the constructor returns.
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> objects_;
  bool owns_ = false;
  std::vector<GDBusMethodInvocation*> held_;
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

// A launch whose instance took its registration and then does not take its arguments waits
// for it only as long as for the registration, and then ends: the instance is there, asked once.
TEST_F(Desktop, ALaunchWaitsForItsHandOverOnlyWithinItsLimit) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  kyv_testing::ScopedEnv config("KYV_CONFIG", std::nullopt);
  const std::string name = "org.kyv.desktop.hung";
  HeldInstance instance(name, true);
  ASSERT_TRUE(instance.owns());
  handover_limit = 300ms;  // the program's is the registration's 25 s
  std::unique_ptr<kyv_desktop::Shell> launch;
  launch = make_shell(name, [&] {
    ADD_FAILURE() << "the launch became an instance of its own";
    launch->quit();
  });
  ASSERT_TRUE(launch);
  EXPECT_EQ(run(*launch), 1);
  EXPECT_EQ(launch->launch(), kyv_desktop::Shell::Launch::failed);
  EXPECT_EQ(launch->launch_error(), "Timeout was reached");
  // The call arrived: the instance counts it on its own thread.
  spin_until([&] { return instance.calls("CommandLine") > 0; });
  EXPECT_EQ(instance.calls("CommandLine"), 1);
  EXPECT_EQ(instance.calls("DescribeAll"), 1);
}

// A launch told to stop while it waits on an instance that does not answer, in its
// registration or in its hand-over, ends at once with 0, as closing does, before the call
// returns; and once that instance has gone it has not become an instance of its own.
TEST_F(Desktop, ALaunchToldToStopWhileItWaitsOnAnInstanceEnds) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");  // its status is read
  const std::string name = launch_name();
  ASSERT_FALSE(name.empty());
  struct Case {
    const char* waits_in;
    bool answers_actions;
    int signal;
  };
  for (const Case& c : {Case{"DescribeAll", false, SIGINT}, Case{"CommandLine", true, SIGTERM}}) {
    HeldInstance instance(name, c.answers_actions);
    ASSERT_TRUE(instance.owns()) << c.waits_in;
    const auto log = dir.path / "launch.log";
    const pid_t launch = start_program(log);
    ASSERT_GT(launch, 0);
    std::optional<int> status;
    spin_until([&] { return (status = reaped(launch)) || instance.calls(c.waits_in) == 1; }, 60s);
    if (status || instance.calls(c.waits_in) != 1) {
      if (!status) end_for_good(launch);
      FAIL() << c.waits_in << " never came: " << text_of(log);
    }
    ::kill(launch, c.signal);
    // Well within the 25 s after which the registration gives up waiting.
    status = ended(launch, 15s);
    const bool ended_waiting = status.has_value();
    // A launch still waiting would now take the name for an instance of its own.
    instance.kill();
    bool owned = false;
    if (!status)
      status = ended(launch, 60s, [&] {
        if (!owned && bus_owner(name) == launch) {
          owned = true;
          ::kill(launch, SIGTERM);
        }
      });
    if (!status) end_for_good(launch);
    EXPECT_TRUE(ended_waiting) << c.waits_in << ": it waited for the instance";
    EXPECT_FALSE(owned) << c.waits_in << ": it became an instance of its own";
    ASSERT_TRUE(status) << c.waits_in;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.waits_in << ": status " << *status;
    EXPECT_EQ(text_of(log), "") << c.waits_in;
  }
}

// A launch asks again only an instance that has gone; one that is there but does not answer
// in time (hung) or refuses is asked once, and the launch ends saying why.
TEST_F(Desktop, ALaunchAsksAgainOnlyAnInstanceThatHasGone) {
  if (!bus_skip_.empty()) GTEST_SKIP() << bus_skip_;
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  const std::string name = launch_name();
  ASSERT_FALSE(name.empty());
  struct Case {
    const char* instance;
    bool answers_actions;
    std::string error;  // none: it holds the call
    std::string asked;
    int times;
    std::string says;
  };
  const std::string fails = "Velmora failed to start: ";
  const Case cases[] = {
      // GLib's call timeout (25 s) ends the registration.
      {"hung", false, "", "DescribeAll", 1, fails + "Timeout was reached\n"},
      {"without its actions", false, "org.freedesktop.DBus.Error.UnknownMethod", "DescribeAll", 3,
       fails + "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: as the test says\n"},
      {"refusing the hand-over", true, "org.freedesktop.DBus.Error.AccessDenied", "CommandLine", 1,
       fails + "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: as the test says\n"},
      {"no longer serving the hand-over", true, "org.freedesktop.DBus.Error.UnknownObject", "CommandLine", 3,
       fails + "GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: as the test says\n"},
  };
  for (const Case& c : cases) {
    HeldInstance instance(name, c.answers_actions, c.error);
    ASSERT_TRUE(instance.owns()) << c.instance;
    const auto log = dir.path / "launch.log";
    const pid_t launch = start_program(log);
    ASSERT_GT(launch, 0);
    // Until it ends, or asks once more than it should.
    std::optional<int> status;
    spin_until([&] { return (status = reaped(launch)) || instance.calls(c.asked) > c.times; }, 120s);
    if (!status) end_for_good(launch);
    EXPECT_EQ(instance.calls(c.asked), c.times) << c.instance;
    EXPECT_TRUE(status) << c.instance << ": " << text_of(log);
    if (!status) continue;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.instance << ": status " << *status;
    EXPECT_EQ(text_of(log), c.says) << c.instance;
  }
}

// From the loop's end to the process's end the ending signals stay caught and change nothing:
// the program, closed by one of them and sent them all the while it finishes, ends with 0 and
// never ignores them.
TEST_F(Desktop, TheProgramEndsWithItsStatusWhateverSignalsArriveWhileItFinishes) {
  kyv_testing::ScopedEnv config("KYV_CONFIG", (dir.path / "config.toml").string());
  kyv_testing::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
  const auto log = dir.path / "program.log";
  const pid_t program = start_program(log);
  ASSERT_GT(program, 0);
  // Its loop runs once its main window has a page process.
  std::optional<int> status;
  const bool running =
      spin_until([&] { return (status = reaped(program)) || !children_named(program, "WebKitWebProces").empty(); },
                 60s) &&
      !status;
  if (!running) {
    if (!status) end_for_good(program);
    FAIL() << "its loop did not run: " << text_of(log);
  }
  constexpr std::array kEnding = {SIGINT, SIGTERM, SIGHUP};
  constexpr unsigned long long kMask = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  std::size_t sent = 0;
  bool ignoring = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The zombie is reaped only here, so every signal reaches this program.
  while (!(status = reaped(program)) && std::chrono::steady_clock::now() < until) {
    std::string proc_status;
    {
      std::ifstream in("/proc/" + std::to_string(program) + "/status");
      proc_status.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (const auto ignored = ignored_signals(proc_status); ignored && (*ignored & kMask)) ignoring = true;
    for (int sig : kEnding) ::kill(program, sig);
    sent += kEnding.size();
    std::this_thread::sleep_for(20us);
  }
  if (!status) end_for_good(program);
  ASSERT_TRUE(status) << "it did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status)) : "status " + std::to_string(*status))
      << " after " << sent << " signals";
  EXPECT_FALSE(ignoring);
}

// The errors a launch's call to the running instance ends with: only those that show the
// instance gone are asked again. A timeout is an instance that is there and does not answer.
TEST(Program, OnlyAnInstanceThatHasGoneIsAskedAgain) {
  struct Case {
    GQuark domain;
    int code;
    bool gone;
  };
  const Case cases[] = {
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, true},          {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, true},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, true}, {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, true},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, true}, {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, true},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, false},            {G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, false},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, false},        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, false},
      {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, false},           {G_IO_ERROR, G_IO_ERROR_CLOSED, false},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "what went wrong");
    EXPECT_EQ(kyv_desktop::instance_gone(*error), c.gone) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

}  // namespace
