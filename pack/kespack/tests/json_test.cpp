// The strict record reader and the writer, on small records that exercise every field type.

#include "kespack/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/system.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pair is the smallest record used: one u8 and one string, so it can test number range checks and
// string type errors side by side.
struct Pair {
  std::uint8_t a = 0;
  std::string b;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// Widths holds one field of each unsigned width, used to probe the exact bounds each type accepts.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
};

// Settings covers optional, path, map, list of records and bool fields in one record.
struct Settings {
  std::string name;
  std::optional<std::string> previous;
  std::filesystem::path dir;
  std::map<std::string, std::uint32_t> counts;
  std::vector<Pair> pairs;
  bool enabled = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace

// The name appears in messages such as "expected struct Pair". The order of fields gives both the
// positions in the array form and the order in which fields are written.
template <>
struct kespack::json::Describe<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

template <>
struct kespack::json::Describe<Widths> {
  static constexpr std::string_view name = "Widths";
  static constexpr auto fields = std::tuple{field("u8", &Widths::u8), field("u16", &Widths::u16),
                                            field("u32", &Widths::u32), field("u64", &Widths::u64)};
};

template <>
struct kespack::json::Describe<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{field("name", &Settings::name),   field("previous", &Settings::previous),
                 field("dir", &Settings::dir),     field("counts", &Settings::counts),
                 field("pairs", &Settings::pairs), field("enabled", &Settings::enabled)};
};

