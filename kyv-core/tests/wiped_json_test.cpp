#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/wiped_json.hpp"

namespace {

// An object of `n` members "k0".."k{n-1}", with `again` (if any) added at the end.
std::string members(std::size_t n, std::string_view again = {}) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (!again.empty()) text += ",\"" + std::string(again) + "\":0";
  return text + "}";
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
