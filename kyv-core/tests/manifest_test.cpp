/*
 * Checks the JSON form of a manifest in both directions, and the rules for the names and texts in
 * it. Manifest::from_bytes parses, checks the types and then validates; to_bytes validates and
 * then writes a compact text with a fixed key order. Tables of inputs pin the exact messages,
 * because these carry the field path or the line and column that a user sees. The two directions
 * differ on purpose in one rule: bidirectional control characters in a file name stop sealing but
 * not reading. The tests share no state and touch no files.
 */
#include <gtest/gtest.h>

#include <string>

#include "kyv_core/manifest.hpp"

using kyv_core::manifest::FileEntry;
using kyv_core::manifest::Manifest;

namespace {

// Folds success and failure into one string, "ok" or the message, so a table can hold the expected
// outcome in one column.
std::string from_text_error(std::string_view text) {
  auto m = Manifest::from_bytes(kyv_base::as_bytes(text));
  return m ? std::string("ok") : m.error().message();
}

std::string text_of(const kyv_base::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// The text has no blanks and its keys are in writing order, so the encoder must reproduce it
// exactly. Absent optional fields stay absent and do not come back as null or empty strings.
TEST(Manifest, MinimalJsonRoundTripsByteForByte) {
  const std::string text = R"({"kyv_manifest":1,"files":[{"name":"report.pdf","size":1234}]})";
  auto m = Manifest::from_bytes(kyv_base::as_bytes(text));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Manifest::single_file("report.pdf", 1234));
  EXPECT_FALSE(m->files[0].content_type);
  EXPECT_FALSE(m->classification);
  EXPECT_FALSE(m->description);
  EXPECT_EQ(text_of(m->to_bytes().value()), text);
  EXPECT_EQ(m->total_size(), 1234u);
}

// Quotes are allowed in a file name and must be escaped in the output, as is the line break in the
// description.
TEST(Manifest, WritesOptionalFieldsInOrderAndOnlyWhenPresent) {
  Manifest m = Manifest::single_file("dossier \"Q3\".zip", 0);
  m.files[0].content_type = "application/vnd.kyv.folder+zip";
  // An empty string is still a present value and is written as "". Presence depends on the
  // optional, not on the length of the text.
  m.classification = "";
  m.description = "line one\nline two";
  const std::string want =
      R"({"kyv_manifest":1,"files":[{"name":"dossier \"Q3\".zip","size":0,)"
      R"("content_type":"application/vnd.kyv.folder+zip"}],"classification":"","description":"line one\nline two"})";
  EXPECT_EQ(text_of(m.to_bytes().value()), want);
  // Comparing the whole manifest also shows that an empty classification is read back as empty,
  // not as absent.
  EXPECT_EQ(Manifest::from_bytes(m.to_bytes().value()).value(), m);
  EXPECT_EQ(Manifest::single_file("x", 0).total_size(), 0u);
}

