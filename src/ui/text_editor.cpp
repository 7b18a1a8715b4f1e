/*
 * Edits and draws a multi-line GLSL text inside a Dear ImGui region. The text is kept as lines
 * without their '\n', each with the coloured spans and comment state of its last tokenizing, and a
 * coordinate's column is a byte offset that is turned into a visual column for drawing and
 * vertical moves. SetText loads a text and drops the history; typing, pasting, deleting, undo and
 * redo go through replace, which cuts and joins lines, retokenizes them and sets text_changed_.
 * Render does a frame in a fixed order: it measures the character cell, takes the mouse, then the
 * keyboard if focused, then scrolls to the cursor and draws. The mouse code and GetScreenPosition
 * divide or multiply by the cell size that Render measured, so they depend on its having run.
 */
#include "ui/text_editor.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "system/strings.h"
#include "ui/key_presses.h"
#include "ui/ui_text.h"

namespace {

constexpr int kTabSize = 4;

// Dark-theme colours, one per class, all told apart at a glance.
constexpr ImU32 kTokenColors[static_cast<size_t>(GlslToken::Count)] = {
    IM_COL32(212, 212, 212, 255),  // Default
    IM_COL32(222, 222, 222, 255),  // Identifier
    IM_COL32(86, 156, 214, 255),   // Keyword
    IM_COL32(78, 201, 176, 255),   // Type
    IM_COL32(220, 220, 140, 255),  // BuiltinFunction
    IM_COL32(156, 220, 254, 255),  // BuiltinVariable
    IM_COL32(181, 206, 168, 255),  // Number
    IM_COL32(214, 157, 133, 255),  // String
    IM_COL32(106, 153, 85, 255),   // Comment
    IM_COL32(197, 134, 192, 255),  // Preprocessor
    IM_COL32(170, 170, 170, 255),  // Punctuation
};
constexpr ImU32 kMarginBackground = IM_COL32(30, 30, 30, 255);
constexpr ImU32 kLineNumber = IM_COL32(120, 120, 120, 255);
// Mostly transparent, as it tints the whole row; the selection, drawn after it, is opaque and
// covers it.
constexpr ImU32 kErrorLine = IM_COL32(160, 20, 20, 70);
constexpr ImU32 kErrorNumber = IM_COL32(200, 40, 40, 255);
constexpr ImU32 kErrorText = IM_COL32(255, 110, 100, 255);
constexpr ImU32 kSelection = IM_COL32(38, 79, 120, 255);
constexpr ImU32 kCursor = IM_COL32(230, 230, 230, 255);

// Continuation bytes have the form 10xxxxxx, so the top two bits tell them from ASCII and lead
// bytes. The cast keeps the mask independent of whether char is signed.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The visual column after the byte `c` at column `visual`: a tab moves to the
// next tab stop, a UTF-8 continuation byte stays in its character's column.
int visual_step(char c, int visual) {
  // With stops every 4 columns, a tab at column 5 goes to (5 / 4 + 1) * 4 = 8, and one already on
  // stop 4 also goes to 8, so a tab is at least one column wide.
  if (c == '\t') return (visual / kTabSize + 1) * kTabSize;
  return utf8_continuation(c) ? visual : visual + 1;
}

// The key's press or repeats in this frame: each acts once.
int key_presses(ImGuiKey key) { return ui_key_presses(ImGui::GetKeyIndex(key)); }

}  // namespace

// Even an empty text makes one empty line. clamp and the loops up to GetTotalLines() - 1 need that
// line to exist.
TextEditor::TextEditor() { SetText(""); }

// A value outside the table, Count included, gets the Default colour instead of reading past the
// end.
ImU32 TextEditor::TokenColor(GlslToken token) {
  const auto index = static_cast<size_t>(token);
  return index < static_cast<size_t>(GlslToken::Count) ? kTokenColors[index] : kTokenColors[0];
}

// Splits at '\n' so that GetText gives the same bytes back: "a\n" becomes the two lines "a" and
// "". A '\r' before the break stays in its line and is merely not drawn. The undo records are
// dropped because their coordinates belong to the old text, and text_changed_ is cleared so that a
// loaded text does not count as an edit.
void TextEditor::SetText(const std::string& text) {
  lines_.clear();
  size_t pos = 0;
  while (true) {
    const size_t newline = text.find('\n', pos);
    Line line;
    line.text = text.substr(pos, newline == std::string::npos ? std::string::npos : newline - pos);
    lines_.push_back(std::move(line));
    if (newline == std::string::npos) break;
    pos = newline + 1;
  }
  cursor_ = anchor_ = Coordinates{};
  undo_.clear();
  undo_index_ = 0;
  text_changed_ = false;
  recolour(0, GetTotalLines() - 1);
}

