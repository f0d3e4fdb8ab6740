/*
 * Drives an App over a temporary folder that serves both as HOME and as the place of its
 * configuration, and checks what it answers and what it leaves on disk. The fixture writes
 * config.toml and desktop.json directly, make() builds an App over them, and tests that change the
 * configuration afterwards call reload(). Prompts, dialogs, windows and the keystore are doubles,
 * so a test queues the answers first and then counts what was asked. Some tests call the App's
 * methods, others go through kyv_app::cmd with JSON arguments and check the JSON that comes back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_app/lib.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
using kyv_client::ClientConfig;
using kyv_client::ClientError;
using kyv_testing::ScopedEnv;

const std::string kDevRefused = "configuration error: dev = true is only allowed when the program runs with KYV_DEV=1";

// A FIFO whose first reader is handed `text` and then its end, so a reader that would block on
// the FIFO shows what it read instead of hanging the test.
class FifoFeeder {
 public:
  FifoFeeder(std::filesystem::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    thread_ = std::thread([this] { run(); });
  }
  // If no reader ever came, run() is still polling; stop_ ends that loop so that join() returns. A
  // std::thread destroyed while joinable would end the program.
  ~FifoFeeder() {
    stop_ = true;
    thread_.join();
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  void run() {
    // A reader that only looked at the FIFO and left must not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // write() to a FIFO whose reader has gone raises SIGPIPE in the writing thread, so blocking it
    // in this thread is enough and leaves the test's own thread as it was.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      // Succeeds only while a reader has the FIFO open.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Without a reader a non-blocking open for writing fails at once with ENXIO. A blocking one
      // would wait for a reader that may never come, and the destructor would hang in join().
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      (void)!::write(fd, text_.data(), text_.size());
      ::close(fd);
      break;
    }
    // A zero timeout takes a pending SIGPIPE without waiting; the call answers -1 once none is
    // left.
    const timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
  }

  std::filesystem::path path_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AppTest : public ::testing::Test {
 protected:
  kyv_testing::TempDir dir;
  std::filesystem::path config = dir.path / "config.toml";
  ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  ScopedEnv home{"HOME", dir.path.string()};
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  std::shared_ptr<kyv_testing::ScriptedPresence> prompt = std::make_shared<kyv_testing::ScriptedPresence>();

  // Each call builds a new App over the files as they are now. With gate it carries a presence
  // gate that asks through prompt; without, it has none and presence_available is false.
  std::unique_ptr<App> make(bool gate = true) {
    auto app = App::with_target(config, {"https://svc.example", std::string(64, 'a'), false}, store);
    EXPECT_TRUE(app);
    if (!app) return nullptr;
    if (!gate) return std::move(*app);
    return App::with_presence(std::move(*app), prompt);
  }
  // Written as it is, without the checks a save makes.
  void write_config(const ClientConfig& c) {
    // GateTable depends on this: it places a dev = true configuration outside a development
    // process, which has to fail on loading.
    auto text = c.to_toml();
    ASSERT_TRUE(text);
    std::ofstream(config) << *text;
  }
  void write_prefs(std::string_view text) { std::ofstream(dir.path / "desktop.json") << text; }
};

// No file, a file that cannot be parsed and a valid file, one after another in the same App, then
// no file again. Only the unparsable one sets config_error; an absent file is simply not
// configured.
TEST_F(AppTest, ThreeConfigurationStates) {
  auto app = make();
  auto none = app->client();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind_name(), "not_configured");
  EXPECT_EQ(none.error().message(), "KYV is not set up yet");
  EXPECT_FALSE(app->state().config_error);
  EXPECT_FALSE(app->state().configured);

  std::ofstream(config) << "service_url = \n";
  app->reload();
  const auto loader = ClientConfig::load(config);
  ASSERT_FALSE(loader);
  EXPECT_FALSE(app->client());
  EXPECT_EQ(app->state().config_error, loader.error().message());

  write_config(kyv_testing::company_config());
  app->reload();
  auto client = app->client();
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->secrets(), store);
  EXPECT_FALSE(app->state().config_error);

  std::filesystem::remove(config);
  app->reload();
  EXPECT_FALSE(app->client());
  EXPECT_FALSE(app->state().config_error);
  // A handle taken before the swap still works.
  EXPECT_EQ((*client)->config().org_id, "acme");
}

// Each state file in turn is a FIFO that would hand its reader telling contents. If the
// application read it, the preference, the session or the name would show up, or the configuration
// error would be one of parsing; each check expects the outcome of a file that was refused.
TEST_F(AppTest, StateFilesThatAreNotRegularFilesAreUnreadable) {
  const std::string id = "00112233445566778899aabbccddeeff";
  // The expiry lies far beyond the 1000 given to load() below, so the session cannot fail for
  // being expired.
  const std::string session = R"({"id_token":"t","issuer":"https://idp.example","sub":"u","exp":99999999999})";
  struct Case {
    const char* file;
    std::string fed;  // what a reader of the FIFO would get
    std::function<void(App&)> check;
  };
  const Case cases[] = {
      {"config.toml", "service_url = \n",
       [&](App& a) {
         EXPECT_FALSE(a.client());
         EXPECT_EQ(a.state().config_error,
                   fmt::format("configuration error: cannot read {} (not a regular file); run `kyv init`", config.string()));
       }},
      {"session.json", session,
       [&](App& a) { EXPECT_FALSE(kyv_client::session::load(a.paths().session_file, 1000)); }},
      {"desktop.json", R"({"ask_presence": false, "recent_recipients": ["org-b"]})",
       [](App& a) {
         EXPECT_EQ(a.prefs().ask_presence, std::nullopt);
         EXPECT_TRUE(a.prefs().recent_recipients.empty());
       }},
      {"history.json", fmt::format(R"({{"names": {{"{}": "report.pdf"}}}})", id),
       [&](App& a) { EXPECT_FALSE(a.local_name(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir.path / c.file;
    {
      // The inner scope orders the steps: the FIFO is there before the App is made, and the
      // feeder's thread has ended before the path is removed.
      FifoFeeder fifo(path, c.fed);
      auto app = make(false);
      ASSERT_TRUE(app);
      c.check(*app);
    }
    std::filesystem::remove(path);
  }
}

// Presence is active when a gate exists, the preference is not false and the configuration is
// loaded and not a dev one. The variable KYV_DEV alone does not switch it off: with it set and a
// plain configuration, the fourth row is still gated.
TEST_F(AppTest, GateTable) {
  struct Row {
    const char* name;
    bool gate;
    std::optional<bool> ask;
    bool dev;
    bool process_dev;
    bool configured;
    bool gated;
  };
  const Row rows[] = {
      {"gate, asked by default", true, std::nullopt, false, false, true, true},
      {"gate, asked", true, true, false, false, true, true},
      {"gate, not asked", true, false, false, false, true, false},
      {"gate, development process, plain configuration", true, true, false, true, true, true},
      {"gate, dev configuration in a development process", true, true, true, true, true, false},
      {"gate, dev configuration outside development", true, true, true, false, false, false},
      {"no gate, asked", false, true, false, false, true, false},
      {"no gate, dev configuration outside development", false, std::nullopt, true, false, false, false},
  };
  for (const auto& r : rows) {
    ScopedEnv env("KYV_DEV", r.process_dev ? std::optional<std::string>("1") : std::nullopt);
    auto c = kyv_testing::company_config();
    c.dev = r.dev;
    write_config(c);
    // Removes the previous row's preference, since a row with ask unset writes no file of its own.
    std::filesystem::remove(dir.path / "desktop.json");
    if (r.ask) write_prefs(fmt::format(R"({{"ask_presence": {}}})", *r.ask));
    auto app = make(r.gate);
    const auto s = app->state();
    EXPECT_EQ(s.configured, r.configured) << r.name;
    EXPECT_EQ(s.presence_available, r.gate) << r.name;
    EXPECT_EQ(s.presence_active, r.gated) << r.name;
    if (r.configured) {
      const auto& carried = (*app->client())->presence();
      // The client must carry the gate exactly when it is active. In the third row the gate is
      // available but ask is false, so state answers presence_available true and presence_active
      // false, and the client holds none.
      EXPECT_EQ(carried != nullptr, r.gated) << r.name;
      if (carried) {
        EXPECT_EQ(carried, app->presence_gate()) << r.name;
      }
    } else {
      EXPECT_EQ(s.config_error, kDevRefused) << r.name;
    }
  }
}

TEST_F(AppTest, StateWithoutConfiguration) {
  auto app = make(false);
  auto j = kyv_app::cmd::state(*app, Json::object());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), fmt::format(R"({{"configured":false,"config_path":"{}","config_error":null,"org_id":null,)"
                                   R"("service_url":null,"idp_issuer":null,"dev":false,"output_dir":null,"prefs":)"
                                   R"({{"recent_recipients":[],"signing_key":null,"last_policy":null,)"
                                   R"("pending_org":null,"pending_encryption_key":null,"ask_presence":null,)"
                                   R"("relock_minutes":null,"check_updates":null}},"personal":false,"email":null,)"
                                   R"("presence_available":false,"presence_active":false,)"
                                   R"("updates_available":false,"view_supported":false}})",
                                   config.string()));
}

TEST_F(AppTest, StateOfCompanyAndPersonalSetups) {
  write_config(kyv_testing::company_config());
  auto app = make();
  auto s = app->state().to_json();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["org_id"], "acme");
  EXPECT_EQ((*s)["service_url"], "https://svc.example");
  EXPECT_EQ((*s)["idp_issuer"], "https://idp.example");
  // No folder is configured, so it falls back to KYV under HOME, which the fixture sets to dir.
  EXPECT_EQ((*s)["output_dir"], (dir.path / "KYV").string());
  EXPECT_EQ((*s)["personal"], false);
  EXPECT_EQ((*s)["presence_active"], true);

  // The same configuration turned into a personal account; the address in account is what state
  // answers as email, and a configured folder takes the place of the one under HOME.
  auto c = kyv_testing::company_config();
  c.org_id = "u.ann";
  c.idp_issuer = "kyv:email";
  c.default_output_dir = dir.path / "Opened";
  c.account = kyv_client::config::AccountConfig{"ann@example.com", "keychain:u.ann/00112233445566778899aabbccddeeff",
                                                "00112233445566778899aabbccddeeff"};
  write_config(c);
  app->reload();
  s = app->state().to_json();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["personal"], true);
  EXPECT_EQ((*s)["email"], "ann@example.com");
  EXPECT_EQ((*s)["output_dir"], (dir.path / "Opened").string());
}

TEST_F(AppTest, StateWithPathThatIsNotTextFails) {
  // Set before make(), which hands the path to the App. 0xFF is valid nowhere in UTF-8, so
  // config_path cannot be written and the whole state fails.
  config = dir.path / std::string("conf\xff.toml");
  auto app = make();
  auto j = kyv_app::cmd::state(*app, Json());
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().to_json()["message"], "path contains invalid UTF-8 characters");
}

// Each row starts with no saved preference, which counts as asking already. Turning it off, or
// choosing 30 or 240 minutes, loosens this and needs one confirmation; 15, 5 and 1 do not. 0 and
// 241 lie outside 1 to 240 and are refused before anyone is prompted.
TEST_F(AppTest, SetPresenceTable) {
  struct Row {
    bool on;
    std::uint32_t minutes;
    bool prompts;
    bool invalid;
  };
  const Row rows[] = {
      {false, 15, true, false}, {true, 30, true, false},  {true, 15, false, false}, {true, 5, false, false},
      {true, 1, false, false},  {true, 240, true, false}, {false, 0, false, true},  {true, 241, false, true},
  };
  write_config(kyv_testing::company_config());
  for (const auto& r : rows) {
    std::filesystem::remove(dir.path / "desktop.json");
    prompt = std::make_shared<kyv_testing::ScriptedPresence>();
    auto app = make();
    const auto label = fmt::format("on {} minutes {}", r.on, r.minutes);
    auto s = app->set_presence(r.on, r.minutes);
    EXPECT_EQ(prompt->prompts(), r.prompts ? 1u : 0u) << label;
    if (r.invalid) {
      ASSERT_FALSE(s) << label;
      EXPECT_EQ(s.error().kind_name(), "invalid");
      EXPECT_EQ(s.error().message(), "choose between 1 and 240 minutes");
      EXPECT_EQ(s.error().exit_code(), 2);
      // A refused value changes neither the preferences in memory nor the file.
      EXPECT_EQ(app->prefs(), kyv_app::Prefs{}) << label;
      EXPECT_FALSE(std::filesystem::exists(dir.path / "desktop.json"));
      continue;
    }
    ASSERT_TRUE(s) << label;
    if (r.prompts) {
      EXPECT_EQ(prompt->reasons[0], "change when you're asked to confirm it's you");
    }
    EXPECT_EQ(s->prefs.ask_presence, r.on);
    EXPECT_EQ(s->prefs.relock_minutes, r.minutes);
    EXPECT_EQ(s->presence_active, r.on) << label;
    EXPECT_TRUE(s->presence_available);
    EXPECT_EQ(kyv_app::Prefs::load(dir.path / "desktop.json"), s->prefs);
  }
}

// An unlocked gate is not enough to loosen the setting: the prompt comes again, and its refusal
// keeps everything as it was. The counts run 1 for opening, 2 for the refused change, 3 for the
// accepted one, and stay at 3 for the two changes after it.
TEST_F(AppTest, SetPresencePromptsEvenRightAfterAConfirmation) {
  write_config(kyv_testing::company_config());
  auto app = make();
  ASSERT_TRUE(app->presence_gate()->require(false, "open a file"));
  ASSERT_TRUE(app->presence_gate()->is_unlocked());
  prompt->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  auto refused = app->set_presence(false, 15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "not_confirmed");
  EXPECT_EQ(prompt->prompts(), 2u);
  EXPECT_EQ(app->prefs(), kyv_app::Prefs{});
  EXPECT_TRUE(app->state().presence_active);

  ASSERT_TRUE(app->set_presence(false, 15));
  EXPECT_FALSE(app->state().presence_active);
  // Loosening further while presence is off asks nothing; turning it back on tightens.
  ASSERT_TRUE(app->set_presence(false, 240));
  ASSERT_TRUE(app->set_presence(true, 240));
  EXPECT_EQ(prompt->prompts(), 3u);
  EXPECT_TRUE(app->state().presence_active);
}

// The first change would need a confirmation if there were a gate. Without one it is made unasked,
// and presence stays inactive even once switched on.
TEST_F(AppTest, SetPresenceWithoutGateNeverPrompts) {
  write_config(kyv_testing::company_config());
  auto app = make(false);
  auto s = app->set_presence(false, 240);
  ASSERT_TRUE(s);
  s = app->set_presence(true, 30);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->presence_active);
  EXPECT_EQ(prompt->prompts(), 0u);
}

// No configuration is written, so this also shows that the setting can be changed before the
// setup.
TEST_F(AppTest, SetPresenceCommandArguments) {
  auto app = make();
  const std::pair<Json, std::string> refused[] = {
      {Json{{"on", false}}, "invalid args `relockMinutes` for command `set_presence`: command set_presence missing required key relockMinutes"},
      {Json{{"on", "no"}, {"relockMinutes", 15}}, "invalid args `on` for command `set_presence`: "},
      {Json{{"on", true}, {"relockMinutes", -1}}, "invalid args `relockMinutes` for command `set_presence`: "},
  };
  for (const auto& [args, text] : refused) {
    auto r = kyv_app::cmd::set_presence(*app, args);
    ASSERT_FALSE(r) << args.dump();
    ASSERT_TRUE(r.error().arg_error()) << args.dump();
    EXPECT_TRUE(r.error().arg_error()->message.starts_with(text)) << r.error().arg_error()->message;
  }
  // 0 is a valid unsigned number, so it passes the argument reading and is refused by the range
  // rule, with a record and not an argument error; -1 above never gets that far.
  auto bad = kyv_app::cmd::set_presence(*app, Json{{"on", false}, {"relockMinutes", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_json()["kind"], "invalid");
  auto ok = kyv_app::cmd::set_presence(*app, Json{{"on", true}, {"relockMinutes", 10}});
  ASSERT_TRUE(ok) << ok.error().to_json().dump();
  EXPECT_EQ((*ok)["prefs"]["relock_minutes"], 10);
}

TEST_F(AppTest, LockNowLocksTheGateAndClosesViewerWindows) {
  write_config(kyv_testing::company_config());
  auto app = make();
  ASSERT_TRUE(app->presence_gate()->require(false, "open a file"));
  kyv_testing::ScriptedHandle handle;
  kyv_testing::RecordingViews views;
  views.open();
  views.open();
  // Only labels of the form view- plus a number are viewer windows: main, viewer and the bare
  // view- must survive. The two views opened above have the ids 1 and 2, which match the labels.
  handle.windows = {"main", "view-1", "view-2", "viewer", "view-"};
  auto r = kyv_app::cmd::lock_now(*app, handle, views, Json());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(app->presence_gate()->is_unlocked());
  EXPECT_EQ(handle.destroyed, (std::vector<std::string>{"view-1", "view-2"}));
  EXPECT_EQ(views.closed, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(views.open_views().empty());
  // Without a gate it still closes the views.
  auto plain = make(false);
  EXPECT_TRUE(kyv_app::cmd::lock_now(*plain, handle, views, Json()));
}

TEST_F(AppTest, TakePendingEmptiesTheQueue) {
  kyv_app::Pending pending;
  pending.push("/home/u/a.kyv");
  pending.push("/home/u/B.KYV");
  auto first = kyv_app::cmd::take_pending(pending, Json());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"(["/home/u/a.kyv","/home/u/B.KYV"])");
  auto second = kyv_app::cmd::take_pending(pending, Json());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(), "[]");

  // A path that is not text cannot reach the pages; the others wait for the next take.
  pending.push(std::string("/home/u/\xff.kyv"));
  pending.push("/home/u/c.kyv");
  auto bad = kyv_app::cmd::take_pending(pending, Json());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_json()["message"], "path contains invalid UTF-8 characters");
  // The failed take consumed the bad path. Had it stayed in the queue, this and later takes would
  // fail in the same way.
  auto rest = kyv_app::cmd::take_pending(pending, Json());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->dump(), R"(["/home/u/c.kyv"])");
}

TEST_F(AppTest, SetOutputDir) {
  kyv_testing::ScriptedHandle handle;
  auto app = make();
  // Cancelled: null, nothing changed; without a configuration the dialog still comes first.
  auto cancelled = kyv_app::cmd::set_output_dir(*app, handle, Json());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  // The dialog answers a folder, but there is no configuration to store it in, so the choice is
  // lost with not_configured.
  handle.answers.push_back(std::optional<std::filesystem::path>(dir.path / "Opened"));
  auto unset = kyv_app::cmd::set_output_dir(*app, handle, Json());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().to_json()["kind"], "not_configured");
  ASSERT_EQ(handle.dialogs.size(), 2u);
  EXPECT_EQ(handle.dialogs[0].kind, kyv_app::shell::Dialog::Kind::ChooseFolder);
  EXPECT_EQ(handle.dialogs[0].title, "Choose where opened files are saved");

  write_config(kyv_testing::company_config());
  app->reload();
  handle.answers.push_back(std::optional<std::filesystem::path>(dir.path / "Opened"));
  auto chosen = kyv_app::cmd::set_output_dir(*app, handle, Json());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, Json((dir.path / "Opened").string()));
  // The file and the running application both have the new folder, with no reload in between.
  EXPECT_EQ(ClientConfig::load(config)->default_output_dir, dir.path / "Opened");
  EXPECT_EQ(app->state().output_dir, dir.path / "Opened");

  handle.answers.push_back(std::unexpected(std::string("the file dialog could not be shown")));
  auto failed = kyv_app::cmd::set_output_dir(*app, handle, Json());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json()["kind"], "other");
  EXPECT_EQ(failed.error().to_json()["message"], "the file dialog could not be shown");
}

TEST_F(AppTest, PickShowsTheKindsDialogAndStoresNothing) {
  auto app = make();
  kyv_testing::ScriptedHandle handle;
  handle.answers.push_back(std::optional<std::filesystem::path>("/home/u/in.kyv"));
  auto r = kyv_app::cmd::pick(*app, handle, Json{{"kind", "artifact"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("/home/u/in.kyv"));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0].title, "Open an KYV file");
  EXPECT_EQ(handle.dialogs[0].filters,
            (std::vector<kyv_app::shell::DialogFilter>{{"KYV files", {"kyv"}}}));
  EXPECT_FALSE(std::filesystem::exists(config));

  EXPECT_EQ(kyv_app::lib::pick_dialog(kyv_app::lib::PickKind::SigningKey).filters[0].extensions[0], "key");
  EXPECT_EQ(kyv_app::lib::pick_dialog(kyv_app::lib::PickKind::SendFolder).kind,
            kyv_app::shell::Dialog::Kind::ChooseFolder);

  auto cancelled = kyv_app::cmd::pick(*app, handle, Json{{"kind", "config"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  auto unknown = kyv_app::cmd::pick(*app, handle, Json{{"kind", "photo"}});
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().arg_error());
  // Still the two dialogs of artifact and config: an unknown kind is refused before one is shown.
  EXPECT_EQ(handle.dialogs.size(), 2u);
}

TEST_F(AppTest, ProducedAndOpenable) {
  auto app = make();
  const auto pdf = dir.path / "Report.PDF";
  const auto tgz = dir.path / "backup.tar.gz";
  std::ofstream(pdf) << "%PDF";
  std::ofstream(tgz) << "x";
  // Has a document's extension but is a folder, so the extension alone must not make it openable.
  std::filesystem::create_directory(dir.path / "folder.pdf");
  auto never = app->produced(pdf);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "not a file produced by this app");
  EXPECT_EQ(app->openable(pdf).error().message(), "not a file produced by this app");
  for (const auto& p : {pdf, tgz, dir.path / "folder.pdf", dir.path / "gone.pdf"}) app->add_produced(p);
  EXPECT_EQ(app->produced(pdf), pdf);
  EXPECT_EQ(app->openable(pdf), pdf);
  // Three causes with one message: gz is no document extension, folder.pdf is a directory,
  // gone.pdf is absent.
  for (const auto& p : {tgz, dir.path / "folder.pdf", dir.path / "gone.pdf"}) {
    auto r = app->openable(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "this kind of file is only shown in its folder, not opened");
  }
}

// Letter case is ignored and only the last extension counts: backup.tar.gz is judged by gz. A name
// such as .pdf is a dot file without an extension, and nothing follows the dot in the last name.
TEST(IsDocumentTest, ExtensionRules) {
  EXPECT_TRUE(kyv_app::lib::is_document("/a/REPORT.PDF"));
  EXPECT_TRUE(kyv_app::lib::is_document("/a/notes.Md"));
  EXPECT_TRUE(kyv_app::lib::is_document("/a/talk.numbers"));
  EXPECT_FALSE(kyv_app::lib::is_document("/a/backup.tar.gz"));
  EXPECT_FALSE(kyv_app::lib::is_document("/a/.pdf"));
  EXPECT_FALSE(kyv_app::lib::is_document("/a/README"));
  EXPECT_FALSE(kyv_app::lib::is_document("/a/trailing."));
}

TEST_F(AppTest, CancelSetsOnlyTheNewestFlag) {
  auto app = make(false);
  // Nothing is being opened yet, so this must have no effect, and in particular must not set a
  // flag made later.
  app->cancel_open();
  auto first = app->new_cancel();
  auto second = app->new_cancel();
  EXPECT_FALSE(*second);
  auto r = kyv_app::cmd::cancel_open(*app, Json());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(*second);
  // An older flag is out of reach once a newer one is made.
  EXPECT_FALSE(*first);
}

TEST(LoginMethodTest, BlankNameIsTheBrowser) {
  using kyv_client::LoginMethod;
  // An empty answer is an opener's success; a string would be its failure.
  auto opener = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_TRUE(std::holds_alternative<LoginMethod::Browser>(App::login_method("   ", opener).value));
  EXPECT_TRUE(std::holds_alternative<LoginMethod::Browser>(App::login_method(std::nullopt, opener).value));
  auto dev = App::login_method("  bob \n", opener);
  ASSERT_TRUE(std::holds_alternative<LoginMethod::Dev>(dev.value));
  EXPECT_EQ(std::get<LoginMethod::Dev>(dev.value).hint, "bob");
}

TEST_F(AppTest, PathsAndTarget) {
  auto app = make(false);
  EXPECT_EQ(app->names_path(), dir.path / "history.json");
  EXPECT_EQ(kyv_app::lib::prefs_path(app->paths()), dir.path / "desktop.json");
  EXPECT_EQ(app->default_export_dir(), dir.path);
  EXPECT_EQ(app->target()->service_url, "https://svc.example");
  app->remember_received("00112233445566778899aabbccddeeff", "report.pdf");
  EXPECT_EQ(app->local_name("00112233445566778899aabbccddeeff"), "report.pdf");
  EXPECT_EQ(kyv_app::LocalNames::load(app->names_path()).size(), 1u);
  // A change that cannot be written is still in force, and its failure is answered.
  std::filesystem::create_directory(dir.path / "desktop.json");
  auto saved = app->update_prefs([](kyv_app::Prefs& p) { p.check_updates = false; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind_name(), "io");
  EXPECT_EQ(app->prefs().check_updates, false);
  // A change that cannot be written as text is not kept at all.
  auto odd = app->update_prefs([](kyv_app::Prefs& p) {
    p.pending_encryption_key = kyv_client::keyadmin::ExportedKemKey{std::string(32, 'a'), "/k/\xff.kem.key", "/k/\xff.kem.pub"};
  });
  ASSERT_FALSE(odd);
  // The directory is still in the way, so this text, and not an io error, shows that the
  // preferences are converted before the write is tried.
  EXPECT_EQ(odd.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(app->prefs().pending_encryption_key);
  // Would fail if the bad path had entered the preferences, as state writes them out too.
  EXPECT_TRUE(kyv_app::cmd::state(*app, Json::object()));
}

}  // namespace
