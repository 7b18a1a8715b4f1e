// How the editor draws a text that a project holds: node names and titles,
// parameter texts, resource names and paths, tooltips, node status, the Event
// log and every message that quotes one of them.
//
// Dear ImGui (1.86) draws a text as one quad per glyph into a draw command whose
// vertices are addressed by 16-bit indices (65,536 of them). Its text renderer
// skips the lines above the view only for text drawn without wrapping, so one
// wrapped text of more than about 16,000 glyphs ends the program in the
// library's assertion; a long unwrapped line still costs a pass over the whole
// text and a reservation of four vertices per byte every frame, and Text("%s")
// cuts at 3 KB without a word. So every such text is drawn through this module:
// a text longer than what is shown is cut for display on a character boundary
// and ends with a note of its whole length ("... (123,456 characters)"). What a
// file holds is never changed here: only what is drawn is cut.
//
// The labels of widgets (buttons, selectables, tree nodes, combos, menu items)
// are cut the same way; a cut label takes its ID from the whole text, so two
// long names that share their start stay two widgets, and the ID of a label
// that is not cut is ImGui's own. Fields that edit a long text draw a preview
// until they are clicked, so the library's field works over the whole text only
// while it is edited.
//
// Main thread only; every call needs a current ImGui frame.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "system/strings.h"

// The most of one text drawn as text (a line of the Event log, a path, a
// parameter's text, a tooltip): at most this many glyphs per draw call, well
// inside a command's 65,536 vertices at four a glyph.
inline constexpr size_t kUiTextShownBytes = 4096;
// The most of a label or title drawn (widget labels, node titles, track names):
// as much as a message quotes of such a name.
inline constexpr size_t kUiLabelShownBytes = kShownNameBytes;
// A text field drawn as the library's field while not edited up to this size;
// a longer text shows a preview until it is clicked.
inline constexpr size_t kUiFieldTextBytes = 16384;

// The counts and cuts themselves are the system layer's (system/strings.h:
// text_characters, text_cut_point, text_cut_note), shared with the messages.

// A width in pixels of the current font that a text is cut to (UiShownText).
struct UiFitWidth {
  float max_width = 0.0f;
};

// A text as it is drawn: the text itself when it fits in `max_bytes`, else its
// start cut on a character boundary followed by the note of its length (the
// start is shortened so the whole fits `max_bytes` plus the note).
//
// Made with a UiFitWidth, a text drawn on one line within that width of the
// current font (a node's title on the canvas): the text itself when it is one
// line of at most `max_bytes` that fits, else the longest start of its first
// line that fits with the note of the whole length after it (only the note
// when the width holds no more). Needs a current ImGui frame; costs a walk
// over the shown start and a count of the text's characters.
class UiShownText {
 public:
  UiShownText(std::string_view text, size_t max_bytes = kUiTextShownBytes);
  UiShownText(std::string_view text, UiFitWidth fit, size_t max_bytes = kUiLabelShownBytes);
  std::string_view view() const { return cut_ ? std::string_view(kept_) : whole_; }
  const char* begin() const { return view().data(); }
  const char* end() const { return view().data() + view().size(); }
  bool cut() const { return cut_; }

 private:
  std::string_view whole_;
  std::string kept_;
  bool cut_ = false;
};

// The text as drawn, as a string (for tests and callers that store it).
std::string ui_text_shown(std::string_view text, size_t max_bytes = kUiTextShownBytes);
// A line that quotes a text between two of the program's own: `before`, the
// text, `after`, all within `max_bytes` together. A text that does not fit is
// cut so that the line with the note of the text's own length fits, so drawing
// the line with the same `max_bytes` cuts nothing again (a second cut would
// state the line's length, not the text's).
std::string ui_text_shown_between(std::string_view before, std::string_view text, std::string_view after,
                                  size_t max_bytes = kUiTextShownBytes);
// The same line within a width of the current font (a line of a window's
// controls): `before`, the text as UiShownText shows it within what the width
// leaves beside `before` and `after` (whole when it is one line that fits,
// else the start of its first line that fits with the note of its length), then
// `after`. The text's part holds at most a quarter of kUiTextShownBytes with its
// note, so with the program's own words around it ui_text draws the line as it
// is. Needs a current ImGui frame.
std::string ui_text_shown_between(std::string_view before, std::string_view text, std::string_view after,
                                  UiFitWidth fit);