std::string TextEditor::GetText() const {
  std::string text;
  size_t size = lines_.size();
  for (const Line& line : lines_) size += line.text.size();
  text.reserve(size);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i].text;
  }
  return text;
}

void TextEditor::recolour(int first, int last_changed) {
  const int count = GetTotalLines();
  for (int i = std::max(first, 0); i < count; ++i) {
    Line& line = lines_[static_cast<size_t>(i)];
    const bool starts = i > 0 && lines_[static_cast<size_t>(i) - 1].ends_in_comment;
    // Past the edited lines, a line tokenized with the same starting state is
    // as it was, and so is everything after it.
    if (i > last_changed && line.tokenized && line.starts_in_comment == starts) break;
    line.starts_in_comment = starts;
    line.ends_in_comment = glsl_tokenize_line(line.text, starts, line.spans);
    line.tokenized = true;
    ++tokenized_lines_;
  }
}

// Makes any coordinates valid: a line of the text, a column from 0 to the line's size (the place
// after its last byte), and not in the middle of a UTF-8 character. Callers rely on this when they
// pass 1 << 30 as a column to mean the line's end.
TextEditor::Coordinates TextEditor::clamp(Coordinates c) const {
  c.line = std::clamp(c.line, 0, GetTotalLines() - 1);
  const std::string& text = lines_[static_cast<size_t>(c.line)].text;
  c.column = std::clamp(c.column, 0, static_cast<int>(text.size()));
  while (c.column > 0 && c.column < static_cast<int>(text.size()) &&
         utf8_continuation(text[static_cast<size_t>(c.column)])) {
    --c.column;
  }
  return c;
}

// Both ends must be valid and start must not come after end, since the lengths are unsigned
// differences. Line breaks between the lines are put back as '\n', but none follows the last line.
std::string TextEditor::text_between(Coordinates start, Coordinates end) const {
  std::string out;
  for (int l = start.line; l <= end.line; ++l) {
    const std::string& text = lines_[static_cast<size_t>(l)].text;
    const size_t from = l == start.line ? static_cast<size_t>(start.column) : 0;
    const size_t to = l == end.line ? static_cast<size_t>(end.column) : text.size();
    out.append(text, from, to - from);
    if (l != end.line) out += '\n';
  }
  return out;
}

// Replaces the range with `text` and returns where the inserted text ends; the ends may come in
// either order. It does not move the cursor, which is left to the caller. Undo and Redo pass
// record = false, so replaying a step adds no history.
TextEditor::Coordinates TextEditor::replace(Coordinates start, Coordinates end, std::string_view text, bool record) {
  start = clamp(start);
  end = clamp(end);
  if (end < start) std::swap(start, end);
  if (record) {
    // Undone steps are forgotten once something new is done.
    undo_.resize(undo_index_);
    // cursor_ and anchor_ still hold their values from before the edit, as callers assign them
    // only after this returns. Undo puts them back.
    undo_.push_back(UndoRecord{start, text_between(start, end), std::string(text), cursor_, anchor_});
    undo_index_ = undo_.size();
  }
  std::string& first = lines_[static_cast<size_t>(start.line)].text;
  // The rest of the last line is copied before the first is cut, since both may be the same line:
  // replacing columns 2 to 4 of "abcdef" keeps "ef" aside and leaves "ab".
  const std::string tail = lines_[static_cast<size_t>(end.line)].text.substr(static_cast<size_t>(end.column));
  first.resize(static_cast<size_t>(start.column));
  lines_.erase(lines_.begin() + start.line + 1, lines_.begin() + end.line + 1);

  Coordinates at = start;
  size_t pos = 0;
  int line = start.line;
  // The first piece joins the start line and each '\n' opens another line below. Inserting "x\ny"
  // at column 2 of "abcd" gives "abx" and "y", and the tail "cd" then makes the second line "ycd".
  while (true) {
    const size_t newline = text.find('\n', pos);
    const std::string_view piece =
        text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    lines_[static_cast<size_t>(line)].text.append(piece);
    lines_[static_cast<size_t>(line)].tokenized = false;
    if (newline == std::string_view::npos) break;
    at.column = 0;
    lines_.insert(lines_.begin() + line + 1, Line{});
    ++line;
    pos = newline + 1;
  }
  at.line = line;
  // Measured before the tail is put back, so the returned place is right after the inserted text
  // and not at the line's end.
  at.column = static_cast<int>(lines_[static_cast<size_t>(line)].text.size());
  lines_[static_cast<size_t>(line)].text += tail;
  recolour(start.line, line);
  text_changed_ = true;
  scroll_to_cursor_ = true;
  return at;
}

