// The shell's pieces that need no display: the asset table and its policy, the permission
// table, the hand-over rules, the backup name, the configuration thread and the presence bridge.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acl.hpp"
#include "assets.hpp"
#include "config.hpp"
#include "dialogs.hpp"
#include "handover.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "presence.hpp"
#include "shell.hpp"

namespace {

namespace assets = kyv_desktop::assets;
namespace handover = kyv_desktop::handover;
using kyv_app::Json;

// The folder of shipped pages, named by a macro. The asset tests take its files as the reference
// and compare the table with them in both content and number.
const std::filesystem::path kPages = KYV_DESKTOP_PAGES;

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened yields an
// empty string, so it shows up as a mismatch rather than an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the quoted form in which a content security policy lists a script hash. The 32 digest
// bytes become 44 base64 characters; with the 8 of 'sha256- in front and the closing quote the
// result has 53, the length checked further down.
std::string sha256_source(const std::string& in) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The served name of each shipped file: the scripts and stylesheets under /assets/ end in the
// first 16 hex digits of their served content's SHA-256, the pages and the icon keep theirs.
std::map<std::string, std::string> served_names() {
  // Group 1 is the plain stem, group 2 the digest part and group 3 the ending, so
  // /assets/main-0123456789abcdef.js is filed under /assets/main.js. The stem may hold lower-case
  // letters only: an asset with a digit or a hyphen in its stem would keep its full name as key
  // and fail the look-up by shipped name.
  static const std::regex hashed(R"((/assets/[a-z]+)-([0-9a-f]{16})(\.js|\.css))");
  std::map<std::string, std::string> names;
  for (const auto& e : assets::table()) {
    std::smatch m;
    // Must be a named string that outlives the match: the groups in m are iterators into it.
    const std::string path(e.path);
    names[std::regex_match(path, m, hashed) ? m[1].str() + m[3].str() : path] = path;
  }
  return names;
}

std::string sha256_hex(const std::string& in) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Assets, EveryShippedFileIsServedWithItsReferencesRenamedAndEveryScriptMatchesItsHash) {
  std::vector<std::string> expected_hashes;
  std::size_t count = 0;
  const auto names = served_names();
  for (const auto& f : std::filesystem::recursive_directory_iterator(kPages)) {
    if (!f.is_regular_file()) continue;
    ++count;
    // Turns a file's place under the folder into a request path with forward slashes, the form
    // used by the keys of names.
    const std::string key = "/" + std::filesystem::relative(f.path(), kPages).generic_string();
    ASSERT_TRUE(names.contains(key)) << key;
    const std::string& served = names.at(key);
    // Both directions at once: a file under /assets/ must be served under another name, and a file
    // elsewhere must keep its own.
    EXPECT_EQ(served == key, !key.starts_with("/assets/")) << served;
    const auto& e = assets::look_up(served);
    // A failed look-up answers with the index page instead of an error, so the path has to be
    // compared before the entry's content means anything.
    ASSERT_EQ(e.path, served);
    EXPECT_LT(e.compressed.size(), e.size) << key;
    auto bytes = assets::contents(e);
    ASSERT_TRUE(bytes) << key;
    if (served != key) {
      // The digest is taken over the served bytes, after references were renamed. A changed script
      // therefore changes the name of each file that refers to it as well, and names must be
      // settled from the referred file outwards.
      EXPECT_EQ(served.substr(served.rfind('-') + 1, 16), sha256_hex(*bytes).substr(0, 16)) << served;
    }
    // Renaming the references back gives the shipped file: nothing else was changed.
    std::string back = *bytes;
    for (const auto& [plain, hashed] : names) {
      if (plain == hashed) continue;
      // Dropping 8 characters removes "/assets/", so the neighbour form "./main.js" is handled
      // beside the absolute "/assets/main.js". The search below resumes after the text just put
      // in, so a replacement is not scanned again.
      const std::string relative = "./" + hashed.substr(8), plain_relative = "./" + plain.substr(8);
      for (const auto& [from, to] : {std::pair(hashed, plain), std::pair(relative, plain_relative)})
        for (auto at = back.find(from); at != std::string::npos; at = back.find(from, at + to.size()))
          back.replace(at, from.size(), to);
    }
    EXPECT_EQ(back, read_file(f.path())) << key;
  }
  // The loop showed that each shipped file has an entry; equal counts then show that the table
  // holds nothing besides them.
  EXPECT_EQ(assets::table().size(), count);
  const auto index = assets::contents(assets::look_up("/index.html"));
  ASSERT_TRUE(index);
  // The page must load the main script by its hashed name, and the plain name may not remain
  // anywhere in it, because a request for the plain name would get the index page.
  EXPECT_NE(index->find("src=\"" + names.at("/assets/main.js") + "\""), std::string::npos);
  EXPECT_EQ(index->find("/assets/main.js"), std::string::npos);
  for (const auto& e : assets::table())
    if (e.path.ends_with(".js")) expected_hashes.push_back(sha256_source(*assets::contents(e)));
  // Hashes are compared by position, so the list has to follow the order of the scripts in the
  // table. The sizes are asserted first because the loop indexes both lists.
  ASSERT_EQ(assets::script_hashes().size(), expected_hashes.size());
  for (std::size_t i = 0; i < expected_hashes.size(); ++i) {
    EXPECT_EQ(assets::script_hashes()[i], expected_hashes[i]);
    EXPECT_EQ(assets::script_hashes()[i].size(), 53u);
  }
}