// Text items: TextUnformatted of the shown form, coloured, disabled, and wrapped
// at the end of the content region.
void ui_text(std::string_view text, size_t max_bytes = kUiTextShownBytes);
void ui_text_colored(const ImVec4& color, std::string_view text, size_t max_bytes = kUiTextShownBytes);
void ui_text_disabled(std::string_view text, size_t max_bytes = kUiTextShownBytes);
void ui_text_wrapped(std::string_view text, size_t max_bytes = kUiTextShownBytes);
// A tooltip holding the text (for the hovered item; the caller checks hovering).
void ui_tooltip(std::string_view text, size_t max_bytes = kUiTextShownBytes);
// The size the shown form takes (CalcTextSize), wrapped at `wrap_width` when > 0.
ImVec2 ui_text_size(std::string_view text, float wrap_width = -1.0f, size_t max_bytes = kUiTextShownBytes);

// Text added to a draw list (canvas titles, timeline tracks), in the window's
// font or the one given.
void ui_text_add(ImDrawList* list, const ImVec2& pos, ImU32 color, std::string_view text,
                 size_t max_bytes = kUiLabelShownBytes);
void ui_text_add(ImDrawList* list, ImFont* font, float font_size, const ImVec2& pos, ImU32 color, std::string_view text,
                 size_t max_bytes = kUiLabelShownBytes);
// Text added to a draw list within a width of the window's font (UiShownText's
// cut by width).
void ui_text_add(ImDrawList* list, const ImVec2& pos, ImU32 color, std::string_view text, UiFitWidth fit);

// Widgets labelled with a text (ImGui's "##" rules apply to the shown part).
bool ui_button(std::string_view label, const ImVec2& size = ImVec2(0, 0));
bool ui_selectable(std::string_view label, bool selected = false, ImGuiSelectableFlags flags = 0,
                   const ImVec2& size = ImVec2(0, 0));
bool ui_tree_node(std::string_view label, ImGuiTreeNodeFlags flags = 0);
bool ui_menu_item(std::string_view label, bool selected = false, bool enabled = true);
bool ui_begin_combo(std::string_view label, std::string_view preview, ImGuiComboFlags flags = 0);

// The library's single- and multi-line fields over a std::string. Up to
// kUiFieldTextBytes, or while the field is open for editing, it is the
// library's field over the whole text; a longer text shows its start and length
// in a frame, and a click on that opens the library's field in its place (the
// next click in it places the cursor), until the field was edited and left or
// a click lands elsewhere. True when the text changed (or, with
// ImGuiInputTextFlags_EnterReturnsTrue, when Return was pressed), as the library's.
// A text the field changed is valid UTF-8 (system/strings.h).
//
// The library's field holds 16-bit characters and ends its text at a NUL. A
// text it cannot hold whole (ui_field_form) is shown in its form, and the
// string is left byte for byte while the field is only shown, clicked,
// activated or left (Escape included, or an edit undone back to the form); an
// edit writes the field's text, each character it could not hold a U+FFFD and
// no NUL, said once in the log naming the field.
bool ui_input_text(const char* label, std::string* text, ImGuiInputTextFlags flags = 0);
bool ui_input_text_multiline(const char* label, std::string* text, const ImVec2& size = ImVec2(0, 0),
                             ImGuiInputTextFlags flags = 0);

// What the library's field holds of a text: each character past its 16-bit
// characters (past U+FFFF), each NUL (where the field's text would end) and each
// invalid UTF-8 sequence as U+FFFD. Returns how many were replaced, and then
// puts the form in `*form`; 0 when the field holds the text whole (`*form` is
// left as it was). One pass over the text.
std::size_t ui_field_form(std::string_view text, std::string* form);

// Installs the editor's clipboard getter in the current UI context in place of
// the one installed before it (the platform back-end's: call it after the
// back-end's init). The getter asks that one for the clipboard's text and hands
// every field and the Shader Editor the text made valid UTF-8, each maximal
// invalid sequence read as U+FFFD (system/strings.h) and the count said in the
// log, so that one clipboard gives one text everywhere: the library's fields
// would take a lead byte's announced length and lose the valid characters after
// a bad byte. The text handed out lives until the next call; nothing when the
// platform gives none. Needs a current context, not a frame. Installing twice
// changes nothing; the getter before it is put back when the module's state
// goes while that context is current.
void ui_clipboard_install();
