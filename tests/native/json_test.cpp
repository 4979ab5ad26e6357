// The JSON layer on its own: number forms, string escapes, parsed values, and
// records read out of a parsed value (command arguments).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/record.hpp"
#include "support/timing.hpp"

namespace pellmora::json {
namespace {

// Each double is written in the shortest text that reads back to the same value, and always with a
// fraction or an exponent. Plain digits are used here for 1e15 ("1000000000000000.0") and 1e-5
// ("0.00001"); 1e16 and 1e-6 switch to exponent form.
TEST(JsonWriter, NumbersInShortestForm) {
  const std::vector<std::pair<double, std::string>> doubles = {
      {100.0, "100.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1.5, "1.5"},
      {123456.789, "123456.789"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.25e17, "1.25e17"}, {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {2048.5, "2048.5"}, {-3.25, "-3.25"},
  };
  for (const auto& [v, text] : doubles) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_compact(v), text);
    // Parsing the text back and comparing exactly shows the short form loses no bits.
    auto back = parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as_number().as_double(), v);
  }
  // Floats get the shortest text for float precision: 33.333332, not the longer digits of the same
  // value widened to double. The switch to exponent form falls between 1e12 and 1e13.
  const std::vector<std::pair<float, std::string>> floats = {
      {100.0f, "100.0"}, {33.333332f, "33.333332"}, {0.1f, "0.1"}, {12.5f, "12.5"},
      {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(to_compact(v), text);
  // NaN has no JSON number form and is written as null.
  EXPECT_EQ(to_compact(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_compact(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(to_compact(std::int64_t{-5}), "-5");
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  EXPECT_EQ(to_compact(std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9")),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

TEST(JsonValue, ParsesAndWritesBack) {
  auto v = parse(R"( {"a":[1,-2,3.5,true,false,null,"x\u00e9\ud83d\ude00"],"b":{},"a":0} )");
  ASSERT_TRUE(v) << v.error().text();
  // A repeated key replaces the earlier value where it stood.
  EXPECT_EQ(to_compact(*v), R"({"a":0,"b":{}})");
  auto w = parse(R"([1,-2,3.5,true,false,null,"x\u00e9\ud83d\ude00",[],[[]],{"k":{"j":[]}}])");
  ASSERT_TRUE(w);
  EXPECT_EQ(to_compact(*w), "[1,-2,3.5,true,false,null,\"x\xc3\xa9\xf0\x9f\x98\x80\",[],[[]],{\"k\":{\"j\":[]}}]");
  // Indentation is two spaces per level. Empty arrays and objects stay as [] and {} even in the
  // indented form.
  EXPECT_EQ(to_indented(*w),
            "[\n  1,\n  -2,\n  3.5,\n  true,\n  false,\n  null,\n  \"x\xc3\xa9\xf0\x9f\x98\x80\",\n"
            "  [],\n  [\n    []\n  ],\n  {\n    \"k\": {\n      \"j\": []\n    }\n  }\n]");
}

TEST(JsonValue, NestingIsBoundedWhereItIsKeptButNotWhereItIsSkipped) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Parsing into a kept value nests by recursion, so depth is capped. Here the 128th opening
  // bracket is where it fails.
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");

  // A skipped member may nest as deep as it likes: nothing recurses on it.
  const std::string skipped = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Walks a map by hand with the calls the record readers use: next_key, then before_value, then a
  // read or a skip of the value.
  TextReader reader(skipped, true);
  std::string key;
  auto r = reader.read_map("a map", [&](TextReader::MapAccess& map) -> Result<void> {
    for (;;) {
      // next_key fails on malformed input, returns false at the closing brace, and otherwise fills
      // `key`.
      auto more = map.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto c = map.before_value(); !c) return c;
      // skip_value gets through 100,000 levels, far past the parse cap above, because it does not
      // recurse.
      if (auto s = reader.skip_value(); !s) return s;
    }
  });
  EXPECT_TRUE(r) << r.error().text();
}

TEST(JsonValue, RepeatedKeysReplaceInPlaceInObjectsOfAnySize) {
  // Small objects and large ones keep their members differently; both keep
  // the first place of a key and its last value, the very first key's too.
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    std::string input = "{", expected = "{";
    for (int i = 0; i < size; ++i) {
      input += "\"k" + std::to_string(i) + "\":0,";
      // For size 3 the input is {"k0":0,"k1":0,"k2":0,"k1":1,"k0":2,"k2":2,"k1":2}, giving
      // {"k0":2,"k1":2,"k2":2}: "k1" ends at its last value, 2, not the intermediate 1.
      expected += std::string(i ? "," : "") + "\"k" + std::to_string(i) +
                  "\":" + (i <= 1 || i == size - 1 ? "2" : "0");
    }
    // The first key, one in the middle and the last.
    input += "\"k1\":1,\"k0\":2,\"k" + std::to_string(size - 1) + "\":2,\"k1\":2}";
    expected += "}";
    auto v = parse(input);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(to_compact(*v), expected);
  }
}

// The page's arguments and the manifest are parsed on the way to an answer:
// a member of a huge object costs what a member of a small one does.
TEST(JsonValue, HugeObjectIsParsedQuickly) {
  // Members `first` to `first + count - 1`, each the number it names.
  auto members = [](int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i)
      text += (i > first ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    return text;
  };
  // The trailing repeat of "7" must replace in place, so the member count stays 100,000 and "7"
  // reads as null.
  const std::string huge = "{" + members(0, 100'000) + ",\"7\":null}";
  // The same members, in a thousand objects of a hundred.
  std::string small_ones = "{";
  for (int i = 0; i < 1000; ++i)
    small_ones += (i ? ",\"" : "\"") + std::to_string(i) + "\":{" + members(i * 100, 100) + "}";
  small_ones += "}";
  auto v = parse(huge);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->as_object().size(), 100000u);
  EXPECT_TRUE(v->find("7")->is_null());
  EXPECT_EQ(*v->find("99999"), Value(99999));
  EXPECT_LT(
      testing::slowdown_of_one_large([&] { (void)parse(huge); }, [&] { (void)parse(small_ones); }),
      testing::kMostSlowdownOfOneLargeThing);
}

// note is optional and may be left out; name and on are required, as the missing-field cases show.
struct Pair {
  std::string name;
  std::optional<std::string> note;
  bool on = false;
  bool operator==(const Pair&) const = default;
};

enum class Mode { First, Second, Third };

struct WithMode {
  Mode mode = Mode::First;
};

}  // namespace

// name appears in messages such as "expected struct Pair". The tuple's order is the order of the
// positional form and of written output.
template <>
struct RecordTraits<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields =
      std::tuple{field("name", &Pair::name), field("note", &Pair::note), field("on", &Pair::on)};
};
template <>
struct EnumTraits<Mode> {
  // The variant spellings in order, matched exactly and listed in "expected one of" messages.
  static constexpr std::array<std::string_view, 3> variants = {"First", "Second", "Third"};
};
template <>
struct RecordTraits<WithMode> {
  static constexpr std::string_view name = "WithMode";
  static constexpr auto fields = std::tuple{field("mode", &WithMode::mode)};
};

namespace {

// A malformed value reads the same whether it is kept or skipped.
TEST(JsonValue, SkippedAndKeptValuesFailAlike) {
  // Pair has no field "x", so from_text skips that member. Its errors must match those of parse,
  // which keeps the value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[[], ]})", "trailing comma at line 1 column 11"},
      {R"({"x":{"a":{"b":[2,]}}})", "trailing comma at line 1 column 19"},
      {R"({"x":[,]})", "expected value at line 1 column 7"},
      {R"({"x":{,}})", "key must be a string at line 1 column 7"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto kept = parse(input);
    EXPECT_EQ(kept ? "<accepted>" : kept.error().text(), error);
    auto skipped = from_text<Pair>(input);
    EXPECT_EQ(skipped ? "<accepted>" : skipped.error().text(), error);
  }
}

// A parsed value carries no source position, so these messages end without a line and column. The
// unknown key "extra" is ignored, and a missing note is not an error.
TEST(JsonRecordFromValue, ErrorsCarryNoPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
      {R"(null)", "invalid type: null, expected struct Pair"},
      {R"({"name":"a"})", "missing field `on`"},
      {R"({"on":true})", "missing field `name`"},
      {R"({"name":1,"on":true})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"a","note":[],"on":true})", "invalid type: sequence, expected a string"},
      {R"(["a"])", "invalid length 2, expected struct Pair with 3 elements"},
      {R"(["a",null,true,4])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto value = parse(input);
    ASSERT_TRUE(value);
    auto r = from_value<Pair>(*value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
  auto ok = from_value<Pair>(*parse(R"({"on":false,"extra":{"deep":[1]},"name":"n"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Pair{"n", std::nullopt, false}));
  EXPECT_EQ(*from_value<Pair>(*parse(R"(["n","t",true])")), (Pair{"n", "t", true}));
}

// A unit variant is accepted as a bare string or as a one-key map with null. The two readers
// differ on other map shapes: the text reader reports "expected value" at a position, the value
// reader "map with a single key". Writing uses the bare string.
TEST(JsonEnum, VariantNamesExactlyInBothReaders) {
  struct Case {
    std::string input;
    std::string text_error;   // empty: accepted
    std::string value_error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"mode":"Second"})", "", ""},
      {R"({"mode":{"Third":null}})", "", ""},
      {R"({"mode":"second"})", "unknown variant `second`, expected one of `First`, `Second`, `Third` at line 1 column 16",
       "unknown variant `second`, expected one of `First`, `Second`, `Third`"},
      {R"({"mode":{"Third":1}})", "invalid type: integer `1`, expected unit at line 1 column 18",
       "invalid type: integer `1`, expected unit"},
      {R"({"mode":{}})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key"},
      {R"({"mode":{"First":null,"Second":null}})", "expected value at line 1 column 21",
       "invalid value: map, expected map with a single key"},
      {R"({"mode":5})", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto text = from_text<WithMode>(c.input);
    EXPECT_EQ(text ? "" : text.error().text(), c.text_error);
    auto value = from_value<WithMode>(*parse(c.input));
    EXPECT_EQ(value ? "" : value.error().text(), c.value_error);
  }
  EXPECT_EQ(from_text<WithMode>(R"({"mode":{"Third":null}})")->mode, Mode::Third);
  EXPECT_EQ(to_compact(WithMode{Mode::Second}), R"({"mode":"Second"})");
}

}  // namespace
}  // namespace pellmora::json
