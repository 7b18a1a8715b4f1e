#include "system/json_input.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    int max_depth;
    bool within;
  };
  const Case cases[] = {
      {"empty text", "", 0, true},
      {"scalar", "42", 0, true},
      {"one array at limit 1", "[1, 2]", 1, true},
      {"one array at limit 0", "[]", 0, false},
      {"object in array", R"([{"a": 1}])", 2, true},
      {"object in array, limit 1", R"([{"a": 1}])", 1, false},
      {"siblings do not add up", "[[], [], {}, [[]]]", 3, true},
      {"brackets in a string", R"(["[[[[[[", "{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash ends before the quote", R"(["\\", [[]]])", 2, false},
      {"stray closers do not hide depth", "]]]]" + nested(3), 2, false},
      {"unterminated string", R"(["[[[[)", 1, true},
      {"exactly at the default limit", nested(kJsonMaxDepth), kJsonMaxDepth, true},
      {"one past the default limit", nested(kJsonMaxDepth + 1), kJsonMaxDepth, false},
      {"objects count too", nested(kJsonMaxDepth + 1, '{', '}'), kJsonMaxDepth, false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(json_depth_within(c.text, c.max_depth, &why), c.within) << c.what;
    EXPECT_EQ(why.empty(), c.within) << c.what << ": " << why;
  }
}

TEST(JsonDepth, ParseRefusesDeepTextWithoutParsingIt) {
  nlohmann::json out = 7;
  std::string message;
  ASSERT_FALSE(json_parse_limited(nested(1000000), &out, &message));
  EXPECT_NE(message.find("nest deeper than"), std::string::npos) << message;
  EXPECT_EQ(out, 7) << "the output is untouched";

  ASSERT_TRUE(json_parse_limited(nested(kJsonMaxDepth), &out, &message)) << message;
  EXPECT_TRUE(out.is_array());
  ASSERT_FALSE(json_parse_limited("[1,", &out, &message));
  EXPECT_NE(message.find("parse_error"), std::string::npos) << message;
}

// The parser quotes the token it stopped in: an unterminated string of a
// megabyte would put the megabyte into the log line that says why a file was
// refused. The message keeps its start, valid text, and its length.
TEST(JsonParseMessage, ALongTokenIsCutAndItsLengthSaid) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"an unterminated string of a megabyte", "{\"a\": \"" + std::string(1 << 20, 'x')},
      {"a megabyte of two-byte characters", "[\"" +
                                                [] {
                                                  std::string s;
                                                  for (int i = 0; i < (1 << 19); ++i) s += "\xC3\xA9";
                                                  return s;
                                                }()},
      {"an unterminated key of a megabyte", "{\"" + std::string(1 << 20, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json out;
    std::string message;
    ASSERT_FALSE(json_parse_limited(c.text, &out, &message));
    EXPECT_NE(message.find("parse_error"), std::string::npos) << message.substr(0, 400);
    EXPECT_LE(message.size(), kJsonMessageBytes + 40) << message.substr(0, 400);
    EXPECT_NE(message.find(" bytes)"), std::string::npos) << message.substr(0, 400);
    const std::size_t dots = message.rfind("... (");
    ASSERT_NE(dots, std::string::npos);
    // The kept start ends on a character boundary: the byte after it starts a sequence.
    const unsigned char last = static_cast<unsigned char>(message[dots - 1]);
    EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << "a lead byte left without its continuation";
  }
  // A short message is kept as it is.
  nlohmann::json out;
  std::string message;
  ASSERT_FALSE(json_parse_limited("[1,", &out, &message));
  EXPECT_EQ(message.find("... ("), std::string::npos) << message;
  EXPECT_EQ(json_parse_message("short"), "short");
}

TEST(JsonNumberToFloat, ClampsToTheFiniteFloatRange) {
  struct Case {
    double value;
    float expected;
    bool clamped;
  };
  const Case cases[] = {
      {0.0, 0.0f, false},
      {-1.5, -1.5f, false},
      {static_cast<double>(FLT_MAX), FLT_MAX, false},
      {-static_cast<double>(FLT_MAX), -FLT_MAX, false},
      // The shortest digits of the largest float (what the writers put into a
      // file for it) lie above it as a double, and round to it.
      {3.4028235e38, FLT_MAX, false},
      {-3.4028235e38, -FLT_MAX, false},
      // Half a step above the largest float rounds to infinity.
      {static_cast<double>(FLT_MAX) + 0x1p103, FLT_MAX, true},
      {1e39, FLT_MAX, true},
      {-1e39, -FLT_MAX, true},
      {DBL_MAX, FLT_MAX, true},
      {1e-50, 0.0f, false},
  };
  for (const Case& c : cases) {
    bool clamped = false;
    EXPECT_EQ(json_number_to_float(c.value, &clamped), c.expected) << c.value;
    EXPECT_EQ(clamped, c.clamped) << c.value;
  }
}

}  // namespace