namespace {

namespace json = kespack::json;

// Returns the sentinel "<accepted>" when the read succeeds, so one string comparison can check
// either outcome.
std::string read_error(std::string_view text) {
  auto r = json::read<Pair>(text);
  if (r) return "<accepted>";
  return r.error().message();
}

TEST(JsonRead, ObjectAndArrayFormsReadTheSameRecord) {
  const Pair expected{7, "x"};
  // The texts cover members in either order, the positional array form, white space around every
  // token, and an unknown member with nested arrays, objects, null, true and an exponent, which is
  // skipped.
  for (std::string_view text : {R"({"a":7,"b":"x"})", R"({"b":"x","a":7})", R"([7,"x"])",
                                " \t\r\n{ \"a\" : 7 , \"b\" : \"x\" }\n  ",
                                R"({"a":7,"zz":{"k":[1,{"q":[null,true,-1.5e3]}]},"b":"x"})"}) {
    SCOPED_TRACE(text);
    auto r = json::read<Pair>(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected);
  }
}

// Every message with its position: the last character of the value at fault, the character
// before an unwanted opening bracket, the first extra character of trailing ones.
TEST(JsonRead, ErrorsNameWhatWasFoundAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Worked columns: in {"a":256 the final '6' is at column 8. In {"a":[1] column 5 is the ':'
  // before '['. A missing field is reported at the closing brace, for example column 9 in
  // {"b":"x"}. A duplicate is reported at the second key's closing quote, column 10. -0 and 1e0
  // are typed as floating point. A leading byte-order mark is refused at column 1.
  const Case cases[] = {
      {R"({"a":256,"b":"x"})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"a":-1,"b":"x"})", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {R"({"a":-0,"b":"x"})",
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 7"},
      {R"({"a":1.0,"b":"x"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {R"({"a":1e0,"b":"x"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {R"({"a":25e-1,"b":"x"})",
       "invalid type: floating point `2.5`, expected u8 at line 1 column 10"},
      {R"({"a":"1","b":"x"})", R"(invalid type: string "1", expected u8 at line 1 column 8)"},
      {R"({"a":true,"b":"x"})", "invalid type: boolean `true`, expected u8 at line 1 column 9"},
      {R"({"a":[1],"b":"x"})", "invalid type: sequence, expected u8 at line 1 column 5"},
      {R"({"a":{},"b":"x"})", "invalid type: map, expected u8 at line 1 column 5"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"a":1,"b":2})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a` at line 1 column 10"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"([1,"x",2])", "trailing characters at line 1 column 8"},
      {R"([1,"x","y\"z"])", "trailing characters at line 1 column 8"},
      {R"("x")", R"(invalid type: string "x", expected struct Pair at line 1 column 3)"},
      {R"(12)", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"({"a":1,"b":"x"} {})", "trailing characters at line 1 column 17"},
      {R"({"a":1,"b":"x"}x)", "trailing characters at line 1 column 16"},
      {"{\n  \"a\": 300,\n  \"b\": \"x\"\n}",
       "invalid value: integer `300`, expected u8 at line 2 column 10"},
      {"{\"a\":1,\"b\":\"x\"}\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\"a\":1,\"b\":\"\\\"\\\\\\n\\t\\u0001\\u001b\\u0000é\"", ""},  // unterminated: syntax
      {"\xEF\xBB\xBF{\"a\":1,\"b\":\"x\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = read_error(c.text);
    if (c.message.empty()) {
      EXPECT_THAT(message, HasSubstr(" at line 1 column "));
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(JsonRead, NothingButWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  // The std::string literals with the s suffix keep the embedded NUL bytes, so each text is longer
  // than its first NUL.
  const struct {
    std::string text;
    std::string message;  // empty: read
  } cases[] = {
      {"{\"a\":1,\"b\":\"x\"} \t\r\n"s, ""},
      {"{\"a\":1,\"b\":\"x\"}\0"s, "trailing characters at line 1 column 16"},
      {"{\"a\":1,\"b\":\"x\"}\n\0{\"a\":2,\"b\":\"y\"}"s, "trailing characters at line 2 column 1"},
      {"[1,\"x\"] \0 "s, "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<Pair>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(JsonRead, UnknownMembersAreSkippedWhateverTheirNumbers) {
  // The unknown values include numbers that overflow a double, numbers that underflow, and a
  // 400-digit integer.
  const std::string huge_integer(400, '7');
  for (const std::string& value :
       {std::string("1e400"), std::string("-1e400"), std::string("1.5E+99999"), huge_integer,
        "-" + huge_integer, "[1e400,{\"x\":" + huge_integer + "}]", std::string("1e-400")}) {
    SCOPED_TRACE(value);
    const std::string text = R"({"a":7,"extra":)" + value + R"(,"more":1e999,"b":"x"})";
    auto r = json::read<Pair>(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Pair{7, "x"}));
  }
  // Where a field expects the number, it is still refused, at the same place as before.
  auto known = json::read<Pair>(R"({"extra":1e400,"a":1e400,"b":"x"})");
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(), "number overflow parsing '1e400' at line 1 column 24");
  // A number after the closing brace is still trailing text, even though an unknown member with
  // the same value was skipped earlier.
  EXPECT_FALSE(json::read<Pair>(R"({"extra":1e400,"a":1,"b":"x"} 1e400)"));
}

TEST(JsonRead, TypeErrorsQuoteStringsWithEscapes) {
  // "\"\\\n\t\u0001\u001b\u0000é" where a u8 is expected.
  const auto message = read_error(R"({"a":"\"\\\n\t\u0001\u001b\u0000é","b":"x"})");
  EXPECT_THAT(message, StartsWith(R"(invalid type: string "\"\\\n\t\u{1}\u{1b}\0é", expected u8)"));
}

TEST(JsonRead, SyntaxErrorsCarryLineAndColumn) {
  // The cases cover empty and blank text, unclosed brackets, a bad literal, a missing comma, a
  // trailing comma, a raw FF byte, 1e999 as a known field and a leading zero. Each is a syntax or
  // number error on the first line.
  for (std::string_view text : {"", "   ", "{", "{\"a\":1,", "{\"a\":tru}", "{\"a\":1 \"b\":2}",
                                "[1,]", "{\"a\":\"\xff\"}", "{\"a\":1e999}", "{\"a\":01}"}) {
    SCOPED_TRACE(text);
    auto r = json::read<Pair>(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex(std::string(".* at line 1 column ") +
                                                             kest_test::RE_DIGITS));
    EXPECT_EQ(r.error().line(), 1u);
  }
  auto r = json::read<Pair>("{\n\"a\":1,\n\"b\":\"x\",\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), 4u);
}

// The reader takes two things from the behaviour of the JSON parser underneath, not from its
// interface: where its lexer stops after a number, and the wording of its syntax errors, whose
// prefix and position are cut. A parser that changed either fails here.
TEST(JsonRead, ParserBehaviourThePositionsRelyOn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns count bytes from 1. For empty text the position is column 0. For a number it is the
  // last digit, whether a space, newline, brace or the end of text follows.
  const Case cases[] = {
      // A number's column is its last character, whether the lexer stopped on the character
      // after it or at the end of the text.
      {"12", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {"12 ", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {"12\n", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {"-12", "invalid type: integer `-12`, expected struct Pair at line 1 column 3"},
      {"-12}", "invalid type: integer `-12`, expected struct Pair at line 1 column 3"},
      {"2.50", "invalid type: floating point `2.5`, expected struct Pair at line 1 column 4"},
      {"2.50 ", "invalid type: floating point `2.5`, expected struct Pair at line 1 column 4"},
      {"[300]", "invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"[1e2,", "invalid type: floating point `100.0`, expected u8 at line 1 column 4"},
      // Syntax errors: the parser's own description, then our position.
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {R"({"a":tru})",
       R"(syntax error while parsing value - invalid literal; last read: '"a":tru}' at line 1 )"
       "column 9"},
      {"[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 4"},
      {R"({"a":1 "b":2})",
       "syntax error while parsing object - unexpected string literal; expected '}' at line 1 "
       "column 10"},
      {"{\"a\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
       "'\"\xff' at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

TEST(JsonRead, UnsignedWidthsAcceptExactlyTheirRange) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view message_start;
  };
  // The maximum of each width is accepted. One past the u8, u16 and u32 limits is refused as an
  // out-of-range integer. 2^64 no longer fits any integer, so it arrives as a rounded floating
  // point. The lowest i64 value is a negative integer. 1E2 and 0.000001 are floating point even
  // though one has an integer value.
  const Case cases[] = {
      {R"([255,65535,4294967295,18446744073709551615])", true, ""},
      {R"([0,0,0,0])", true, ""},
      {R"([256,0,0,0])", false, "invalid value: integer `256`, expected u8"},
      {R"([0,65536,0,0])", false, "invalid value: integer `65536`, expected u16"},
      {R"([0,0,4294967296,0])", false, "invalid value: integer `4294967296`, expected u32"},
      {R"([0,0,0,18446744073709551616])", false,
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"([0,0,0,-9223372036854775808])", false,
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"([0,0,0,1E2])", false, "invalid type: floating point `100.0`, expected u64"},
      {R"([0,0,0,0.000001])", false, "invalid type: floating point `0.000001`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<Widths>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_THAT(r.error().message(), StartsWith(c.message_start));
    }
  }
  auto max = json::read<Widths>(R"([255,65535,4294967295,18446744073709551615])");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->u8, 255u);
  EXPECT_EQ(max->u16, 65535u);
  EXPECT_EQ(max->u32, 4294967295u);
  EXPECT_EQ(max->u64, 18446744073709551615u);
}

TEST(JsonRead, OptionalPathMapListAndBoolFields) {
  // previous is missing and still reads as nullopt. The map repeats key "b" and the later value 3
  // is kept. pairs mixes the array and object forms of Pair.
  auto r = json::read<Settings>(
      R"({"name":"n","dir":"C:\\Games\\kestrelune","counts":{"b":2,"a":1,"b":3},)"
      R"("pairs":[[1,"x"],{"b":"y","a":2}],"enabled":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->previous, std::nullopt);
  EXPECT_EQ(r->dir, std::filesystem::path("C:\\Games\\kestrelune"));
  EXPECT_EQ(r->counts, (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(r->pairs, (std::vector<Pair>{{1, "x"}, {2, "y"}}));
  EXPECT_TRUE(r->enabled);

  auto with_null = json::read<Settings>(
      R"({"name":"n","previous":null,"dir":"","counts":{},"pairs":[],"enabled":false})");
  ASSERT_TRUE(with_null) << with_null.error().message();
  EXPECT_EQ(with_null->previous, std::nullopt);
  EXPECT_TRUE(with_null->counts.empty());

  // In the array form, the optional field takes a plain string and dir takes a relative path.
  auto with_value = json::read<Settings>(R"(["n","p","d",{},[],false])");
  ASSERT_TRUE(with_value) << with_value.error().message();
  EXPECT_EQ(with_value->previous, std::optional<std::string>("p"));
  EXPECT_EQ(with_value->dir, std::filesystem::path("d"));

  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  const Case cases[] = {
      {R"(["n",5,"d",{},[],false])", "invalid type: integer `5`, expected a string"},
      {R"(["n",null,7,{},[],false])", "invalid type: integer `7`, expected path string"},
      // The system would end the path at the NUL and name another file.
      {R"(["n",null,"/some/folder\u0000",{},[],false])",
       R"(invalid value: string "/some/folder\0", expected a path without NUL characters at )"
       R"(line 1 column 30)"},
      {R"(["n",null,"d",[],[],false])", "invalid type: sequence, expected a map"},
      {R"(["n",null,"d",{"a":"1"},[],false])", R"(invalid type: string "1", expected u32)"},
      {R"(["n",null,"d",{},{},false])", "invalid type: map, expected a sequence"},
      {R"(["n",null,"d",{},[5],false])", "invalid type: integer `5`, expected struct Pair"},
      {R"(["n",null,"d",{},[[1]],false])", "invalid length 1, expected struct Pair with 2"},
      {R"(["n",null,"d",{},[],0])", "invalid type: integer `0`, expected a boolean"},
      {R"(["n",null,"d",{},[]])", "invalid length 5, expected struct Settings with 6 elements"},
      {R"({"name":"n","previous":"a","previous":"b"})", "duplicate field `previous`"},
      {R"({"name":"n","counts":{},"pairs":[],"enabled":true})", "missing field `dir`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto failed = json::read<Settings>(c.text);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), StartsWith(c.message_start));
  }
}

// Keys compare byte for byte after escapes are resolved.
TEST(JsonRead, KeysMatchExactlyAfterUnescaping) {
  EXPECT_EQ(read_error(R"({"\u0061":1,"b":"x"})"), "<accepted>");
  // The key "A" is unknown and skipped, so it neither duplicates nor fills a.
  EXPECT_EQ(read_error(R"({"A":1,"a":1,"b":"x"})"), "<accepted>");
  EXPECT_THAT(read_error(R"({"A":1,"b":"x"})"), StartsWith("missing field `a`"));
}

// Only an unknown member can nest deep; the limit counts the record's own level.
TEST(JsonRead, NestingOf128LevelsIsReadAndDeeperIsRefused) {
  const auto document = [](std::size_t depth) {
    const std::string prefix = R"({"a":1,"b":"x","deep":)";
    // The record's own object is level 1, so depth - 1 brackets give depth levels in total.
    return prefix + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(read_error(document(128)), "<accepted>");
  const std::string too_deep = document(129);
  // The refused bracket is the last opening one.
  const std::size_t column = too_deep.rfind('[') + 1;
  EXPECT_EQ(read_error(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(column));

  // The same depth made of objects: {"k":{"k":...{}}} inside the record.
  std::string deep_objects = R"({"a":1,"b":"x","deep":)";
  // The record, 126 wrapping objects and the innermost {} make 128 levels, which is accepted like
  // the arrays.
  for (int i = 0; i < 126; ++i) deep_objects += R"({"k":)";
  deep_objects += "{}";
  for (int i = 0; i < 126; ++i) deep_objects += "}";
  deep_objects += "}";
  EXPECT_EQ(read_error(deep_objects), "<accepted>");
}

TEST(JsonRead, BytesOverloadReadsTheSameText) {
  const std::string text = R"({"a":9,"b":"é"})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The span overload takes the bytes as UTF-8 text, so a multi-byte character reads the same as
  // through the string overload.
  auto r = json::read<Pair>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Pair{9, "é"}));
}

Settings sample_settings() {
  Settings s;
  // The name mixes characters the writer escapes (quote, backslash, newline, tab, 0x01) with
  // characters it writes raw (DEL, é, slash).
  s.name = "quote\" backslash\\ nl\n tab\t ctl\x01 del\x7f é /";
  s.previous = std::nullopt;
  s.dir = "/games/kestrelune";
  s.counts = {{"zeta", 26}, {"alpha", 1}};
  s.pairs = {{1, "x"}, {255, ""}};
  s.enabled = true;
  return s;
}

TEST(JsonWrite, CompactFormIsOneLineWithFieldsInOrder) {
  EXPECT_EQ(json::write_compact(sample_settings()),
            R"({"name":"quote\" backslash\\ nl\n tab\t ctl\u0001 del)"
            "\x7f"
            R"( é /","previous":null,"dir":"/games/kestrelune",)"
            R"("counts":{"alpha":1,"zeta":26},"pairs":[{"a":1,"b":"x"},{"a":255,"b":""}],)"
            R"("enabled":true})");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
  Settings s;
  s.name = "n";
  s.previous = "p";
  s.pairs = {{1, "x"}};
  // Fields left at their defaults still appear: an empty path as "", an empty map as {} on one
  // line, and false.
  EXPECT_EQ(json::write_pretty(s),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"previous\": \"p\",\n"
            "  \"dir\": \"\",\n"
            "  \"counts\": {},\n"
            "  \"pairs\": [\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"enabled\": false\n"
            "}");
}

TEST(JsonWrite, WrittenTextReadsBackEqual) {
  const Settings s = sample_settings();
  // The compact and pretty texts of the same record must each read back to an equal Settings.
  for (const std::string& text : {json::write_compact(s), json::write_pretty(s)}) {
    auto back = json::read<Settings>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
}

TEST(JsonWrite, PathThatIsNotUnicodeCannotBeWritten) {
  Settings s;
  if constexpr (kest_test::ON_WINDOWS) {
    // A lone high surrogate makes the wide path not Unicode. On other systems an FF byte does the
    // same.
    s.dir = std::filesystem::path(std::wstring{L'/', L'g', static_cast<wchar_t>(0xD800)});
  } else {
    s.dir = std::filesystem::path(std::string("/games/\xff"));
  }
  // The try_ form reports the bad path as an error value. The test does not call the non-try
  // writers with it.
  auto text = json::try_write_compact(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // A valid non-ASCII path is accepted by the pretty writer as well.
  s.dir = "/games/é";
  EXPECT_TRUE(json::try_write_pretty(s));
}

}  // namespace
