/*
 * Exercises the log macros and log_printf through their two outputs, the captured console and the
 * text read back from the log file. The fixture turns the console echo on before each test, and
 * tests that care only about the file turn it off. Between them they cover line format,
 * truncation, a file that cannot be created, and writes from several threads at once.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "system/log.h"

namespace {

// Each test gets its own working directory and a log that reopens there; the
// console echo stays on, since some tests read it.
class LogTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override { log_set_console_echo(true); }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(LogTest, LinesCarryFunctionLineAndColourCodes) {
  testing::internal::CaptureStdout();
  LOG_INFO("plain %d", 1);
  // Refers to the LOG_INFO statement directly above, so nothing may be put between the two lines.
  const int info_line = __LINE__ - 1;
  LOG_WARN("careful");
  LOG_ERROR("broken <%s>", "x");
  std::string console = testing::internal::GetCapturedStdout();

  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u);
  char expected[128];
  std::snprintf(expected, sizeof expected, "[TestBody : %4d]\"plain 1\"", info_line);
  EXPECT_EQ(lines[0], expected);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test for the
  // colour code.
  EXPECT_EQ(lines[1].rfind("\033[33m[TestBody : ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("]\"careful\""), std::string::npos);
  EXPECT_EQ(lines[2].rfind("\033[31m[TestBody : ", 0), 0u) << lines[2];
  // The console shows the same text, each message ended by the colour reset.
  EXPECT_EQ(console, std::string(expected) + "\033[39m\n" + lines[1] + "\033[39m\n" + lines[2] + "\033[39m\n");
}

TEST_F(LogTest, LongMessagesAreCutToTheBufferInBothOutputs) {
  std::string long_text(40000, 'x');
  testing::internal::CaptureStdout();
  log_printf("%s", long_text.c_str());
  std::string console = testing::internal::GetCapturedStdout();
  // One byte of the buffer goes to the terminator, hence kLogMessageSize - 1 characters. The
  // console gets no line break from log_printf, while the file gets one added.
  EXPECT_EQ(console, std::string(kLogMessageSize - 1, 'x'));
  EXPECT_EQ(log_text(), std::string(kLogMessageSize - 1, 'x') + "\n");
}

TEST_F(LogTest, PlayerModeWritesOnlyTheFile) {
  log_set_console_echo(false);
  testing::internal::CaptureStdout();
  LOG_INFO("quiet");
  LOG_ERROR("still quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines_of(log_text()).size(), 2u);
}

TEST_F(LogTest, UnopenableLogFileIsReportedOnceAndTheConsoleGoesOn) {
  // A folder of the log's name makes the file impossible to create, even as root.
  std::filesystem::create_directory(dir_.path() / "app_log.txt");
  testing::internal::CaptureStdout();
  LOG_INFO("first");
  LOG_INFO("second");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.rfind("\033[31mFailed to initialize log file <app_log.txt>", 0), 0u) << console;
  // The first report's "Failed" begins at index 5, after the five-byte colour code, so a search
  // from 10 can find only a second report.
  EXPECT_EQ(console.find("Failed to initialize", 10), std::string::npos);
  EXPECT_NE(console.find("\"first\""), std::string::npos);
  EXPECT_NE(console.find("\"second\""), std::string::npos);
}

TEST_F(LogTest, ThreadsNeverInterleaveLines) {
  log_set_console_echo(false);
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 300 'a' for thread 0 to 650 'h' for thread
      // 7, so a mixed or torn line cannot match.
      std::string payload(300 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) log_printf("%d:%s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();

  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
  for (const auto& line : lines) {
    // The thread number is read back from a single digit, which works only while kThreads is at
    // most 10.
    int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, std::to_string(t) + ":" + std::string(300 + t * 50, static_cast<char>('a' + t)));
  }
}

}  // namespace