// Puts `text` in place of the selection, or at the cursor when nothing is selected. An empty
// `text` with a selection deletes it, which is how Backspace, Delete and Cut use it. Each call is
// one undo step.
void TextEditor::InsertText(std::string_view text) {
  // What comes in (a paste, above all: the clipboard holds whatever another
  // program put there) is made valid UTF-8 before it joins the text, which the
  // editor writes into its parameter, and the parameter into a project file.
  std::string repaired;
  // From here `text` may be a view of `repaired`, which therefore has to live until replace has
  // copied it.
  if (utf8_valid_or_replaced(text, &repaired) > 0) text = repaired;
  const Coordinates end = replace(selection_start(), selection_end(), text, true);
  cursor_ = anchor_ = end;
}

// Removes the selection, or else one whole character, stepping back over continuation bytes so
// that no half of a UTF-8 sequence is left. At column 0 it removes the line break and joins the
// line to the one above; at the start of the text it does nothing and records no step.
void TextEditor::Backspace() {
  if (HasSelection()) {
    InsertText("");
    return;
  }
  Coordinates from = cursor_;
  if (from.column > 0) {
    const std::string& text = GetLine(from.line);
    do {
      --from.column;
    } while (from.column > 0 && utf8_continuation(text[static_cast<size_t>(from.column)]));
  } else if (from.line > 0) {
    --from.line;
    from.column = static_cast<int>(GetLine(from.line).size());
  } else {
    return;
  }
  cursor_ = anchor_ = replace(from, cursor_, "", true);
}

// The mirror of Backspace: removes the selection, the whole character after the cursor, or at a
// line's end the break, which pulls the next line up. At the end of the text nothing is recorded.
void TextEditor::Delete() {
  if (HasSelection()) {
    InsertText("");
    return;
  }
  Coordinates to = cursor_;
  const std::string& text = GetLine(to.line);
  if (to.column < static_cast<int>(text.size())) {
    do {
      ++to.column;
    } while (to.column < static_cast<int>(text.size()) && utf8_continuation(text[static_cast<size_t>(to.column)]));
  } else if (to.line + 1 < GetTotalLines()) {
    ++to.line;
    to.column = 0;
  } else {
    return;
  }
  cursor_ = anchor_ = replace(cursor_, to, "", true);
}

void TextEditor::Undo() {
  if (undo_index_ == 0) return;
  // undo_index_ counts the steps in effect: records below it can be undone, those from it on can
  // be redone until a new edit drops them.
  const UndoRecord& r = undo_[--undo_index_];
  // The inserted text runs from the start to where replace put its end.
  Coordinates end = r.start;
  for (char c : r.inserted) {
    if (c == '\n') {
      ++end.line;
      end.column = 0;
    } else {
      ++end.column;
    }
  }
  // Without recording, undo_ is not resized, so the reference r and the text views into it stay
  // valid during the call.
  replace(r.start, end, r.removed, false);
  cursor_ = r.cursor_before;
  anchor_ = r.anchor_before;
}

// Does the next undone step again, finding the end of the range from the removed text as Undo does
// from the inserted one.
void TextEditor::Redo() {
  if (undo_index_ >= undo_.size()) return;
  const UndoRecord& r = undo_[undo_index_++];
  Coordinates end = r.start;
  for (char c : r.removed) {
    if (c == '\n') {
      ++end.line;
      end.column = 0;
    } else {
      ++end.column;
    }
  }
  // No cursor after the edit is stored; the end of the inserted text is where InsertText,
  // Backspace and Delete leave it too.
  cursor_ = anchor_ = replace(r.start, end, r.inserted, false);
}

void TextEditor::SetCursorPosition(Coordinates position) { cursor_ = anchor_ = clamp(position); }

