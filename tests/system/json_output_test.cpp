#include "system/json_output.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/json_input.h"

namespace {

using nlohmann::json;

// What every reader of the project files does with a number: a double, narrowed to float.
float read_back_as_float(const std::string& text) {
  bool clamped = false;
  return json_number_to_float(json::parse(text).get<double>(), &clamped);
}

uint32_t float_bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The text of a float put into a document: its shortest digits, a floating-point
// number when read. A double that is no float's keeps the digits that give it
// back, so a value read from a file is written again as it was.
TEST(JsonOutputTest, AFloatIsWrittenWithItsShortestDigitsAndADoubleAsItWasRead) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {json_float_value(0.1f), "0.1"},
      {json_float_value(0.3f), "0.3"},
      {json_float_value(-12.345678f), "-12.345678"},
      {json_float_value(70.0f), "70.0"},
      {json_float_value(0.0f), "0.0"},
      {json_float_value(-0.0f), "-0.0"},
      {json_float_value(1e20f), "1e+20"},
      {json_float_value(FLT_MAX), "3.4028235e+38"},
      {json_float_value(-FLT_MIN), "-1.1754944e-38"},
      {json_float_value(std::numeric_limits<float>::denorm_min()), "1e-45"},
      // A whole number whose digits with ".0" would be longer than its exponent form.
      {json_float_value(-8187651555328.0f), "-8.1876516e+12"},
      {json_float_value(16777216.0f), "16777216.0"},
      // Doubles as a file gave them, written back to the same double.
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e300, "1e+300"},
      {-8187651555328.0, "-8187651555328.0"},
      // JSON has no such number (nlohmann-json writes null, which no reader of
      // the project files takes): the largest float of the sign, and 0 for NaN.
      {std::numeric_limits<double>::infinity(), "3.4028235e+38"},
      {-std::numeric_limits<double>::infinity(), "-3.4028235e+38"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0"},
      {json_float_value(std::numeric_limits<float>::infinity()), "3.4028235e+38"},
      {json_float_value(-std::numeric_limits<float>::infinity()), "-3.4028235e+38"},
      {json_float_value(std::numeric_limits<float>::quiet_NaN()), "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = json_to_file_text(json(c.value));
    EXPECT_EQ(text, c.text);
    const json read = json::parse(text);
    EXPECT_TRUE(read.is_number_float());
    if (std::isfinite(c.value)) {
      EXPECT_EQ(read.get<double>(), c.value);
    }
  }
}

// Every float comes back bit for bit through the readers' double and narrowing,
// over a spread of bit patterns that covers every exponent (subnormals included)
// with many mantissas each.
TEST(JsonOutputTest, EveryFloatReadsBackAsItself) {
  uint32_t state = 12345;
  int wrong = 0;
  for (int i = 0; i < 1'000'000 && wrong < 5; ++i) {
    state = state * 1664525u + 1013904223u;
    float value = 0.0f;
    std::memcpy(&value, &state, sizeof value);
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text = json_number_text(json_float_value(value));
    const float back = read_back_as_float(text);
    // At most 9 significant digits, a sign, a point and an exponent of two
    // digits with its sign: what the project files' size limit counts on, and
    // the bounds the editor's measure of a value that frames write takes.
    if (float_bits(back) != float_bits(value) || text.size() > kJsonFloatTextMaxBytes ||
        text.size() < kJsonFloatTextMinBytes || json_float_text_size(value) != text.size()) {
      ADD_FAILURE() << "bits " << std::hex << state << " written as " << text << " read back with bits "
                    << float_bits(back);
      ++wrong;
    }
  }
}

// The document reads back as it was; every element of an array that is an
// object or an array starts a line, indented by one space per array it lies in,
// and nothing else is broken or indented.
TEST(JsonOutputTest, ADocumentIsCompactWithOneStructuredArrayElementALine) {
  const json document = json::parse(R"({
    "components": [
      {"name": "a \"quoted\" name", "outputs": [1, 2], "tags": [], "uuid": 18446744073709551615,
       "cvars": [{"keyframes": [{"frame": -3, "v0": 0.5}, {"frame": 4, "v0": -1e-5}]}]},
      {"name": "b\u00e9\n", "outputs": [[], {}], "visual": {"x": null, "on": false}}
    ],
    "global": {"frame": 1}
  })");
  const std::string expected =
      "{\"components\":[\n"
      " {\"cvars\":[\n"
      "  {\"keyframes\":[\n"
      "   {\"frame\":-3,\"v0\":0.5},\n"
      "   {\"frame\":4,\"v0\":-1e-05}]}],"
      "\"name\":\"a \\\"quoted\\\" name\",\"outputs\":[1,2],\"tags\":[],\"uuid\":18446744073709551615},\n"
      " {\"name\":\"b\xc3\xa9\\n\",\"outputs\":[\n"
      "  [],\n"
      "  {}],\"visual\":{\"on\":false,\"x\":null}}],\"global\":{\"frame\":1}}";
  const std::string text = json_to_file_text(document);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(json::parse(text), document);
  EXPECT_EQ(json_to_file_text(json()), "null");
  EXPECT_EQ(json_to_file_text(json::object()), "{}");
}

