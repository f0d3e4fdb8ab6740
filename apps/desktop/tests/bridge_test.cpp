// Page calls through the permission check and the command table, without a display: the
// handle and the view registry are the scripted stand-ins, tasks run at once.
#include <gtest/gtest.h>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "bridge_world.hpp"
#include "files.hpp"
#include "pool.hpp"
#include "shell.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::Json;
using kyv_desktop::bridge::Request;
using kyv_desktop::bridge::Response;

// Drives the real bridge over the doubles of BridgeWorld. Its three runners are replaced by ones
// that run a job on the calling thread, so the answer has arrived by the time handle returns and
// the tests need no waiting.
class Bridge : public ::testing::Test, protected BridgeWorld {
 protected:
  // Jobs given to the first runner. A command answered directly leaves it at 0, which is how the
  // tests tell such a command from a task.
  int spawned = 0;
  // Jobs the second runner accepted; a refused one is not counted.
  int blocking = 0;
  // Makes the second runner return false without running the job, as a pool with no place left
  // does.
  bool pool_full = false;
  kyv_desktop::bridge::Bridge bridge{{*app, handle, views, pending},
                                     acl,
                                     {[this](kyv_desktop::bridge::Job j) {
                                        ++spawned;
                                        j();
                                      },
                                      [this](kyv_desktop::bridge::Job j) {
                                        if (pool_full) return false;
                                        ++blocking;
                                        j();
                                        return true;
                                      },
                                      [](kyv_desktop::bridge::Job j) { j(); }},
                                     [](const Request& r) -> std::optional<Response> {
                                       // Stands in for the shell's own plugin commands: one name
                                       // has an answer, and nullopt says this hook has none for
                                       // the request.
                                       if (r.command == "plugin:app|version") return kyv_desktop::bridge::json_answer(Json("0.1.7"));
                                       return std::nullopt;
                                     }};

  // Sends one request and returns its answer. The defaults are the main window at the program's
  // own origin with an empty argument object; a `body` of nullopt stands for a call that carried
  // raw bytes instead of JSON.
  Response call(std::string command, std::optional<std::string> body = "{}", std::string window = "main",
                bool own = true) {
    std::optional<Response> out;
    // Takes the type the request declares for its body, so the helper need not name it; the text
    // is copied in by pointer and length.
    decltype(Request::body) text;
    if (body) text.emplace(body->data(), body->size());
    bridge.handle(Request{std::move(command), std::move(window), own, std::move(text)},
                  [&](Response r) { out = std::move(r); });
    // The callback writes to a local of this function, which holds only because every runner
    // finishes its job before handle returns. A missing answer fails here, and the empty response
    // below lets the test go on.
    EXPECT_TRUE(out);
    return out.value_or(Response{});
  }
  // Throws when the body is not JSON. A page answer has an empty body and its data in `bytes`, so
  // it must not be passed here.
  static Json body(const Response& r) { return Json::parse(r.body); }
  // A registered one-page text view.
  std::uint64_t add_view() {
    auto doc = kyv_desktop::viewer::open_view_document(kyv_base::SecretVec{'h', 'i'}, kyv_viewer::Kind::Text);
    auto view = kyv_desktop::viewer::View::new_(std::move(*doc), kyv_viewer::watermark::Watermark::new_({}),
                                                std::string(32, 'a'), "/in/notes.kyv", "notes.txt", "Ada");
    // The place taken by reserve is used up by add. Neither result is checked, so a test must not
    // hold more views than the registry's sixteen places.
    return *views.add(*views.reserve(), std::move(*view));
  }
};