// The cursor goes to `end` and the anchor to `start`, so a later move with Shift extends from
// `start`. Unlike move_cursor, this asks for no scroll: Select All leaves the view where it is.
void TextEditor::SetSelection(Coordinates start, Coordinates end) {
  anchor_ = clamp(start);
  cursor_ = clamp(end);
}

std::string TextEditor::GetSelectedText() const { return text_between(selection_start(), selection_end()); }

// With `select` the anchor stays behind and the range between it and the cursor is selected;
// without it the two coincide and the selection is gone.
void TextEditor::move_cursor(Coordinates to, bool select) {
  cursor_ = clamp(to);
  if (!select) anchor_ = cursor_;
  scroll_to_cursor_ = true;
}

// Converts a byte column to the column seen on screen: in "\tab" byte column 2 is visual column 5,
// the tab taking 0 to 4 and 'a' one more. A column past the end stops there, so 1 << 30 gives the
// line's whole width.
int TextEditor::visual_column(int line, int column) const {
  const std::string& text = GetLine(line);
  int visual = 0;
  for (int i = 0; i < column && i < static_cast<int>(text.size()); ++i) {
    const char c = text[static_cast<size_t>(i)];
    if (c == '\t') {
      visual = (visual / kTabSize + 1) * kTabSize;
    } else if (!utf8_continuation(c)) {
      ++visual;
    }
  }
  return visual;
}

// The inverse of visual_column, giving the byte at the nearest character edge. For a tab over
// columns 0 to 4, visual 2 still gives the byte before it and visual 3 the byte after. A negative
// column gives 0, one past the line's end its size.
int TextEditor::byte_column(int line, int visual) const {
  const std::string& text = GetLine(line);
  int v = 0;
  int i = 0;
  const int size = static_cast<int>(text.size());
  while (i < size) {
    const char c = text[static_cast<size_t>(i)];
    const int next = c == '\t' ? (v / kTabSize + 1) * kTabSize : v + 1;
    // Nearer the left or the right edge of this character.
    if (visual < next && visual - v <= next - visual) break;
    if (visual < next) {
      v = next;
      ++i;
      while (i < size && utf8_continuation(text[static_cast<size_t>(i)])) ++i;
      break;
    }
    v = next;
    ++i;
    while (i < size && utf8_continuation(text[static_cast<size_t>(i)])) ++i;
  }
  return i;
}

// Uses the origin and cell size of the latest Render, so the result fits the scroll position that
// was drawn then. The origin already includes the margin.
ImVec2 TextEditor::GetScreenPosition(Coordinates position) const {
  const Coordinates c = clamp(position);
  return ImVec2(last_text_origin_.x + static_cast<float>(visual_column(c.line, c.column)) * last_char_width_,
                last_text_origin_.y + static_cast<float>(c.line) * last_line_height_);
}

// Here text_origin is the region's origin with the line-number margin still in it, hence the
// subtraction. Points above or below the text take the first or last line. Adding 0.5 picks the
// nearer cell edge: 2.6 cells into the text means column 3.
TextEditor::Coordinates TextEditor::coordinates_at(const ImVec2& screen, const ImVec2& text_origin,
                                                   float margin_width) const {
  Coordinates c;
  c.line =
      std::clamp(static_cast<int>(std::floor((screen.y - text_origin.y) / last_line_height_)), 0, GetTotalLines() - 1);
  const float x = screen.x - text_origin.x - margin_width;
  c.column = byte_column(c.line, static_cast<int>(std::floor(x / last_char_width_ + 0.5f)));
  return c;
}

