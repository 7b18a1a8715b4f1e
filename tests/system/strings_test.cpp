#include "system/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StringSplit, NonEmptyPiecesInOrder) {
  struct Case {
    std::string text;
    char delimiter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {",a,,b,", ',', {"a", "b"}},
      {"", ',', {}},
      {",", ',', {}},
      {",,,", ',', {}},
      {"abc", ',', {"abc"}},
      {"a,b", ',', {"a", "b"}},
      {"one two  three", ' ', {"one", "two", "three"}},
      {"a;b,c", ',', {"a;b", "c"}},
      {"a;b,c", ';', {"a", "b,c"}},
      {"x\ny\n", '\n', {"x", "y"}},
  };
  for (const Case& c : cases) {
    const auto pieces = string_split(c.text, c.delimiter);
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(StringSplit, PiecesViewTheOriginalText) {
  const std::string text = "  alpha beta ";
  const auto pieces = string_split(text, ' ');
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data(), text.data() + 2);
  EXPECT_EQ(pieces[1].data(), text.data() + 8);
  EXPECT_EQ(pieces[1].size(), 4u);
}

}  // namespace