TEST_F(Bridge, StateAnswersTheSnapshotAndExtraKeysAreIgnored) {
  const auto r = call("state", R"({"unused": 1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  const Json s = body(r);
  EXPECT_EQ(s.value("configured", Json()), false);
  // Pins the number of keys in the snapshot; one added or removed has to be matched here.
  EXPECT_EQ(s.size(), 15u);
  // The snapshot is answered directly, without a task.
  EXPECT_EQ(spawned, 0);
}

TEST_F(Bridge, NamesAndWindowsThatAreRefused) {
  // Two refusals are told apart: a name outside the command table is "not found", and a known one
  // that this window or origin may not use is "not allowed by ACL". Names are compared exactly, so
  // a capital or a trailing space makes them unknown; the double space in the third text is that
  // trailing space.
  const std::tuple<std::string, std::string, bool, std::string> cases[] = {
      {"x", "main", true, "Command x not found"},
      {"State", "main", true, "Command State not found"},
      {"state ", "main", true, "Command state  not found"},
      {"view_page", "main", true, "Command view_page not allowed by ACL"},
      {"view_close", "main", true, "Command view_close not allowed by ACL"},
      {"state", "view-1", true, "Command state not allowed by ACL"},
      {"take_pending", "view-1", true, "Command take_pending not allowed by ACL"},
      {"history_rows", "view-1", true, "Command history_rows not allowed by ACL"},
      {"plugin:event|listen", "view-1", true, "Command plugin:event|listen not allowed by ACL"},
      {"state", "main", false, "Command state not allowed by ACL"},
      {"state", "", true, "Command state not allowed by ACL"},
      {"plugin:window|set_size", "main", true, "Command plugin:window|set_size not allowed by ACL"},
  };
  for (const auto& [command, window, own, text] : cases) {
    const auto r = call(command, "{}", window, own);
    EXPECT_EQ(r.status, 400) << command;
    EXPECT_EQ(body(r), Json(text)) << command << " in " << window;
  }
  // The main window is allowed this plugin command, so plugin names are not refused as a group.
  EXPECT_EQ(body(call("plugin:app|version")), Json("0.1.7"));
}

TEST_F(Bridge, ArgumentErrorsOfTheReaders) {
  struct Case {
    const char* command;
    const char* args;
    std::string text;  // exact, or a prefix when `prefix`
    // Set where the rest of the text is detail about the bad value, which the test does not pin.
    bool prefix = false;
  };
  // A missing argument and one of the wrong type give different texts. With several missing, the
  // first one read is named: `set_presence` without arguments names `on`, and once `on` is there
  // it names `relockMinutes`. The width 4294967296 is 2^32, one more than an unsigned 32-bit
  // number holds. No view is registered here, so the viewer rows also show that arguments are read
  // before the registry is asked.
  const Case cases[] = {
      {"set_presence", "{}", "invalid args `on` for command `set_presence`: command set_presence missing required key on"},
      {"set_presence", R"({"on": true})",
       "invalid args `relockMinutes` for command `set_presence`: command set_presence missing required key relockMinutes"},
      {"set_presence", R"({"on": 1, "relockMinutes": 5})", "invalid args `on` for command `set_presence`: ", true},
      {"set_presence", R"({"on": true, "relockMinutes": -1})",
       "invalid args `relockMinutes` for command `set_presence`: ", true},
      {"set_check_updates", "{}",
       "invalid args `on` for command `set_check_updates`: command set_check_updates missing required key on"},
      {"pick", "{}", "invalid args `kind` for command `pick`: command pick missing required key kind"},
      {"pick", R"({"kind": "Send_file"})", "invalid args `kind` for command `pick`: ", true},
      {"view_check", R"({"path": null})", "invalid args `path` for command `view_check`: ", true},
      {"view_check", "{}", "invalid args `path` for command `view_check`: command view_check missing required key path"},
      {"reveal", "{}", "invalid args `path` for command `reveal`: command reveal missing required key path"},
      {"reveal", R"({"path": 7})", "invalid args `path` for command `reveal`: ", true},
      {"open_document", "[]", "invalid args `path` for command `open_document`: command open_document missing required key path"},
      {"setup_verify", "{}", "invalid args `form` for command `setup_verify`: command setup_verify missing required key form"},
      {"read_config_file", R"({"path": false})", "invalid args `path` for command `read_config_file`: ", true},
      {"add_admin", "{}", "invalid args `subject` for command `add_admin`: command add_admin missing required key subject"},
      {"set_policy", R"({"name": "a"})",
       "invalid args `policy` for command `set_policy`: command set_policy missing required key policy"},
      {"onboard_register", R"({"req": 5})", "invalid args `req` for command `onboard_register`: ", true},
      {"change_password", R"({"current": "a"})",
       "invalid args `new` for command `change_password`: command change_password missing required key new"},
      {"approve", R"({"requestId": 1})", "invalid args `requestId` for command `approve`: ", true},
      {"view_open", "{}", "invalid args `path` for command `view_open`: command view_open missing required key path"},
      {"view_info", "{}", "invalid args `id` for command `view_info`: command view_info missing required key id"},
      {"view_info", R"({"id": -1})", "invalid args `id` for command `view_info`: ", true},
      {"view_page", R"({"id": 1, "width": 5})",
       "invalid args `page` for command `view_page`: command view_page missing required key page"},
      {"view_page", R"({"id": 1, "page": 0, "width": 4294967296})", "invalid args `width` for command `view_page`: ",
       true},
      {"view_share", R"({"id": 1})", "invalid args `ask` for command `view_share`: command view_share missing required key ask"},
      {"view_share", R"({"id": 1, "ask": "yes"})", "invalid args `ask` for command `view_share`: ", true},
      {"view_save", R"({"id": "1"})", "invalid args `id` for command `view_save`: ", true},
      {"status", "{}", "invalid args `path` for command `status`: command status missing required key path"},
      {"open", R"({"outputDir": "/o"})", "invalid args `path` for command `open`: command open missing required key path"},
      {"open", R"({"path": "a.kyv", "outputDir": 3})", "invalid args `outputDir` for command `open`: ", true},
      {"recipient", R"({"org": null})", "invalid args `org` for command `recipient`: ", true},
      {"send", R"({"req": {"input": "a"}})", "invalid args `req` for command `send`: ", true},
      {"file", "{}", "invalid args `artifactId` for command `file`: command file missing required key artifactId"},
      {"history_rows", R"({"tab": "sent"})",
       "invalid args `view` for command `history_rows`: command history_rows missing required key view"},
      {"update_file", R"({"artifactId": "a"})",
       "invalid args `update` for command `update_file`: command update_file missing required key update"},
      {"lookup", "{}", "invalid args `email` for command `lookup`: command lookup missing required key email"},
      {"send_personal", R"({"req": {"input": "a.pdf", "require_approval": true, "one_time": false}})",
       "invalid args `req` for command `send_personal`: ", true},
      {"audit", "{}", "invalid args `limit` for command `audit`: command audit missing required key limit"},
      {"audit_page", R"({"limit": 1, "beforeSeq": 1.5})", "invalid args `beforeSeq` for command `audit_page`: ", true},
      {"export_audit", R"({"event": 1})", "invalid args `event` for command `export_audit`: ", true},
      {"set_key_status", R"({"status": "retired"})",
       "invalid args `keyId` for command `set_key_status`: command set_key_status missing required key keyId"},
      {"set_key_status", R"({"keyId": "a", "status": "Retired"})",
       "invalid args `status` for command `set_key_status`: ", true},
  };
  for (const auto& c : cases) {
    // Viewer commands have to come from a viewer window, or the permission check would answer
    // before the arguments are read. `view_check` and `view_open` share the prefix but belong to
    // the main window.
    const bool viewer = std::string_view(c.command).starts_with("view_") && std::string_view(c.command) != "view_check" &&
                        std::string_view(c.command) != "view_open";
    const auto r = call(c.command, c.args, viewer ? "view-1" : "main");
    EXPECT_EQ(r.status, 400) << c.command << " " << c.args;
    const Json j = body(r);
    // Argument errors are plain strings, unlike the records of application errors. An assertion,
    // since get<std::string>() below would throw on anything else.
    ASSERT_TRUE(j.is_string()) << j.dump();
    if (c.prefix) {
      EXPECT_TRUE(j.get<std::string>().starts_with(c.text)) << j.get<std::string>();
      // Some detail has to follow the prefix; the prefix alone is not enough.
      EXPECT_GT(j.get<std::string>().size(), c.text.size());
    } else {
      EXPECT_EQ(j.get<std::string>(), c.text);
    }
  }
  // The error for an unknown kind has to list every kind that is accepted. The match is case
  // sensitive, which is why "Send_file" fails.
  const Json kinds = body(call("pick", R"({"kind": "Send_file"})"));
  for (auto k : {"send_file", "send_folder", "artifact", "signing_key", "config", "output_dir"})
    EXPECT_NE(kinds.get<std::string>().find(k), std::string::npos) << k;
  // 300 passes the reader; the operation refuses it.
  EXPECT_EQ(body(call("set_presence", R"({"on": true, "relockMinutes": 300})"))["message"],
            "choose between 1 and 240 minutes");
  // The refused `pick` calls got no as far as opening a dialog.
  EXPECT_TRUE(handle.dialogs.empty());
}

TEST_F(Bridge, RepeatedKeysAreRefusedBeforeTheCommandRuns) {
  // The text names the top-level argument that holds the repeat and then the repeated key: in
  // `update_file` the key `revoke` repeats inside `update`. Repeats are found at depth, even in an
  // object within an array, and also in a key the command does not read, as `state` shows.
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"approve", R"({"requestId": "a", "requestId": "b"})",
       "invalid args `requestId` for command `approve`: duplicate field `requestId`"},
      {"update_file", R"({"artifactId": "x", "update": {"revoke": true, "revoke": false}})",
       "invalid args `update` for command `update_file`: duplicate field `revoke`"},
      {"send_personal", R"({"req": {"to": [{"a": 1, "a": 2}]}})",
       "invalid args `req` for command `send_personal`: duplicate field `a`"},
      {"pick", R"({"kind": "artifact", "kind": "config"})", "invalid args `kind` for command `pick`: duplicate field `kind`"},
      {"state", R"({"unused": 1, "unused": 2})", "invalid args `unused` for command `state`: duplicate field `unused`"},
  };
  for (const auto& [command, args, text] : cases) {
    const auto r = call(command, args);
    EXPECT_EQ(r.status, 400) << command;
    EXPECT_EQ(body(r), Json(text)) << command;
  }
  // `pick` with two kinds was refused before either value could open a dialog.
  EXPECT_TRUE(handle.dialogs.empty());
  // Equal keys in different objects are no repeat.
  EXPECT_EQ(body(call("set_presence", R"({"on": true, "relockMinutes": 300, "x": {"on": 1}})"))["message"],
            "choose between 1 and 240 minutes");
}