void TextEditor::handle_keyboard() {
  ImGuiIO& io = ImGui::GetIO();
  // Ctrl together with Alt is not treated as a shortcut below, because AltGr reaches Windows
  // programs as Ctrl+Alt and types characters on many keyboard layouts.
  const bool ctrl = io.KeyCtrl;
  const bool shift = io.KeyShift;
  // One line less than fits, so a line of the old page stays in sight: a window 300 high with
  // lines of 20 moves by 14. At least 1, so the key still moves in a tiny window.
  const int page = std::max(1, static_cast<int>(ImGui::GetWindowHeight() / last_line_height_) - 1);
  // Keys that edit or move act once for each press and repeat in the frame;
  // those that go to a place or select all act once.
  if (ctrl && !io.KeyAlt) {
    if (key_presses(ImGuiKey_A) > 0) SetSelection(Coordinates{0, 0}, Coordinates{GetTotalLines() - 1, 1 << 30});
    if (key_presses(ImGuiKey_C) > 0 && HasSelection()) ImGui::SetClipboardText(GetSelectedText().c_str());
    if (key_presses(ImGuiKey_X) > 0 && HasSelection()) {
      ImGui::SetClipboardText(GetSelectedText().c_str());
      InsertText("");
    }
    for (int n = key_presses(ImGuiKey_V); n > 0; --n) {
      if (const char* clip = ImGui::GetClipboardText()) InsertText(clip);
    }
    for (int n = key_presses(ImGuiKey_Z); n > 0; --n) {
      if (shift) {
        Redo();
      } else {
        Undo();
      }
    }
    for (int n = key_presses(ImGuiKey_Y); n > 0; --n) Redo();
    if (key_presses(ImGuiKey_Home) > 0) move_cursor(Coordinates{0, 0}, shift);
    if (key_presses(ImGuiKey_End) > 0) move_cursor(Coordinates{GetTotalLines() - 1, 1 << 30}, shift);
  } else {
    if (key_presses(ImGuiKey_Home) > 0) {
      // To the first non-blank character, or to the line's start from there.
      const Coordinates c = cursor_;
      const std::string& text = GetLine(c.line);
      int first = 0;
      while (first < static_cast<int>(text.size()) &&
             (text[static_cast<size_t>(first)] == ' ' || text[static_cast<size_t>(first)] == '\t'))
        ++first;
      move_cursor(Coordinates{c.line, c.column == first ? 0 : first}, shift);
    }
    if (key_presses(ImGuiKey_End) > 0) move_cursor(Coordinates{cursor_.line, 1 << 30}, shift);
  }
  // Without Shift a selection is first collapsed to its start, using up that key press. At column
  // 0 the cursor goes to the end of the line above.
  for (int n = key_presses(ImGuiKey_LeftArrow); n > 0; --n) {
    Coordinates c = cursor_;
    if (HasSelection() && !shift) {
      move_cursor(selection_start(), false);
    } else if (c.column > 0) {
      const std::string& text = GetLine(c.line);
      do {
        --c.column;
      } while (c.column > 0 && utf8_continuation(text[static_cast<size_t>(c.column)]));
      move_cursor(c, shift);
    } else if (c.line > 0) {
      move_cursor(Coordinates{c.line - 1, 1 << 30}, shift);
    }
  }
  for (int n = key_presses(ImGuiKey_RightArrow); n > 0; --n) {
    Coordinates c = cursor_;
    const std::string& text = GetLine(c.line);
    if (HasSelection() && !shift) {
      move_cursor(selection_end(), false);
    } else if (c.column < static_cast<int>(text.size())) {
      do {
        ++c.column;
      } while (c.column < static_cast<int>(text.size()) && utf8_continuation(text[static_cast<size_t>(c.column)]));
      move_cursor(c, shift);
    } else if (c.line + 1 < GetTotalLines()) {
      move_cursor(Coordinates{c.line + 1, 0}, shift);
    }
  }
  const auto vertical = [&](int lines) {
    const int visual = visual_column(cursor_.line, cursor_.column);
    const int line = std::clamp(cursor_.line + lines, 0, GetTotalLines() - 1);
    move_cursor(Coordinates{line, byte_column(line, visual)}, shift);
  };
  for (int n = key_presses(ImGuiKey_UpArrow); n > 0; --n) vertical(-1);
  for (int n = key_presses(ImGuiKey_DownArrow); n > 0; --n) vertical(1);
  for (int n = key_presses(ImGuiKey_PageUp); n > 0; --n) vertical(-page);
  for (int n = key_presses(ImGuiKey_PageDown); n > 0; --n) vertical(page);
  for (int n = key_presses(ImGuiKey_Backspace); n > 0; --n) Backspace();
  for (int n = key_presses(ImGuiKey_Delete); n > 0; --n) Delete();
  for (int n = key_presses(ImGuiKey_Enter) + key_presses(ImGuiKey_KeyPadEnter); n > 0; --n) new_line();
  // Ctrl+Tab is Dear ImGui's window switcher, so it must not type a tab.
  if (!ctrl) {
    for (int n = key_presses(ImGuiKey_Tab); n > 0; --n) InsertText("\t");
  }
  // The typed text in order, with the Returns, Tabs and Backspaces typed
  // between its characters (ui/key_presses.h); runs of characters go in at once.
  if (!ctrl || io.KeyAlt) {
    std::string typed;
    // Called before each Return or Backspace so the order of typing is kept: "ab", Return, "c"
    // becomes an insertion, a new line and another insertion, each its own undo step.
    const auto flush = [&] {
      if (!typed.empty()) InsertText(typed);
      typed.clear();
    };
    for (ImWchar ch : io.InputQueueCharacters) {
      if (ch == kTypedReturn) {
        flush();
        new_line();
      } else if (ch == kTypedBackspace) {
        flush();
        Backspace();
      } else if (ch == kTypedTab || (ch >= 32 && ch != 127)) {
        utf8_append(typed, ch);  // a surrogate as U+FFFD
      }
    }
    flush();
  }
  // Emptied even when Ctrl kept the characters from being typed, so a widget drawn later in the
  // frame does not take them.
  io.InputQueueCharacters.resize(0);
}

