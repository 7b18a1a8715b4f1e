#include "system/log_lines.h"

#include <utility>

#include "system/log.h"
#include "system/strings.h"

LogLineCount::LogLineCount(std::string what, LogLevel level, std::size_t shown)
    : what_(std::move(what)), level_(level), shown_(shown) {}

LogLineCount::~LogLineCount() { end(); }

void LogLineCount::end() {
  if (count_ > shown_) {
    const std::string all = count_grouped(count_);
    const std::string unwritten = count_grouped(count_ - shown_);
    switch (level_) {
      case LogLevel::kInfo:
        LOG_INFO("%s: %s in all; the lines of all but the first %zu (%s) are not written", what_.c_str(), all.c_str(),
                 shown_, unwritten.c_str());
        break;
      case LogLevel::kWarning:
        LOG_WARN("%s: %s in all; the lines of all but the first %zu (%s) are not written", what_.c_str(), all.c_str(),
                 shown_, unwritten.c_str());
        break;
      case LogLevel::kError:
        LOG_ERROR("%s: %s in all; the lines of all but the first %zu (%s) are not written", what_.c_str(), all.c_str(),
                  shown_, unwritten.c_str());
        break;
    }
  }
  count_ = 0;
}