TEST_F(Bridge, RawBytesInsteadOfArguments) {
  EXPECT_EQ(body(call("pick", std::nullopt)),
            Json("invalid args `kind` for command `pick`: command pick expected a value for key kind but the IPC call "
                 "used a bytes payload"));
  // A command that reads no arguments is not troubled by the missing JSON.
  EXPECT_EQ(call("state", std::nullopt).status, 200);
}

TEST_F(Bridge, TasksRunOnThePoolAndAnswerThroughTheMainThread) {
  // One answer is scripted for two picks. The first uses it up, and the second finds none and
  // reads as a cancelled dialog, which answers null.
  handle.answers.push_back(std::optional<std::filesystem::path>("/tmp/chosen"));
  const auto r = call("pick", R"({"kind": "artifact"})");
  // Checked before the second pick, while the counts belong to one call: one task, which took one
  // blocking thread.
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(blocking, 1);
  EXPECT_EQ(body(r), Json("/tmp/chosen"));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0].title, "Open an KYV file");
  EXPECT_EQ(body(call("pick", R"({"kind": "config"})")), Json(nullptr));  // cancelled
}

TEST_F(Bridge, TaskBodiesTakeABlockingThreadAndAFullPoolRefusesThem) {
  // Signing out prompts, so it is a task like every command that waits.
  EXPECT_EQ(body(call("sign_out"))["kind"], "not_configured");
  // Compared as a pair, so a failure shows both counts together.
  EXPECT_EQ(std::pair(spawned, blocking), std::pair(1, 1));
  pool_full = true;
  const std::pair<const char*, const char*> refused[] = {
      {"pick", R"({"kind": "artifact"})"}, {"whoami", "{}"}, {"sign_out", "{}"}};
  for (const auto& [command, args] : refused) {
    // The bridge has to turn the refused job into an answer; without one, call would fail on its
    // missing response.
    const Json e = body(call(command, args));
    EXPECT_EQ(e.value("kind", Json()), "other") << command;
    EXPECT_EQ(e.value("message", Json()), kyv_desktop::kTooManyWaits) << command;
  }
  EXPECT_TRUE(handle.dialogs.empty());
  // Registered so that the page request passes the registry and reaches the pool. It is the
  // fixture's first view, hence the id 1 and the label "view-1" below.
  add_view();
  EXPECT_EQ(body(call("view_page", R"({"id": 1, "page": 0, "width": 100})", "view-1"))["message"],
            kyv_desktop::kTooManyWaits);
  // Sync commands never need the pool.
  EXPECT_EQ(call("state").status, 200);
}

