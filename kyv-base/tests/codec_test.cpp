#include <gtest/gtest.h>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/ct.hpp"

using namespace kyv_base;

TEST(Hex, RoundTripAndCase) {
  Bytes b = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10"), b);
  EXPECT_EQ(hex_decode("00ABff10", HexCase::Lower), std::nullopt);
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Base64, StrictStandardForm) {
  struct Case { const char* text; std::optional<std::string> plain; };
  const Case cases[] = {
      {"", std::string("")},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"Zg", std::nullopt},        // missing padding
      {"Zh==", std::nullopt},      // non-zero trailing bits
      {"Zm9=", std::nullopt},      // non-zero trailing bits
      {"Zm 9v", std::nullopt},     // whitespace
      {"Zm9v\n", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm-v", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    if (!c.plain) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.plain);
      EXPECT_EQ(base64_encode(*got), c.text);
    }
  }
}

TEST(Base64, UrlForm) {
  Bytes b = {0xfb, 0xff};
  EXPECT_EQ(base64url_encode(b), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), b);
  EXPECT_EQ(base64url_decode("-_8="), std::nullopt);
  EXPECT_EQ(base64url_decode("-_9"), std::nullopt);
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a(as_bytes("key"));
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(ct_equal(b, as_bytes("key")));
  EXPECT_FALSE(ct_equal(b, as_bytes("kez")));
  EXPECT_FALSE(ct_equal(b, as_bytes("ke")));
}