// Unknown keys are skipped at both levels, whatever their value, and null is accepted for an
// optional field. Missing, repeated or wrongly typed known keys are refused.
TEST(Manifest, ReaderIsLenientAboutUnknownKeysOnly) {
  struct Case {
    const char* text;
    std::string want;
  };
  // Number limits: 4294967296 is 2^32, one more than a 32-bit version can hold, and -1 does not
  // fit an unsigned size, yet -0 is accepted as zero. Type and range errors inside the object end
  // with the path of the field, such as files[0].size. A content_type at the top level counts as
  // unknown, because it belongs to a file entry.
  const Case cases[] = {
      {R"({"kyv_manifest":1,"extra":[1,{}],"files":[{"name":"a","size":1,"mtime":5}],"classification":null})", "ok"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":1}],"description":null,"content_type":"x"})", "ok"},
      {R"({"kyv_manifest":1})", "invalid manifest: missing field `files`"},
      {R"({"files":[{"name":"a","size":1}]})", "invalid manifest: missing field `kyv_manifest`"},
      {R"({"kyv_manifest":1,"files":[{"size":1}]})", "invalid manifest: missing field `name`"},
      {R"({"kyv_manifest":1,"files":[{"name":"a"}]})", "invalid manifest: missing field `size`"},
      {R"({"kyv_manifest":1,"kyv_manifest":1,"files":[{"name":"a","size":1}]})",
       "invalid manifest: duplicate field `kyv_manifest`"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","name":"b","size":1}]})", "invalid manifest: duplicate field `name`"},
      {R"({"kyv_manifest":2,"files":[{"name":"a","size":1}]})", "invalid manifest: unsupported manifest version 2"},
      {R"({"kyv_manifest":1,"files":[]})", "invalid manifest: KYV 1.0 manifests carry exactly one file"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":1},{"name":"b","size":2}]})",
       "invalid manifest: KYV 1.0 manifests carry exactly one file"},
      {R"("manifest")", "invalid manifest: invalid type: a string, expected struct Manifest"},
      {R"({"kyv_manifest":1,"files":{"name":"a"}})", "invalid manifest: invalid type: an object, expected a sequence at files"},
      {R"({"kyv_manifest":1,"files":[7]})",
       "invalid manifest: invalid type: integer `7`, expected struct FileEntry at files[0]"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":-1}]})",
       "invalid manifest: invalid value: integer `-1`, expected an unsigned 64-bit integer at files[0].size"},
      {R"({"kyv_manifest":4294967296,"files":[{"name":"a","size":1}]})",
       "invalid manifest: invalid value: integer `4294967296`, expected an unsigned 32-bit integer at kyv_manifest"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":1}],"description":5})",
       "invalid manifest: invalid type: integer `5`, expected a string at description"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":-0}]})", "ok"},
      {R"({"kyv_manifest":1,"files":[{"name":"a","size":1.5}]})",
       "invalid manifest: invalid type: floating point `1.5`, expected an unsigned 64-bit integer at files[0].size"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text_error(c.text), c.want) << c.text;
  // Malformed JSON: the parser's message with its position.
  const std::string bad = from_text_error(R"({"kyv_manifest":1,)");
  EXPECT_TRUE(bad.starts_with("invalid manifest: ")) << bad;
  EXPECT_NE(bad.find("line 1"), std::string::npos) << bad;
}

TEST(Manifest, JsonSyntax) {
  // The argument is raw JSON and brings its own quotes, so it can also be a number, a broken
  // literal or an unterminated string.
  const auto with_name = [](std::string_view name_json) {
    return R"({"kyv_manifest":1,"files":[{"name":)" + std::string(name_json) + R"(,"size":1}]})";
  };
  // Escapes decode to the name they spell.
  const std::pair<const char*, std::string> decoded[] = {
      {R"("a\"b")", "a\"b"},
      {R"("\u00dcber.txt")", "\xc3\x9c" "ber.txt"},
      {R"("\ud83d\ude00.png")", "\xf0\x9f\x98\x80.png"},
      {R"("x\\y\/z\b")", "x\\y/z\b"},  // decoded, then refused by the name rule
  };
  // The surrogate pair d83d de00 combines to U+1F600: 0x10000 + (0x3d << 10) + 0x200. It must come
  // out as one four-byte UTF-8 sequence, not as two halves.
  for (const auto& [json_text, want] : decoded) {
    auto m = Manifest::from_bytes(kyv_base::as_bytes(with_name(json_text)));
    // A name that decodes properly can still be unsafe, such as the one with a slash and a
    // backspace. Reading must then fail with the same error that validate() gives, which shows
    // that the rule sees the decoded name, not the escaped text.
    if (!Manifest::single_file(want, 1).validate()) {
      ASSERT_FALSE(m) << json_text;
      EXPECT_EQ(m.error(), Manifest::single_file(want, 1).validate().error());
      continue;
    }
    ASSERT_TRUE(m) << json_text << ": " << m.error().message();
    EXPECT_EQ(m->files[0].name, want);
  }
  // Malformed texts are refused with a position, never quoting the text.
  const std::string refused[] = {
      with_name(R"("a\x")"), with_name(R"("\ud83d")"), with_name(R"("\ude00")"), with_name("\"a\tb\""),
      with_name("\"a\xff\""), with_name(R"("a)"),       with_name("01"),         with_name("-"),
      with_name("1."),       with_name("tru"),          with_name("1e999"),      with_name(R"("a"} x)"),
      std::string(129, '[') + std::string(129, ']'),   R"({"kyv_manifest":1 "files":[]})", "",
  };
  for (const auto& text : refused) {
    const auto msg = from_text_error(text);
    EXPECT_TRUE(msg.starts_with("invalid manifest: invalid JSON: ")) << text << ": " << msg;
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg;
  }
  // 128 levels of nesting are still parsed and fail on type alone. The 129 levels in the table
  // above are refused by the parser, which bounds its depth.
  EXPECT_EQ(from_text_error(std::string(128, '[') + std::string(128, ']')),
            "invalid manifest: invalid type: an array, expected struct Manifest");
  // Columns count from 1: the fourth line has 4 blanks, and the opening quote of "size", where a
  // comma was expected, is character 18.
  EXPECT_EQ(from_text_error("{\n  \"kyv_manifest\": 1,\n  \"files\": [\n    {\"name\": \"a\" \"size\": 1}]}"),
            "invalid manifest: invalid JSON: expected ',' or '}' at line 4 column 18");
}

