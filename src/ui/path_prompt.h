// The editor's path prompt: a modal window with one text field, pre-filled with a
// proposed path, and "Save" and "Cancel" buttons. It stands in for a system file
// dialog. One prompt is pending at a time; opening another replaces it.
//
// The prompt only collects the path: what is written, and whether the path is
// acceptable, is up to the function it was opened with, which runs when the user
// confirms. path_prompt_accept and path_prompt_cancel are what the buttons do, so
// the flow is tested without a window.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

using PathPromptAccept = std::function<void(const std::string& path)>;

// Opens the prompt titled `title` with the text `initial`; `accept` runs with the
// text when the user confirms.
void path_prompt_open(const std::string& title, const std::string& initial, PathPromptAccept accept);
bool path_prompt_pending();
// The pending prompt's title and current text (empty when none is pending).
const std::string& path_prompt_title();
std::string& path_prompt_text();
// Confirms the pending prompt with `path`: the prompt closes, then its function runs.
// Nothing happens when none is pending.
void path_prompt_accept(const std::string& path);
// Closes the pending prompt; nothing is written.
void path_prompt_cancel();

// Draws the pending prompt as a modal window (the editor's UI frame calls it every
// frame); nothing when none is pending.
void path_prompt_draw();