// Look-up has no failure result: an empty path, an unknown one and one that climbs out with ".."
// all give the index page. The ".html" ending may be left out and a trailing slash is ignored, but
// an asset answers only to its hashed name.
TEST(Assets, PathLookUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},          {"/index", "/index.html"},
      {"/viewer", "/viewer.html"},  {"/viewer.html/", "/viewer.html"}, {"/nothing/here", "/index.html"},
      {"/assets/main.js", "/index.html"}, {"/../etc/passwd", "/index.html"},
  };
  for (const auto& [request, served] : cases) EXPECT_EQ(assets::look_up(request).path, served) << request;
  const std::string main_js = served_names().at("/assets/main.js");
  EXPECT_EQ(assets::look_up(main_js).path, main_js);
  std::string escaped = main_js;
  // %69 is the letter i, so the escaped request decodes to the same path and must find the same
  // entry.
  escaped.replace(escaped.find("main"), 4, "ma%69n");
  EXPECT_EQ(assets::look_up(escaped).path, main_js);
  EXPECT_EQ(assets::media_type("/index.html"), "text/html");
  EXPECT_EQ(assets::media_type("/assets/main.js"), "text/javascript");
  EXPECT_EQ(assets::media_type("/favicon.svg"), "image/svg+xml");
}

TEST(Config, IdentityWindowPolicyAndUpdater) {
  auto c = kyv_desktop::config::build_context();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->main.label, "main");
  EXPECT_EQ(c->main.title, "Velmora");
  EXPECT_EQ(std::pair(c->main.width, c->main.height), std::pair(980, 740));
  EXPECT_EQ(std::pair(c->main.min_width, c->main.min_height), std::pair(760, 560));
  // Pins the length of the policy text, so an edit to it has to be made here too.
  EXPECT_EQ(kyv_desktop::config::kCsp.size(), 213u);
  std::string expected(kyv_desktop::config::kCsp);
  std::string hashes;
  for (auto h : assets::script_hashes()) hashes += " " + std::string(h);
  // The 6 skips 'self' with its quotes, so the hashes land between it and the semicolon that ends
  // the directive before style-src. Each hash brings its own leading space, giving 'self'
  // 'sha256-...'; style-src.
  expected.insert(expected.find("'self'; style-src") + 6, hashes);
  EXPECT_EQ(c->page_policy, expected);
  EXPECT_EQ(c->freeze_script, "Object.freeze(Object.prototype)");
  EXPECT_EQ(c->updater["requireSignedVersion"], true);
  const std::string key = c->updater["pubkey"].get<std::string>();
  EXPECT_EQ(key.size(), 152u);
  unsigned char raw[120] = {};
  // Base64 turns 4 characters into 3 bytes, so 152 characters give 114 bytes, which fit the buffer
  // of 120. The decoded text starts with the 40-character comment line of a minisign public key.
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 152), 114);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(raw), 40), "untrusted comment: minisign public key: ");
#ifdef NDEBUG
  EXPECT_FALSE(c->developer_tools);
#endif
}

TEST(Config, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The callable runs on the new thread, so it measures that thread's own stack: 8 * 1024 * 1024 =
  // 8388608 bytes. It writes to a local of this test by reference, which holds only because the
  // thread has finished by the time the call returns.
  auto built = kyv_desktop::build_context_on_thread([&]() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return kyv_desktop::config::build_context();
  });
  EXPECT_TRUE(built);
  EXPECT_EQ(stack, 8388608u);
  // An error from the callable must come back to the caller as an error, not be lost with the
  // thread.
  auto failed = kyv_desktop::build_context_on_thread(
      []() -> std::expected<kyv_desktop::config::Context, std::string> { return std::unexpected("no"); });
  EXPECT_FALSE(failed);
}

