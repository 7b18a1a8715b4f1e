// Lines that a load writes once per entry of a file (a node built, a connection
// followed, a number clamped to float range). A file within the size limit may
// hold hundreds of thousands of entries, and a line each would fill the log and
// standard output with as many (tens of megabytes at every start): such lines
// are counted instead past the first few hundred of their kind, and the count is
// said in one line when the load ends.
//
// One count per kind of line and per load, made by the loader and handed to what
// writes the lines. Not for threads: one load, one thread.
#pragma once

#include <cstddef>
#include <string>

// How many lines of one kind a load writes before it only counts them.
inline constexpr std::size_t kLogLinesShown = 200;

enum class LogLevel { kInfo, kWarning, kError };

class LogLineCount {
 public:
  // `what` names the lines in the closing line ("Components built"); the closing
  // line is written at `level`, the level of the lines counted.
  explicit LogLineCount(std::string what, LogLevel level = LogLevel::kInfo, std::size_t shown = kLogLinesShown);
  // Says the count (end()).
  ~LogLineCount();
  LogLineCount(const LogLineCount&) = delete;
  LogLineCount& operator=(const LogLineCount&) = delete;

  // Counts one line: true while it is one of the first `shown` of its kind, which
  // the caller writes; false once it is only counted.
  bool take() { return ++count_ <= shown_; }
  // The lines counted so far, written or not.
  std::size_t count() const { return count_; }
  // When lines went unwritten, says once, at the lines' level, how many there
  // were in all and how many were not written; then counts from zero again.
  void end();

 private:
  std::string what_;
  LogLevel level_;
  std::size_t shown_;
  std::size_t count_ = 0;
};

// A count that may be absent: takes the line (true) when there is none.
inline bool log_line_take(LogLineCount* count) { return !count || count->take(); }
