#include "ui/ui_text.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// The long text field opened for editing (0: none): it shows the library's
// field, which a click then activates where it lands, until that field was
// active and is no longer, or a click lands elsewhere. (The field is not
// focused from code: the library selects the whole text of a one-line field
// focused so, and the next key would replace it.)
struct UiLongField {
  ImGuiID editing = 0;
  bool was_active = false;
};

// The field active over a text it cannot hold whole (ui_field_form): the
// library edits `edit`, a copy that starts as the form it showed, never the
// text itself. The library writes its whole buffer back into the string it
// edits in every frame it is active, and over a text it holds otherwise it
// would write the form (and, as it keeps the length it read, NULs after it).
struct UiHeldField {
  ImGuiID id = 0;
  std::string original;  // the text when the field took the keyboard
  std::string form;      // what the field showed then
  std::string edit;      // the field's text now
  std::size_t replaced = 0;
  bool said = false;  // the edit that wrote the form was said
};

struct UiTextFieldModule {
  UiLongField long_field;
  UiHeldField held;
};

UiTextFieldModule& ui_text_field_state() { return process_state<UiTextFieldModule>(); }

const char* ui_clipboard_text(void* user_data);

// The editor's clipboard getter: the context it was installed into, the getter
// that was there before (the platform's, called with the context's clipboard
// user data), and the last text it made valid.
struct UiClipboardModule {
  ImGuiContext* context = nullptr;
  const char* (*platform_get)(void* user_data) = nullptr;
  std::string repaired;

  UiClipboardModule() = default;
  UiClipboardModule(const UiClipboardModule&) = delete;
  UiClipboardModule& operator=(const UiClipboardModule&) = delete;
  // A context that outlives the module reads the clipboard as before it.
  ~UiClipboardModule() {
    if (context && ImGui::GetCurrentContext() == context && ImGui::GetIO().GetClipboardTextFn == ui_clipboard_text) {
      ImGui::GetIO().GetClipboardTextFn = platform_get;
    }
  }
};

const char* ui_clipboard_text(void* user_data) {
  UiClipboardModule& s = process_state<UiClipboardModule>();
  const char* text = s.platform_get ? s.platform_get(user_data) : nullptr;
  if (!text) return nullptr;
  // Valid text is handed on as the platform keeps it, until its next call, as
  // the repaired copy is kept until ours.
  const std::size_t replaced = utf8_valid_or_replaced(std::string_view(text), &s.repaired);
  if (replaced == 0) return text;
  utf8_replacements_said("the clipboard", replaced);
  return s.repaired.c_str();
}

}  // namespace

std::size_t ui_field_form(std::string_view text, std::string* form) {
  std::string valid;
  std::size_t replaced = utf8_valid_or_replaced(text, &valid);
  const std::string_view from = replaced > 0 ? std::string_view(valid) : text;
  // In valid UTF-8 a byte from F0 on leads a character past U+FFFF, four bytes
  // long; a build of the library with 32-bit characters holds those.
  constexpr bool kHoldsPastBmp = IM_UNICODE_CODEPOINT_MAX > 0xFFFF;
  const auto unheld = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0 || (!kHoldsPastBmp && byte >= 0xF0);
  };
  std::size_t at = static_cast<std::size_t>(std::find_if(from.begin(), from.end(), unheld) - from.begin());
  if (at == from.size()) {
    if (replaced > 0) *form = std::move(valid);
    return replaced;
  }
  std::string made;
  made.reserve(from.size() + kUtf8Replacement.size());
  made.append(from.substr(0, at));
  while (at < from.size()) {
    if (!unheld(from[at])) {
      made += from[at++];
      continue;
    }
    made.append(kUtf8Replacement);
    ++replaced;
    at += from[at] == '\0' ? 1 : 4;
  }
  *form = std::move(made);
  return replaced;
}

