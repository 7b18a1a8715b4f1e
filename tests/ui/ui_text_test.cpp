// Texts a project holds, drawn through ui/ui_text.h: the cut for display (on a
// character boundary, saying the whole length), and what the draw lists hold
// after a frame that draws a text of a million characters in one line, wrapped
// at a narrow width with its start scrolled above the view, as widget labels, in
// a text field and in the Event log: no draw command addresses more vertices
// than 16-bit indices reach (the UI library's assertion ends the program
// there), and the cut's note is what is drawn.
#include "ui/ui_text.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "headless_ui.h"
#include "support/test_env.h"
#include "system/event_log.h"
#include "system/process_state.h"
#include "ui/event_log_window.h"

namespace {

// Whether the text is well-formed UTF-8.
bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(UiTextCut, ACutTextKeepsWholeCharactersAndSaysItsLength) {
  struct Case {
    const char* what;
    std::string text;
    size_t max_bytes;
    const char* note;  // empty: shown whole
  };
  const Case cases[] = {
      {"short", "Gradient", 16, ""},
      {"exactly the limit", std::string(16, 'a'), 16, ""},
      {"a million ASCII characters", std::string(1000000, 'n'), 4096, "... (1,000,000 characters)"},
      {"two-byte characters across the limit", repeat("\xC3\xA9", 3000), 4095, "... (3,000 characters)"},
      {"three-byte characters across the limit", repeat("\xE2\x82\xAC", 5000), 4096, "... (5,000 characters)"},
      {"four-byte characters across the limit", repeat("a\xF0\x9F\x8C\x8A", 2000), 4097, "... (4,000 characters)"},
      {"lines", repeat("line\n", 2000), 256, "... (10,000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = ui_text_shown(c.text, c.max_bytes);
    if (*c.note == '\0') {
      EXPECT_EQ(shown, c.text);
      continue;
    }
    const std::string note = c.note;
    ASSERT_GE(shown.size(), note.size());
    const std::string start = shown.substr(0, shown.size() - note.size());
    EXPECT_EQ(shown.substr(start.size()), note);
    EXPECT_LE(start.size(), c.max_bytes);
    EXPECT_GT(start.size(), c.max_bytes - 4) << "cut further back than one character";
    EXPECT_EQ(c.text.compare(0, start.size(), start), 0) << "the shown start is the text's start";
    EXPECT_TRUE(valid_utf8(shown)) << "a character was split";
  }
  EXPECT_EQ(text_characters("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8A"), 4u);
}

// A line that quotes a text between the program's own words keeps within the
// bytes it is drawn with, the text cut with the note of its own length, so the
// line is drawn as it is and nothing is cut twice.
TEST(UiTextCut, ALineQuotingATextCutsOnlyTheText) {
  struct Case {
    const char* what;
    std::string before, text, after;
    size_t max_bytes;
    const char* note;  // empty: the text whole
  };
  const Case cases[] = {
      {"fits", "[", "Sky", "]", 16, ""},
      {"exactly fits", "Project:", std::string(8, 'p'), "", 16, ""},
      {"one byte over", "Project:", std::string(23, 'p'), "", 30, "... (23 characters)"},
      {"a long name", "[No Texture Attached]", std::string(100000, 'n'), "", 4096, "... (100,000 characters)"},
      {"two-byte characters", "[", repeat("\xC3\xA9", 3000), "]", 4096, "... (3,000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = ui_text_shown_between(c.before, c.text, c.after, c.max_bytes);
    EXPECT_LE(line.size(), c.max_bytes);
    EXPECT_EQ(ui_text_shown(line, c.max_bytes), line) << "drawn as it is";
    EXPECT_TRUE(line.starts_with(c.before));
    EXPECT_TRUE(line.ends_with(std::string(c.note) + c.after));
    EXPECT_TRUE(valid_utf8(line));
    if (*c.note == '\0') {
      EXPECT_EQ(line, c.before + c.text + c.after);
    }
  }
}

class UiTextDrawTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_release();
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(800, 600));
    // As the editor's renderer: a draw list starts a new command at a new
    // vertex offset instead of passing 65,536 vertices in one list.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  void TearDown() override {
    ui_.reset();
    process_state_release();
  }

