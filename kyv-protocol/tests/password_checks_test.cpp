#include <gtest/gtest.h>

#include <string>

#include "kyv_protocol/email_account.hpp"

using namespace kyv_protocol::email_account;

namespace {

const std::string kMinHint = "Use at least 12 characters.";
const std::string kMaxHint = "Use at most 128 characters.";
const std::string kNameHint = "Don't build it from your name or email address.";
const std::string kMoreWords = "Add another word or two; uncommon words are best.";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A long password without dictionary words, runs or repeats; `n` characters, ASCII.
std::string strong(std::size_t n) {
  static constexpr std::string_view kChars = "q7W!zR2#kV9$mX4%tB6&yN8*hJ3(uF5)";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[(i * 7 + i / kChars.size()) % kChars.size()];
  return out;
}

}  // namespace

TEST(ValidName, Table) {
  struct Case { std::string name; bool ok; };
  const Case cases[] = {
      {"Ada", true},
      {"  Ada  ", true},
      {"\tAda\u0085", true},  // white space at the ends is trimmed, U+0085 included
      {"O'Brien-Smith", true},
      {"Zoë Ñúñez", true},
      {"Jean\u00a0Luc", true},  // no-break space inside is not a control character
      {"", false},
      {"   ", false},
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {" " + repeat("a", 64) + " ", true},
      {repeat("é", 64), true},  // one character, two bytes
      {repeat("é", 65), false},
      {repeat("\U0001F600", 64), true},
      {"a@b", false},
      {"<Ada", false},
      {"Ada>", false},
      {"Ada \"Al\"", false},
      {"Ada\\", false},
      {"Ada\tLove", false},
      {"Ada\u0085Love", false},
      {"Ada\x7fLove", false},
      {"Ada\u009fLove", false},
      {std::string("Ada\0Love", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.ok) << c.name;
}

TEST(PasswordStrength, LengthLimits) {
  // Over 128 characters: only the maximum hint, however strong; the estimator does not run.
  for (const std::string& p : {strong(129), repeat("é", 129), strong(1000)}) {
    const auto s = password_strength(p, {"someone@example.com"});
    EXPECT_EQ(s, (PasswordStrength{0, false, {kMaxHint}})) << p.size();
  }
  // 128 characters, counted as code points, are rated normally.
  for (const std::string& p : {strong(128), repeat("ü7", 64)}) {
    const auto s = password_strength(p, {});
    EXPECT_EQ(s.score, 4) << p;
    EXPECT_TRUE(s.ok) << p;
    EXPECT_TRUE(s.feedback.empty()) << p;
  }
  EXPECT_EQ(password_strength("", {"a@b.example"}), (PasswordStrength{0, false, {kMinHint}}));
  // Strong but short: the estimator's score stands, yet it may not be used.
  const auto s11 = password_strength("xK#9vQ!2mZ@", {});
  EXPECT_EQ(s11.score, 4);
  EXPECT_FALSE(s11.ok);
  ASSERT_FALSE(s11.feedback.empty());
  EXPECT_EQ(s11.feedback.front(), kMinHint);
  const auto s12 = password_strength(strong(12), {});
  EXPECT_GE(s12.score, 3);
  EXPECT_TRUE(s12.ok);
}

TEST(PasswordStrength, ResidueOfNamesAndAddress) {
  struct Case { const char* what; std::string password; std::vector<std::string> inputs; bool capped; };
  const Case cases[] = {
      // first.last.digits+symbol from the address's own parts: only four digits remain.
      {"address parts", "ada.lovelace.1815!", {"ada.lovelace@example.com"}, true},
      {"whole address", "ada.lovelace@example.com1!", {"ada.lovelace@example.com"}, true},
      {"domain and ending", "examplecomexample12", {"ada.lovelace@example.com"}, true},
      {"names", "AdaLovelace1815#", {"x@y.example", "Ada", "Lovelace"}, true},
      {"same text, no inputs", "ada.lovelace.1815!", {}, false},
      // Lower-cased with the Unicode rules on both sides.
      {"non-ASCII name", "ÉLODIE.élodie.12!", {"Élodie"}, true},
      // A short input is still a word once trimmed; its parts under 3 characters are not.
      {"short input", "ABABABAB1234!!", {"  Ab  "}, true},
      {"short parts dropped", "abcdabcdabcd99!!", {"ab cd"}, false},
      // Few letters or digits in all, with or without inputs.
      {"symbols", "#4%^&*(k)_+=", {}, true},
  };
  for (const auto& c : cases) {
    const auto s = password_strength(c.password, c.inputs);
    ASSERT_FALSE(s.feedback.empty() && c.capped) << c.what;
    if (c.capped) {
      EXPECT_LE(s.score, 2) << c.what;
      EXPECT_FALSE(s.ok) << c.what;
      EXPECT_EQ(s.feedback.front(), kNameHint) << c.what;
    } else {
      EXPECT_TRUE(s.feedback.empty() || s.feedback.front() != kNameHint) << c.what;
    }
  }
  // Under 12 characters the length hint comes first instead of the name hint.
  const auto shorter = password_strength("ada1815!", {"Ada"});
  EXPECT_LE(shorter.score, 2);
  ASSERT_FALSE(shorter.feedback.empty());
  EXPECT_EQ(shorter.feedback.front(), kMinHint);
  for (const auto& f : shorter.feedback) EXPECT_NE(f, kNameHint);
}

TEST(PasswordStrength, EstimatorFeedback) {
  // A weak password with nothing specific to say gets the general advice, and only then.
  const auto words = password_strength("monkeydragon", {});
  EXPECT_LT(words.score, 3);
  EXPECT_EQ(words.feedback, std::vector<std::string>{kMoreWords});
  // The estimator's warning comes before its suggestions, after our length hint.
  const auto keys = password_strength("qwertyuiop", {});
  EXPECT_FALSE(keys.ok);
  ASSERT_GE(keys.feedback.size(), 2u);
  EXPECT_EQ(keys.feedback[0], kMinHint);
  const auto run = password_strength("123456789012", {});
  EXPECT_EQ(run.score, 0);
  ASSERT_FALSE(run.feedback.empty());
  EXPECT_NE(run.feedback.front(), kMoreWords);
  // Strong passwords get no feedback.
  EXPECT_EQ(password_strength("correct horse battery staple", {}), (PasswordStrength{4, true, {}}));
}
