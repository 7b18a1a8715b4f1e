// The editor's code editor widget, with the calls the shader editor makes of it:
// a text held as lines, drawn with GLSL syntax colouring (ui/glsl_syntax.h), the
// line numbers in a margin on the left and error markers (a line tinted, its
// number boxed in red, the message beside the line and in a tooltip over the
// number). It edits like a plain text box: typing, Enter (keeping the line's
// indentation), Tab, Backspace, Delete, arrows, Home/End, Page Up/Down, Ctrl+Home
// and Ctrl+End, Shift to select, mouse click and drag, Ctrl+A/C/X/V, Ctrl+Z and
// Ctrl+Y (or Ctrl+Shift+Z). While it has the keyboard it takes a frame's typed
// text in order, with the Returns, Tabs and Backspaces typed between the
// characters (ui/key_presses.h).
//
// The text is kept exactly as set or typed: GetText returns SetText's text
// unchanged until the user edits it (no line-ending or tab conversion, no
// trailing newline added; a '\r' before a line break stays part of its line).
// What is typed or inserted (a paste included) is valid UTF-8 when it joins the
// text: an invalid sequence is replaced by U+FFFD, as is a typed surrogate.
//
// Colouring cost: each line keeps its tokens and whether it starts and ends inside
// a block comment. An edit tokenizes the lines it changed and then the lines
// after them only while their starting state differs from the one they were
// tokenized with, so typing in a long text redoes a line or two, and opening or
// closing a block comment redoes the lines down to where the state settles.
// Drawing touches only the lines in view.
//
// Main thread only; Render runs between the UI library's NewFrame and Render.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/glsl_syntax.h"

class TextEditor {
 public:
  // A place in the text: line from 0, column as a byte offset into the line.
  struct Coordinates {
    int line = 0;
    int column = 0;
    auto operator<=>(const Coordinates&) const = default;
  };

  TextEditor();

  // Replaces the whole text; the change counts as no edit and empties the undo list.
  void SetText(const std::string& text);
  std::string GetText() const;
  // True when the last Render changed the text by user input.
  bool IsTextChanged() const { return text_changed_; }
  // When set, Render draws into the current window or child region; otherwise it
  // opens a child region of its own named by the title.
  void SetImGuiChildIgnored(bool ignored) { child_ignored_ = ignored; }
  bool IsImGuiChildIgnored() const { return child_ignored_; }
  // Draws the text and handles the mouse and (while focused) the keyboard.
  void Render(const char* title, const ImVec2& size = ImVec2(0, 0), bool border = false);
  // The region the editor draws into has the keyboard focus (as of the last Render).
  bool IsFocused() const { return focused_; }

  // Error markers by line number from 1; replaces the previous ones.
  void SetErrorMarkers(std::map<int, std::string> markers) { error_markers_ = std::move(markers); }
  const std::map<int, std::string>& GetErrorMarkers() const { return error_markers_; }

  // --- editing at the cursor, as the keys do (used by the keys, tests and benchmarks)
  // Replaces the selection (if any) by `text`, which may hold line breaks, each
  // invalid UTF-8 sequence of it replaced by U+FFFD; the cursor ends after it.
  void InsertText(std::string_view text);
  void Backspace();
  void Delete();
  void Undo();
  void Redo();
  void SetCursorPosition(Coordinates position);
  Coordinates GetCursorPosition() const { return cursor_; }
  // Selects from `start` to `end` (the cursor goes to `end`).
  void SetSelection(Coordinates start, Coordinates end);
  bool HasSelection() const { return anchor_ != cursor_; }
  std::string GetSelectedText() const;

  // --- colouring
  int GetTotalLines() const { return static_cast<int>(lines_.size()); }
  const std::string& GetLine(int line) const { return lines_[static_cast<size_t>(line)].text; }
  const std::vector<GlslSpan>& GetLineTokens(int line) const { return lines_[static_cast<size_t>(line)].spans; }
  // Lines tokenized since the editor was made (the colouring's work, for tests
  // and benchmarks).
  uint64_t GetTokenizedLineCount() const { return tokenized_lines_; }
  // The colour of a token class.
  static ImU32 TokenColor(GlslToken token);
  // Where a place was drawn in the last Render (screen pixels, top-left of its
  // character cell).
  ImVec2 GetScreenPosition(Coordinates position) const;

 private:
  struct Line {
    std::string text;
    std::vector<GlslSpan> spans;
    bool starts_in_comment = false;
    bool ends_in_comment = false;
    bool tokenized = false;
  };
  struct UndoRecord {
    Coordinates start;
    std::string removed;
    std::string inserted;
    Coordinates cursor_before;
    Coordinates anchor_before;
  };

  // Removes [start, end) and inserts `text` there; returns the end of the
  // inserted text. Records an undo step when `record` is set.
  Coordinates replace(Coordinates start, Coordinates end, std::string_view text, bool record);
  std::string text_between(Coordinates start, Coordinates end) const;
  // Tokenizes from `first` through `last_changed` and on while the starting
  // block-comment state differs from the one a line was tokenized with.
  void recolour(int first, int last_changed);
  Coordinates clamp(Coordinates c) const;
  Coordinates selection_start() const { return anchor_ < cursor_ ? anchor_ : cursor_; }
  Coordinates selection_end() const { return anchor_ < cursor_ ? cursor_ : anchor_; }
  void move_cursor(Coordinates to, bool select);
  // Visual column (tabs to the next multiple of 4, one per code point) of a byte column, and back.
  int visual_column(int line, int column) const;
  int byte_column(int line, int visual) const;
  void handle_keyboard();
  // Return: a line break, the new line indented as the one it was split from.
  void new_line();
  void handle_mouse(const ImVec2& text_origin, float margin_width);
  Coordinates coordinates_at(const ImVec2& screen, const ImVec2& text_origin, float margin_width) const;
  void keep_cursor_visible(const ImVec2& view_size, float margin_width);

  std::vector<Line> lines_;
  Coordinates cursor_;
  Coordinates anchor_;
  std::vector<UndoRecord> undo_;
  size_t undo_index_ = 0;  // records before it are done; from it on, undone
  std::map<int, std::string> error_markers_;
  uint64_t tokenized_lines_ = 0;
  bool text_changed_ = false;
  bool child_ignored_ = false;
  bool focused_ = false;
  bool mouse_selecting_ = false;
  bool scroll_to_cursor_ = false;
  // Geometry of the last Render, for GetScreenPosition.
  ImVec2 last_text_origin_{0, 0};
  float last_char_width_ = 7.0f;
  float last_line_height_ = 13.0f;
};
