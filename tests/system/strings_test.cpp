#include "system/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// Invalid UTF-8 becomes U+FFFD, one for each maximal subpart of an ill-formed
// sequence (the Unicode Standard's practice, and its own example table): a
// sequence cut short is one, a byte that cannot start or continue one is one,
// and what the second byte's range refuses (overlongs, surrogates, past U+10FFFF)
// leaves the lead byte alone as one and every byte after it as another. Valid
// text, and the empty text, stay as they are and count nothing.
TEST(Utf8Repair, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R(kUtf8Replacement);
  const auto reps = [&R](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += R;
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
    std::size_t replaced;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", 0},
      {"ASCII", "Slow node\t\n", "Slow node\t\n", 0},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 0},
      {"the edges of the valid ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0},
      {"U+FFFD itself", R + "x", R + "x", 0},
      {"a stray continuation byte", "a\x80" "b", "a" + R + "b", 1},
      {"continuation bytes in a row", "\x80\xBF\x80", reps(3), 3},
      {"a lone lead byte at the end", "ab\xC3", "ab" + R, 1},
      {"three bytes cut after two", "x\xE2\x82", "x" + R, 1},
      {"four bytes cut after three", "\xF0\x9F\x98y", R + "y", 1},
      {"a cut sequence before a valid one", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", 1},
      {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF", reps(4), 4},
      {"overlong three bytes", "\xE0\x80\xAF", reps(3), 3},
      {"overlong four bytes", "\xF0\x80\x80\xAF", reps(4), 4},
      {"a surrogate", "\xED\xA0\x80", reps(3), 3},
      {"a surrogate pair encoded apart", "\xED\xA0\xBD\xED\xB8\x80", reps(6), 6},
      {"past U+10FFFF", "\xF4\x90\x80\x80", reps(4), 4},
      {"bytes past F4", "\xF5\xF8\xFC\xFE\xFF", reps(5), 5},
      {"the Standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", 6},
      {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& expected = c.expected;
    const std::size_t valid = utf8_valid_prefix(c.text);
    if (c.replaced == 0) {
      EXPECT_EQ(valid, c.text.size());
    } else {
      EXPECT_LT(valid, c.text.size());
    }
    std::string text = c.text;
    EXPECT_EQ(utf8_valid_or_replaced(text), c.replaced);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(utf8_valid_prefix(text), text.size()) << "the result is valid";
    std::string out = "untouched";
    EXPECT_EQ(utf8_valid_or_replaced(std::string_view(c.text), &out), c.replaced);
    EXPECT_EQ(out, c.replaced == 0 ? "untouched" : expected);
  }
}

// A code point becomes its UTF-8 form, whatever its length; one no UTF-8 text
// holds (a surrogate, a number past U+10FFFF) becomes U+FFFD.
TEST(Utf8Repair, ACodePointIsAppendedAsValidText) {
  const std::string R(kUtf8Replacement);
  struct Case {
    uint32_t code_point;
    std::string expected;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0x41, "A", true},
      {0x7F, "\x7F", true},
      {0x80, "\xC2\x80", true},
      {0xE9, "\xC3\xA9", true},
      {0x7FF, "\xDF\xBF", true},
      {0x20AC, "\xE2\x82\xAC", true},
      {0xD7FF, "\xED\x9F\xBF", true},
      {0xD800, R, false},
      {0xDBFF, R, false},
      {0xDC00, R, false},
      {0xDFFF, R, false},
      {0xE000, "\xEE\x80\x80", true},
      {0xFFFD, R, true},
      {0x1F600, "\xF0\x9F\x98\x80", true},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", true},
      {0x110000, R, false},
      {0xFFFFFFFF, R, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    std::string out = "x";
    EXPECT_EQ(utf8_append(out, c.code_point), c.valid);
    EXPECT_EQ(out, "x" + c.expected);
    EXPECT_EQ(utf8_valid_prefix(out), out.size());
  }
}

}  // namespace