  // A frame of the body in a window of that size at the origin; the text it
  // drew (as ImGui's log takes it) is kept in logged_.
  void frame(const std::function<void()>& body, ImVec2 size = ImVec2(800, 600)) {
    ui_->frame([&] {
      uitest::begin_test_window("ui_text", size);
      ImGui::LogToBuffer();
      body();
      logged_ = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
      uitest::end_test_window();
    });
  }

  // The most vertices any command of the frame's draw lists addresses from its
  // vertex offset (commands sharing an offset share one range of indices).
  static size_t most_vertices_per_offset() {
    const ImDrawData* data = ImGui::GetDrawData();
    size_t most = 0;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      std::vector<unsigned int> offsets;
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (offsets.empty() || offsets.back() != cmd.VtxOffset) offsets.push_back(cmd.VtxOffset);
      }
      offsets.push_back(static_cast<unsigned int>(list->VtxBuffer.Size));
      for (size_t k = 0; k + 1 < offsets.size(); ++k) most = std::max<size_t>(most, offsets[k + 1] - offsets[k]);
    }
    return most;
  }

  std::unique_ptr<uitest::HeadlessUi> ui_;
  std::string logged_;
};

// One text of a million characters drawn every way a window draws a text.
TEST_F(UiTextDrawTest, AMillionCharactersStayWithinADrawCommandEveryWayTheyAreDrawn) {
  const std::string line(1000000, 'W');
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line of a long text " + std::to_string(i) + "\n";
  const std::string note = "... (1,000,000 characters)";
  struct Case {
    const char* what;
    std::function<void()> draw;
    std::string says;  // what the drawn text holds
  };
  const Case cases[] = {
      {"one line", [&] { ui_text(line); }, note},
      {"coloured", [&] { ui_text_colored(ImVec4(1, 0, 0, 1), line); }, note},
      {"disabled", [&] { ui_text_disabled(line); }, note},
      {"wrapped", [&] { ui_text_wrapped(line); }, note},
      {"many lines wrapped", [&] { ui_text_wrapped(lines); }, "characters)"},
      {"a tooltip", [&] { ui_tooltip(line); }, ""},  // the log does not take a tooltip's text: below
      {"a button", [&] { ui_button(line); }, "... (1,000,000 characters)"},
      {"a selectable", [&] { ui_selectable(line); }, "... (1,000,000 characters)"},
      {"a tree node",
       [&] {
         if (ui_tree_node(line)) ImGui::TreePop();
       },
       "... (1,000,000 characters)"},
      {"a menu item", [&] { ui_menu_item(line); }, "... (1,000,000 characters)"},
      {"a combo",
       [&] {
         if (ui_begin_combo(line, line)) ImGui::EndCombo();
       },
       ""},
      {"on the draw list", [&] { ui_text_add(ImGui::GetWindowDrawList(), ImVec2(0, 0), IM_COL32_WHITE, line); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame(c.draw);  // a tooltip shows from its second frame
    frame(c.draw);
    EXPECT_LT(most_vertices_per_offset(), 1u << 16);
    EXPECT_NE(logged_.find(c.says), std::string::npos) << logged_.substr(0, 200);
    EXPECT_LT(logged_.size(), 2u * kUiTextShownBytes) << "more was drawn than is shown of one text";
  }
  // The tooltip is a window of its own: its list holds the shown text, no more.
  frame([&] { ui_tooltip(line); });
  frame([&] { ui_tooltip(line); });
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_EQ(data->CmdListsCount, 2);
  EXPECT_GT(data->CmdLists[1]->VtxBuffer.Size, 4 * 100) << "the tooltip drew no text";
  EXPECT_LT(data->CmdLists[1]->VtxBuffer.Size, static_cast<int>(4 * (kUiTextShownBytes + 64)));
  EXPECT_LT(ui_text_size(line).x, ImGui::CalcTextSize(std::string(kUiTextShownBytes + 64, 'W').c_str()).x);
}

// Wrapped at a narrow width, in a region scrolled so that the text's start lies
// above the view: the library draws every glyph from the start of a wrapped text,
// not only the lines in view.
TEST_F(UiTextDrawTest, AWrappedTextScrolledPastItsStartStaysWithinADrawCommand) {
  const std::string line(1000000, 'W');
  float scroll = 0.0f;
  for (int f = 0; f < 3; ++f) {
    frame([&] {
      ImGui::BeginChild("narrow", ImVec2(60, 300));
      ui_text_wrapped(line);
      if (f == 1) ImGui::SetScrollY(ImGui::GetScrollMaxY() - 100.0f);
      scroll = ImGui::GetScrollY();
      ImGui::EndChild();
    });
    EXPECT_LT(most_vertices_per_offset(), 1u << 16) << "frame " << f;
  }
  EXPECT_GT(scroll, 1000.0f) << "the text's start is not above the view";
  EXPECT_NE(logged_.find("characters)"), std::string::npos);
}

// A text drawn within a width (a node's title on the canvas): whole when it is
// one line that fits; else the longest start of its first line that fits with
// the note of its whole length after it, on a character boundary.
TEST_F(UiTextDrawTest, ATextCutToAWidthFitsInItAndSaysItsLength) {
  struct Case {
    const char* what;
    std::string text;
    float width;
    const char* note;  // empty: shown whole
  };
  const Case cases[] = {
      {"a short name", "Tonemap", 300.0f, ""},
      {"100,000 characters", std::string(100000, 'W'), 300.0f, "... (100,000 characters)"},
      {"two-byte characters", repeat("\xC3\xA9", 3000), 300.0f, "... (3,000 characters)"},
      {"a short name on two lines", "Tonemap\nsecond line", 300.0f, "... (19 characters)"},
      {"a width narrower than the note", std::string(1000, 'W'), 20.0f, "... (1,000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shown;
    float width = 0.0f, wider = 0.0f;  // the shown text's width, and with one more character
    frame([&] {
      const UiShownText fit(c.text, UiFitWidth{c.width});
      shown = std::string(fit.view());
      width = ImGui::CalcTextSize(shown.c_str()).x;
      const std::string note = c.note;
      if (shown.size() > note.size() && shown.size() - note.size() < c.text.size()) {
        const size_t start = shown.size() - note.size();
        const size_t next = start + (static_cast<unsigned char>(c.text[start]) < 0x80 ? 1 : 2);
        wider = ImGui::CalcTextSize((c.text.substr(0, next) + note).c_str()).x;
      }
    });
    if (*c.note == '\0') {
      EXPECT_EQ(shown, c.text);
      continue;
    }
    const std::string note = c.note;
    ASSERT_GE(shown.size(), note.size());
    const std::string start = shown.substr(0, shown.size() - note.size());
    EXPECT_EQ(shown.substr(start.size()), note);
    EXPECT_EQ(c.text.compare(0, start.size(), start), 0) << "the shown start is the text's start";
    EXPECT_TRUE(valid_utf8(shown)) << "a character was split";
    EXPECT_EQ(start.find('\n'), std::string::npos) << "one line";
    if (start.empty()) continue;  // the note alone is wider than the width
    EXPECT_LE(width, c.width);
    if (c.text[start.size()] != '\n') {
      EXPECT_GT(wider, c.width) << "one more character would fit";
    }
  }
}

// Two long names that share their start are two widgets: opening one tree node
// does not open the other, and the open one stays open in the next frames.
TEST_F(UiTextDrawTest, LongLabelsSharingTheirStartAreDistinctWidgets) {
  const std::string first = std::string(1000, 'x') + " first";
  const std::string second = std::string(1000, 'x') + " second";
  bool open[2] = {false, false};
  const auto body = [&] {
    for (int i = 0; i < 2; ++i) {
      open[i] = ui_tree_node(i == 0 ? first : second);
      if (open[i]) ImGui::TreePop();
    }
  };
  // Without the log, which opens every tree node it passes.
  const auto in_window = [&] {
    uitest::begin_test_window("ui_text", ImVec2(800, 600));
    body();
    uitest::end_test_window();
  };
  ui_->frame(in_window);
  EXPECT_FALSE(open[0] || open[1]);
  ui_->click(20, 5, in_window);
  ui_->frame(in_window);
  ui_->frame(in_window);
  EXPECT_TRUE(open[0]);
  EXPECT_FALSE(open[1]) << "the two labels share an ID";
}

// A field over a text longer than the library's field is drawn over every frame
// shows a preview saying the length; a click opens the library's field, which
// edits the whole text and keeps it.
TEST_F(UiTextDrawTest, ALongFieldShowsItsLengthUntilOpenedAndEditsTheWholeText) {
  std::string text = std::string(1000000, 'q') + "\nsecond line";
  bool changed = false;
  const auto body = [&] {
    ImGui::SetNextItemWidth(400);
    changed = ui_input_text("Name", &text) || changed;
  };
  frame(body);
  EXPECT_LT(most_vertices_per_offset(), 1u << 16);
  EXPECT_NE(logged_.find("(1,000,012 characters)"), std::string::npos) << logged_.substr(0, 300);
  EXPECT_EQ(ImGui::GetActiveID(), 0u);
  const auto in_window = [&] {
    uitest::begin_test_window("ui_text", ImVec2(800, 600));
    body();
    uitest::end_test_window();
  };
  ui_->click(100, 5, in_window);  // opens the field
  ui_->click(100, 5, in_window);  // places the cursor in it
  frame(body);
  const ImGuiID field = ImGui::GetActiveID();
  ASSERT_NE(field, 0u) << "the field did not take the click";
  ui_->key(ImGuiKey_End, true);
  frame(body);
  ui_->key(ImGuiKey_End, false);
  ImGui::GetIO().AddInputCharacter('!');
  frame(body);
  EXPECT_LT(most_vertices_per_offset(), 1u << 16);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text.size(), 1000000u + 13u);
  EXPECT_EQ(text.substr(0, 1000000), std::string(1000000, 'q'));
  EXPECT_NE(text.find('!'), std::string::npos);
  // A click elsewhere leaves the field; the preview comes back.
  ui_->click(700, 500, in_window);
  frame(body);
  EXPECT_EQ(ImGui::GetActiveID(), 0u);
  EXPECT_NE(logged_.find("(1,000,013 characters)"), std::string::npos) << logged_.substr(0, 300);
}

// A text the library's field cannot hold whole (a character past U+FFFF, as a
// project file or the Shader Editor may hold, or a NUL, as a file may give as
// \u0000), in every kind of field the editor draws: a one-line field (a text
// parameter, a tag), one that gives its text on Return (a node's or a
// gradient's name), a multi-line one, and one over more than 16 KiB opened from
// its preview. Clicked into and left (by a click beside it or Escape), the
// text is byte for byte what it was and no change is reported; an edit undone
// before the field is left gives it back the same. An edit writes the field's
// text, each character it cannot hold a U+FFFD and no NUL after it (the
// field's write used to keep the length it read, padded with NULs), and is
// said once naming the field.
TEST_F(UiTextDrawTest, AFieldChangesATextItCannotHoldOnlyWhenEdited) {
  const std::string R(kUtf8Replacement);
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600
  enum class Field { kOneLine, kReturnGives, kMultiLine, kLong };
  enum class Hands { kClickedBeside, kEscape, kEdited, kEditUndone };
  struct Case {
    const char* what;
    Field field;
    Hands hands;
    std::string text;
    std::string form;  // what the field shows
  };
  const std::string long_start(20000, 'q');
  const std::string nul_text("T\0x", 3);
  const std::vector<Case> cases = {
      {"a one-line field, clicked into and left", Field::kOneLine, Hands::kClickedBeside,
       "a" + smile + "b" + smile + "c", "a" + R + "b" + R + "c"},
      {"a one-line field, Escape", Field::kOneLine, Hands::kEscape, "a" + smile + "b", "a" + R + "b"},
      {"a one-line field, edited", Field::kOneLine, Hands::kEdited, "a" + smile + "b" + smile + "c",
       "a" + R + "b" + R + "c"},
      {"a one-line field, an edit undone", Field::kOneLine, Hands::kEditUndone, "a" + smile + "b", "a" + R + "b"},
      {"a one-line field holding a NUL, clicked into and left", Field::kOneLine, Hands::kClickedBeside, nul_text,
       "T" + R + "x"},
      {"a one-line field holding a NUL, edited", Field::kOneLine, Hands::kEdited, nul_text, "T" + R + "x"},
      {"a name's field, clicked into and left", Field::kReturnGives, Hands::kClickedBeside, "T" + smile + "x",
       "T" + R + "x"},
      {"a name's field, Escape", Field::kReturnGives, Hands::kEscape, "T" + smile + "x", "T" + R + "x"},
      {"a name's field, edited", Field::kReturnGives, Hands::kEdited, "T" + smile + "x", "T" + R + "x"},
      {"a multi-line field, clicked into and left", Field::kMultiLine, Hands::kClickedBeside,
       "line " + smile + "\nnext", "line " + R + "\nnext"},
      {"a multi-line field, edited", Field::kMultiLine, Hands::kEdited, "line " + smile + "\nnext",
       "line " + R + "\nnext"},
      {"a long field, opened, clicked into and left", Field::kLong, Hands::kClickedBeside, long_start + smile,
       long_start + R},
      {"a long field, opened and edited", Field::kLong, Hands::kEdited, long_start + smile, long_start + R},
  };
  const std::string said =
      "characters of its text the field cannot hold (past U+FFFF, a NUL, or not UTF-8) were written as U+FFFD by an "
      "edit";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    bool changed = false;
    const auto field = [&] {
      uitest::begin_test_window("ui_text", ImVec2(800, 600));
      ImGui::SetNextItemWidth(400);
      bool result = false;
      switch (c.field) {
        case Field::kOneLine:
        case Field::kLong:
          result = ui_input_text("Tags", &text);
          break;
        case Field::kReturnGives:
          result = ui_input_text("Name", &text, ImGuiInputTextFlags_EnterReturnsTrue);
          break;
        case Field::kMultiLine:
          result = ui_input_text_multiline("##Source", &text, ImVec2(400, 100));
          break;
      }
      changed = changed || result;
      uitest::end_test_window();
    };
    const auto key = [&](ImGuiKey k) {
      ui_->key(k, true);
      ui_->frame(field);
      ui_->key(k, false);
      ui_->frame(field);
    };
    const std::size_t said_before = testenv::count_of(log_text(), said);
    ui_->mouse(100, 5);
    ui_->frame(field);
    if (c.field == Field::kLong) ui_->click(100, 5, field);  // opens the preview
    ui_->click(100, 5, field);
    ui_->frame(field);
    ASSERT_NE(ImGui::GetActiveID(), 0u) << "the field did not take the click";
    EXPECT_EQ(text, c.text) << "changed by the click";
    if (c.hands == Hands::kEdited || c.hands == Hands::kEditUndone) {
      // To the end of the whole text, also of a multi-line one.
      ui_->modifiers(true, false);
      key(ImGuiKey_End);
      ui_->modifiers(false, false);
      ImGui::GetIO().AddInputCharacter('!');
      ui_->frame(field);
      if (c.hands == Hands::kEditUndone) key(ImGuiKey_Backspace);
    }
    if (c.hands == Hands::kEscape) {
      key(ImGuiKey_Escape);
    } else {
      ui_->click(700, 500, field);
    }
    ui_->frame(field);
    EXPECT_EQ(ImGui::GetActiveID(), 0u) << "the field was not left";
    const bool edited = c.hands == Hands::kEdited || c.hands == Hands::kEditUndone;
    if (c.hands == Hands::kEdited) {
      EXPECT_EQ(text, c.form + "!");
      EXPECT_EQ(text.find('\0'), std::string::npos) << "a NUL written";
      EXPECT_TRUE(valid_utf8(text));
    } else {
      EXPECT_EQ(text, c.text) << "byte for byte";
    }
    EXPECT_EQ(changed, edited && c.field != Field::kReturnGives) << "the change reported as the field reports it";
    EXPECT_EQ(testenv::count_of(log_text(), said) - said_before, edited ? 1u : 0u) << log_text();
    // Half a second: the next case's click is no double-click.
    for (int f = 0; f < 30; ++f) ui_->frame(field);
  }
}

// The Event log quotes a message of a million characters, wrapped, among short
// ones, scrolled to the bottom as every post asks.
TEST_F(UiTextDrawTest, TheEventLogDrawsAMillionCharacterMessage) {
  EventLog::AddLogLine("before");
  EventLog::AddLogLine("%s", std::string(1000000, 'M').c_str());
  EventLog::AddLogLine("after");
  bool open = true;
  for (int f = 0; f < 3; ++f) {
    ui_->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 400));
      ui_event_log_window(&open);
    });
    EXPECT_LT(most_vertices_per_offset(), 1u << 16) << "frame " << f;
  }
  const std::vector<std::string> lines = event_log_window_shown_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(std::string(1000000, 'M')), std::string::npos) << "the log keeps the message whole";
}

}  // namespace