namespace {

// Runs the widget with the label's shown form; a cut label is identified by the
// whole text, pushed on the ID stack, so labels sharing their shown start differ.
template <typename Widget>
bool ui_text_labelled(std::string_view label, Widget&& widget) {
  if (label.size() <= kUiLabelShownBytes) {
    const std::string whole(label);
    return widget(whole.c_str());
  }
  ImGui::PushID(label.data(), label.data() + label.size());
  const std::string shown = ui_text_shown(label, kUiLabelShownBytes);
  const bool result = widget(shown.c_str());
  ImGui::PopID();
  return result;
}

// The frame a long field shows while it is not edited: its text cut for display,
// clipped to the frame; a click starts editing.
bool ui_text_field_preview(const char* label, const std::string& text, ImVec2 size, bool multiline) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeight();
  const float width = size.x > 0.0f   ? size.x
                      : size.x < 0.0f ? std::max(1.0f, ImGui::GetContentRegionAvail().x + size.x)
                                      : ImGui::CalcItemWidth();
  const float height = size.y > 0.0f ? size.y
                       : multiline   ? line * 8.0f + style.FramePadding.y * 2.0f
                                     : ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(label);
  const bool clicked = ImGui::InvisibleButton("##long_text", ImVec2(std::max(1.0f, width), height));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 end(at.x + std::max(1.0f, width), at.y + height);
  ImGui::GetWindowDrawList()->AddRectFilled(
      at, end, ImGui::GetColorU32(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg), style.FrameRounding);
  // A one-line field shows the start of its first line, as the library's field
  // shows its text until it is edited; either ends with the whole text's length.
  std::string_view start(text);
  if (!multiline) start = start.substr(0, start.find('\n'));
  std::string with_note(start.substr(0, text_cut_point(start, multiline ? kUiTextShownBytes : kUiLabelShownBytes)));
  with_note += text_cut_note(text);
  const ImRect frame(at, end);
  ImGui::RenderTextClipped(ImVec2(at.x + style.FramePadding.x, at.y + style.FramePadding.y), end, with_note.data(),
                           with_note.data() + with_note.size(), nullptr, ImVec2(0, 0), &frame);
  if (hovered) ui_tooltip("Click to open the whole text for editing");
  const char* label_end = ImGui::FindRenderedTextEnd(label);
  if (label_end != label) {
    ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
    ImGui::TextUnformatted(label, label_end);
  }
  return clicked;
}

// The name a message gives a field: its label's shown part, or the part after
// "##" when nothing of it is shown.
std::string_view field_named(std::string_view label) {
  const std::size_t hidden = label.find("##");
  if (hidden == std::string_view::npos) return label;
  if (hidden > 0) return label.substr(0, hidden);
  label.remove_prefix(label.size() > 2 && label[2] == '#' ? 3 : 2);
  return label;
}

// The library's field over the string it is given.
bool library_field(const char* label, std::string* text, ImGuiInputTextFlags flags, bool multiline,
                   const ImVec2& size) {
  return multiline ? ImGui::InputTextMultiline(label, text, size, flags) : ImGui::InputText(label, text, flags);
}

// The library's field over a text it cannot hold whole, `form` being what it
// shows of it: the text stays byte for byte while the field only shows it, is
// clicked, takes the keyboard or lets it go (Escape included), and takes the
// field's text, without NULs, once an edit made it differ from the form. The
// field's state is kept while it is active (`form` is then unused); another
// field shown meanwhile leaves it alone.
bool held_field(const char* label, ImGuiID id, std::string* text, std::string form, std::size_t replaced,
                ImGuiInputTextFlags flags, bool multiline, const ImVec2& size) {
  UiTextFieldModule& s = ui_text_field_state();
  const bool open = s.held.id == id;
  std::string shown;
  if (!open) shown = form;
  const bool result = library_field(label, open ? &s.held.edit : &shown, flags, multiline, size);
  const bool active = ImGui::IsItemActive();
  const bool enter_returns = (flags & ImGuiInputTextFlags_EnterReturnsTrue) != 0;
  if (!open) {
    // Shown, not taken: nothing of the text changes.
    if (!active) return enter_returns && result;
    s.held = UiHeldField{id, *text, std::move(form), std::move(shown), replaced, false};
  }
  UiHeldField& held = s.held;
  // The field's own writes hold no NUL (its form has none); its edit is made
  // valid UTF-8 as the library's other writes are.
  if (held.edit != held.form) utf8_valid_or_replaced(held.edit);
  const std::string& wanted = held.edit == held.form ? held.original : held.edit;
  bool changed = false;
  if (*text != wanted) {
    *text = wanted;
    changed = true;
    if (held.edit != held.form && !held.said) {
      held.said = true;
      LOG_WARN(
          "Text field <%s>: %zu characters of its text the field cannot hold (past U+FFFF, a NUL, or not "
          "UTF-8) were written as U+FFFD by an edit",
          text_shown(field_named(label)).c_str(), held.replaced);
    }
  }
  if (!active) held = UiHeldField{};
  return enter_returns ? result : changed;
}

