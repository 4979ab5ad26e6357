// Reading and writing the release manifest: the exact error texts and places,
// both written forms byte for byte, and round trips.
#include "manifest/game_manifest.hpp"

#include <gtest/gtest.h>

#include "manifest/manifest_cache.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/timing.hpp"

namespace pellmora {
namespace {

// The seven required fields in keyed form, without braces, so a case can add members after them or
// repeat one of them. The text is 125 characters long, so `with_required("")` is 127 characters,
// and anything appended lands at column 128.
const std::string kRequired =
    R"("game_name":"G","latest_version":"1.0","game_zip":"https://x/g.zip","checksum":"ab",)"
    R"("backgrounds":[],"news":[],"languages":[])";

// Puts the extra members after the required ones. A repeated required key is therefore read
// second, and it is that second occurrence the reader reports as a duplicate.
std::string with_required(const std::string& extra) {
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// Folds success and failure into one string so each case is a single comparison. An input that is
// wrongly accepted shows up as "<accepted>" against the expected error text.
std::string read_error(std::string_view text) {
  auto m = GameManifest::deserialize(text);
  return m ? "<accepted>" : m.error();
}

// One input and the exact message it must produce, including the line and column where reading
// stopped.
struct ErrorCase {
  std::string input;
  std::string error;
};

// Positions count lines from newlines and columns from 1, and they mark the last character read.
// In the duplicate `latest_version` case, "{" is column 1, kRequired fills columns 2–126 and the
// comma is 127. The repeated key's opening quote is 128, its 14 letters are 129–142, and its
// closing quote, where the error is raised, is 143. Empty input stops at column 0. Missing fields
// are named in field order, skipping the optional ones: "{}" names game_name, and
// `{"game_name":"G"}` names latest_version, not game_exe. A differently cased key such as
// Game_Name counts as unknown.
TEST(GameManifestRead, RefusesWithExactTextAndPlace) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{}", "missing field `game_name` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct GameManifest with 11 elements at line 1 column 2"},
      {R"(["G"])", "invalid length 2, expected struct GameManifest with 11 elements at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"game_name":null})", "invalid type: null, expected a string at line 1 column 17"},
      {"null", "invalid type: null, expected struct GameManifest at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct GameManifest at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct GameManifest at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct GameManifest at line 1 column 2"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct GameManifest at line 1 column 4"},
      {R"({"game_name":"G"})", "missing field `latest_version` at line 1 column 17"},
      {with_required(R"("latest_version":null)"),
       "duplicate field `latest_version` at line 1 column 143"},
      {"{" + kRequired + R"(,"news":[])" + "}", "duplicate field `news` at line 1 column 133"},
      {R"({"game_exe":null,"game_exe":"a"})", "duplicate field `game_exe` at line 1 column 27"},
      {R"({"Game_Name":"G","latest_version":"1","game_zip":"z","checksum":"c","backgrounds":[],"news":[],"languages":[]})",
       "missing field `game_name` at line 1 column 110"},
      {R"({"game_name":"G","latest_version":null})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"game_exe":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"backgrounds":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"sidebar_links":[]})", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"sidebar_links":{"store":1}})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"backgrounds":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 21"},
      {R"({"news":["x"]})", "invalid type: string \"x\", expected struct NewsItem at line 1 column 12"},
      {R"({"news":[{"title":"t","image":"i"}]})", "missing field `date` at line 1 column 34"},
      {R"({"news":[["t","i"]]})",
       "invalid length 2, expected struct NewsItem with 4 elements at line 1 column 18"},
      {R"(["G",null,"1","z","c"])",
       "invalid length 7, expected struct GameManifest with 11 elements at line 1 column 22"},
      {R"(["G",null,"1","z","c",null,null,[],null,[],[],"extra"])", "trailing characters at line 1 column 47"},
      {R"(["G",null,"1","z","c",null,null,[],null,[],[],])", "trailing comma at line 1 column 47"},
      {with_required("") + "x", "trailing characters at line 1 column 128"},
      {with_required("") + "{}", "trailing characters at line 1 column 128"},
      {"{\"game_name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"game_name":"a\qb"})", "invalid escape at line 1 column 17"},
      {R"({"game_name":"\ud800"})", "unexpected end of hex escape at line 1 column 21"},
      {R"({"game_name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"game_name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"game_name":"\u12"})", "invalid escape at line 1 column 20"},
      {R"({"game_name":"\u12)", "EOF while parsing a string at line 1 column 18"},
      {R"({"game_name":"abc)", "EOF while parsing a string at line 1 column 17"},
      {R"({"game_name":"G")", "EOF while parsing an object at line 1 column 16"},
      {R"({"backgrounds":["a")", "EOF while parsing a list at line 1 column 19"},
      {R"({"game_name":nul})", "expected ident at line 1 column 17"},
      {R"({"game_name" "G"})", "expected `:` at line 1 column 14"},
      {R"({"game_name":"G" "x":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({"backgrounds":["a" "b"]})", "expected `,` or `]` at line 1 column 21"},
      {R"({game_name:"G"})", "key must be a string at line 1 column 2"},
      {R"({"game_name":"G",})", "trailing comma at line 1 column 18"},
      {R"({"backgrounds":["a",]})", "trailing comma at line 1 column 21"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"game_name":1e400})", "number out of range at line 1 column 18"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[{"a":[[],]}]})", "trailing comma at line 1 column 16"},
      {R"({"x":[,]})", "expected value at line 1 column 7"},
      {R"({"x":{,}})", "key must be a string at line 1 column 7"},
      {R"({"game_name":18446744073709551616})",
       "invalid type: integer `18446744073709551616`, expected a string at line 1 column 33"},
      {R"({"game_name":-9223372036854775809})",
       "invalid type: integer `-9223372036854775809`, expected a string at line 1 column 33"},
      {R"({"game_name":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 33"},
      {R"({"game_name":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 15"},
      {R"({"game_name":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 16"},
      {"{\n  \"game_name\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 16"},
  };
  // SCOPED_TRACE attaches the input to any failure, so a mismatch among these many cases can be
  // traced to its input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
}