void TextEditor::new_line() {
  // The new line starts with the indentation of the one it was split from.
  const std::string& text = GetLine(selection_start().line);
  size_t indent = 0;
  while (indent < text.size() && (text[indent] == ' ' || text[indent] == '\t')) ++indent;
  // The indentation is cut off at the split column, as the rest of it moves down with the tail.
  // Splitting a line of 4 spaces and "foo" at column 2 adds 2 spaces to the 2 that move, so "foo"
  // keeps its 4.
  InsertText("\n" + text.substr(0, std::min(indent, static_cast<size_t>(selection_start().column))));
}

// A press has to begin over the region, but a drag goes on outside it until the button is
// released. A plain press sets the anchor too, and the drag then moves only cursor_, which makes
// the selection.
void TextEditor::handle_mouse(const ImVec2& text_origin, float margin_width) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool hovered = ImGui::IsWindowHovered();
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    const Coordinates at = coordinates_at(io.MousePos, text_origin, margin_width);
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      // A double click selects the word under the pointer.
      const std::string& text = GetLine(at.line);
      const auto word = [&](int i) {
        const char ch = text[static_cast<size_t>(i)];
        // The cast is needed because isalnum is undefined for negative values, which the bytes of
        // non-ASCII characters can be.
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
      };
      int from = at.column, to = at.column;
      while (from > 0 && word(from - 1)) --from;
      while (to < static_cast<int>(text.size()) && word(to)) ++to;
      SetSelection(Coordinates{at.line, from}, Coordinates{at.line, to});
      // Otherwise the button, still held from the second click, would move the cursor just below
      // and spoil the word's selection.
      mouse_selecting_ = false;
    } else {
      move_cursor(at, io.KeyShift);
      mouse_selecting_ = true;
    }
  }
  if (mouse_selecting_) {
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      cursor_ = coordinates_at(io.MousePos, text_origin, margin_width);
    } else {
      mouse_selecting_ = false;
    }
  }
}

// Scrolls by the least amount vertically: a line at 800 to 820 in a view 300 high brings the
// scroll to 520. The margin hides the left part of the view, so the width for text is smaller by
// it.
void TextEditor::keep_cursor_visible(const ImVec2& view_size, float margin_width) {
  const float top = static_cast<float>(cursor_.line) * last_line_height_;
  const float scroll_y = ImGui::GetScrollY();
  if (top < scroll_y) {
    ImGui::SetScrollY(top);
  } else if (top + last_line_height_ > scroll_y + view_size.y) {
    ImGui::SetScrollY(top + last_line_height_ - view_size.y);
  }
  const float left = static_cast<float>(visual_column(cursor_.line, cursor_.column)) * last_char_width_;
  const float scroll_x = ImGui::GetScrollX();
  const float text_width = view_size.x - margin_width;
  if (left < scroll_x) {
    ImGui::SetScrollX(left);
  } else if (left + last_char_width_ > scroll_x + text_width) {
    // Leaves three spare columns beyond the cursor's own, so typing at the right edge does not
    // scroll at each character.
    ImGui::SetScrollX(left + last_char_width_ * 4.0f - text_width);
  }
}