// The four controls tried are the ends of two ranges, U+202A to U+202E and U+2066 to U+2069.
TEST(Manifest, BidiControlsRefusedWhenSealingOnly) {
  // "invoice<RLO>fdp.exe" displays as "invoiceexe.pdf".
  for (const char* control : {"\u202a", "\u202e", "\u2066", "\u2069"}) {
    const std::string name = std::string("invoice") + control + "fdp.exe";
    auto sealed = Manifest::single_file(name, 1).to_bytes();
    ASSERT_FALSE(sealed) << name;
    // The control is shown as an escape, so the message itself is not reordered when displayed.
    EXPECT_TRUE(sealed.error().message().starts_with(R"(invalid manifest: unsafe file name "invoice\u{)"))
        << sealed.error().message();
    // Stored artifacts stay readable.
    const std::string stored = R"({"kyv_manifest":1,"files":[{"name":")" + name + R"(","size":1}]})";
    auto read = Manifest::from_bytes(kyv_base::as_bytes(stored));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->files[0].name, name);
  }
  EXPECT_EQ(Manifest::single_file("invoice\u202efdp.exe", 1).to_bytes().error().message(),
            R"(invalid manifest: unsafe file name "invoice\u{202e}fdp.exe")");
  // The neighbours of both ranges are ordinary characters.
  for (const char* other : {"\u2029", "\u202f", "\u2065", "\u206a", "\u200f"})
    EXPECT_TRUE(Manifest::single_file(std::string("a") + other + "b", 1).to_bytes()) << other;
}

// A name must be usable as a plain file name on common systems: no separators, control characters,
// trailing dot or blank, and no reserved device name.
TEST(Manifest, FileNameSafety) {
  const std::string refused[] = {
      ".", "..", "...", "name ", "name.", "a/b", "a:b", "a\\b", "a\tb", "a\nb", std::string("a\0b", 3),
      "a\x7f" "b", "a\xc2\x85" "b", std::string(256, 'n'), "", "CON", "aux.txt", "LPT9.doc", "con.txt",
      "Nul", "lpt1.log", "com0", "PRN.tar.gz",
  };
  // Device names are refused in any case and with any extension: PRN.tar.gz is judged by the part
  // before its first dot. The embedded zero byte needs an explicit length, or the string would end
  // at "a".
  for (const auto& name : refused) {
    auto m = Manifest::single_file(name, 1).validate();
    ASSERT_FALSE(m) << name;
    EXPECT_TRUE(m.error().message().starts_with("invalid manifest: unsafe file name \"")) << m.error().message();
  }
  const std::string accepted[] = {
      std::string(255, 'n'), ".profile", "my report.pdf", "com10", "console.txt", "Übersicht – März.pdf",
      "日本語.txt", "lpt", "COMX.txt", "a..b",
  };
  // Near misses of the refusals: 255 bytes where 256 is too long, com10 and lpt beside com0 and
  // lpt1, and dots inside a name or at its start.
  for (const auto& name : accepted) EXPECT_TRUE(Manifest::single_file(name, 1).validate()) << name;

  // The name is shown quoted, with quotes, backslashes and control characters escaped.
  EXPECT_EQ(Manifest::single_file("a\\b\"\n", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "a\\b\"\n")");
  // Control characters without a short escape are shown as hex without leading zeros.
  EXPECT_EQ(Manifest::single_file("x\x01.", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "x\u{1}.")");
  EXPECT_EQ(Manifest::single_file("aux.txt", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "aux.txt")");
}

// A description may hold line breaks but not tabs, and 4096 characters but not 4097. The bytes c2
// 9f are U+009F, a control character above the ASCII range, so the check has to decode UTF-8 and
// not just look at single bytes.
TEST(Manifest, OptionalTextRules) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"description", std::string(4096, 'd'), true},  {"description", std::string(4097, 'd'), false},
      {"description", "one\ntwo", true},               {"description", "one\ttwo", false},
      {"description", "\xc2\x9f", false},              {"description", "", true},
      {"classification", "secret\r", false},           {"classification", "Vertraulich – intern", true},
      {"content_type", "text/plain\x7f", false},       {"content_type", "application/pdf", true},
  };
  for (const auto& c : cases) {
    Manifest m = Manifest::single_file("a.txt", 3);
    const std::string what = c.what;
    // The name picks the field to set and is also the last word of the expected message. A name
    // other than the first two falls through to content_type.
    if (what == "description") m.description = c.text;
    else if (what == "classification") m.classification = c.text;
    else m.files[0].content_type = c.text;
    auto r = m.validate();
    EXPECT_EQ(r.has_value(), c.ok) << what << " " << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid manifest: invalid " + what);
    }
    // to_bytes validates too.
    EXPECT_EQ(m.to_bytes().has_value(), c.ok);
  }
}