// The byte-span overload checks UTF-8 only on text it keeps, meaning field values and keys.
// Unknown values are skipped unchecked. The string_view overload does no check at all.
TEST(GameManifestRead, ByteFormChecksUtf8OfReadStringsOnly) {
  // Swaps the 9-character empty news list `"news":[]` for one news item whose title is a single
  // byte the byte reader refuses. The offset comes from a second, identical copy, so it is valid
  // for the first.
  const std::string bad_title = with_required("").replace(
      with_required("").find(R"("news":[])"), 9, "\"news\":[{\"title\":\"\xff\",\"image\":\"i\",\"date\":\"d\"}]");
  // Views the string's storage as unsigned bytes without copying, which selects the span overload.
  // Each call uses the view within the lifetime of the string it points into.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto m = GameManifest::deserialize(bytes(bad_title));
  ASSERT_FALSE(m);
  // Only the message prefix is compared, so the position after it is not fixed by this test.
  EXPECT_EQ(m.error().substr(0, 26), "invalid unicode code point");
  // A key that is read must be valid too; a skipped value need not be.
  EXPECT_FALSE(GameManifest::deserialize(bytes(with_required("\"\xfe\":1"))));
  EXPECT_TRUE(GameManifest::deserialize(bytes(with_required("\"skip\":\"\xfe\""))));
  // The text form trusts its input to be UTF-8 already.
  EXPECT_TRUE(GameManifest::deserialize(std::string_view(bad_title)));
}

