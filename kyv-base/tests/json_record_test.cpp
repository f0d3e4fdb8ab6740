/*
 * Pins down the behaviour of the JSON record layer by reading small documents into structs,
 * writing them back and comparing values, output text and error messages exactly. Text first goes
 * through a parse call, which refuses bad syntax, repeated keys, excess depth and, when asked, too
 * many values; a RecordReader then takes named fields out of the parsed root, and its finish()
 * reports what went wrong. RecordWriter makes the opposite trip from struct to text. The two
 * records declared first and their helper serve the earlier tests, while later ones declare small
 * readers of their own. Because messages are compared as whole strings, a change of wording in the
 * library shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "kyv_base/json_record.hpp"

using namespace kyv_base::json;

namespace {

// The nested record. Its read_json takes no mode, so it is strict wherever it is read, even inside
// a lenient Outer.
struct Inner {
  std::string name;
  std::optional<std::uint32_t> size;

  static Result<Inner> read_json(const Json& j) {
    RecordReader r(j);
    Inner v;
    // req and opt hand back plain values even when the field is bad, so the failure is held in the
    // reader and v means nothing until finish() has passed.
    v.name = r.req<std::string>("name");
    v.size = r.opt<std::uint32_t>("size");
    // finish() has to follow the last field call: the reader knows a field name only from those
    // calls, so a key asked for later would still count as unknown here.
    KYV_JSON_TRY(r.finish());
    return v;
  }
  void write_json(RecordWriter& w) const { w.field("name", name).field("size", size); }
  bool operator==(const Inner&) const = default;
};

// The outer record covers the field kinds that matter: a 64-bit integer, a boolean, a nested
// record, an array of records and an optional string.
struct Outer {
  std::uint64_t id = 0;
  bool flag = false;
  Inner inner;
  std::vector<Inner> items;
  std::optional<std::string> note;

  // The mode goes to this record's reader alone. The nested reads below name only the type Inner,
  // so nothing passes the mode on to them.
  static Result<Outer> read_json(const Json& j, Mode mode) {
    RecordReader r(j, mode);
    Outer v;
    // The order of these calls is also the order in which an unknown-field message lists the
    // expected names, so moving a line changes the text that the tests compare.
    v.id = r.req<std::uint64_t>("id");
    v.flag = r.req<bool>("flag");
    v.inner = r.req<Inner>("inner");
    v.items = r.req<std::vector<Inner>>("items");
    v.note = r.opt<std::string>("note");
    KYV_JSON_TRY(r.finish());
    return v;
  }
  static Result<Outer> read_json(const Json& j) { return read_json(j, Mode::Strict); }
  void write_json(RecordWriter& w) const {
    // The chain order fixes the key order of the output. Only note uses opt_field, so an empty
    // note vanishes while an empty Inner size is written as null.
    w.field("id", id).field("flag", flag).field("inner", inner).field("items", items).opt_field("note", note);
  }
};

// Folds both stages into one string, so a fault found by parse and one found by the record reader
// can be tested alike. The mode reaches only the second stage, and the error's path is dropped.
std::string error_of(std::string_view text, Mode mode = Mode::Strict) {
  auto doc = parse(text);
  if (!doc) return doc.error().message();
  auto r = Outer::read_json(doc->root(), mode);
  return r ? std::string("ok") : r.error().message();
}

// Shows an optional left out (inner has no size), one given (size 3) and one given as null (note).
constexpr const char* kValid =
    R"({"id":7,"flag":true,"inner":{"name":"a"},"items":[{"name":"b","size":3}],"note":null})";

}  // namespace

TEST(JsonRecord, ReadsNestedRecordAndWritesInFieldOrder) {
  auto r = read_text<Outer>(kValid);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 7u);
  EXPECT_TRUE(r->flag);
  // The extra parentheses keep the commas of the braced initialiser from splitting the macro's
  // arguments.
  EXPECT_EQ(r->inner, (Inner{"a", std::nullopt}));
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0], (Inner{"b", 3}));
  EXPECT_FALSE(r->note);
  // field() writes null for an empty optional; opt_field() leaves the key out.
  EXPECT_EQ(to_text(*r), R"({"id":7,"flag":true,"inner":{"name":"a","size":null},"items":[{"name":"b","size":3}]})");
  r->note = "n";
  // The expected tail is 12 characters long: a comma, six for the quoted key, a colon, three for
  // the quoted value and the closing brace.
  EXPECT_EQ(to_text(*r).substr(to_text(*r).size() - 12), R"(,"note":"n"})");
}

// Each case pairs a document with its full message. Two expected names are joined by "or", while a
// longer list starts with "one of".
TEST(JsonRecord, FixedMessages) {
  struct Case { const char* text; const char* message; };
  // In the last two cases the same faults swap places in the document and the message swaps with
  // them, although Outer asks for id before flag both times. The fault reported therefore depends
  // on the position in the text and not on the order of the reads.
  const Case cases[] = {
      {R"({"id":7,"flag":true,"inner":{"name":"a"},"items":[],"extra":1})",
       "unknown field `extra`, expected one of `id`, `flag`, `inner`, `items`, `note`"},
      {R"({"id":7,"flag":true,"inner":{"name":"a","x":1},"items":[]})",
       "unknown field `x`, expected `name` or `size`"},
      {R"({"id":7,"id":8,"flag":true,"inner":{"name":"a"},"items":[]})", "duplicate field `id`"},
      {R"({"id":7,"inner":{"name":"a"},"items":[]})", "missing field `flag`"},
      {R"({"id":7,"flag":true,"inner":{},"items":[]})", "missing field `name`"},
      // A misspelt key is reported as unknown before the missing one.
      {R"({"idd":7,"flag":true,"inner":{"name":"a"},"items":[]})",
       "unknown field `idd`, expected one of `id`, `flag`, `inner`, `items`, `note`"},
      // Faults are reported in document order.
      {R"({"flag":1,"zzz":0,"id":7,"inner":{"name":"a"},"items":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"zzz":0,"flag":1,"id":7,"inner":{"name":"a"},"items":[]})",
       "unknown field `zzz`, expected one of `id`, `flag`, `inner`, `items`, `note`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The wording for expected names has its own forms for one field and for none, which Inner and
// Outer cannot reach.
TEST(JsonRecord, SingleKnownFieldAndNoFields) {
  struct One {
    static Result<One> read_json(const Json& j) {
      // The value read next is thrown away; the call is there to make "only" a known name.
      RecordReader r(j);
      (void)r.opt<std::string>("only");
      KYV_JSON_TRY(r.finish());
      return One{};
    }
  };
  struct None {
    static Result<None> read_json(const Json& j) {
      // With no field call before finish(), each key in the object is unknown, and only an empty
      // object passes.
      KYV_JSON_TRY(RecordReader(j).finish());
      return None{};
    }
  };
  EXPECT_EQ(read_text<One>(R"({"b":1})").error().message(), "unknown field `b`, expected `only`");
  EXPECT_EQ(read_text<None>(R"({"b":1})").error().message(), "unknown field `b`, expected no fields");
  EXPECT_TRUE(read_text<None>("{}"));
}

TEST(JsonRecord, NullAndAbsent) {
  // An optional key may be absent or null; a required key given as null is a type error.
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a","size":null},"items":[]})"), "ok");
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[]})"), "ok");
  // The message is about the type and not about a missing field: the key is there, and null is not
  // an integer.
  EXPECT_EQ(error_of(R"({"id":null,"flag":false,"inner":{"name":"a"},"items":[]})"),
            "invalid type: null, expected an unsigned 64-bit integer");
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":null,"items":[]})"), "invalid type: null, expected an object");
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":null})"),
            "invalid type: null, expected an array");
  // Being optional excuses absence and null, not a value of the wrong type.
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[],"note":5})"),
            "invalid type: integer `5`, expected a string");
}

TEST(JsonRecord, DuplicatesAtAnyDepth) {
  const char* cases[] = {
      R"({"id":1,"flag":false,"inner":{"name":"a","name":"b"},"items":[]})",
      R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[{"name":"a","size":1,"size":2}]})",
      // Even inside a value nobody reads, and in lenient mode.
      R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[],"extra":[{"k":1,"k":1}]})",
  };
  for (const char* c : cases) {
    // Only parse runs here. It takes no record mode, so leniency has no way to let a repeated key
    // through.
    auto doc = parse(c);
    ASSERT_FALSE(doc) << c;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(doc.error().message().rfind("duplicate field `", 0), 0u) << doc.error().message();
  }
  // Equal keys in sibling objects are not duplicates.
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[{"name":"a"},{"name":"a"}]})"), "ok");
}

// Around the size where the keys seen so far stop being searched in place and go into a set.
TEST(JsonRecord, DuplicatesInObjectsOfAnySize) {
  // Builds an object with keys k0 to k(n-1), each holding its own number, and can repeat one key
  // at the end with the value -1. For example, n = 2 and again = 0 give {"k0":0,"k1":1,"k0":-1}.
  const auto object = [](std::size_t n, std::optional<std::size_t> again) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    if (again) s += ",\"k" + std::to_string(*again) + "\":-1";
    return s + "}";
  };
  // 15, 16 and 17 step across the switch one key at a time; 1 and 40 lie well to either side.
  for (std::size_t n : {1, 15, 16, 17, 40}) {
    EXPECT_TRUE(parse(object(n, std::nullopt))) << n;
    // Repeats the first, a middle and the last key, so a search that misses either end is caught.
    // For n = 1 all three are k0.
    for (std::size_t again : {std::size_t{0}, n / 2, n - 1}) {
      auto doc = parse(object(n, again));
      ASSERT_FALSE(doc) << n << " " << again;
      EXPECT_EQ(doc.error().message(), "duplicate field `k" + std::to_string(again) + "`");
    }
  }
  // Where the last of two equal keys wins, it does so in a large object too, once.
  auto doc = parse(object(40, 3), Duplicates::LastWinsAtTop);
  ASSERT_TRUE(doc) << doc.error().message();
  // The text holds 41 members, 40 distinct keys and one repeat, so a count of 41 would mean that
  // the earlier k3 was left in.
  EXPECT_EQ(object_size(doc->root()), 40u);
  EXPECT_EQ(find(doc->root(), "k3")->get<int>(), -1);
  // Cuts off the closing brace and adds a third k3. Its values are then 3, -1 and -2 in turn,
  // which checks that a key already replaced once can be replaced again.
  const std::string twice = object(40, 3).substr(0, object(40, 3).size() - 1) + ",\"k3\":-2}";
  auto again = parse(twice, Duplicates::LastWinsAtTop);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(object_size(again->root()), 40u);
  EXPECT_EQ(find(again->root(), "k3")->get<int>(), -2);
}

TEST(JsonRecord, ErrorPathNamesTheField) {
  auto r = read_text<Outer>(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[{"name":"a"},{"name":2}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `2`, expected a string");
  // The index counts from zero, so items[1] is the second element. The place is kept in path() and
  // stays out of the message.
  EXPECT_EQ(r.error().path(), "items[1].name");
}

TEST(JsonRecord, IntegerWidths) {
  // Each flag says whether the number can be read at that width; the limits are tested on both
  // sides, as with 255 and 256 for eight bits.
  struct Case { const char* value; bool u8_ok, u32_ok, u64_ok, i64_ok; };
  // The spelling decides as well as the value: 1.0 and 1e2 are whole numbers but are parsed as
  // floating point, so no integer width takes them.
  const Case cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"4294967295", false, true, true, true},
      {"4294967296", false, false, true, true},
      {"9223372036854775807", false, false, true, true},
      {"9223372036854775808", false, false, true, false},
      {"18446744073709551615", false, false, true, false},
      {"18446744073709551616", false, false, false, false},  // beyond 64 bits: parsed as a float
      {"-0", true, true, true, true},  // zero, whatever its sign
      {"-1", false, false, false, true},
      {"-9223372036854775808", false, false, false, true},
      {"1.0", false, false, false, false},
      {"1e2", false, false, false, false},
      {"-0.5", false, false, false, false},
      {"\"1\"", false, false, false, false},
      {"true", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.value);
    ASSERT_TRUE(doc) << c.value;
    // One parsed document serves all four widths, so parsing cannot depend on the type asked for
    // later.
    EXPECT_EQ(read<std::uint8_t>(doc->root()).has_value(), c.u8_ok) << c.value;
    EXPECT_EQ(read<std::uint32_t>(doc->root()).has_value(), c.u32_ok) << c.value;
    EXPECT_EQ(read<std::uint64_t>(doc->root()).has_value(), c.u64_ok) << c.value;
    EXPECT_EQ(read<std::int64_t>(doc->root()).has_value(), c.i64_ok) << c.value;
  }
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(*read_text<std::uint64_t>("-0"), 0u);
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // An integer outside the range is an "invalid value", while a number of another kind, such as
  // 1.0 below, is an "invalid type".
  EXPECT_EQ(read_text<std::uint32_t>("-1").error().message(),
            "invalid value: integer `-1`, expected an unsigned 32-bit integer");
  EXPECT_EQ(read_text<std::uint8_t>("256").error().message(),
            "invalid value: integer `256`, expected an unsigned 8-bit integer");
  EXPECT_EQ(read_text<std::uint64_t>("1.0").error().message(),
            "invalid type: floating point `1`, expected an unsigned 64-bit integer");
}

// A number too large for a double is refused; one too small to tell from zero is zero, with
// its sign. The wiping reader gives the same answers.
TEST(JsonRecord, NumbersBeyondTheDoubleRange) {
  // The largest double is about 1.8e308, so 1e309 is already too large. The bracketed case shows
  // that the rule holds below the root too.
  for (const char* t : {"1e400", "-1e400", "1e999", "[1e309]"}) {
    auto doc = parse(t);
    ASSERT_FALSE(doc) << t;
    EXPECT_TRUE(doc.error().message().starts_with("invalid JSON: ")) << doc.error().message();
  }
  // The last text lies just under half of the smallest positive double, about 4.94e-324, so it
  // rounds down to zero rather than up to that value.
  for (const char* t : {"1e-400", "6E-1111", "-1e-400", "2.4703282292062327e-324"}) {
    auto doc = parse(t);
    ASSERT_TRUE(doc) << t;
    ASSERT_TRUE(doc->root().is_number_float()) << t;
    EXPECT_EQ(doc->root().get<double>(), 0.0) << t;
    // 0.0 and -0.0 compare equal, so the check above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(doc->root().get<double>()), t[0] == '-') << t;
  }
}

TEST(JsonRecord, LenientModeSkipsUnknownKeysOnly) {
  // The unknown value may itself be an object with an array in it; it is passed over whole.
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a"},"items":[],"extra":{"any":[1,2]}})", Mode::Lenient),
            "ok");
  // Still refused in lenient mode: missing keys, bad types, duplicates.
  EXPECT_EQ(error_of(R"({"flag":false,"inner":{"name":"a"},"items":[],"extra":1})", Mode::Lenient),
            "missing field `id`");
  // Both values are 1, so a repeated key is refused even when the copies agree.
  EXPECT_EQ(error_of(R"({"id":1,"id":1,"flag":false,"inner":{"name":"a"},"items":[]})", Mode::Lenient),
            "duplicate field `id`");
  EXPECT_EQ(error_of(R"({"id":"1","flag":false,"inner":{"name":"a"},"items":[]})", Mode::Lenient),
            "invalid type: a string, expected an unsigned 64-bit integer");
  // Leniency belongs to one record, not to the records inside it.
  EXPECT_EQ(error_of(R"({"id":1,"flag":false,"inner":{"name":"a","x":0},"items":[]})", Mode::Lenient),
            "unknown field `x`, expected `name` or `size`");
}

TEST(JsonRecord, NotAnObjectAndInvalidText) {
  // This text is valid JSON, so parse accepts it and the refusal comes from the record reader.
  EXPECT_EQ(error_of("[1,2]"), "invalid type: an array, expected an object");
  EXPECT_EQ(error_of("\"x\""), "invalid type: a string, expected an object");
  using namespace std::string_view_literals;
  // The entries with NUL bytes need the sv suffix: without it the view would be measured up to the
  // first NUL and the bytes after it would never reach parse.
  const std::string_view bad[] = {
      "", "{", "{\"a\":1,}", "{\"a\":1} x", "{'a':1}", "{\"a\":01}", "\"\xff\"", "\"\\ud800\"", "NaN", "{\"a\":1}{}",
      // The library's lexer takes a NUL byte for the end of the input.
      "{\"a\":1}\0"sv, "{\"a\":1}\0{\"b\":2}"sv, "{\"a\":1} \n\0 "sv, "1\0"sv, "\0{\"a\":1}"sv, "{\"a\":\0 1}"sv,
      "\"a\0b\""sv};
  for (const auto t : bad) {
    auto doc = parse(t);
    ASSERT_FALSE(doc) << t;
    EXPECT_EQ(doc.error().message().rfind("invalid JSON: ", 0), 0u) << doc.error().message();
  }
  // The depth limit is inclusive: exactly kMaxDepth nested arrays pass, and one more is refused.
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  // Input this deep has to come back as an error instead of using up the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonRecord, CustomFieldReaderAndRecordRule) {
  // A reader of its own for one field, and a rule that spans fields.
  auto even = [](const Json& v) -> Result<std::uint32_t> {
    auto n = read<std::uint32_t>(v);
    // The check for a value comes first, so a failed read is passed on with its own error and *n
    // is never taken from an error.
    if (n && *n % 2) return std::unexpected(JsonError("odd value"));
    return n;
  };
  auto read_pair = [&](std::string_view text) -> Result<std::pair<std::uint32_t, std::uint32_t>> {
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    RecordReader r(doc->root());
    auto lo = r.req_with("lo", even);
    // An absent or null hi falls back to lo, so {"lo":2} reads as the pair 2 and 2.
    auto hi = r.opt_with("hi", even).value_or(lo);
    // The rule is tried only while both reads are good, as a failed read leaves no meaningful
    // number to compare. With lo 4 and hi 2 both are even, so this line is what refuses them.
    if (r.ok() && hi < lo) r.fail("hi below lo");
    KYV_JSON_TRY(r.finish());
    return std::pair{lo, hi};
  };
  EXPECT_EQ(*read_pair(R"({"lo":2,"hi":4})"), std::pair(2u, 4u));
  EXPECT_EQ(*read_pair(R"({"lo":2,"hi":null})"), std::pair(2u, 2u));
  EXPECT_EQ(read_pair(R"({"lo":3})").error().message(), "odd value");
  // The custom reader made its error without a path; the record reader adds the field's name.
  EXPECT_EQ(read_pair(R"({"lo":3})").error().path(), "lo");
  EXPECT_EQ(read_pair(R"({"lo":4,"hi":2})").error().message(), "hi below lo");
  EXPECT_EQ(read_pair(R"({"hi":2})").error().message(), "missing field `lo`");
}

TEST(JsonRecord, MapsAndRawValues) {
  auto m = read_text<std::map<std::string, std::string>>(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), "1");
  // std::map keeps its keys sorted, so a comes out first although the document starts with b.
  EXPECT_EQ(to_text(*m), R"({"a":"1","b":"2"})");
  using Names = std::map<std::string, std::string>;
  // The alias is needed because the comma between the map's template arguments would split the
  // macro's argument.
  EXPECT_FALSE(read_text<Names>(R"({"a":"1","a":"2"})"));

  auto doc = parse(R"({"payload":{"z":1,"a":[true,null]}})");
  ASSERT_TRUE(doc);
  RecordReader r(doc->root());
  // raw hands over the value without converting it, yet marks the key as known, which is why
  // finish() succeeds below.
  const Json* p = r.raw("payload");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(p->dump(), R"({"z":1,"a":[true,null]})");  // document order kept
  // The writer's raw puts the text in as JSON. Passed to field() instead, the same text would come
  // out as a quoted string.
  EXPECT_EQ(RecordWriter().raw("payload", p->dump()).field("n", -3).str(), R"({"payload":{"z":1,"a":[true,null]},"n":-3})");
}

TEST(JsonRecord, WriterEscapesStrings) {
  // Mixes characters that need a short escape, control bytes without one, a slash and DEL that
  // need none, and UTF-8 characters of two and four bytes.
  const std::string s = std::string("q\"b\\s/\n\t\x01\x1f\x7f") + "\xc3\xa9" + "\xf0\x9f\x94\x91";
  const std::string text = RecordWriter().field("s", s).str();
  // Only the quote, the backslash and bytes below 0x20 are escaped; DEL and the multi-byte
  // characters pass through unchanged.
  EXPECT_EQ(text, std::string(R"({"s":"q\"b\\s/\n\t\u0001\u001f)") + "\x7f\xc3\xa9\xf0\x9f\x94\x91\"}");
  // What the writer emits reads back to the same string.
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().at("s").get<std::string>(), s);
  // Broken UTF-8 never reaches the output.
  EXPECT_EQ(RecordWriter().field("s", std::string("a\xff" "b\xc3")).str(), "{\"s\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}");
  EXPECT_EQ(RecordWriter().field("e", "").field("b", false).field("z", nullptr).str(), R"({"e":"","b":false,"z":null})");
  EXPECT_EQ(RecordWriter().str(), "{}");
}

enum class Side { Left, Right };
// Gives Side its JSON names. A specialisation has to stand in a namespace that encloses the
// template's own, so it cannot go in the unnamed namespace above.
template <>
struct kyv_base::json::EnumNames<Side> {
  // The names follow the enumerators' order: Left is 0 and "left" stands first. Reordering one
  // without the other would swap the meanings silently.
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};

TEST(JsonRecord, Enumerations) {
  EXPECT_EQ(*read_text<Side>(R"("right")"), Side::Right);
  EXPECT_EQ(read_text<Side>(R"("RIGHT")").error().message(), "unknown variant `RIGHT`, expected `left` or `right`");
  EXPECT_EQ(RecordWriter().field("side", Side::Left).field("o", std::optional<Side>(Side::Right)).str(),
            R"({"side":"left","o":"right"})");

  // An enum local to a function cannot have a specialisation of EnumNames, so its names are passed
  // to read_enum as a table.
  enum class Colour { Red, Green, Blue };
  static constexpr std::array<std::string_view, 3> kNames = {"red", "green", "blue"};
  // The parsed document is a temporary that lives until the end of this expression, long enough
  // for the enumerator to be read out of it.
  auto colour = [](std::string_view text) { return read_enum<Colour>(parse(text)->root(), kNames); };
  EXPECT_EQ(*colour(R"("blue")"), Colour::Blue);
  EXPECT_EQ(colour(R"("Blue")").error().message(), "unknown variant `Blue`, expected one of `red`, `green`, `blue`");
  EXPECT_EQ(colour("2").error().message(), "invalid type: integer `2`, expected a string");
  static constexpr std::array<std::string_view, 2> kTwo = {"open", "share"};
  EXPECT_EQ(read_variant(parse(R"("")")->root(), kTwo).error().message(),
            "unknown variant ``, expected `open` or `share`");
}

TEST(JsonRecord, DefaultWhenAbsentButNullRefused) {
  auto flag = [](std::string_view text) -> Result<bool> {
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    RecordReader r(doc->root());
    // def fills in only for an absent key. Unlike opt, it treats null as a value, and null is not
    // a boolean.
    bool v = r.def("flag", false);
    KYV_JSON_TRY(r.finish());
    return v;
  };
  EXPECT_EQ(*flag("{}"), false);
  EXPECT_EQ(*flag(R"({"flag":true})"), true);
  EXPECT_EQ(flag(R"({"flag":null})").error().message(), "invalid type: null, expected a boolean");
}

TEST(JsonRecord, LastWinsOnlyAtTheTop) {
  using Names = std::map<std::string, std::map<std::string, std::uint32_t>>;
  auto doc = parse(R"({"b":{"x":1},"a":{"y":2},"b":{"z":3}})", Duplicates::LastWinsAtTop);
  ASSERT_TRUE(doc) << doc.error().message();
  auto m = read<Names>(doc->root());
  ASSERT_TRUE(m);
  // The later b replaces the earlier one whole: x is gone and not merged with z.
  EXPECT_EQ(to_text(*m), R"({"a":{"y":2},"b":{"z":3}})");
  auto inner = parse(R"({"a":{"y":2,"y":3}})", Duplicates::LastWinsAtTop);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "duplicate field `y`");
  // Without the extra argument, a repeated key at the top is refused as well.
  EXPECT_FALSE(parse(R"({"b":1,"b":2})"));
}

TEST(JsonRecord, LastWinsOnlyInNamedMaps) {
  constexpr std::string_view kMaps[] = {"map"};
  auto doc = parse_with_maps(R"({"map":{"k":{"a":1},"j":2,"k":{"b":[3]}},"x":0})", kMaps);
  ASSERT_TRUE(doc) << doc.error().message();
  // The surviving k stands after j, so it takes the place of the later copy and not of the first.
  EXPECT_EQ(doc->root().dump(), R"({"map":{"j":2,"k":{"b":[3]}},"x":0})");
  // Refused everywhere else: the record itself, other keys' objects, below the map's values,
  // and a map key nested deeper than the top-level object.
  for (std::string_view text : {R"({"map":{},"map":{}})", R"({"other":{"k":1,"k":2}})",
                                R"({"map":{"k":{"a":1,"a":2}}})", R"({"o":{"map":{"k":1,"k":2}}})",
                                R"([{"map":{"k":1,"k":2}}])"}) {
    auto r = parse_with_maps(text, kMaps);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("duplicate field")) << text;
  }
}

TEST(JsonRecord, ValueBoundCountsEveryValue) {
  // [1,"a",{"k":null},[]] holds six values: the outer array, 1, "a", the object, null, [].
  const std::string text = R"([1,"a",{"k":null},[]])";
  // The bound is inclusive: six values pass with a limit of 6 and fail with 5.
  EXPECT_TRUE(parse(text, Duplicates::Refuse, 6));
  auto over = parse(text, Duplicates::Refuse, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid JSON: more than 5 values");
  EXPECT_TRUE(parse(text));  // unbounded unless asked
  // The array itself counts, so three numbers make four values and a limit of 3 is one too few.
  EXPECT_FALSE(read_text<std::vector<std::uint8_t>>("[1,2,3]", 3));
  EXPECT_TRUE(read_text<std::vector<std::uint8_t>>("[1,2,3]", 4));
}

TEST(JsonRecord, StreamedArraysHandOverTheirElementsOnly) {
  std::vector<std::string> got;
  // Records each call as text, such as a[0]=1, so that key, index and element are checked together
  // and in order.
  const ElementSink sink = [&](std::string_view key, std::size_t i, const Json& e) {
    got.push_back(std::string(key) + "[" + std::to_string(i) + "]=" + e.dump());
  };
  static constexpr std::string_view kKeys[] = {"a", "d"};
  // Only arrays under a stream key of the top-level object are streamed, whatever their elements.
  auto doc = parse_streamed(R"({"a":[1,{"a":[2]},[3,[4]]],"b":{"a":[5]},"c":[6],"d":{"x":7},"e":"a"})", kKeys, sink);
  ASSERT_TRUE(doc) << doc.error().message();
  // A streamed array stays in the document as an empty one. The key d is on the list too, but it
  // holds an object and is kept whole.
  EXPECT_EQ(doc->root().dump(), R"({"a":[],"b":{"a":[5]},"c":[6],"d":{"x":7},"e":"a"})");
  // The second element has an array under its own key a, which arrives as part of that element and
  // is not streamed again.
  EXPECT_EQ(got, (std::vector<std::string>{"a[0]=1", R"(a[1]={"a":[2]})", "a[2]=[3,[4]]"}));
  got.clear();
  // The top level is an array here, so the a inside it is not a key of the top-level object.
  ASSERT_TRUE(parse_streamed(R"([{"a":[1]}])", kKeys, sink));
  EXPECT_TRUE(got.empty());
  // Each element has the bound to itself: [1,2] is three values, {"a":[]} two.
  EXPECT_TRUE(parse_streamed(R"({"a":[[1,2],[1,2],[1,2]]})", kKeys, sink, 3));
  // [1,2,3] counts as four values, the array and its three numbers, which is over the element's
  // limit of 3.
  EXPECT_EQ(parse_streamed(R"({"a":[[1,2,3]]})", kKeys, sink, 3).error().message(), "invalid JSON: more than 3 values");
  // What stays in the document is bounded too: the object, the empty array and 1 make three values
  // against a limit of 2.
  EXPECT_EQ(parse_streamed(R"({"a":[],"b":1})", kKeys, sink, 2).error().message(), "invalid JSON: more than 2 values");
}
