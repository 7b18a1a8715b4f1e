/*
 * Counts repeated lines and, at the end, reports those that were held back.
 */
#include "system/log_lines.h"

#include <utility>

#include "system/log.h"
#include "system/strings.h"

LogLineCount::LogLineCount(std::string what, LogLevel level, std::size_t shown)
    : what_(std::move(what)), level_(level), shown_(shown) {}

LogLineCount::~LogLineCount() { end(); }

void LogLineCount::end() {
  // With 200 shown, a count of 200 says nothing, while 1500 reports 1500 in all and 1300 not
  // written.
  if (count_ > shown_) {
    const std::string line = what_ + ": " + count_grouped(count_) + " in all; the lines of all but the first " +
                             std::to_string(shown_) + " (" + count_grouped(count_ - shown_) + ") are not written";
    switch (level_) {
      case LogLevel::kInfo:
        LOG_INFO("%s", line.c_str());
        break;
      case LogLevel::kWarning:
        LOG_WARN("%s", line.c_str());
        break;
      case LogLevel::kError:
        LOG_ERROR("%s", line.c_str());
        break;
    }
  }
  // Zeroing the count keeps the destructor silent after an explicit end().
  count_ = 0;
}
