#include "system/event_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

EventLogBuffer event_log;

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void append(const std::string& text) {
  std::size_t old_size = event_log.text.size();
  event_log.text += text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      event_log.line_offsets.push_back(static_cast<int>(old_size + i + 1));
    }
  }
  event_log.scroll_to_bottom = true;
}

}  // namespace

namespace EventLog {

void AddLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  append(text);
}

void AddLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  if (text.empty() || text.back() != '\n') {
    text += '\n';
  }
  append(text);
}

void Clear() {
  event_log.text.clear();
  event_log.line_offsets.assign(1, 0);
}

}  // namespace EventLog

const EventLogBuffer& event_log_buffer() { return event_log; }

void event_log_scrolled() { event_log.scroll_to_bottom = false; }

void event_log_test_reset() {
  EventLog::Clear();
  event_log.scroll_to_bottom = false;
}
