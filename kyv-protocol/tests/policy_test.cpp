/*
 * Pins the outcome of checking, reading and writing an access policy, down to the message text.
 * Validation cases change a copy of one small valid policy or build one directly, and cases that
 * break two rules fix which one is reported first. The JSON tests go from text to Policy and back
 * to text, so key order, defaults and refusals are compared as strings. Reading and validating are
 * separate steps: "{}" reads without error, although validate() refuses the same empty policy.
 */
#include <gtest/gtest.h>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/policy.hpp"

using namespace kyv_protocol::policy;

namespace {

// Gives n distinct strings, so entries(3, "u") is u0, u1, u2, and n = 0 gives an empty list.
std::vector<std::string> entries(std::size_t n, const char* prefix) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

std::string validation(const Policy& p) {
  auto r = p.validate();
  return r ? "ok" : r.error();
}

}  // namespace

TEST(Policy, Validate) {
  Policy group;
  group.allow_groups = {"staff"};
  // Works on a copy of group, so a change made for one case cannot leak into the next.
  auto with = [&](auto change) {
    Policy p = group;
    change(p);
    return p;
  };
  struct Case { const char* what; Policy p; std::string want; };
  // The size limit counts the three lists together: 300 + 300 + 424 = 1024 passes and 1025 fails,
  // however the entries are spread. The double faults fix the order: nobody allowed, then size,
  // then max age, then the time window. The start must lie strictly below the end, so 100 to 100
  // fails, while either bound may stand alone.
  const Case cases[] = {
      {"empty", Policy{}, "policy must allow at least one user or group"},
      {"acr alone", with([](Policy& p) { p.allow_groups.clear(); p.require_acr = {"mfa"}; }),
       "policy must allow at least one user or group"},
      {"first check first", with([](Policy& p) { p.allow_groups.clear(); p.max_age_secs = 0; }),
       "policy must allow at least one user or group"},
      {"one group", group, "ok"},
      {"one user", Policy{{"sub-1"}, {}, {}, {}, {}, {}}, "ok"},
      {"1024 entries", Policy{entries(300, "u"), entries(300, "g"), entries(424, "a"), {}, {}, {}}, "ok"},
      {"1025 entries", Policy{entries(300, "u"), entries(300, "g"), entries(425, "a"), {}, {}, {}}, "policy too large"},
      {"1025 mostly acr", Policy{{}, {"g"}, entries(1024, "a"), {}, {}, {}}, "policy too large"},
      {"max age 0", with([](Policy& p) { p.max_age_secs = 0; }), "max_age_secs must be positive"},
      {"max age -5", with([](Policy& p) { p.max_age_secs = -5; }), "max_age_secs must be positive"},
      {"max age 1", with([](Policy& p) { p.max_age_secs = 1; }), "ok"},
      {"too large before max age", with([](Policy& p) { p.require_acr = entries(1024, "a"); p.max_age_secs = 0; }),
       "policy too large"},
      {"window equal", with([](Policy& p) { p.not_before = 100; p.not_after = 100; }),
       "not_before must be before not_after"},
      {"window reversed", with([](Policy& p) { p.not_before = 5; p.not_after = -5; }),
       "not_before must be before not_after"},
      {"window ok", with([](Policy& p) { p.not_before = -5; p.not_after = 5; }), "ok"},
      {"start only", with([](Policy& p) { p.not_before = 100; }), "ok"},
      {"end only, in the past", with([](Policy& p) { p.not_after = 1; }), "ok"},
      {"max age before window", with([](Policy& p) { p.max_age_secs = 0; p.not_before = 2; p.not_after = 1; }),
       "max_age_secs must be positive"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation(c.p), c.want) << c.what;
}

TEST(Policy, JsonForm) {
  auto empty = read_policy("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Policy{});
  // Writing emits the six keys in a fixed order even when unset: lists as [] and absent numbers as
  // null.
  EXPECT_EQ(write_policy(*empty),
            R"({"allow_users":[],"allow_groups":[],"require_acr":[],"max_age_secs":null,"not_before":null,"not_after":null})");

  // The keys come in another order and not_before is an explicit null, which counts as absent; a
  // null list is refused below.
  auto full = read_policy(
      R"({"not_after":200,"allow_groups":["g"],"max_age_secs":86400,"not_before":null,"allow_users":["u1","u1"],"require_acr":["mfa"]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->allow_users, (std::vector<std::string>{"u1", "u1"}));  // entries kept as given
  EXPECT_EQ(write_policy(*full),
            R"({"allow_users":["u1","u1"],"allow_groups":["g"],"require_acr":["mfa"],"max_age_secs":86400,"not_before":null,"not_after":200})");

  struct Case { const char* text; const char* want; };
  // A number with a fraction or an exponent is floating point even when its value is whole, so 1e3
  // is refused although it equals 1000. 9223372036854775808 is 2^63, one above the largest signed
  // 64-bit value.
  const Case refused[] = {
      {R"({"allow_user":["a"]})",
       "unknown field `allow_user`, expected one of `allow_users`, `allow_groups`, `require_acr`, `max_age_secs`, "
       "`not_before`, `not_after`"},
      {R"({"allow_users":null})", "invalid type: null, expected an array"},
      {R"({"allow_users":"a"})", "invalid type: a string, expected an array"},
      {R"({"allow_users":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"max_age_secs":86400.5})", "invalid type: floating point `86400.5`, expected a signed 64-bit integer"},
      {R"({"max_age_secs":1e3})", "invalid type: floating point `1000`, expected a signed 64-bit integer"},
      {R"({"not_before":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {R"({"allow_groups":["a"],"allow_groups":["b"]})", "duplicate field `allow_groups`"},
  };
  for (const auto& c : refused) {
    auto r = read_policy(c.text);
    // Stops the test on an unexpected success, because the next line asks for an error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  // The interface hands over an already parsed value; the same rules hold.
  auto doc = kyv_base::json::parse(R"({"allow_groups":["g"],"x":1})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(Policy::read_json(doc->root()));
  // -2^63 is the lowest 64-bit value and still fits, unlike +2^63 in the table above.
  EXPECT_EQ(read_policy(R"({"not_before":-9223372036854775808})")->not_before, INT64_MIN);
}

TEST(Policy, MapOfPolicies) {
  auto m = read_policy_map(R"({"zeta":{"allow_users":["z"]},"alpha":{"allow_groups":["a"]}})");
  ASSERT_TRUE(m);
  // The names go in as zeta, alpha and come out as alpha, zeta: the output follows the names, not
  // the input.
  EXPECT_EQ(write_policy_map(*m),
            R"({"alpha":{"allow_users":[],"allow_groups":["a"],"require_acr":[],"max_age_secs":null,"not_before":null,"not_after":null},)"
            R"("zeta":{"allow_users":["z"],"allow_groups":[],"require_acr":[],"max_age_secs":null,"not_before":null,"not_after":null}})");
  // A name given twice keeps the last policy; inside a policy a repeated key is still refused.
  auto twice = read_policy_map(R"({"p":{"allow_users":["first"]},"q":{},"p":{"allow_users":["last"]}})");
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(twice->size(), 2u);
  // The later policy replaces the earlier one whole; the two user lists are not merged.
  EXPECT_EQ(twice->at("p").allow_users, std::vector<std::string>{"last"});
  auto inner = read_policy_map(R"({"p":{"allow_users":[],"allow_users":[]}})");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "duplicate field `allow_users`");
  EXPECT_EQ(write_policy_map(*read_policy_map("{}")), "{}");
  EXPECT_FALSE(read_policy_map("[]"));
  // A fault inside one policy fails the reading of the whole map.
  EXPECT_FALSE(read_policy_map(R"({"p":{"bad":1}})"));
}