TEST(BridgeAnswer, PageBytesAndWrittenTextReachTheStreamWithoutACopy) {
  // The size of a 640 x 480 page answer: 8 header bytes and 4 for each pixel, 1228808 in all.
  kyv_desktop::commands::Bytes page(8 + 4 * 640 * 480, 7);
  // Noted before the move. A moved vector hands over its buffer, so an equal address later shows
  // that the bytes were not copied on the way.
  const auto* pixels = page.data();
  auto r = kyv_desktop::bridge::to_response(kyv_desktop::commands::Answer(std::move(page)));
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.bytes.data(), pixels);
  GBytes* out = kyv_desktop::answer_bytes(r);
  gsize size = 0;
  // This call also fills `size`, so it has to come before the size is checked.
  EXPECT_EQ(g_bytes_get_data(out, &size), pixels);
  EXPECT_EQ(size, 8u + 4 * 640 * 480);
  // The reference returned by answer_bytes belongs to the caller and has to be given back.
  g_bytes_unref(out);
  // Text a command wrote is the body as it is, in the same buffer.
  kyv_app::JsonText written{R"({"sent":[{"file_name":"Z\u00f6e \"q\""}],"received":[]})" + std::string(4096, ' ')};
  // A copy for comparing the content, since `written` is moved from below.
  const std::string expected = written.text;
  // The 4096 spaces of padding keep the text out of the string's inline storage. A short text
  // would live inside the object and change address with every move, so the pointer check would
  // fail without any real copy being made.
  const auto* chars_in = written.text.data();
  auto listed = kyv_desktop::bridge::to_response(kyv_desktop::commands::Answer(std::move(written)));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.content_type, "application/json");
  EXPECT_EQ(listed.body, expected);
  EXPECT_EQ(listed.body.data(), chars_in);
  EXPECT_TRUE(listed.bytes.empty());
  auto json = kyv_desktop::bridge::json_answer(Json{{"a", 1}});
  GBytes* text = kyv_desktop::answer_bytes(json);
  const auto* chars = static_cast<const char*>(g_bytes_get_data(text, &size));
  // The data of a GBytes has no terminating zero to rely on, so the string is built with the size.
  EXPECT_EQ(std::string(chars, size), R"({"a":1})");
  g_bytes_unref(text);
}

