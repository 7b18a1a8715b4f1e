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
