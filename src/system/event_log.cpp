#include "system/event_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "system/process_state.h"

namespace {

// The event log's text is its process state.
EventLogBuffer& event_log_state() { return process_state<EventLogBuffer>(); }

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

// Records the newlines of the text from byte `from` on.
void scan_newlines(EventLogBuffer& event_log, std::size_t from) {
  const std::string& text = event_log.text;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\n') {
      event_log.line_offsets.push_back(static_cast<int32_t>(i));
    }
  }
}

// Drops the oldest lines once the text outgrew its bound: the text then starts
// at the first line start that leaves at most kEventLogKeptBytes, or, when the
// last line alone is longer, inside that line.
void trim_to_bound(EventLogBuffer& event_log) {
  std::string& text = event_log.text;
  if (text.size() <= kEventLogMaxBytes) {
    return;
  }
  const std::size_t earliest = text.size() - kEventLogKeptBytes;  // at least 1
  std::vector<int32_t>& offsets = event_log.line_offsets;
  // A line starts right after a newline: the first newline at earliest - 1 or later.
  auto it = std::lower_bound(offsets.begin(), offsets.end(), static_cast<int32_t>(earliest - 1));
  std::size_t cut = it != offsets.end() ? static_cast<std::size_t>(*it) + 1 : earliest;
  if (cut >= text.size()) {
    cut = earliest;
  }
  auto first_kept = std::lower_bound(offsets.begin(), offsets.end(), static_cast<int32_t>(cut));
  offsets.erase(offsets.begin(), first_kept);
  for (int32_t& offset : offsets) {
    offset -= static_cast<int32_t>(cut);
  }
  text.erase(0, cut);
  ++event_log.trims;
}

void append(const std::string& message, bool end_line) {
  EventLogBuffer& event_log = event_log_state();
  const std::size_t old_size = event_log.text.size();
  event_log.text += message;
  if (end_line && !event_log.text.empty() && event_log.text.back() != '\n') {
    event_log.text += '\n';
  }
  scan_newlines(event_log, old_size);
  trim_to_bound(event_log);
  event_log.scroll_to_bottom = true;
}

}  // namespace

namespace EventLog {

void AddLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  append(text, false);
}

void AddLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  append(text, true);
}

void Clear() {
  EventLogBuffer& event_log = event_log_state();
  std::string().swap(event_log.text);
  std::vector<int32_t>().swap(event_log.line_offsets);
  ++event_log.trims;
}

}  // namespace EventLog

const EventLogBuffer& event_log_buffer() { return event_log_state(); }

void event_log_scrolled() { event_log_state().scroll_to_bottom = false; }