TEST_F(Bridge, OpenReadsItsOptionalArgumentsAsAbsentAndSendsItsStepsAsEvents) {
  // A key left out and a key set to null have to act alike: both calls get past the argument
  // reader and stop at the missing configuration.
  for (const char* args : {R"({"path": "a.kyv"})", R"({"path": "a.kyv", "outputDir": null, "devUser": null})"}) {
    const auto r = call("open", args);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r)["kind"], "not_configured") << args;
  }
  EXPECT_EQ(spawned, 2);
  // The sink is fed by hand because neither open above gets as far as a step. The count of two
  // events below also shows that they sent none.
  const auto sink = kyv_desktop::files::progress_sink(handle);
  sink(kyv_app::lib::Progress::from(kyv_client::Step::of(kyv_client::Step::Kind::AwaitingApproval, "bob@example.org")));
  sink(kyv_app::lib::Progress::from(kyv_client::Step::of(kyv_client::Step::Kind::AccessApproved)));
  ASSERT_EQ(handle.events.size(), 2u);
  EXPECT_EQ(handle.events[0].first, "open-progress");
  EXPECT_EQ(handle.events[0].second.dump(), R"({"step":"awaiting_approval","index":5,"sender":"bob@example.org"})");
  // A step without a sender carries the key with null instead of leaving it out, so the page finds
  // the same keys in each event.
  EXPECT_EQ(handle.events[1].second.dump(), R"({"step":"access_approved","index":6,"sender":null})");
}

