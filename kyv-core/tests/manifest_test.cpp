#include <gtest/gtest.h>

#include <string>

#include "kyv_core/manifest.hpp"

using kyv_core::manifest::FileEntry;
using kyv_core::manifest::Manifest;

namespace {

std::string from_text_error(std::string_view text) {
  auto m = Manifest::from_bytes(kyv_base::as_bytes(text));
  return m ? std::string("ok") : m.error().message();
}

std::string text_of(const kyv_base::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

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

TEST(Manifest, WritesOptionalFieldsInOrderAndOnlyWhenPresent) {
  Manifest m = Manifest::single_file("dossier \"Q3\".zip", 0);
  m.files[0].content_type = "application/vnd.kyv.folder+zip";
  m.classification = "";
  m.description = "line one\nline two";
  const std::string want =
      R"({"kyv_manifest":1,"files":[{"name":"dossier \"Q3\".zip","size":0,)"
      R"("content_type":"application/vnd.kyv.folder+zip"}],"classification":"","description":"line one\nline two"})";
  EXPECT_EQ(text_of(m.to_bytes().value()), want);
  EXPECT_EQ(Manifest::from_bytes(m.to_bytes().value()).value(), m);
  EXPECT_EQ(Manifest::single_file("x", 0).total_size(), 0u);
}

TEST(Manifest, ReaderIsLenientAboutUnknownKeysOnly) {
  struct Case {
    const char* text;
    std::string want;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(from_text_error(c.text), c.want) << c.text;
  // Malformed JSON: the parser's message with its position.
  const std::string bad = from_text_error(R"({"kyv_manifest":1,)");
  EXPECT_TRUE(bad.starts_with("invalid manifest: ")) << bad;
  EXPECT_NE(bad.find("line 1"), std::string::npos) << bad;
}

TEST(Manifest, FileNameSafety) {
  const std::string refused[] = {
      ".", "..", "...", "name ", "name.", "a/b", "a:b", "a\\b", "a\tb", "a\nb", std::string("a\0b", 3),
      "a\x7f" "b", "a\xc2\x85" "b", std::string(256, 'n'), "", "CON", "aux.txt", "LPT9.doc", "con.txt",
      "Nul", "lpt1.log", "com0", "PRN.tar.gz",
  };
  for (const auto& name : refused) {
    auto m = Manifest::single_file(name, 1).validate();
    ASSERT_FALSE(m) << name;
    EXPECT_TRUE(m.error().message().starts_with("invalid manifest: unsafe file name \"")) << m.error().message();
  }
  const std::string accepted[] = {
      std::string(255, 'n'), ".profile", "my report.pdf", "com10", "console.txt", "Übersicht – März.pdf",
      "日本語.txt", "lpt", "COMX.txt", "a..b",
  };
  for (const auto& name : accepted) EXPECT_TRUE(Manifest::single_file(name, 1).validate()) << name;

  // The name is shown quoted, with quotes, backslashes and control characters escaped.
  EXPECT_EQ(Manifest::single_file("a\\b\"\n", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "a\\b\"\n")");
  EXPECT_EQ(Manifest::single_file("x\x01.", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "x\u{1}.")");
  EXPECT_EQ(Manifest::single_file("aux.txt", 1).validate().error().message(),
            R"(invalid manifest: unsafe file name "aux.txt")");
}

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
