/*
 * These tests pin down how the desktop's preferences and its map of file ids to names are read,
 * written and limited, along with two small text helpers. Most cases work in a fresh temporary
 * folder: text is parsed or a file written, then the object is saved and the bytes, the reloaded
 * value or the folder's entry count are checked. Prefs is read all or nothing, so one bad field
 * gives the defaults. LocalNames writes its file inside remember, so its tests compare the object
 * in memory with a new load after each change.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "kyv_app/prefs.hpp"
#include "kyv_client/open.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app_test::mode_of;
using kyv_app_test::read_file;

using kyv_app::LocalNames;
using kyv_app::Prefs;
using kyv_app::prefs::display_name;
using kyv_app::prefs::hex_id;
using kyv_testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller's next load. Binary mode keeps the byte count exact, which the size cap tests depend on.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Unset values are written as null rather than left out, and the text ends without a newline. The
// comparison is byte for byte, so a change of indent or key order fails the test.
constexpr std::string_view kDefaultsText = R"({
  "recent_recipients": [],
  "signing_key": null,
  "last_policy": null,
  "pending_org": null,
  "pending_encryption_key": null,
  "ask_presence": null,
  "relock_minutes": null,
  "check_updates": null
})";

// Nested records as another version might have left them: keys out of order, optional
// ones missing, one unknown.
constexpr std::string_view kStoredText = R"({"check_updates": null, "relock_minutes": 30, "ask_presence": false,
  "pending_encryption_key": {"public_file": "/home/u/acme-00112233.kem.pub", "key_id": "00112233445566778899aabbccddeeff",
                             "secret_file": "/home/u/acme-00112233.kem.key"},
  "pending_org": {"txt_value": "kyv-verify=abc", "txt_name": "_kyv.acme.example", "registered_at": 1700000000,
    "request": {"org_id": "acme", "service_url": "https://svc.example", "registry_key": "ab12",
                "display_name": "Acme \"One\"", "domain": "acme.example", "idp_issuer": "https://idp.example",
                "idp_client_id": "kyv-desktop", "key_agent_url": "https://agent.acme.example", "note": 1}},
  "last_policy": "default", "signing_key": "keychain:acme/00112233445566778899aabbccddeeff",
  "recent_recipients": ["globex", "initech"], "theme": "dark"})";

// What save must write after kStoredText is parsed: keys in the fixed order, the missing
// group_claim and default_output_dir as null, the missing dev as false, and the unknown note and
// theme gone.
constexpr std::string_view kFullText = R"({
  "recent_recipients": [
    "globex",
    "initech"
  ],
  "signing_key": "keychain:acme/00112233445566778899aabbccddeeff",
  "last_policy": "default",
  "pending_org": {
    "request": {
      "service_url": "https://svc.example",
      "registry_key": "ab12",
      "org_id": "acme",
      "display_name": "Acme \"One\"",
      "domain": "acme.example",
      "idp_issuer": "https://idp.example",
      "idp_client_id": "kyv-desktop",
      "group_claim": null,
      "key_agent_url": "https://agent.acme.example",
      "dev": false,
      "default_output_dir": null
    },
    "txt_name": "_kyv.acme.example",
    "txt_value": "kyv-verify=abc",
    "registered_at": 1700000000
  },
  "pending_encryption_key": {
    "key_id": "00112233445566778899aabbccddeeff",
    "secret_file": "/home/u/acme-00112233.kem.key",
    "public_file": "/home/u/acme-00112233.kem.pub"
  },
  "ask_presence": false,
  "relock_minutes": 30,
  "check_updates": null
})";

TEST(PrefsTest, FileIsWrittenByteForByteWithEveryKeyInOrder) {
  TempDir dir;
  const auto path = dir.path / "sub" / "desktop.json";  // the folder is created
  ASSERT_TRUE(Prefs{}.save(path));
  EXPECT_EQ(read_file(path), kDefaultsText);

  // This save replaces the defaults file written just above, so it also covers writing over an
  // existing file.
  auto stored = Prefs::parse(kStoredText);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->save(path));
  EXPECT_EQ(read_file(path), kFullText);
  EXPECT_EQ(mode_of(path), 0600u);
  // A single entry in the folder shows that saving twice left no temporary file next to the
  // result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  EXPECT_EQ(Prefs::load(path), *stored);
}

TEST(PrefsTest, DamagedFilesGiveTheDefaults) {
  // Each text breaks one rule: the top level must be an object, numbers must be whole, unsigned
  // and fit 32 bits (4294967296 is one too many), a key may not repeat, and a nested record needs
  // its required fields. null is refused for the recipient list although the optional fields take
  // it.
  const std::string_view damaged[] = {
      "not json",
      "[]",
      R"({"relock_minutes": -5})",
      R"({"relock_minutes": 1.5})",
      R"({"relock_minutes": "5"})",
      R"({"relock_minutes": 4294967296})",
      R"({"recent_recipients": null})",
      R"({"recent_recipients": "acme"})",
      R"({"ask_presence": true, "ask_presence": false})",
      R"({"ask_presence": false, "pending_encryption_key": {"key_id": "00", "secret_file": "/k"}})",
      R"({"pending_org": {"request": {"service_url": "s"}, "txt_name": "n", "txt_value": "v", "registered_at": 1}})",
      R"({"pending_org": {"request": null, "txt_name": "n", "txt_value": "v", "registered_at": 1}})",
  };
  for (auto text : damaged) EXPECT_FALSE(Prefs::parse(text)) << text;

  TempDir dir;
  // The valid ask_presence must not survive beside the bad relock_minutes; a partly read file
  // would differ from Prefs{} here.
  write_file(dir.path / "desktop.json", R"({"ask_presence": false, "relock_minutes": -5})");
  EXPECT_EQ(Prefs::load(dir.path / "desktop.json"), Prefs{});
  EXPECT_EQ(Prefs::load(dir.path / "missing.json"), Prefs{});
}

TEST(PrefsTest, KnownKeysAreReadAndOthersSkipped) {
  auto p = Prefs::parse(R"({"ask_presence": false})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ask_presence, false);
  EXPECT_FALSE(p->asks_presence());
  EXPECT_TRUE(p->recent_recipients.empty());
  // An unknown key is skipped even when its value is an object, and an explicit null reads the
  // same as a missing key.
  p = Prefs::parse(R"({"window": {"w": 800}, "check_updates": false, "signing_key": null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->check_updates, false);
  EXPECT_FALSE(p->signing_key);
}

TEST(PrefsTest, FilesAreHeldToTheirCaps) {
  std::string list;
  for (int i = 0; i < 20; ++i) list += fmt::format("{}\"org-{}\"", i ? "," : "", i);
  auto p = Prefs::parse(fmt::format(R"({{"recent_recipients": [{}]}})", list));
  ASSERT_TRUE(p);
  // Reading keeps the front of the list, which is the newest end because used puts new entries
  // first. Of 20 names, org-0 to org-7 stay.
  EXPECT_EQ(p->recent_recipients,
            (std::vector<std::string>{"org-0", "org-1", "org-2", "org-3", "org-4", "org-5", "org-6", "org-7"}));
  // An entry past the kept ones is still checked.
  EXPECT_FALSE(Prefs::parse(fmt::format(R"({{"recent_recipients": [{},7]}})", list)));

  TempDir dir;
  const auto path = dir.path / "desktop.json";
  const std::string pad(1 << 20, 'x');
  // The text around the padding is 37 bytes, so this file is 1048576 - 40 + 37 = 1048573 bytes,
  // three under 1 MiB. The next one, with the full padding, is 37 bytes over and gives the
  // defaults though its JSON is valid.
  write_file(path, fmt::format(R"({{"ask_presence": false, "window": "{}"}})", pad.substr(0, (1 << 20) - 40)));
  EXPECT_EQ(Prefs::load(path).ask_presence, false);
  write_file(path, fmt::format(R"({{"ask_presence": false, "window": "{}"}})", pad));
  EXPECT_EQ(Prefs::load(path), Prefs{});
}

TEST(PrefsTest, FailedSaveLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.path / "desktop.json";
  std::filesystem::create_directory(path);  // the rename cannot replace a folder
  auto saved = Prefs{}.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind_name(), "io");
  // The one entry is the folder standing at the target path, so the failed save removed whatever
  // it had written beside it.
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(PrefsTest, RelockInterval) {
  // Minutes from 1 to 240 are multiplied by 60. Unset, 0 and 241 fall back to 900 seconds instead
  // of being clamped to the nearest limit.
  const std::pair<std::optional<std::uint32_t>, int> cases[] = {
      {std::nullopt, 900}, {0, 900}, {241, 900}, {1, 60}, {15, 900}, {240, 14400},
  };
  for (const auto& [minutes, seconds] : cases) {
    Prefs p;
    p.relock_minutes = minutes;
    EXPECT_EQ(p.relock().count(), seconds) << minutes.value_or(0);
  }
}

TEST(PrefsTest, UsedKeepsTheLastEightNewestFirst) {
  Prefs p;
  for (int i = 1; i <= 9; ++i) p.used(fmt::format("org{}", i), "keychain:acme/k", fmt::format("policy{}", i));
  EXPECT_EQ(p.recent_recipients,
            (std::vector<std::string>{"org9", "org8", "org7", "org6", "org5", "org4", "org3", "org2"}));
  // org5 is already listed, so it moves to the front and nothing is lost. ORG9 then counts as new
  // and pushes out org2, the last entry.
  p.used("org5", "key.pem", "strict");
  p.used("ORG9", "key.pem", "strict");  // another letter case is another entry
  EXPECT_EQ(p.recent_recipients,
            (std::vector<std::string>{"ORG9", "org5", "org9", "org8", "org7", "org6", "org4", "org3"}));
  EXPECT_EQ(p.signing_key, "key.pem");
  EXPECT_EQ(p.last_policy, "strict");
}

TEST(LocalNamesTest, FileIsWrittenByteForByteInIdOrder) {
  TempDir dir;
  const auto path = dir.path / "history.json";
  ASSERT_TRUE(LocalNames{}.save(path));
  EXPECT_EQ(read_file(path), "{\n  \"names\": {}\n}");
  LocalNames n;
  // The larger id is remembered first, so the expected text shows that the file follows id order
  // and not the order of the calls.
  n.remember(path, "ffeeddccbbaa99887766554433221100", "b\u00e9ta.pdf");
  n.remember(path, "00112233445566778899aabbccddeeff", "alpha \"draft\".docx");
  EXPECT_EQ(read_file(path), "{\n  \"names\": {\n"
                             "    \"00112233445566778899aabbccddeeff\": \"alpha \\\"draft\\\".docx\",\n"
                             "    \"ffeeddccbbaa99887766554433221100\": \"b\u00e9ta.pdf\"\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(dir.entries(), 1u);
  const auto loaded = LocalNames::load(path);
  EXPECT_EQ(loaded.names(), n.names());
  EXPECT_EQ(loaded.get("00112233445566778899aabbccddeeff"), "alpha \"draft\".docx");
  // Lookup compares the id exactly, so upper-case digits miss. Ids have to be brought to lower
  // case first, as hex_id does.
  EXPECT_FALSE(loaded.get("00112233445566778899AABBCCDDEEFF"));
}

TEST(LocalNamesTest, DamagedFilesGiveAnEmptyMap) {
  // A repeated "names" key is refused, while a repeated id inside it is accepted below and the
  // later name wins.
  const std::string_view damaged[] = {
      "{", R"({"names": {"aa": 1}})", R"({"names": []})", R"({"names": {}, "names": {}})", R"("names")",
  };
  for (auto text : damaged) EXPECT_FALSE(LocalNames::parse(text)) << text;
  auto n = LocalNames::parse(R"({"version": 2})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 0u);
  n = LocalNames::parse(R"({"names": {"aa": "first", "aa": "second"}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->get("aa"), "second");
  TempDir dir;
  write_file(dir.path / "history.json", R"({"names": {"aa": 1}})");
  EXPECT_EQ(LocalNames::load(dir.path / "history.json").size(), 0u);
}

// A names file of `count` names "file{i}" under the ids i * step.
std::string names_text(int count, int step) {
  std::string text = R"({"names": {)";
  // Padding every id to 32 hex digits makes string order match numeric order, so the tests can
  // tell which id is smallest.
  for (int i = 0; i < count; ++i) text += fmt::format("{}\"{:032x}\": \"file{}\"", i ? "," : "", i * step, i);
  return text + "}}";
}

TEST(LocalNamesTest, FullMapEvictsTheSmallestIdOnlyForANewId) {
  TempDir dir;
  const auto path = dir.path / "history.json";
  // The ids are the even numbers 0 to 9998, which leaves 7 free as a new id and makes 4000 an
  // existing one.
  write_file(path, names_text(5000, 2));
  auto n = LocalNames::load(path);
  ASSERT_EQ(n.size(), 5000u);

  n.remember(path, fmt::format("{:032x}", 7), "new");
  EXPECT_EQ(n.size(), 5000u);
  EXPECT_FALSE(n.get(fmt::format("{:032x}", 0)));  // the smallest id, not the oldest entry
  EXPECT_EQ(n.get(fmt::format("{:032x}", 7)), "new");

  // Renaming a known id in a full map evicts nothing: id 2, now the smallest, is still there.
  n.remember(path, fmt::format("{:032x}", 4000), "renamed");
  EXPECT_EQ(n.size(), 5000u);
  EXPECT_EQ(n.get(fmt::format("{:032x}", 2)), "file1");
  EXPECT_EQ(n.get(fmt::format("{:032x}", 4000)), "renamed");
  EXPECT_EQ(LocalNames::load(path).names(), n.names());
}

TEST(LocalNamesTest, MoreNamesThanTheCapLoseTheSmallestIds) {
  TempDir dir;
  const auto path = dir.path / "history.json";
  write_file(path, names_text(6000, 1));
  auto n = LocalNames::load(path);
  // Of the ids 0 to 5999 the largest 5000 stay, so 999 is the last one dropped and 1000 the first
  // one kept.
  ASSERT_EQ(n.size(), 5000u);
  EXPECT_FALSE(n.get(fmt::format("{:032x}", 999)));
  EXPECT_EQ(n.get(fmt::format("{:032x}", 1000)), "file1000");
  n.remember(path, fmt::format("{:032x}", 6000), "new");
  EXPECT_EQ(LocalNames::load(path).size(), 5000u);

  // Past its size cap the file is not read at all.
  write_file(path, fmt::format(R"({{"names": {{"aa": "b"}}, "pad": "{}"}})", std::string(4 << 20, 'x')));
  EXPECT_EQ(LocalNames::load(path).size(), 0u);
}

// The longest name a sender can give, kept escaped: 255 quotes, each kept as \"
// and written as \\\" (four bytes). 5000 of them would be past the reader's cap.
TEST(LocalNamesTest, TheWrittenFileStaysWithinWhatLoadReads) {
  constexpr std::size_t kReadCap = std::size_t{4} << 20;
  TempDir dir;
  const auto path = dir.path / "history.json";
  const std::string worst = kyv_client::open::kept_name(std::string(255, '"'));
  ASSERT_EQ(worst.size(), 510u);
  const auto id = [](int i) { return fmt::format("{:032x}", i); };
  // A full map of them, as an earlier run may have held.
  std::string text = R"({"names": {)";
  for (int i = 1; i <= 5000; ++i) text += fmt::format("{}\"{}\": {}", i > 1 ? "," : "", id(i), nlohmann::json(worst).dump());
  // The text goes through parse because it is about 5.3 million bytes, more than load accepts;
  // parse itself does not apply that cap.
  auto n = LocalNames::parse(text + "}}");
  ASSERT_TRUE(n);

  n->remember(path, id(5001), worst);
  const std::string file = read_file(path);
  EXPECT_LE(file.size(), kReadCap);
  auto loaded = LocalNames::load(path);
  EXPECT_TRUE(loaded.names() == n->names());  // not printed: megabytes
  EXPECT_TRUE(loaded.get(id(5001)) == worst);
  // As many as fit, the smallest ids gone first: one more line would not fit.
  const std::size_t line = 4 + 34 + 2 + (2 + 4 * 255) + 2;
  // A full line takes 4 bytes of indent, 34 for the quoted id, 2 for the colon and space, 1022 for
  // the quoted name and 2 for the comma and newline: 1064 in all. At that size 5000 lines need
  // 5320000 bytes against a cap of 4194304.
  EXPECT_GT(file.size() + line, kReadCap);
  ASSERT_GT(loaded.size(), 0u);
  // The ids left run without a gap up to 5001, so with n of them the smallest is 5002 - n; two
  // left would be 5000 and 5001.
  EXPECT_EQ(loaded.names().begin()->first, id(5002 - static_cast<int>(loaded.size())));

  // The newest name stays even under the smallest id; another goes in its place.
  const std::size_t kept = loaded.size();
  n->remember(path, id(0), worst);
  loaded = LocalNames::load(path);
  EXPECT_TRUE(loaded.names() == n->names());
  EXPECT_EQ(loaded.size(), kept);
  EXPECT_TRUE(loaded.get(id(0)) == worst);

  // A name that could never be read back is not kept, and costs no other.
  n->remember(path, id(6000), std::string(kReadCap, 'x'));
  EXPECT_FALSE(n->get(id(6000)));
  EXPECT_EQ(n->size(), kept);
  EXPECT_TRUE(LocalNames::load(path).names() == n->names());
}

TEST(LocalNamesTest, FailedWriteKeepsThePairInMemory) {
  TempDir dir;
  const auto path = dir.path / "history.json";
  std::filesystem::create_directory(path);
  LocalNames n;
  // The folder at the path makes the write fail. remember still keeps the pair, so the name can be
  // looked up for as long as this object lives.
  n.remember(path, "aa", "kept");
  EXPECT_EQ(n.get("aa"), "kept");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(HexIdTest, NormalisesOrRefuses) {
  EXPECT_EQ(hex_id("  00112233445566778899AABBCCDDEEFF\n"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex_id("\u00a000112233445566778899aabbccddeeff\u3000"), "00112233445566778899aabbccddeeff");
  const std::string_view refused[] = {
      "00112233445566778899aabbccddeef",     // 31
      "00112233445566778899aabbccddeeff0",  // 33
      "00112233445566778899aabbccddeefg",
      "0011223344556677 8899aabbccddeeff",
      "",
  };
  // Spaces are trimmed only at the ends, so one inside the id is refused. Every refusal gives the
  // same kind and message, whatever was wrong with the text.
  for (auto text : refused) {
    auto r = hex_id(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind_name(), "other");
    EXPECT_EQ(r.error().message(), "invalid file ID");
  }
}

TEST(DisplayNameTest, LastComponentAsText) {
  EXPECT_EQ(display_name("/home/u/report.pdf"), "report.pdf");
  EXPECT_EQ(display_name("/home/u/Projects/"), "Projects");
  // A trailing slash or "/." is passed over to reach the folder's name, while the root and a final
  // ".." have no name to show and give an empty string.
  EXPECT_EQ(display_name("/home/u/Projects/."), "Projects");
  EXPECT_EQ(display_name("/"), "");
  EXPECT_EQ(display_name("/home/u/.."), "");
  // The byte e9 is not valid UTF-8 here, so it is replaced by U+FFFD, the bytes ef bf bd, and the
  // result can be used as text.
  EXPECT_EQ(display_name(std::string("/tmp/caf\xe9.txt")), "caf\xef\xbf\xbd.txt");
}

}  // namespace