TEST_F(Bridge, AppErrorsAreRecordsAndSyncCommandsAct) {
  // The argument is well formed, so the refusal comes from the command itself and is a record with
  // kind, message and exit code, not a plain string.
  const auto r = call("reveal", R"({"path": "/etc/passwd"})");
  EXPECT_EQ(r.status, 400);
  const Json e = body(r);
  EXPECT_EQ(e.value("kind", Json()), "other");
  EXPECT_EQ(e.value("message", Json()), "not a file produced by this app");
  EXPECT_EQ(e.value("exit_code", Json()), 2);
  pending.push("/a.kyv");
  // Taking the pending paths also empties the list, which the second call shows.
  EXPECT_EQ(body(call("take_pending")), Json::array({"/a.kyv"}));
  EXPECT_EQ(body(call("take_pending")), Json::array());
  // The window list and the registry are filled separately here, and `lock_now` has to clear both:
  // the viewer windows are destroyed, the main window stays, and no view is left.
  handle.windows = {"main", "view-1", "view-2"};
  add_view();
  add_view();
  EXPECT_EQ(body(call("lock_now")), Json(nullptr));
  EXPECT_EQ(handle.destroyed, (std::vector<std::string>{"view-1", "view-2"}));
  EXPECT_EQ(views.size(), 0u);
  // The views before it had 1 and 2. Because clearing does not reset the counter, the label of an
  // old window cannot match a new view.
  EXPECT_EQ(add_view(), 3u);  // numbering goes on
  EXPECT_EQ(body(call("discard_pending_encryption_key")), Json(nullptr));
  // Every command so far in this test was answered without a task.
  EXPECT_EQ(spawned, 0);
  // A task, refused before it needs a setup: nothing is pending.
  const Json e2 = body(call("activate_encryption_key"));
  EXPECT_EQ(e2.value("message", Json()), "no new encryption key to activate");
  EXPECT_EQ(spawned, 1);
}