bool ui_text_field(const char* label, std::string* text, ImGuiInputTextFlags flags, bool multiline,
                   const ImVec2& size) {
  UiTextFieldModule& s = ui_text_field_state();
  const ImGuiID id = ImGui::GetID(label);
  const bool editing = s.long_field.editing == id;
  if (text->size() > kUiFieldTextBytes && !editing && ImGui::GetActiveID() != id) {
    if (ui_text_field_preview(label, *text, size, multiline)) s.long_field = UiLongField{id, false};
    return false;
  }
  bool result = false;
  std::string form;
  // A field left without a frame that saw it let go (no longer drawn) starts
  // again from its text.
  if (s.held.id == id && ImGui::GetActiveID() != id) s.held = UiHeldField{};
  if (s.held.id == id) {
    result = held_field(label, id, text, {}, 0, flags, multiline, size);
  } else if (const std::size_t replaced = ui_field_form(*text, &form); replaced > 0) {
    result = held_field(label, id, text, std::move(form), replaced, flags, multiline, size);
  } else {
    result = library_field(label, text, flags, multiline, size);
    // The library's field writes what it decoded (a paste's invalid bytes as
    // U+FFFD), but it encodes a surrogate's code unit as it is; what the field
    // gives a name, a parameter or a path is UTF-8, as a project file holds
    // it. It writes in every frame it edits, whatever its return says.
    if (result || ImGui::IsItemEdited()) utf8_valid_or_replaced(*text);
  }
  if (editing) {
    const bool active = ImGui::IsItemActive();
    const bool clicked_elsewhere = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !ImGui::IsItemHovered();
    if (active) {
      s.long_field.was_active = true;
    } else if (s.long_field.was_active || clicked_elsewhere) {
      s.long_field = UiLongField{};
    }
  }
  return result;
}

}  // namespace

UiShownText::UiShownText(std::string_view text, size_t max_bytes) : whole_(text) {
  if (text.size() <= max_bytes) return;
  cut_ = true;
  kept_.reserve(max_bytes + 32);
  kept_.assign(text.data(), text_cut_point(text, max_bytes));
  kept_ += text_cut_note(text);
}

UiShownText::UiShownText(std::string_view text, UiFitWidth fit, size_t max_bytes) : whole_(text) {
  std::string_view line = text.substr(0, text_cut_point(text, max_bytes));
  line = line.substr(0, line.find('\n'));
  const ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const auto width = [&](std::string_view part) {
    return font->CalcTextSizeA(size, FLT_MAX, -1.0f, part.data(), part.data() + part.size()).x;
  };
  if (line.size() == text.size() && width(line) <= fit.max_width) return;
  cut_ = true;
  const std::string note = text_cut_note(text);
  const float room = fit.max_width - width(note);
  // The library's measure stops before the first character past the room, on a
  // character boundary.
  const char* stop = line.data();
  if (room > 0.0f) font->CalcTextSizeA(size, room, -1.0f, line.data(), line.data() + line.size(), &stop);
  kept_.reserve(static_cast<size_t>(stop - line.data()) + note.size());
  kept_.assign(line.data(), stop);
  kept_ += note;
}

std::string ui_text_shown(std::string_view text, size_t max_bytes) { return text_shown(text, max_bytes); }

std::string ui_text_shown_between(std::string_view before, std::string_view text, std::string_view after,
                                  size_t max_bytes) {
  std::string line(before);
  const size_t own = before.size() + after.size();
  if (own + text.size() <= max_bytes) {
    line += text;
  } else {
    const std::string note = text_cut_note(text);
    const size_t room = max_bytes > own + note.size() ? max_bytes - own - note.size() : 0;
    line.append(text.data(), text_cut_point(text, room));
    line += note;
  }
  line += after;
  return line;
}

std::string ui_text_shown_between(std::string_view before, std::string_view text, std::string_view after,
                                  UiFitWidth fit) {
  const auto width = [](std::string_view part) {
    return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
  };
  const UiShownText shown(text, UiFitWidth{std::max(0.0f, fit.max_width - width(before) - width(after))},
                          kUiTextShownBytes / 4);
  std::string line;
  line.reserve(before.size() + shown.view().size() + after.size());
  line += before;
  line += shown.view();
  line += after;
  return line;
}

void ui_text(std::string_view text, size_t max_bytes) {
  const UiShownText shown(text, max_bytes);
  ImGui::TextUnformatted(shown.begin(), shown.end());
}

void ui_text_colored(const ImVec4& color, std::string_view text, size_t max_bytes) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ui_text(text, max_bytes);
  ImGui::PopStyleColor();
}