TEST(Permissions, GrantsPerWindowKind) {
  const auto t = kyv_desktop::acl::Table::built_in();
  EXPECT_EQ(kyv_desktop::acl::program_commands().size(), 74u);
  int main = 0, viewer = 0;
  for (auto c : kyv_desktop::acl::program_commands()) {
    // Each permission adds 0 or 1. The sums 69 and 6 make 75, one more than the 74 commands,
    // because reveal is granted to both kinds of window while the five view commands belong to
    // viewers alone. A new command changes these counts.
    main += t.allows(c, "main");
    viewer += t.allows(c, "view-3");
  }
  EXPECT_EQ(main, 69);
  EXPECT_EQ(viewer, 6);
  for (auto c : {"view_page", "view_info", "view_share", "view_save", "view_close"}) {
    EXPECT_FALSE(t.allows(c, "main")) << c;
    EXPECT_TRUE(t.allows(c, "view-12")) << c;
  }
  EXPECT_TRUE(t.allows("reveal", "main"));
  EXPECT_TRUE(t.allows("reveal", "view-1"));
  EXPECT_EQ(t.patterns("reveal").size(), 2u);
  EXPECT_FALSE(t.allows("state", "view-1"));
  // Labels are matched exactly: a different case or a trailing space is another window and gets
  // nothing.
  EXPECT_FALSE(t.allows("state", "Main"));
  EXPECT_FALSE(t.allows("state", "main "));
  EXPECT_TRUE(t.allows("plugin:event|listen", "main"));
  EXPECT_FALSE(t.allows("plugin:event|listen", "view-1"));
  // The star also matches no characters, but the text before it, hyphen included, must be there.
  EXPECT_TRUE(kyv_desktop::acl::glob_matches("view-*", "view-"));
  EXPECT_FALSE(kyv_desktop::acl::glob_matches("view-*", "view"));
  EXPECT_EQ(kyv_desktop::acl::not_allowed("view_page"), "Command view_page not allowed by ACL");
  EXPECT_EQ(kyv_desktop::acl::not_found("x"), "Command x not found");
}

TEST(HandOver, SealedFileTest) {
  // The ending counts in any case and only at the very end of the last path component; a trailing
  // slash does not hide it. A bare ".kyv" has a stem and no ending, and in "a.kyv/.." the last
  // component is "..".
  for (auto p : {"report.kyv", "report.KYV", "report.Kyv", "archive.tar.kyv", "/a/b.kyv/", "dir/x.kYv"})
    EXPECT_TRUE(handover::is_sealed(p)) << p;
  for (auto p : {"report.kyv.pdf", "report.kyvx", "report.ky", ".kyv", "kyv", "report.", "a.kyv/..", ""})
    EXPECT_FALSE(handover::is_sealed(p)) << p;
}

TEST(HandOver, ArgumentsAgainstTheWorkingFolder) {
  const std::vector<std::string> args = {"/usr/bin/kyv-desktop", "first.kyv", "-a.kyv", "--help", "docs/a.kyv",
                                         "../a.kyv", "/tmp/a.kyv", ""};
  // Of the eight arguments the program name and the two that begin with a hyphen drop out, leaving
  // five. Relative paths are joined to the folder without resolving "..", absolute ones stay, and
  // an empty argument gives the folder itself. No check for the sealed ending happens at this
  // step.
  const std::vector<std::filesystem::path> want = {"/Users/x/first.kyv", "/Users/x/docs/a.kyv", "/Users/x/../a.kyv",
                                                   "/tmp/a.kyv", "/Users/x"};
  EXPECT_EQ(handover::file_args(args, "/Users/x"), want);
  EXPECT_EQ(handover::file_args({"prog", "rel/a.kyv"}, ""), std::vector<std::filesystem::path>{"rel/a.kyv"});
  EXPECT_TRUE(handover::file_args({"prog.kyv"}, "/x").empty());
}

TEST(HandOver, FileUrls) {
  EXPECT_EQ(handover::file_url_path("file:///tmp/a%20b.kyv"), std::filesystem::path("/tmp/a b.kyv"));
  EXPECT_EQ(handover::file_url_path("file://localhost/tmp/a%20b.kyv"), std::filesystem::path("/tmp/a b.kyv"));
  // Escapes decode to raw bytes, so a name that is not valid UTF-8 still yields a usable path.
  // Only an empty host or localhost counts as this machine.
  EXPECT_EQ(handover::file_url_path("file:///tmp/%FF.kyv"), std::filesystem::path("/tmp/\xff.kyv"));
  for (auto u : {"file://server/share/a.kyv", "mailto:a@b.c", "https://example.com/a.kyv", "file:a.kyv", "x"})
    EXPECT_FALSE(handover::file_url_path(u)) << u;
}