TEST(GameManifestRead, AcceptsTheFormsItShould) {
  // The baseline record. The skipped-keys and positional cases below must compare equal to it.
  auto m = GameManifest::deserialize(std::string_view(with_required("")));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->game_name, "G");
  EXPECT_FALSE(m->game_exe);
  EXPECT_FALSE(m->sidebar_links);
  // Absent optional fields are written as null, not left out. Fields come out in the record's own
  // order, not the input's order, and the call with no layout argument writes the compact form.
  EXPECT_EQ(m->serialize(),
            R"({"game_name":"G","game_exe":null,"latest_version":"1.0","game_zip":"https://x/g.zip",)"
            R"("checksum":"ab","server_status":null,"maintenance_message":null,"backgrounds":[],)"
            R"("sidebar_links":null,"news":[],"languages":[]})");

  // Unknown keys of any shape are skipped and leave no trace.
  auto skipped = GameManifest::deserialize(std::string_view(with_required(
      R"("extra":{"a":[1,2.5e3,-0,{"b":[[[]]]}],"c":"\ud800"},"extra":true,"n":null)")));
  // Unknown keys may repeat without a duplicate error. Their values may nest, hold numbers of any
  // form, or even contain a lone surrogate escape that a kept string would reject, as the error
  // table shows.
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, *m);

  // Inside sidebar_links a repeated key is not an error: the later value ("b") wins. game_exe
  // given once as null stays absent.
  auto links = GameManifest::deserialize(std::string_view(with_required(
      R"("sidebar_links":{"store":"a","store":"b"},"game_exe":null)")));
  ASSERT_TRUE(links) << links.error();
  ASSERT_TRUE(links->sidebar_links);
  EXPECT_EQ(links->sidebar_links->at("store"), "b");
  EXPECT_FALSE(links->game_exe);

  // An empty link map is present rather than absent, so it is written as {}, not null.
  auto empty_links = GameManifest::deserialize(std::string_view(with_required(R"("sidebar_links":{})")));
  ASSERT_TRUE(empty_links);
  ASSERT_TRUE(empty_links->sidebar_links);
  EXPECT_NE(empty_links->serialize().find(R"("sidebar_links":{})"), std::string::npos);

  // Positional form, with nulls for the optional fields, reads like the keyed one.
  auto positional = GameManifest::deserialize(std::string_view(
      R"(["G",null,"1.0","https://x/g.zip","ab",null,null,[],null,[],[]])"));
  // The positional form gives all 11 fields in record order, with null where an optional field is
  // absent.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, *m);

  // News entries: link absent, null or given; three-element positional form.
  auto news = GameManifest::deserialize(std::string_view(with_required("").replace(
      with_required("").find(R"("news":[])"), 9,
      R"("news":[{"title":"a","image":"b","date":"c"},["d","e","f"],{"title":"g","image":"h","date":"i","link":"j"}])")));
  // A news item in positional form may stop after date, in which case link is absent. Two elements
  // are refused, as the error table shows.
  ASSERT_TRUE(news) << news.error();
  ASSERT_EQ(news->news.size(), 3u);
  EXPECT_FALSE(news->news[0].link);
  EXPECT_FALSE(news->news[1].link);
  EXPECT_EQ(news->news[1].date, "f");
  EXPECT_EQ(news->news[2].link, "j");

  // White space after the value is fine.
  EXPECT_TRUE(GameManifest::deserialize(std::string_view(with_required("") + " \n\t\r\n ")));
  // A tab written as an escape is fine.
  EXPECT_TRUE(GameManifest::deserialize(std::string_view(with_required(R"("server_status":"a\tb")"))));
}

// The page asks for the manifest on every start: a publisher's huge link map
// must not hold that answer up. Each link of it costs what a link of a small
// map does, read and answered.
TEST(GameManifestRead, HugeLinkMapIsReadAndAnsweredQuickly) {
  // Links `first` to `first + count - 1`.
  auto manifest_with_links = [](int first, int count) {
    // Builds members "linkN" with distinct values, so no key collapses into another and the map
    // really has `count` entries.
    std::string links = R"("sidebar_links":{)";
    for (int i = first; i < first + count; ++i) {
      // The comma goes only between members; a trailing comma would be refused.
      if (i > first) links += ',';
      const std::string n = std::to_string(i);
      links += "\"link" + n + R"(":"https://example.test/)" + n + '"';
    }
    // The link map follows the required fields inside the same object.
    return with_required(links + '}');
  };
  // get_manifest answers with the record as a parsed value.
  auto read_and_answer = [](const std::string& text) {
    // This is the path an answer takes: parse the text, then convert the record to a value. A
    // failed parse yields a default Value.
    auto m = GameManifest::deserialize(std::string_view(text));
    return m ? json::to_value(*m) : json::Value();
  };
  // 50,000 links in one map.
  const std::string huge = manifest_with_links(0, 50'000);
  // The same links, in five hundred manifests of a hundred.
  std::vector<std::string> small_ones;
  // Links 0–99, 100–199 and so on: the same 50,000 links spread over 500 maps. Equal cost per link
  // makes both workloads take about the same time.
  for (int i = 0; i < 500; ++i) small_ones.push_back(manifest_with_links(i * 100, 100));
  auto m = GameManifest::deserialize(std::string_view(huge));
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->sidebar_links);
  // These size checks confirm that each timed workload does the full work, not an early failure.
  // The last small manifest holds exactly 100 links.
  EXPECT_EQ(m->sidebar_links->size(), 50000u);
  EXPECT_EQ(read_and_answer(huge).find("sidebar_links")->as_object().size(), 50000u);
  EXPECT_EQ(read_and_answer(small_ones.back()).find("sidebar_links")->as_object().size(), 100u);
  auto read_small_ones = [&] {
    for (const std::string& text : small_ones) (void)read_and_answer(text);
  };
  // A per-link cost that grows with map size would make the single large read slow relative to the
  // 500 small ones, pushing the ratio over the bound.
  EXPECT_LT(testing::slowdown_of_one_large([&] { (void)read_and_answer(huge); }, read_small_ones),
            testing::kMostSlowdownOfOneLargeThing);
}

using Links = std::unordered_map<std::string, std::string>;

// Fills every field except server_status. It adds text that needs escaping: a quote and a newline
// in game_name and in a news title, and bytes 0x01 and 0x7f plus non-ASCII bytes in
// maintenance_message. The first news item has no link.
GameManifest full_manifest() {
  GameManifest m;
  m.game_name = "Pell\"mora\nQuest";
  m.game_exe = "bin/game.exe";
  m.latest_version = "1.2.3";
  m.game_zip = "https://example.test/game.zip";
  m.checksum = "sha256:ABCDEF";
  m.maintenance_message = "caf\xc3\xa9 / \x7f \x01";
  m.backgrounds = {"https://example.test/bg1.png", "https://example.test/bg2.png"};
  // A single link keeps the byte-for-byte output independent of the unordered map's iteration
  // order.
  m.sidebar_links = Links{{"store", "https://example.test/store"}};
  m.news = {{"Title \"quoted\"\n", "img.png", "2026-01-01", std::nullopt},
            {"Second", "img2.png", "soon", "https://example.test/news"}};
  m.languages = {"en", "vi"};
  return m;
}

TEST(GameManifestWrite, BothFormsByteForByte) {
  const GameManifest m = full_manifest();
  EXPECT_EQ(m.serialize(JsonLayout::Compact),
            R"({"game_name":"Pell\"mora\nQuest","game_exe":"bin/game.exe","latest_version":"1.2.3",)"
            R"("game_zip":"https://example.test/game.zip","checksum":"sha256:ABCDEF","server_status":null,)"
            "\"maintenance_message\":\"caf\xc3\xa9 / \x7f \\u0001\","
            R"("backgrounds":["https://example.test/bg1.png","https://example.test/bg2.png"],)"
            R"("sidebar_links":{"store":"https://example.test/store"},)"
            R"("news":[{"title":"Title \"quoted\"\n","image":"img.png","date":"2026-01-01","link":null},)"
            R"({"title":"Second","image":"img2.png","date":"soon","link":"https://example.test/news"}],)"
            R"("languages":["en","vi"]})");
  // Starts from the full record and changes only the lists, so the indented expectation differs
  // from the compact one just where layout matters.
  GameManifest empty_lists = m;
  empty_lists.backgrounds.clear();
  // emplace makes the link map present but empty, which is written as {} rather than null.
  empty_lists.sidebar_links.emplace();
  // Shrinking to one keeps the first news item, whose absent link is written as null.
  empty_lists.news.resize(1);
  // Indentation is two spaces per level, with ": " after keys. Empty containers stay on one line
  // as [] and {}.
  EXPECT_EQ(empty_lists.serialize(JsonLayout::Indented),
            "{\n"
            "  \"game_name\": \"Pell\\\"mora\\nQuest\",\n"
            "  \"game_exe\": \"bin/game.exe\",\n"
            "  \"latest_version\": \"1.2.3\",\n"
            "  \"game_zip\": \"https://example.test/game.zip\",\n"
            "  \"checksum\": \"sha256:ABCDEF\",\n"
            "  \"server_status\": null,\n"
            "  \"maintenance_message\": \"caf\xc3\xa9 / \x7f \\u0001\",\n"
            "  \"backgrounds\": [],\n"
            "  \"sidebar_links\": {},\n"
            "  \"news\": [\n"
            "    {\n"
            "      \"title\": \"Title \\\"quoted\\\"\\n\",\n"
            "      \"image\": \"img.png\",\n"
            "      \"date\": \"2026-01-01\",\n"
            "      \"link\": null\n"
            "    }\n"
            "  ],\n"
            "  \"languages\": [\n"
            "    \"en\",\n"
            "    \"vi\"\n"
            "  ]\n"
            "}");
}

