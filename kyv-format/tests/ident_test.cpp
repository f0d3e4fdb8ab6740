/*
 * Checks which texts become identifiers, how a refusal names its field, and how identifiers
 * compare, hash and print. It also covers how I/O errors turn into format errors. The three ways
 * to build an identifier differ in how they fail: two return an error, and the one for literals
 * ends the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "kyv_format/error.hpp"
#include "kyv_format/ident.hpp"

using kyv_format::error::FormatError;
using kyv_format::error::IoError;
using kyv_format::ident::Identifier;

TEST(Identifier, AcceptsAndRefuses) {
  // 128 characters is the longest accepted length. A digit may come first, and punctuation may
  // come last though not first.
  const std::string ok[] = {
      "a", "7", "acme-corp.eu:team_1", std::string(128, 'z'), "ends-", "ends.", "0lead",
  };
  for (const auto& s : ok) {
    auto id = Identifier::new_(s);
    ASSERT_TRUE(id.has_value()) << s;
    EXPECT_EQ(id->as_str(), s);
    EXPECT_EQ(id->to_string(), s);
    EXPECT_EQ(fmt::format("{}", *id), s);
  }
  // The explicit length of 3 keeps the zero byte inside the string; without it the text would be a
  // valid "a".
  const std::string bad[] = {
      "", std::string(129, 'a'), "Acme", "-acme", ".acme", ":acme", "_acme", "acMe", "ac me", "ac/me",
      "ac@me", "caf\xc3\xa9", std::string("a\0b", 3), "a\x7f",
  };
  for (const auto& s : bad) {
    auto id = Identifier::new_(s);
    ASSERT_FALSE(id.has_value()) << s;
    // new_ is given no field name, so the message uses the general word "identifier".
    EXPECT_EQ(id.error().message(), "invalid identifier in identifier");
  }
}

TEST(Identifier, FromWireNamesTheField) {
  auto bad = Identifier::from_wire(kyv_base::as_bytes("Bad"), "recipient_org");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), FormatError::invalid_identifier("recipient_org"));
  EXPECT_EQ(bad.error().message(), "invalid identifier in recipient_org");
  auto good = Identifier::from_wire(kyv_base::as_bytes("globex"), "recipient_org");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, Identifier::literal("globex"));
}

TEST(Identifier, ComparesAndHashesByBytes) {
  auto a = Identifier::literal("alpha"), b = Identifier::literal("beta"), a2 = Identifier::literal("alpha");
  EXPECT_EQ(a, a2);
  EXPECT_LT(a, b);
  // a2 equals a and hashes alike, so three inserts leave two entries.
  std::unordered_set<Identifier> set{a, b, a2};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Identifier, LiteralAbortsOnInvalidText) {
  // The death test runs the call in a child process and looks for the given text in its error
  // output.
  EXPECT_DEATH((void)Identifier::literal("Not Valid"), "valid identifier");
}

TEST(MapEof, EndOfFileIsTruncatedOthersPassThrough) {
  // Only the end of the file becomes a truncation error; the permission error below stays wrapped,
  // with its original error still reachable.
  EXPECT_EQ(kyv_format::error::map_eof(IoError::end_of_file()), FormatError::truncated());
  const auto denied = IoError::from_errno(EACCES);
  EXPECT_EQ(denied.kind(), IoError::Kind::PermissionDenied);
  auto mapped = kyv_format::error::map_eof(denied);
  ASSERT_EQ(mapped.kind(), FormatError::Kind::Io);
  EXPECT_EQ(*mapped.io_error(), denied);
  EXPECT_EQ(mapped.message(), "I/O error: " + denied.message());
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::interrupted)).kind(),
            IoError::Kind::Interrupted);
}