TEST(HandOver, DroppedFilesBecomeOneEventOfLocalTextPaths) {
  const auto event = handover::drop_event(
      {"file:///tmp/a%20b.kyv", "https://example.com/x.kyv", "file:///tmp/%FF.pdf", "file://localhost/home/c.pdf"});
  ASSERT_TRUE(event);
  // Unlike a hand-over, a drop keeps files of other kinds, such as c.pdf. The web address is left
  // out, and so is the %FF name, which JSON text cannot carry. The comparison also fixes the key
  // order, type before paths. When no path is left there is no event at all.
  EXPECT_EQ(event->dump(), R"({"type":"drop","paths":["/tmp/a b.kyv","/home/c.pdf"]})");
  EXPECT_FALSE(handover::drop_event({"mailto:a@b.c", "file:///tmp/%FF"}));
  EXPECT_FALSE(handover::drop_event({}));
}

// Stands in for the windows and keeps its own copies of what it was told, in order, so a test can
// compare them after the call.
struct RecordingTarget final : handover::Target {
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
  void present(std::string_view label) override { presented.emplace_back(label); }
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> presented;
};

TEST(HandOver, QueuesSealedFilesOnlyAndTellsThePages) {
  RecordingTarget t;
  kyv_app::Pending pending;
  handover::hand_over(t, pending, {"a.pdf", "b"});
  EXPECT_TRUE(t.events.empty());
  EXPECT_TRUE(t.presented.empty());
  handover::hand_over(t, pending, {"x.kyv", "a.pdf", "x.kyv", "y.KYV"});
  // Order and duplicates survive in the queue. The whole batch causes one event with a null
  // payload, so the paths themselves are had only from take, which also empties the queue.
  EXPECT_EQ(pending.take(), (std::vector<std::filesystem::path>{"x.kyv", "x.kyv", "y.KYV"}));
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0], (std::pair<std::string, Json>{"open-file", Json(nullptr)}));
  EXPECT_EQ(t.presented, std::vector<std::string>{"main"});
  EXPECT_TRUE(pending.take().empty());
}

// The environment of one launch: these variables, nothing else.
kyv_client::defaults::Environment launch_env(std::map<std::string, std::string> vars) {
  // The function owns the map, so it may outlive the caller's. It tells an unset variable (no
  // value) from one set to nothing (an empty string), a difference the instance rules depend on.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(HandOver, OneInstancePerConfigurationFile) {
  const auto id = [](std::map<std::string, std::string> vars, const std::filesystem::path& cwd = "/") {
    return handover::instance_id(launch_env(std::move(vars)), cwd);
  };
  const std::string builtin = "org.kyv.desktop";
  // The default file, however it is reached, is the built-in identity.
  EXPECT_EQ(id({{"HOME", "/home/u"}}), builtin);
  EXPECT_EQ(id({}), builtin);
  EXPECT_EQ(id({{"HOME", "/home/u"}, {"KYV_CONFIG", "/home/u/.config/kyv/config.toml"}}), builtin);
  // A relative path is taken against the working folder: /home/u and .config/kyv/config.toml give
  // the default file.
  EXPECT_EQ(id({{"HOME", "/home/u"}, {"KYV_CONFIG", ".config/kyv/config.toml"}}, "/home/u"), builtin);
  EXPECT_EQ(id({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"KYV_CONFIG", "/x/kyv/config.toml"}}), builtin);
  // With XDG_CONFIG_HOME set the default file is /x/kyv/config.toml, so the usual path under the
  // home folder is now a different file.
  EXPECT_NE(id({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"KYV_CONFIG", "/home/u/.config/kyv/config.toml"}}),
            builtin);
  // Set but empty names no file: an instance of its own.
  EXPECT_EQ(id({{"HOME", "/home/u"}, {"KYV_CONFIG", ""}}), std::nullopt);

  // One file written in several ways is one instance; another file is another.
  const auto a = id({{"HOME", "/home/u"}, {"KYV_CONFIG", "/p/a/config.toml"}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("org.kyv.desktop.profile_")) << *a;
  EXPECT_TRUE(g_application_id_is_valid(a->c_str())) << *a;
  // All four spellings reduce to /p/a/config.toml: for example ../a/config.toml seen from /p/q
  // climbs to /p and goes down into a.
  for (const auto& [config, cwd] : std::vector<std::pair<std::string, std::string>>{
           {"/p/a/./config.toml", "/"}, {"/p//b/../a/config.toml", "/"}, {"a/config.toml", "/p"},
           {"../a/config.toml", "/p/q"}})
    EXPECT_EQ(id({{"HOME", "/home/u"}, {"KYV_CONFIG", config}}, cwd), a) << config << " in " << cwd;
  // Inserting fails on a value already present, so each id must differ from the first and from the
  // others as well.
  std::set<std::optional<std::string>> others{a};
  for (const auto* config : {"/p/a/other.toml", "/p/b/config.toml", "/p/a/config.toml.bak", "config.toml"})
    EXPECT_TRUE(others.insert(id({{"HOME", "/home/u"}, {"KYV_CONFIG", config}})).second) << config;

  // A folder reached through a link is the same folder, so the same session and preferences.
  kyv_testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "real");
  std::filesystem::create_directory_symlink(dir.path / "real", dir.path / "link");
  // Only the folders exist here, not config.toml, so links in the folder part have to be resolved
  // even when the file is yet to be written.
  EXPECT_EQ(id({{"KYV_CONFIG", (dir.path / "link/config.toml").string()}}),
            id({{"KYV_CONFIG", (dir.path / "real/config.toml").string()}}));
}