void TextEditor::Render(const char* title, const ImVec2& size, bool border) {
  // Cleared before input is handled, so after this call the flag tells of the edits made in this
  // frame.
  text_changed_ = false;
  // With child_ignored_ the caller has already begun the region, and `size` and `border` are
  // unused.
  if (!child_ignored_) {
    const bool open = ImGui::BeginChild(
        title, size, border,
        ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoNavInputs);
    if (!open) {
      // Dear ImGui requires EndChild even when BeginChild returned false.
      ImGui::EndChild();
      return;
    }
  }
  ImGui::PushID(title);
  ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();
  // The width of a space stands for every column, so the layout needs a fixed-width font. The
  // lower limit of 1 keeps the divisions by cell size from dividing by zero.
  last_char_width_ = std::max(1.0f, font->CalcTextSizeA(font_size, FLT_MAX, -1.0f, " ").x);
  last_line_height_ = std::max(1.0f, ImGui::GetTextLineHeightWithSpacing());

  const int count = GetTotalLines();
  char number[16];
  // The margin is as wide as the highest line number with a blank on each side: 120 lines give "
  // 120 ", five cells.
  std::snprintf(number, sizeof(number), " %d ", count);
  const float margin_width = static_cast<float>(std::char_traits<char>::length(number)) * last_char_width_;

  // Focus: the region this draws into (and nothing inside it) holds the focus.
  focused_ = ImGui::IsWindowFocused();
  const ImVec2 origin = ImGui::GetCursorScreenPos();  // scrolled with the region
  last_text_origin_ = ImVec2(origin.x + margin_width, origin.y);
  handle_mouse(origin, margin_width);
  // Read again because a click handled just before may have changed the focus, and the keyboard
  // should follow in the same frame.
  focused_ = ImGui::IsWindowFocused();
  if (focused_) {
    handle_keyboard();
    // The keyboard is the text's: other windows' shortcuts see a text field,
    // and the input queue hands the typed text in order.
    ImGui::GetCurrentContext()->WantTextInputNextFrame = 1;
    ui_text_widget_claim_keyboard();
  }

  // The scrollable extent: the longest line (in bytes, a cheap upper bound of
  // its columns) and every line.
  size_t longest = 0;
  for (const Line& line : lines_) longest = std::max(longest, line.text.size());
  // Taken before Dummy moves the layout cursor, which would change the space reported.
  const ImVec2 view = ImGui::GetContentRegionAvail();
  // Text added straight to the draw list does not count as content; this empty item gives the
  // region its scroll range.
  ImGui::Dummy(ImVec2(margin_width + static_cast<float>(longest + 4) * last_char_width_,
                      static_cast<float>(count) * last_line_height_));
  if (scroll_to_cursor_) {
    keep_cursor_visible(view, margin_width);
    scroll_to_cursor_ = false;
  }

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float scroll_y = ImGui::GetScrollY();
  const float scroll_x = ImGui::GetScrollX();
  const float window_height = ImGui::GetWindowHeight();
  const int first = std::clamp(static_cast<int>(scroll_y / last_line_height_), 0, count);
  // Two lines more than the height holds, for the rows cut off at the top and bottom edges.
  const int last = std::clamp(first + static_cast<int>(window_height / last_line_height_) + 2, 0, count);
  const float text_x = origin.x + margin_width;
  const Coordinates sel_start = selection_start();
  const Coordinates sel_end = selection_end();

  // The columns in view, with one to spare on each side.
  const int col_first = static_cast<int>(scroll_x / last_char_width_) - 1;
  const int col_last = static_cast<int>((scroll_x + ImGui::GetWindowWidth()) / last_char_width_) + 1;
  std::string shown;
  for (int i = first; i < last; ++i) {
    const Line& line = lines_[static_cast<size_t>(i)];
    const float y = origin.y + static_cast<float>(i) * last_line_height_;
    // Markers are keyed by line numbers counted from 1.
    const auto marker = error_markers_.find(i + 1);
    if (marker != error_markers_.end()) {
      // origin.x moves with the scroll, so adding scroll_x starts the band at the view's left
      // edge; the region clips its far end.
      draw->AddRectFilled(ImVec2(origin.x + scroll_x, y), ImVec2(origin.x + scroll_x + 1e5f, y + last_line_height_),
                          kErrorLine);
    }
    // Selection behind the text; a selected line break shows as one cell.
    if (HasSelection() && i >= sel_start.line && i <= sel_end.line) {
      const int from = i == sel_start.line ? visual_column(i, sel_start.column) : 0;
      const int to = i == sel_end.line ? visual_column(i, sel_end.column) : visual_column(i, 1 << 30) + 1;
      draw->AddRectFilled(ImVec2(text_x + static_cast<float>(from) * last_char_width_, y),
                          ImVec2(text_x + static_cast<float>(to) * last_char_width_, y + last_line_height_),
                          kSelection);
    }
    // Spans cover the line in order; only the columns in view are drawn, and the
    // walk along the line stops past the view's right edge (a line may be a
    // megabyte long, more than a draw command holds).
    int visual = 0;
    // `at` is a byte and `visual` its column. They carry on from the previous span's start, so the
    // line is not measured from its beginning for each span; a span that begins earlier makes them
    // start over.
    uint32_t at = 0;
    for (const GlslSpan& span : line.spans) {
      if (visual > col_last) break;
      if (span.begin < at) {
        at = 0;
        visual = 0;
      }
      for (; at < span.begin; ++at) visual = visual_step(line.text[at], visual);
      shown.clear();
      float x = 0.0f;
      bool taken = false;
      int v = visual;
      for (uint32_t b = span.begin; b < span.end; ++b) {
        const char c = line.text[b];
        if (!utf8_continuation(c)) {
          if (v > col_last) break;
          // Decided at a character's first byte and kept for its continuation bytes, so a
          // character is drawn whole or not at all.
          taken = v >= col_first;
        }
        const int next = visual_step(c, v);
        if (taken) {
          const float cx = text_x + static_cast<float>(v) * last_char_width_;
          if (span.token == GlslToken::Default) {
            // Characters no class claims (a stray '@', '$', '\'') still show, one each.
            if (c != ' ' && c != '\t' && c != '\r' && !utf8_continuation(c)) {
              uint32_t e = b + 1;
              while (e < span.end && utf8_continuation(line.text[e])) ++e;
              draw->AddText(font, font_size, ImVec2(cx, y), TokenColor(GlslToken::Default), &line.text[b],
                            &line.text[0] + e);
            }
          } else {
            // The run starts at its first character in view, which fixes where the single draw
            // call for the span is placed.
            if (shown.empty()) x = cx;
            if (c == '\t') {
              // A tab becomes the spaces up to its stop, three from column 5 to 8, so what follows
              // in the same run keeps its column.
              shown.append(static_cast<size_t>(next - v), ' ');
            } else if (c != '\r') {
              shown += c;
            }
          }
        }
        v = next;
      }
      if (!shown.empty()) {
        draw->AddText(font, font_size, ImVec2(x, y), TokenColor(span.token), shown.data(), shown.data() + shown.size());
      }
    }
    if (marker != error_markers_.end()) {
      const float end_x = text_x + static_cast<float>(visual_column(i, 1 << 30) + 3) * last_char_width_;
      ui_text_add(draw, font, font_size, ImVec2(end_x, y), kErrorText, marker->second, kUiTextShownBytes);
    }
  }
  if (focused_) {
    // Drawn before the margin, which therefore covers a cursor scrolled off to the left.
    const ImVec2 at = GetScreenPosition(cursor_);
    draw->AddLine(ImVec2(at.x, at.y), ImVec2(at.x, at.y + last_line_height_ - 1.0f), kCursor, 1.5f);
  }

  // The margin stays on the left whatever the horizontal scroll, over the text.
  const float margin_x = origin.x + scroll_x;
  draw->AddRectFilled(ImVec2(margin_x, origin.y + scroll_y),
                      ImVec2(margin_x + margin_width, origin.y + scroll_y + window_height), kMarginBackground);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  for (int i = first; i < last; ++i) {
    const float y = origin.y + static_cast<float>(i) * last_line_height_;
    std::snprintf(number, sizeof(number), "%d", i + 1);
    const float w = static_cast<float>(std::char_traits<char>::length(number)) * last_char_width_;
    // Aligned to the right with one blank cell: in a margin of five cells a "7" stands in cell 3,
    // counted from 0, under the last digit of "120".
    const float x = margin_x + margin_width - w - last_char_width_;
    const auto marker = error_markers_.find(i + 1);
    if (marker != error_markers_.end()) {
      draw->AddRectFilled(ImVec2(margin_x, y), ImVec2(margin_x + margin_width - 2.0f, y + last_line_height_),
                          kErrorNumber);
      if (ImGui::IsWindowHovered() && mouse.x >= margin_x && mouse.x < margin_x + margin_width && mouse.y >= y &&
          mouse.y < y + last_line_height_) {
        ui_tooltip(marker->second);
      }
    }
    draw->AddText(font, font_size, ImVec2(x, y),
                  marker != error_markers_.end() ? IM_COL32(255, 255, 255, 255) : kLineNumber, number);
  }
  ImGui::PopID();
  if (!child_ignored_) ImGui::EndChild();
}