TEST(JsonOutputTest, AStringThatIsNotUtf8IsRefusedAsNlohmannRefusesIt) {
  const json document = {{"name", std::string("\xff\xfe")}};
  EXPECT_THROW(json_to_file_text(document), json::type_error);
  EXPECT_THROW(json_file_text_size(document), json::type_error);
}

// The size pass counts exactly the text the writer makes, for every kind of
// value and every place a line break and indentation go.
TEST(JsonOutputTest, TheSizePassCountsTheWrittenTextExactly) {
  json deep = json::array({json::array(), json::object(), 1});
  for (int level = 0; level < 40; ++level) {
    deep = json::array({json::array({level}), json::object({{"k", std::move(deep)}}), json::array()});
  }
  const std::vector<json> documents = {
      json(),
      json::object(),
      json::array(),
      json(true),
      json(false),
      json(-9223372036854775807LL - 1),
      json(18446744073709551615ULL),
      json(0.1),
      json(json_float_value(-8187651555328.0f)),
      json(std::numeric_limits<double>::infinity()),
      json("plain"),
      json("quote \" backslash \\ tab \t line\n \x01 caf\xc3\xa9 \xe2\x82\xac"),
      json::parse(R"({"components": [{"name": "a", "outputs": [1, 2], "tags": [],
                      "cvars": [{"keyframes": [{"frame": -3, "v0": 0.5}, {"frame": 4, "v0": -1e-5}]}]},
                     {"outputs": [[], {}], "visual": {"x": null, "on": false}}], "global": {"frame": 1}})"),
      deep,
  };
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json_file_text_size(documents[i]), json_to_file_text(documents[i]).size());
  }
}

// The characters `arrays` arrays, one in another, add around their one element:
// a bracket each side, a line break and the indentation of their depth.
std::size_t wrapping_text_size(int arrays) {
  std::size_t bytes = 0;
  for (int depth = 0; depth < arrays; ++depth) bytes += 2 + 1 + static_cast<std::size_t>(depth + 1);
  return bytes;
}

json wrapped(json value, int arrays) {
  for (int k = 0; k < arrays; ++k) value = json::array({std::move(value)});
  return value;
}

// A part of a document measured on its own: a value at a depth (inside so many
// arrays), an object with members replaced, left out or added, and an array of
// structured elements from their lengths, each the length of its text in the
// written document.
TEST(JsonOutputTest, APartOfADocumentIsMeasuredAsItIsWrittenThere) {
  const json object = json::parse(R"({"b": [[1], {"c": [[]]}], "id": 7, "name": "caf\u00e9", "z": {"y": [{}]}})");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> set;  // members set to these values
    std::vector<std::string> left_out;
  };
  const std::vector<Case> cases = {
      {"unchanged", {}, {}},
      {"a member replaced by a longer one", {{"id", json(123456789)}}, {}},
      {"a member replaced by a structured one", {{"name", json::array({json::array({1}), json::object()})}}, {}},
      {"members added before and after the others", {{"a", json("x\n")}, {"zz", json::array({json::array()})}}, {}},
      {"members left out", {}, {"b", "z"}},
      {"every member left out", {}, {"b", "id", "name", "z"}},
      {"a member left out that is not there", {}, {"missing"}},
      {"one replaced, one left out, one added", {{"z", json(true)}, {"new", json(0.5)}}, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json changed = object;
    for (const std::string& key : c.left_out) changed.erase(key);
    for (const auto& [key, value] : c.set) changed[key] = value;
    for (int arrays = 0; arrays < 3; ++arrays) {
      SCOPED_TRACE(arrays);
      std::vector<JsonMemberChange> changes;
      for (const std::string& key : c.left_out) changes.push_back({key, std::nullopt});
      for (const auto& [key, value] : c.set) changes.push_back({key, json_file_text_size(value, arrays)});
      const std::size_t written = json_to_file_text(wrapped(changed, arrays)).size();
      EXPECT_EQ(json_object_text_size_with(object, arrays, changes) + wrapping_text_size(arrays), written);
      EXPECT_EQ(json_file_text_size(changed, arrays) + wrapping_text_size(arrays), written);
    }
  }
  const json elements = json::array(
      {json::array(), json::object({{"a", json::array({json::object()})}}), json::array({json::array({1})})});
  for (int arrays = 0; arrays < 3; ++arrays) {
    SCOPED_TRACE(arrays);
    std::vector<std::size_t> lengths;
    for (const json& element : elements) lengths.push_back(json_file_text_size(element, arrays + 1));
    EXPECT_EQ(json_structured_array_text_size(arrays, lengths) + wrapping_text_size(arrays),
              json_to_file_text(wrapped(elements, arrays)).size());
    EXPECT_EQ(json_structured_array_text_size(arrays, {}) + wrapping_text_size(arrays),
              json_to_file_text(wrapped(json::array(), arrays)).size());
  }
}

