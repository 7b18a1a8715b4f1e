/*
 * Posts messages through EventLog and checks what event_log_buffer() then holds: the text, the
 * offset of each newline in it and the scroll request. The buffer is shared by the whole process,
 * so the fixture releases it around each test, and the table of post sequences releases it again
 * between cases. Expected offsets are recomputed from a text by a plain scan, which keeps them
 * independent of how the log tracks them while appending and trimming. The last two tests push the
 * log past kEventLogMaxBytes to see what trimming keeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/event_log.h"
#include "system/process_state.h"

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

// The offsets of every newline of the text, as the buffer must hold them.
std::vector<int32_t> newline_offsets(const std::string& text) {
  std::vector<int32_t> offsets;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') offsets.push_back(static_cast<int32_t>(i));
  }
  return offsets;
}

// Copies each range into its own string, so the result stays valid when later posts change the
// buffer. The ranges leave the newline out: "a\nrest" gives "a" and "rest".
std::vector<std::string> lines(const EventLogBuffer& b) {
  std::vector<std::string> out;
  event_log_for_each_line(b.text, b.line_offsets,
                          [&](const char* begin, const char* end) { out.emplace_back(begin, end); });
  return out;
}

TEST_F(EventLogTest, AppendsFormattedTextAndRecordsNewlines) {
  EventLog::AddLog("id %d ", 7);
  EXPECT_EQ(event_log_buffer().text, "id 7 ");
  EXPECT_TRUE(event_log_buffer().line_offsets.empty());
  EXPECT_TRUE(event_log_buffer().scroll_to_bottom);
  // Withdraws the request raised by the first post; otherwise the last check would pass even if
  // the second post set nothing.
  event_log_scrolled();
  EventLog::AddLog("%s", "a\nbb\n");
  EXPECT_EQ(event_log_buffer().text, "id 7 a\nbb\n");
  // "id 7 " fills offsets 0 to 4, so the second message starts at 5 and its newlines fall at 6 and
  // 9, counted from the start of the whole text.
  EXPECT_EQ(event_log_buffer().line_offsets, (std::vector<int32_t>{6, 9}));
  EXPECT_TRUE(event_log_buffer().scroll_to_bottom) << "every post asks for a scroll";
}

TEST_F(EventLogTest, FinishedTextsAreAppendedLiterally) {
  // A compiler message full of conversion specifiers must not be used as a format.
  EventLog::AddLog("%s", "error: 100% wrong %s %n");
  EXPECT_EQ(event_log_buffer().text, "error: 100% wrong %s %n");
}

// Posts in order, then the text and lines the window walks.
TEST_F(EventLogTest, PostsWithAndWithoutNewlines) {
  struct Post {
    bool line;  // AddLogLine, else AddLog
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Post> posts;
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"AddLog without newline shares its line with the next", {{false, "a"}, {false, "b\n"}}, "ab\n", {"ab"}},
      {"AddLogLine ends the line", {{true, "one"}}, "one\n", {"one"}},
      {"AddLogLine with a newline adds nothing", {{true, "two\n"}}, "two\n", {"two"}},
      {"AddLogLine empty on an empty log adds nothing", {{true, ""}}, "", {}},
      {"AddLogLine empty ends a partial line", {{false, "part"}, {true, ""}}, "part\n", {"part"}},
      {"AddLogLine empty after a full line adds nothing", {{true, "x"}, {true, ""}}, "x\n", {"x"}},
      {"several newlines in one message", {{false, "a\n\nb\nc"}}, "a\n\nb\nc", {"a", "", "b", "c"}},
      {"trailing text is the last line", {{false, "a\nrest"}}, "a\nrest", {"a", "rest"}},
      {"a text ending with a newline has no empty last line", {{false, "a\nb\n"}}, "a\nb\n", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_state_release();  // each case starts from an empty log
    for (const Post& p : c.posts) {
      if (p.line) {
        EventLog::AddLogLine("%s", p.text);
      } else {
        EventLog::AddLog("%s", p.text);
      }
    }
    EXPECT_EQ(event_log_buffer().text, c.text);
    // Taken from the expected text, not the buffer's own. For "part" followed by an empty
    // AddLogLine the added newline must be recorded at offset 4.
    EXPECT_EQ(event_log_buffer().line_offsets, newline_offsets(c.text));
    EXPECT_EQ(lines(event_log_buffer()), c.lines);
  }
}

TEST_F(EventLogTest, ClearEmptiesAndTheNextMessageStartsAtZero) {
  EventLog::AddLog("%s", "one\ntwo\n");
  event_log_scrolled();
  EventLog::Clear();
  EXPECT_EQ(event_log_buffer().text, "");
  EXPECT_TRUE(event_log_buffer().line_offsets.empty());
  // Compared with a fresh string, not with 0, because an empty std::string may report a nonzero
  // built-in capacity.
  EXPECT_EQ(event_log_buffer().text.capacity(), std::string().capacity()) << "storage released";
  EXPECT_FALSE(event_log_buffer().scroll_to_bottom) << "Clear leaves the scroll request alone";
  EventLog::AddLog("%s", "x\n");
  // The cleared text was 8 bytes long, so an offset still counted from it would be 9 here, not 1.
  EXPECT_EQ(event_log_buffer().line_offsets, (std::vector<int32_t>{1}));
}

TEST_F(EventLogTest, TheBufferKeepsTheNewestLinesWithinItsBound) {
  // Numbered lines of 100 bytes until well past the bound.
  const size_t line_bytes = 100;
  // Twice as many lines as fit in the bound, so trimming has to happen during the loop.
  const size_t count = kEventLogMaxBytes / line_bytes * 2;
  for (size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    EventLog::AddLogLine("%s%s", number.c_str(), std::string(line_bytes - 1 - number.size(), '.').c_str());
    ASSERT_LE(event_log_buffer().text.size(), kEventLogMaxBytes);
  }
  const EventLogBuffer& b = event_log_buffer();
  // One line of slack, since keeping whole lines can drop the rest of a line that the cut falls
  // in.
  EXPECT_GE(b.text.size(), kEventLogKeptBytes - line_bytes) << "trimmed to the kept size, not further";
  EXPECT_EQ(b.line_offsets, newline_offsets(b.text));
  const std::vector<std::string> kept = lines(b);
  ASSERT_FALSE(kept.empty());
  // Whole lines only, the newest last, in order without gaps.
  const size_t first = std::stoul(kept.front());
  for (size_t k = 0; k < kept.size(); ++k) {
    ASSERT_EQ(kept[k].size(), line_bytes - 1) << k;
    ASSERT_EQ(std::stoul(kept[k]), first + k);
  }
  EXPECT_EQ(std::stoul(kept.back()), count - 1);
}

TEST_F(EventLogTest, OneMessageLongerThanTheBoundKeepsItsEnd) {
  // The only newline is the very last byte, so there is no earlier line start to cut at and the
  // message itself must be split, leaving exactly kEventLogKeptBytes.
  std::string big(kEventLogMaxBytes + 10, 'x');
  big += "tail\n";
  EventLog::AddLog("%s", big.c_str());
  const EventLogBuffer& b = event_log_buffer();
  EXPECT_EQ(b.text.size(), kEventLogKeptBytes);
  EXPECT_EQ(b.text.substr(b.text.size() - 5), "tail\n");
  EXPECT_EQ(b.line_offsets, newline_offsets(b.text));
}

}  // namespace