void ui_text_disabled(std::string_view text, size_t max_bytes) {
  ui_text_colored(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], text, max_bytes);
}

void ui_text_wrapped(std::string_view text, size_t max_bytes) {
  ImGui::PushTextWrapPos(0.0f);
  ui_text(text, max_bytes);
  ImGui::PopTextWrapPos();
}

void ui_tooltip(std::string_view text, size_t max_bytes) {
  ImGui::BeginTooltip();
  ui_text(text, max_bytes);
  ImGui::EndTooltip();
}

ImVec2 ui_text_size(std::string_view text, float wrap_width, size_t max_bytes) {
  const UiShownText shown(text, max_bytes);
  return ImGui::CalcTextSize(shown.begin(), shown.end(), false, wrap_width);
}

void ui_text_add(ImDrawList* list, const ImVec2& pos, ImU32 color, std::string_view text, size_t max_bytes) {
  const UiShownText shown(text, max_bytes);
  list->AddText(pos, color, shown.begin(), shown.end());
}

void ui_text_add(ImDrawList* list, ImFont* font, float font_size, const ImVec2& pos, ImU32 color, std::string_view text,
                 size_t max_bytes) {
  const UiShownText shown(text, max_bytes);
  list->AddText(font, font_size, pos, color, shown.begin(), shown.end());
}

void ui_text_add(ImDrawList* list, const ImVec2& pos, ImU32 color, std::string_view text, UiFitWidth fit) {
  const UiShownText shown(text, fit);
  list->AddText(pos, color, shown.begin(), shown.end());
}

bool ui_button(std::string_view label, const ImVec2& size) {
  return ui_text_labelled(label, [&](const char* shown) { return ImGui::Button(shown, size); });
}

bool ui_selectable(std::string_view label, bool selected, ImGuiSelectableFlags flags, const ImVec2& size) {
  return ui_text_labelled(label, [&](const char* shown) { return ImGui::Selectable(shown, selected, flags, size); });
}

bool ui_tree_node(std::string_view label, ImGuiTreeNodeFlags flags) {
  // A tree node that opens pushes its ID: the label's ID scope must stay pushed
  // until TreePop, so a cut label is identified by a hash of the whole text in
  // its own ID instead of a pushed one.
  if (label.size() <= kUiLabelShownBytes) {
    const std::string whole(label);
    return ImGui::TreeNodeEx(whole.c_str(), flags);
  }
  const ImGuiID id = ImGui::GetID(label.data(), label.data() + label.size());
  const std::string shown = ui_text_shown(label, kUiLabelShownBytes);
  return ImGui::TreeNodeEx(reinterpret_cast<const void*>(static_cast<uintptr_t>(id)), flags, "%s", shown.c_str());
}

bool ui_menu_item(std::string_view label, bool selected, bool enabled) {
  return ui_text_labelled(label, [&](const char* shown) { return ImGui::MenuItem(shown, nullptr, selected, enabled); });
}

bool ui_begin_combo(std::string_view label, std::string_view preview, ImGuiComboFlags flags) {
  // The combo's popup is identified by the combo's ID: no scope stays pushed
  // past this call, so a cut label gets a hash of the whole text after "##".
  const std::string preview_shown = ui_text_shown(preview, kUiLabelShownBytes);
  if (label.size() <= kUiLabelShownBytes) {
    const std::string whole(label);
    return ImGui::BeginCombo(whole.c_str(), preview_shown.c_str(), flags);
  }
  const ImGuiID id = ImGui::GetID(label.data(), label.data() + label.size());
  const std::string shown = ui_text_shown(label, kUiLabelShownBytes) + "###" + std::to_string(id);
  return ImGui::BeginCombo(shown.c_str(), preview_shown.c_str(), flags);
}

bool ui_input_text(const char* label, std::string* text, ImGuiInputTextFlags flags) {
  return ui_text_field(label, text, flags, false, ImVec2(0, 0));
}

bool ui_input_text_multiline(const char* label, std::string* text, const ImVec2& size, ImGuiInputTextFlags flags) {
  return ui_text_field(label, text, flags, true, size);
}

void ui_clipboard_install() {
  ImGuiIO& io = ImGui::GetIO();
  if (io.GetClipboardTextFn == ui_clipboard_text) return;
  UiClipboardModule& s = process_state<UiClipboardModule>();
  s.context = ImGui::GetCurrentContext();
  s.platform_get = io.GetClipboardTextFn;
  io.GetClipboardTextFn = ui_clipboard_text;
}