// A document written a piece at a time (an object of members written whole and
// lists put an element at a time, in key order) is the text json_to_file_text
// gives the whole document, kept or only counted; past the limit the text is let
// go at the piece that passes it, and its length is still counted whole.
TEST(JsonOutputTest, ADocumentWrittenInPiecesIsTheWholeDocumentsText) {
  struct Member {
    std::string key;
    json value;  // written whole unless `list`
    bool list = false;
    bool omit_when_empty = false;
    bool sized = false;  // elements put with their length known beforehand
  };
  struct Case {
    const char* what;
    bool null_when_empty;
    std::vector<Member> members;
    json whole;  // the document made whole
  };
  const json element = json::parse(R"({"name": "caf\u00e9 \"q\"", "outputs": [[], {"id": 3}], "v": 0.5})");
  const std::vector<Case> cases = {
      {"no member, null when empty", true, {}, json()},
      {"no member, an object otherwise", false, {}, json::object()},
      {"only omitted lists without elements",
       true,
       {{"a", json::array(), true, true}, {"b", json::array(), true, true}},
       json()},
      {"an empty list kept", false, {{"list", json::array(), true, false}}, json{{"list", json::array()}}},
      {"lists and values in key order",
       true,
       {{"a", json::array(), true, true},
        {"components", json::array({element, json::array({1}), element}), true, true},
        {"global", json{{"frame", -3}, {"on", true}}},
        {"projects", json::array({json{{"name", "p"}}}), true, false, true},
        {"z", json::array(), true, true}},
       json{{"components", json::array({element, json::array({1}), element})},
            {"global", json{{"frame", -3}, {"on", true}}},
            {"projects", json::array({json{{"name", "p"}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = json_to_file_text(c.whole);
    // Kept whole, counted only, and kept up to limits around the text's length.
    struct Way {
      bool keep;
      std::size_t limit;
    };
    const std::vector<Way> ways = {{true, SIZE_MAX},
                                   {false, SIZE_MAX},
                                   {true, expected.size()},
                                   {true, expected.size() - 1},
                                   {true, expected.size() / 2},
                                   {true, 0}};
    for (const Way& way : ways) {
      SCOPED_TRACE(testing::Message() << "keep " << way.keep << ", limit " << way.limit);
      JsonPiecesWriter out(way.keep, way.limit);
      out.begin_object(c.null_when_empty);
      for (const Member& m : c.members) {
        if (!m.list) {
          out.member(m.key, m.value);
          continue;
        }
        out.begin_list(m.key, m.omit_when_empty);
        for (const json& e : m.value) {
          if (m.sized) {
            out.element_sized(json_file_text_size(e, 1), [&e] { return e; });
          } else {
            EXPECT_EQ(out.element(e), json_file_text_size(e, 1));
          }
        }
        out.end_list();
      }
      out.end_object();
      EXPECT_EQ(out.size(), expected.size());
      const bool kept = way.keep && expected.size() <= way.limit;
      EXPECT_EQ(out.has_text(), kept);
      if (kept) {
        EXPECT_EQ(out.text(), expected);
      } else {
        EXPECT_EQ(out.text(), "") << "the text past the limit is let go";
      }
    }
  }
}

// A value put by json_put_pieces over as many calls as it takes, each call
// stopped at its first look at whether it may go on, gives the text the value
// written whole gives: nested objects and lists, empty ones, lists of numbers,
// texts that a piece ends inside (characters of several bytes, escapes), and
// changes of an object's members (replaced, left out, added).
TEST(JsonOutputTest, AValuePutOverManyCallsIsTheWholeValuesText) {
  std::string long_text;
  for (int i = 0; long_text.size() < 5000; ++i) long_text += i % 3 == 0 ? "caf\u00e9 \"q\"\n" : "\xe2\x82\xac\xf0\x9d\x84\x9e\x01";
  json many_members = json::object();
  for (int i = 0; i < 300; ++i) many_members["m" + std::to_string(i)] = json{{"i", i}, {"t", "short \xc3\xa9 \"t\""}};
  json long_list = json::array();
  for (int i = 0; i < 300; ++i) long_list.push_back(i % 2 ? json(i) : json{{"k", i}, {"v", 0.1 * i}});
  struct Case {
    const char* what;
    json value;
    bool changed = false;  // with "b" replaced, "c" left out and "bb" added
  };
  const std::vector<Case> cases = {
      {"a number", json(0.1)},
      {"a long text", json(long_text)},
      {"nested lists and objects", json::parse(R"({"a":[[1,[2,{"x":[]}]],{},[]],"b":{"c":{"d":[{"e":null}]}},"z":true})")},
      {"an object of many members", many_members},
      {"a long list", long_list},
      {"an object changed", json{{"a", long_list}, {"b", 1}, {"c", long_text}, {"d", many_members}}, true},
  };
  const std::vector<JsonPiecesChange> changes = {
      {"b", [&](JsonPiecesWalk& walk, JsonPiecesWriter& out) {
         return json_put_pieces(walk, out, "b", json{{"replaced", long_text}});
       }},
      {"bb", [](JsonPiecesWalk&, JsonPiecesWriter& out) {
         out.member("bb", json::array({1, 2}));
         return true;
       }},
      {"c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json expected_value = c.value;
    if (c.changed) {
      expected_value["b"] = json{{"replaced", long_text}};
      expected_value["bb"] = json::array({1, 2});
      expected_value.erase("c");
    }
    const std::string expected = json_to_file_text(json::array({json{{"key", expected_value}}}));
    for (const std::size_t work : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << work << " work a look");
      JsonPiecesWriter out(true);
      out.set_work_per_look(work);
      JsonPiecesWalk walk;
      const std::function<bool()> stop = [] { return false; };
      out.begin_object(false);
      out.begin_list("list", false);
      out.open_object(JsonPiecesWriter::At::element());
      std::size_t calls = 0;
      bool done = false;
      while (!done) {
        walk.begin_call(out, stop);
        done = json_put_pieces(walk, out, "key", c.value,
                               c.changed ? std::span<const JsonPiecesChange>(changes) : std::span<const JsonPiecesChange>());
        ASSERT_FALSE(walk.broken());
        ASSERT_LT(++calls, 100000u);
      }
      out.end_object();
      out.end_list();
      out.end_object();
      EXPECT_EQ(out.text(), "{\"list\":" + expected + "}");
      EXPECT_EQ(out.size(), out.text().size());
      if (work == 1 && c.value.is_structured()) {
        EXPECT_GT(calls, 10u) << "put in pieces";
      }
    }
  }
}

// A part taken back (rewound to a mark) leaves the text as it was at the mark,
// also when the part took the text past the limit and so let it go: the text
// up to the mark is kept again, and what is put afterwards follows it. So do
// the stretches noted: those put after the mark are taken back with it.
TEST(JsonOutputTest, ARewindToAMarkTakesBackWhatCameAfterIt) {
  const json first = json{{"a", std::string(40, 'a')}};
  const json large = json{{"b", std::string(400, 'b')}};
  const json small = json{{"c", 3}};
  const std::string expected = json_to_file_text(json{{"list", json::array({first, small})}});
  for (const std::size_t limit : {std::size_t{SIZE_MAX}, std::size_t{200}, expected.size()}) {
    SCOPED_TRACE(limit);
    JsonPiecesWriter out(true, limit);
    out.begin_object(false);
    out.begin_list("list", true);
    const std::size_t first_at = out.size();
    out.element(first);
    out.note_since(first_at);
    JsonPiecesWriter::Mark mark = out.mark();
    std::size_t at = out.size();
    out.element(large);
    out.note_since(at);
    out.open_object(JsonPiecesWriter::At::element());
    at = out.size();
    out.member("half", 1);
    out.note_since(at);
    EXPECT_EQ(out.noted().size(), 3u);
    out.rewind(mark);
    EXPECT_TRUE(out.has_text());
    EXPECT_EQ(out.size(), mark.size);
    mark = out.mark();
    const std::size_t small_at = out.size();
    out.element(small);
    out.note_since(small_at);
    out.end_list();
    out.end_object();
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(out.size(), expected.size());
    ASSERT_EQ(out.noted().size(), 2u);
    EXPECT_EQ(out.noted()[0].begin, first_at);
    EXPECT_EQ(out.noted()[0].end, small_at) << "the first element's text, up to the mark";
    EXPECT_EQ(out.noted()[1].begin, small_at);
    EXPECT_NE(out.text().substr(small_at, out.noted()[1].end - small_at).find("\"c\":3"), std::string::npos);
  }
}

// A piece of a text ends where a character ends: never between the bytes of
// one, and never empty.
TEST(JsonOutputTest, APieceOfATextEndsWhereACharacterEnds) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e" "b";
  for (std::size_t most = 1; most <= text.size() + 1; ++most) {
    std::size_t from = 0;
    std::string joined;
    while (from < text.size()) {
      const std::size_t end = json_text_piece_end(text, from, most);
      ASSERT_GT(end, from);
      ASSERT_TRUE(end == text.size() || (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) << end;
      joined += text.substr(from, end - from);
      from = end;
    }
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
