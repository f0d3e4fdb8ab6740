/*
 * Pins down the rules of the session file and of reading an expiry out of a token. Loading yields
 * a session or nothing, and a file it refuses is deleted; require turns the missing session into a
 * NotLoggedIn error. Load and require are handed the current time, so the tests use a fixed one
 * and the limits can be checked to the second.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "kyv_base/codec.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace session = kyv_client::session;
using session::Session;

constexpr std::uint64_t kNow = 1'800'000'000;

// The mode is set explicitly after writing, because the mode of a newly created file depends on
// the umask and an existing file would keep its old one.
void write(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

std::string text_of(std::int64_t exp) {
  return R"({"id_token":"a.b.c","issuer":"https://idp.example","sub":"alice","exp":)" + std::to_string(exp) + "}";
}

TEST(SessionFile, LoadDeletesWhatIsNotASession) {
  kyv_testing::TempDir dir;
  const auto path = dir.path / "session.json";
  // The smallest remaining time that loads: with 16 s left the session is accepted, while the row
  // with 15 s left is refused.
  const std::int64_t ok = static_cast<std::int64_t>(kNow) + 16;
  const std::string good = text_of(ok);
  // JSON allows trailing spaces, so padding changes the size and nothing else: 65536 bytes load,
  // 65537 do not.
  auto padded = [&](std::size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool loads;
  };
  // Rows that add a key first cut off the closing brace. The hand-written rows use 1900000000,
  // which lies after kNow, so they fail for their shape or type and not for their expiry.
  const Case cases[] = {
      {"good", good, 0600, true},
      {"read-only", good, 0400, true},
      {"group readable", good, 0640, false},
      {"others readable", good, 0604, false},
      {"exactly 64 KiB", padded(65536), 0600, true},
      {"one byte more", padded(65537), 0600, false},
      {"unknown key", good.substr(0, good.size() - 1) + R"(,"extra":1})", 0600, false},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"sub":"bob"})", 0600, false},
      {"no sub", R"({"id_token":"a","issuer":"i","exp":1900000000})", 0600, false},
      {"exp a string", R"({"id_token":"a","issuer":"i","sub":"s","exp":"1900000000"})", 0600, false},
      {"exp with a fraction", R"({"id_token":"a","issuer":"i","sub":"s","exp":1900000000.0})", 0600, false},
      {"trailing bytes", good + "x", 0600, false},
      {"not JSON", "nope", 0600, false},
      {"expires in 15 s", text_of(static_cast<std::int64_t>(kNow) + 15), 0600, false},
      {"expired", text_of(static_cast<std::int64_t>(kNow) - 1), 0600, false},
  };
  for (const auto& c : cases) {
    write(path, c.text, c.mode);
    auto s = session::load(path, kNow);
    EXPECT_EQ(s.has_value(), c.loads) << c.name;
    // Checks the deletion: a file that loads stays, a refused one is gone, whatever the reason for
    // refusing it.
    EXPECT_EQ(std::filesystem::exists(path), c.loads) << c.name;
    if (s) {
      EXPECT_EQ(*s, (Session{"a.b.c", "https://idp.example", "alice", ok})) << c.name;
    }
  }
  // A missing file is simply no session; require says so and creates nothing.
  std::filesystem::remove(path);
  EXPECT_FALSE(session::load(path, kNow));
  auto r = session::require(path, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::NotLoggedIn);
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(SessionFile, SaveClearAndRequire) {
  kyv_testing::TempDir dir;
  // The folder \"deeper\" does not exist yet, so save has to create it.
  const auto path = dir.path / "deeper" / "session.json";
  const Session s{"h.p.s", "https://idp.example", "alice", static_cast<std::int64_t>(kNow) + 600};
  ::umask(0);
  // Saved with an empty umask, so the 0600 checked below must come from save itself. The mask is
  // set again before the first ASSERT, which could leave the test early.
  const auto saved = session::save(path, s);
  ::umask(022);
  ASSERT_TRUE(saved) << saved.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"id_token":"h.p.s","issuer":"https://idp.example","sub":"alice","exp":1800000600})");
  EXPECT_EQ(*session::require(path, kNow), s);
  // True means a file was removed; clearing again is no error and gives false.
  EXPECT_EQ(session::clear(path), true);
  EXPECT_EQ(session::clear(path), false);
}

// The expiry must be an integer literal that fits a signed 64-bit value. So 1.7e9 is refused
// although it is a whole number, and 9223372036854775808 is refused for being one above the
// maximum. A signature part is not needed. In the padding case, {\"exp\":12} is 10 bytes long, so
// plain base64 ends it with two equals signs.
TEST(SessionFile, TokenExp) {
  auto token = [](std::string_view payload) {
    return "e30." + kyv_base::base64url_encode(kyv_base::as_bytes(payload)) + ".sig";
  };
  EXPECT_EQ(session::token_exp(token(R"({"exp":1700000000,"sub":"a"})")), 1700000000);
  EXPECT_EQ(session::token_exp(token(R"({"exp":-5})")), -5);
  EXPECT_EQ(session::token_exp("x." + kyv_base::base64url_encode(kyv_base::as_bytes(R"({"exp":7})"))), 7);
  EXPECT_FALSE(session::token_exp(token(R"({"exp":1700000000.0})")));
  EXPECT_FALSE(session::token_exp(token(R"({"exp":1.7e9})")));
  EXPECT_FALSE(session::token_exp(token(R"({"exp":"1700000000"})")));
  EXPECT_FALSE(session::token_exp(token(R"({"exp":9223372036854775808})")));
  EXPECT_FALSE(session::token_exp(token(R"({"sub":"a"})")));
  EXPECT_FALSE(session::token_exp(token(R"([1])")));
  EXPECT_FALSE(session::token_exp("onepart"));
  EXPECT_FALSE(session::token_exp("a."));
  // Padding is refused.
  EXPECT_FALSE(session::token_exp("a." + kyv_base::base64_encode(kyv_base::as_bytes(R"({"exp":12})")) + ".s"));
}

}  // namespace