// Only a render node this process can open counts: one it lacks the rights to, or that is not
// a device at all, leaves the pages on the software rasteriser.
TEST(Rendering, OnlyARenderNodeThatOpensCounts) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool usable;
  };
  // An empty plain file is enough for the usable case, so what decides is the name and whether it
  // opens. It is numbered 129 to show that the search is not tied to renderD128.
  const Case cases[] = {
      {"none", [](const std::filesystem::path&) {}, false},
      {"a card node alone", [](const std::filesystem::path& d) { std::ofstream(d / "card0") << ""; }, false},
      {"a render node that is gone", [](const std::filesystem::path& d) { std::filesystem::create_symlink(d / "gone", d / "renderD128"); }, false},
      {"a render node that is a folder", [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "renderD128"); }, false},
      {"one that opens", [](const std::filesystem::path& d) { std::ofstream(d / "renderD129") << ""; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kyv_testing::TempDir dri;
    c.make(dri.path);
    EXPECT_EQ(kyv_desktop::can_open_render_node(dri.path), c.usable);
  }
  // A missing folder is an ordinary "no", not an exception.
  EXPECT_FALSE(kyv_desktop::can_open_render_node("/nonexistent/dri"));
}

TEST(Dialogs, BackupNameCannotCarryASlashOrAControlCharacter) {
  using kyv_desktop::dialogs::backup_file_name;
  EXPECT_EQ(backup_file_name("Ann.Lee@mail.example.com"), "kyv-Ann-Lee-mail-example-com.kyvbackup");
  EXPECT_EQ(backup_file_name(std::nullopt), "kyv-account.kyvbackup");
  // Each unsuitable character becomes one hyphen and runs are not shortened: "/../" gives four,
  // the line break and the @ give two, and the underscore stays.
  EXPECT_EQ(backup_file_name("a/../b\n@x_y"), "kyv-a----b--x_y.kyvbackup");
}

TEST(Presence, AnnouncedAroundThePromptOnceTheHandleExists) {
  auto cell = std::make_shared<kyv_desktop::HandleCell>();
  auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  kyv_desktop::AnnouncedPresence presence(cell, prompt);
  // The prompt is asked even while the cell is empty; only the announcement is skipped.
  EXPECT_TRUE(presence.confirm("view a file"));  // no handle yet: no events
  auto handle = std::make_shared<kyv_testing::ScriptedHandle>();
  cell->set_once(handle);
  cell->set_once(std::make_shared<kyv_testing::ScriptedHandle>());  // the first stays
  prompt->answers.push_back(std::unexpected(kyv_client::ClientError::not_confirmed()));
  auto declined = presence.confirm("revoke a file");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind(), kyv_client::ClientError::Kind::NotConfirmed);
  // The closing false is sent although the prompt was declined; without it the pages would go on
  // believing that a prompt is open. Both events on this handle also show that the second set_once
  // did not replace it.
  const std::vector<std::pair<std::string, Json>> want = {{"presence", Json(true)}, {"presence", Json(false)}};
  EXPECT_EQ(handle->events, want);
  EXPECT_EQ(prompt->reasons, (std::vector<std::string>{"view a file", "revoke a file"}));
}

}  // namespace
