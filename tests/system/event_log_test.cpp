#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/event_log.h"

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { event_log_test_reset(); }
  void TearDown() override { event_log_test_reset(); }
};

TEST_F(EventLogTest, AppendsFormattedTextAndRecordsLineStarts) {
  EventLog::AddLog("id %d ", 7);
  EXPECT_EQ(event_log_buffer().text, "id 7 ");
  EXPECT_TRUE(event_log_buffer().scroll_to_bottom);
  event_log_scrolled();
  EventLog::AddLog("%s", "a\nbb\n");
  EXPECT_EQ(event_log_buffer().text, "id 7 a\nbb\n");
  EXPECT_EQ(event_log_buffer().line_offsets, (std::vector<int>{0, 7, 10}));
  EXPECT_TRUE(event_log_buffer().scroll_to_bottom);
}

TEST_F(EventLogTest, FinishedTextsAreAppendedLiterally) {
  // A compiler message full of conversion specifiers must not be used as a format.
  EventLog::AddLog("%s", "error: 100% wrong %s %n");
  EXPECT_EQ(event_log_buffer().text, "error: 100% wrong %s %n");
}

TEST_F(EventLogTest, AddLogLineEndsTheLineOnce) {
  struct Case {
    const char* text;
    const char* expected;
  } table[] = {{"one", "one\n"}, {"two\n", "two\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    event_log_test_reset();
    EventLog::AddLogLine("%s", c.text);
    EXPECT_EQ(event_log_buffer().text, c.expected);
    EXPECT_EQ(event_log_buffer().line_offsets.back(), static_cast<int>(event_log_buffer().text.size()));
  }
}

TEST_F(EventLogTest, LongTextsAreKeptWhole) {
  std::string big(100000, 'x');
  EventLog::AddLogLine("%s", big.c_str());
  EXPECT_EQ(event_log_buffer().text.size(), big.size() + 1);
  EventLog::Clear();
  EXPECT_EQ(event_log_buffer().text, "");
  EXPECT_EQ(event_log_buffer().line_offsets, (std::vector<int>{0}));
}

}  // namespace
