// The "Event log" window: the editor's message console over the event log
// buffer (system/event_log.h), with "Clear", "Copy" (to the clipboard, exactly
// the lines shown) and a "Filter" field in Dear ImGui's text-filter syntax
// (comma-separated terms, a leading "-" excludes).
//
// The lines are walked through the buffer's newline offsets and each line that
// passes the filter (every line while it has no term) is drawn as its own item,
// wrapped at the window's width so that a long message is read whole (a line
// longer than the UI draws of one text, ui/ui_text.h, is cut for display with
// its length said); only the lines in view are drawn. The layout of the shown
// lines is kept between frames and extended by what a post added, so a frame
// costs the lines in view and what was posted since the last one. Every post
// scrolls the view to the bottom at the next draw.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

// Draws the window for one frame; `open` is its open flag (the close box clears
// it). The editor frame calls it while its logger flag is set.
void ui_event_log_window(bool* open);

// The lines of the buffer the current filter text lets through (the whole text
// as one entry while the filter has no term).
std::vector<std::string> event_log_window_shown_lines();

// The filter's input text (tests set it as a user would type it).
void event_log_window_set_filter(const char* text);
