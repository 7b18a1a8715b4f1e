// The editor's event log: a text buffer that shader builds and other services
// append messages to, with the offset of every newline for the filtered view and
// a flag asking the log window to scroll to the bottom on its next draw.
//
// Messages are stored verbatim (no time stamps, prefixes or levels), in posting
// order. The buffer is bounded: once a post takes it past kEventLogMaxBytes, the
// oldest whole lines are dropped until at most kEventLogKeptBytes remain (a
// single line longer than that keeps its last kEventLogKeptBytes). Trimming to
// three quarters of the bound keeps the cost of dropping lines rare, so posting
// stays linear in what is posted. Nothing here goes to the log file.
//
// Main thread only. The window that draws it belongs to the editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/log.h"

// 4 MiB of text: hours of shader rebuild messages, and small enough that the
// window's unfiltered view (one text item) stays cheap to lay out.
inline constexpr std::size_t kEventLogMaxBytes = 4u << 20;
inline constexpr std::size_t kEventLogKeptBytes = 3u << 20;

struct EventLogBuffer {
  std::string text;
  // Byte offset of every newline character of text, in increasing order.
  std::vector<int32_t> line_offsets;
  bool scroll_to_bottom = false;
  // How often the text lost its start (a trim past the bound, Clear): while it
  // stays the same, the text only grew at its end since it was last looked at.
  uint64_t trims = 0;
};

namespace EventLog {

// Formats printf-style and appends the text (no newline is added). Finished
// texts (compiler messages) must be passed as AddLog("%s", text), never as the
// format.
void AddLog(const char* format, ...) KESTRUNE_PRINTF_FORMAT(1, 2);
// Like AddLog; then, when the log is not empty and does not end with a newline,
// appends one. An empty message thus ends a partial line and adds nothing else.
void AddLogLine(const char* format, ...) KESTRUNE_PRINTF_FORMAT(1, 2);

// Empties the text and the line offsets and releases their storage (the
// window's "Clear" button); the scroll request stays as it is.
void Clear();

}  // namespace EventLog

// The one editor event log buffer.
const EventLogBuffer& event_log_buffer();
// Clears the scroll request once the window has scrolled.
void event_log_scrolled();

// The lines of a text with its newline offsets, as the filtered view walks them:
// line k runs from the start (or just after newline k - 1) to newline k, or to the
// end of the text for the last; a text that ends with a newline has no empty last
// line, and an empty text has none. Calls `visit(begin, end)` for each line,
// without its newline.
template <typename Visit>
void event_log_for_each_line(const std::string& text, const std::vector<int32_t>& offsets, Visit&& visit) {
  const std::size_t size = text.size();
  std::size_t begin = 0;
  for (std::size_t k = 0; begin < size; ++k) {
    const bool has_newline = k < offsets.size();
    const std::size_t end = has_newline ? static_cast<std::size_t>(offsets[k]) : size;
    visit(text.data() + begin, text.data() + end);
    if (!has_newline) {
      break;
    }
    begin = end + 1;
  }
}
