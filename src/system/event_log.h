// The editor's event log: a text buffer that shader builds and other services
// append messages to, with the start offset of every line for the filtered view
// and a flag asking the log window to scroll to the bottom on its next draw.
// Main thread only. The window that draws it belongs to the editor.
#pragma once

#include <string>
#include <vector>

#include "system/log.h"

struct EventLogBuffer {
  std::string text;
  // Offset of the first character of every line; starts with 0, and gets the
  // offset after each appended line end.
  std::vector<int> line_offsets{0};
  bool scroll_to_bottom = false;
};

namespace EventLog {

// Formats printf-style and appends the text. Finished texts (compiler messages)
// must be passed as AddLog("%s", text), never as the format.
void AddLog(const char* format, ...) KESTRUNE_PRINTF_FORMAT(1, 2);
// Like AddLog, then appends a line end unless the text already ended with one.
void AddLogLine(const char* format, ...) KESTRUNE_PRINTF_FORMAT(1, 2);

// Empties the buffer (the window's "Clear" button).
void Clear();

}  // namespace EventLog

// The one editor event log buffer.
const EventLogBuffer& event_log_buffer();
// Clears the scroll request once the window has scrolled.
void event_log_scrolled();

// Test hook: empties the buffer and clears the scroll flag.
void event_log_test_reset();
