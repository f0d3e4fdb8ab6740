#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kyv_base/json_record.hpp"
#include "kyv_core/wiped_json.hpp"

namespace {

// An object of `n` members "k0".."k{n-1}", with `again` (if any) added at the end.
std::string members(std::size_t n, std::string_view again = {}) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (!again.empty()) text += ",\"" + std::string(again) + "\":0";
  return text + "}";
}

// What a reader made of `text`: the tree written out, or that it was refused.
template <class Doc>
std::string tree_or_refusal(const kyv_base::json::Result<Doc>& doc) {
  if (!doc) return doc.error().message().starts_with("invalid JSON: ") ? "refused" : doc.error().message();
  return doc->root().dump();
}

std::string outcome(std::string_view text) {
  auto doc = kyv_core::detail::parse_wiped_located(text);
  if (doc) return "ok " + std::to_string(doc->root().size());
  return doc.error().message() + (doc.error().path().empty() ? "" : " at " + doc.error().path());
}

}  // namespace

// Small objects are searched member by member, larger ones through a set: both find the same
// repeats and no others.
TEST(WipedJson, RepeatedNamesAreFoundInObjectsOfEverySize) {
  const struct {
    std::string text, want;
  } cases[] = {
      {members(2, "k0"), "duplicate field `k0` at k0"},
      {members(15, "k14"), "duplicate field `k14` at k14"},
      {members(16, "k0"), "duplicate field `k0` at k0"},
      {members(17, "k16"), "duplicate field `k16` at k16"},
      {members(5000, "k2500"), "duplicate field `k2500` at k2500"},
      {members(16), "ok 16"},
      {members(17), "ok 17"},
      {members(5000), "ok 5000"},
      {R"({"req":)" + members(40, "k7") + "}", "duplicate field `k7` at req.k7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text.substr(0, 60);
}

// Both readers give the same tree, or both refuse, on numbers at the edges of a double's range,
// on NUL bytes (the library's lexer would end the input there) and on a byte-order mark (which
// the library's lexer would skip at the start).
TEST(WipedJson, SameAnswersAsTheStrictReader) {
  using namespace std::string_literals;
  const std::string zeros(400, '0');
  const struct {
    std::string text, want;
  } cases[] = {
      {"1e400", "refused"},
      {"-1e400", "refused"},
      {"1e309", "refused"},
      {"1" + zeros + "e-1", "refused"},
      {"0.00001e400", "refused"},
      {"1e99999999999999999999999", "refused"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"6E-1111", "0.0"},
      {"[1e-400,2]", "[0.0,2]"},
      {"0." + zeros + "1", "0.0"},
      {"0." + zeros + "1e10", "0.0"},
      {"1" + zeros + "e-800", "0.0"},
      {"1e-99999999999999999999999", "0.0"},
      {"2.4703282292062327e-324", "0.0"},
      {"2.4703282292062328e-324", "5e-324"},
      {"1e-320", "1e-320"},
      {"0e99999", "0.0"},
      {"{\"a\":1}\0"s, "refused"},
      {"{\"a\":1}\0{\"b\":2}"s, "refused"},
      {"1 \0"s, "refused"},
      {"\0{\"a\":1}"s, "refused"},
      {"[1,\0 2]"s, "refused"},
      {"\"a\0b\""s, "refused"},
      // A byte-order mark is no part of a JSON text, at its start or anywhere else.
      {"\xEF\xBB\xBF{\"a\":1}", "refused"},
      {"\xEF\xBB\xBF", "refused"},
      {" \xEF\xBB\xBF{}", "refused"},
      {"{}\xEF\xBB\xBF", "refused"},
      {"\"\xEF\xBB\xBF\"", "\"\xEF\xBB\xBF\""},
  };
  for (const auto& c : cases) {
    const auto label = c.text.substr(0, 40);
    EXPECT_EQ(tree_or_refusal(kyv_base::json::parse(c.text)), c.want) << label;
    EXPECT_EQ(tree_or_refusal(kyv_core::detail::parse_wiped(c.text)), c.want) << label;
  }
}