TEST(GameManifestWrite, RoundTripsThroughBothForms) {
  GameManifest m = full_manifest();
  // Four links: their written order may vary, but the record comparison does not depend on order.
  m.sidebar_links = Links{{"store", "s"}, {"mail", "m"}, {"community", "c"}, {"help", "h"}};
  for (auto layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    // Each layout must read back into a record equal field by field, including the escaped and
    // optional fields.
    auto back = GameManifest::deserialize(std::string_view(m.serialize(layout)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
}

// The cache file is read back with a cap of its own: the indented form of
// any body the download accepts must fit under it. Bodies made of the
// shapes that grow most when laid out, each element as short as it can be.
TEST(GameManifestWrite, IndentedFormFitsTheCacheCapForAnyAcceptedBody) {
  // element(i) produces the i-th list element. Only the link shape uses the index, so map keys
  // stay distinct and none collapse.
  struct Shape {
    const char* name;
    std::string key;
    std::function<std::string(int)> element;
  };
  // Each element is as short as its shape allows. The per-element cost of layout (newline, indent,
  // ": ") is fixed, so shorter elements give the largest growth ratio.
  const std::vector<Shape> shapes = {
      {"news in positional form", "news", [](int) { return std::string(R"(["","",""])"); }},
      {"news in keyed form", "news", [](int) { return std::string(R"({"title":"","image":"","date":""})"); }},
      {"empty backgrounds", "backgrounds", [](int) { return std::string(R"("")"); }},
      {"one-character languages", "languages", [](int) { return std::string(R"("a")"); }},
      {"links", "sidebar_links", [](int i) { return "\"" + std::to_string(i) + "\":\"\""; }},
  };
  // Each list is grown to at least 1 MiB.
  constexpr std::size_t kBody = 1u << 20;
  double worst = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const bool map = shape.key == "sidebar_links";
    std::string list = map ? "{" : "[";
    // The loop stops at the first length of kBody or more, so the body ends slightly over 1 MiB.
    for (int i = 0; list.size() < kBody; ++i) list += (i ? "," : "") + shape.element(i);
    list += map ? "}" : "]";
    // Required strings are empty, so the other fields add as little as possible to the measured
    // ratio.
    std::string body = R"({"game_name":"","latest_version":"","game_zip":"","checksum":"",)"
                       R"("backgrounds":[],"news":[],"languages":[]})";
    // sidebar_links is not in the body, so it is inserted before the closing brace. The other
    // shapes replace the 2-character "[]" of their key.
    const std::string slot = "\"" + shape.key + "\":";
    if (const auto at = body.find(slot + "[]"); at != std::string::npos)
      body.replace(at + slot.size(), 2, list);
    else
      body.insert(body.size() - 1, "," + slot + list);
    auto m = GameManifest::deserialize(std::string_view(body));
    ASSERT_TRUE(m) << m.error();
    const std::size_t written = m->serialize(JsonLayout::Indented).size();
    // The 4096 bytes of slack cover the fixed lines of the other fields, which do not grow with
    // the list.
    EXPECT_LE(written, kManifestCacheExpansion * body.size() + 4096);
    worst = std::max(worst, static_cast<double>(written) / static_cast<double>(body.size()));
  }
  // The factor is the real worst case, not a guess with room to spare.
  EXPECT_GT(worst, kManifestCacheExpansion - 0.05);
}

TEST(GameManifestCopy, SurvivesItsSource) {
  auto source = std::make_unique<GameManifest>(full_manifest());
  // The source is destroyed before the comparison, so a copy still tied to the source's storage
  // would not compare equal reliably.
  GameManifest copy = source->clone();
  source.reset();
  EXPECT_EQ(copy, full_manifest());
}

}  // namespace
}  // namespace pellmora