TEST_F(Bridge, ViewCommandsAnswerTheirOwnWindowWithRawPages) {
  const auto n = add_view();
  ASSERT_EQ(n, 1u);
  const auto page = call("view_page", R"({"id": 1, "page": 0, "width": 100})", "view-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "application/octet-stream");
  EXPECT_TRUE(page.body.empty());
  ASSERT_GE(page.bytes.size(), 8u);
  // Reads a little-endian number back from its highest byte down: 64 00 00 00 in hexadecimal gives
  // 100.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(page.bytes[at + std::size_t(i)]);
    return v;
  };
  EXPECT_EQ(u32(0), 100u);
  // Ties the length to the header's own width and height, so the height need not be spelled out.
  EXPECT_EQ(page.bytes.size(), 8 + std::size_t(4) * u32(0) * u32(4));

  // The page size is the document's own and has nothing to do with the width asked for above.
  // Comparing the dumped text pins the order of the keys too.
  EXPECT_EQ(body(call("view_info", R"({"id": 1})", "view-1")).dump(),
            R"({"file_name":"notes.txt","sender":"Ada","pages":[[816,1056]]})");
  const auto other = call("view_page", R"({"id": 1, "page": 0, "width": 100})", "view-2");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(body(other)["message"], "not your view");
  // The whole label is compared, so a stray character after the right number is refused as well.
  EXPECT_EQ(body(call("view_info", R"({"id": 1})", "view-1+"))["message"], "not your view");
  // Pages count from 0, so page 1 is the first one past the end of this one-page document.
  EXPECT_EQ(body(call("view_page", R"({"id": 1, "page": 1, "width": 100})", "view-1"))["message"], "no such page");

  // Keeping a copy goes to the application with the view's own id and path.
  EXPECT_EQ(body(call("view_share", R"({"id": 1, "ask": true})", "view-2"))["message"], "not your view");
  // The right window passes the registry check, and the error now comes from the application,
  // which has no configuration.
  EXPECT_EQ(body(call("view_share", R"({"id": 1, "ask": false})", "view-1"))["kind"], "not_configured");
  EXPECT_EQ(body(call("view_save", R"({"id": 1})", "view-2"))["message"], "not your view");
  const Json saved = body(call("view_save", R"({"id": 1})", "view-1"));
  // The error itself is left open; what matters is that it is neither of the registry's two
  // refusals, so the save got past them.
  EXPECT_NE(saved.value("message", Json()), "not your view");
  EXPECT_NE(saved.value("message", Json()), "this view has been closed");
  EXPECT_TRUE(handle.events.empty());  // a save reports no progress

  // Closing takes the view from the calling window, so it needs no id. It only asks for the
  // window's destruction.
  EXPECT_EQ(body(call("view_close", "{}", "view-1")), Json(nullptr));
  EXPECT_EQ(handle.destroyed, std::vector<std::string>{"view-1"});
  views.remove(1);  // what the shell does when the window is gone
  // The label still matches the number, so the answer is that the view is closed, not that it
  // belongs to another window.
  EXPECT_EQ(body(call("view_info", R"({"id": 1})", "view-1"))["message"], "this view has been closed");
  EXPECT_EQ(body(call("view_share", R"({"id": 1, "ask": false})", "view-1"))["message"], "this view has been closed");
  EXPECT_EQ(body(call("view_save", R"({"id": 1})", "view-1"))["message"], "this view has been closed");

}

TEST_F(Bridge, ViewOpenRefusesViewOnlyFilesBeforeAnyPromptOrRequest) {
  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::ServiceDouble svc;
  svc.start();
  // Without a configuration this is the answer; the view-only refusal is reached only after the
  // setup below.
  EXPECT_EQ(body(call("view_open", R"({"path": "/in/a.kyv"})"))["kind"], "not_configured");
  ASSERT_TRUE(kyv_testing::personal_config(svc.service_url(), true).save(dir.path / "config.toml"));
  // The running application takes up the saved configuration only when told to reload.
  app->reload();
  EXPECT_EQ(body(call("state"))["view_supported"], false);
  const Json e = body(call("view_open", R"({"path": "/in/a.kyv"})"));
  EXPECT_EQ(e.value("kind", Json()), "view_unsupported") << e.dump();
  // The service double is running and would have recorded a request, so an empty list shows the
  // refusal was made locally.
  EXPECT_TRUE(svc.service_requests().empty());
  EXPECT_EQ(views.size(), 0u);
}

}  // namespace
