// The code editor widget: GLSL classes line by line (with block comments carried
// across lines), the per-line colouring kept up to date by edits with only the
// lines an edit reaches tokenized again, editing that keeps the text exact, and
// what a headless frame draws (each class in its own colour, line numbers, an
// error marker).
#include "ui/text_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "headless_ui.h"
#include "ui/glsl_syntax.h"

namespace {

using T = GlslToken;
using Pieces = std::vector<std::pair<std::string, GlslToken>>;

// The classed pieces of a line, runs of white space left out.
Pieces pieces(std::string_view line, const std::vector<GlslSpan>& spans) {
  Pieces out;
  for (const GlslSpan& s : spans) {
    // A span's end is one past its last character, so its length is end - begin.
    const std::string text(line.substr(s.begin, s.end - s.begin));
    // Drops a Default span only if it is blank throughout. In "a # b" the Default span is the '#'
    // with a blank on each side, so it stays and the expected text is " # ". Blanks inside a
    // comment or a directive stay too, as part of those classes.
    if (s.token == T::Default && text.find_first_not_of(" \t\r") == std::string::npos) continue;
    out.emplace_back(text, s.token);
  }
  return out;
}

// Each case gives one line and the comment state it starts in, then checks the classed pieces, the
// state handed on to the next line and the cover of the spans. pieces() leaves out blank Default
// spans, so a missing one shows up only in the cover check.
TEST(GlslTokenize, EachClassAndTheBlockCommentStateAcrossLines) {
  struct Case {
    const char* line;
    bool starts_in_comment;
    Pieces expected;
    bool ends_in_comment;
  };
  const Case cases[] = {
      {"#version 450", false, {{"#version 450", T::Preprocessor}}, false},
      {"  #define X 1 // note", false, {{"#define X 1 ", T::Preprocessor}, {"// note", T::Comment}}, false},
      {"#include \"a.glsl\"", false, {{"#include \"a.glsl\"", T::Preprocessor}}, false},
      {"a # b", false, {{"a", T::Identifier}, {" # ", T::Default}, {"b", T::Identifier}}, false},
      {"uniform vec4 color;",
       false,
       {{"uniform", T::Keyword}, {"vec4", T::Type}, {"color", T::Identifier}, {";", T::Punctuation}},
       false},
      {"float x = sin(1.5e-3) + 0x1Fu + .5f + 2.0lf;",
       false,
       {{"float", T::Type},
        {"x", T::Identifier},
        {"=", T::Punctuation},
        {"sin", T::BuiltinFunction},
        {"(", T::Punctuation},
        {"1.5e-3", T::Number},
        {")", T::Punctuation},
        {"+", T::Punctuation},
        {"0x1Fu", T::Number},
        {"+", T::Punctuation},
        {".5f", T::Number},
        {"+", T::Punctuation},
        {"2.0lf", T::Number},
        {";", T::Punctuation}},
       false},
      {"gl_FragCoord.xy",
       false,
       {{"gl_FragCoord", T::BuiltinVariable}, {".", T::Punctuation}, {"xy", T::Identifier}},
       false},
      {"usampler2DArray t; image2D i; samplerCubeShadow s;",
       false,
       {{"usampler2DArray", T::Type},
        {"t", T::Identifier},
        {";", T::Punctuation},
        {"image2D", T::Type},
        {"i", T::Identifier},
        {";", T::Punctuation},
        {"samplerCubeShadow", T::Type},
        {"s", T::Identifier},
        {";", T::Punctuation}},
       false},
      {"if (a) return; else discard;",
       false,
       {{"if", T::Keyword},
        {"(", T::Punctuation},
        {"a", T::Identifier},
        {")", T::Punctuation},
        {"return", T::Keyword},
        {";", T::Punctuation},
        {"else", T::Keyword},
        {"discard", T::Keyword},
        {";", T::Punctuation}},
       false},
      {"debugPrintfEXT(\"v \\\" %f\", v);",
       false,
       {{"debugPrintfEXT", T::Identifier},
        {"(", T::Punctuation},
        {"\"v \\\" %f\"", T::String},
        {",", T::Punctuation},
        {"v", T::Identifier},
        {");", T::Punctuation}},
       false},
      {"2D", false, {{"2D", T::Default}}, false},
      {"a /* b */ c", false, {{"a", T::Identifier}, {"/* b */", T::Comment}, {"c", T::Identifier}}, false},
      {"int a; /* opens",
       false,
       {{"int", T::Type}, {"a", T::Identifier}, {";", T::Punctuation}, {"/* opens", T::Comment}},
       true},
      {"still inside", true, {{"still inside", T::Comment}}, true},
      {"closes */ int b;",
       true,
       {{"closes */", T::Comment}, {"int", T::Type}, {"b", T::Identifier}, {";", T::Punctuation}},
       false},
      {"#define A /* opens in a directive",
       false,
       {{"#define A ", T::Preprocessor}, {"/* opens in a directive", T::Comment}},
       true},
      {"// a line comment /* opens nothing", false, {{"// a line comment /* opens nothing", T::Comment}}, false},
      {"", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<GlslSpan> spans;
    const bool ends = glsl_tokenize_line(c.line, c.starts_in_comment, spans);
    EXPECT_EQ(pieces(c.line, spans), c.expected);
    EXPECT_EQ(ends, c.ends_in_comment);
    // The spans cover the line, in order, without gaps.
    uint32_t at = 0;
    for (const GlslSpan& s : spans) {
      EXPECT_EQ(s.begin, at);
      at = s.end;
    }
    // The loop alone would accept spans that stop before the end of the line. An empty line may
    // have no spans: at then stays 0, which is the line's length.
    EXPECT_EQ(at, std::string_view(c.line).size());
  }
}

// Every line's tokens as a fresh pass over the whole text would give them.
void expect_fresh(const TextEditor& editor) {
  bool in_comment = false;
  std::vector<GlslSpan> spans;
  for (int i = 0; i < editor.GetTotalLines(); ++i) {
    // The vector is reused from line to line, so the comparison below counts on the tokenizer
    // replacing its contents, not adding to them.
    in_comment = glsl_tokenize_line(editor.GetLine(i), in_comment, spans);
    // A failed ASSERT ends this helper at the first line that differs; the calling test goes on.
    ASSERT_EQ(editor.GetLineTokens(i), spans) << "line " << i << ": " << editor.GetLine(i);
  }
}

// None of these lines holds a comment, so every comment colour the test finds comes from its own
// edits. Each line ends in a break, which gives the editor one line more than count.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "int a" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  return text;
}

TEST(TextEditorColouring, AnEditRetokenizesOnlyTheLinesItReachesUntilTheStateSettles) {
  TextEditor editor;
  editor.SetText(numbered_lines(200));  // 201 lines, the last empty
  ASSERT_EQ(editor.GetTotalLines(), 201);
  expect_fresh(editor);
  struct Step {
    const char* what;
    TextEditor::Coordinates at;
    const char* typed;  // null: undo
    uint64_t tokenized;
    int first_comment_line;  // -1: none
    int last_comment_line;
  };
  const Step steps[] = {
      {"typing inside a line", {100, 3}, "x", 1, -1, -1},
      {"a line break splits one line into two", {100, 2}, "\n", 2, -1, -1},
      {"opening a block comment colours every line after it", {50, 0}, "/*", 152, 50, 200},
      {"typing inside the comment", {120, 0}, "y", 1, 50, 200},
      {"closing it stops at the line where the state settles", {60, 4}, "*/", 142, 50, 60},
      {"undoing the close", {0, 0}, nullptr, 142, 50, 200},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = editor.GetTokenizedLineCount();
    if (s.typed) {
      editor.SetCursorPosition(s.at);
      editor.InsertText(s.typed);
    } else {
      editor.Undo();
    }
    EXPECT_EQ(editor.GetTokenizedLineCount() - before, s.tokenized);
    expect_fresh(editor);
    for (int i = 0; i < editor.GetTotalLines(); ++i) {
      const auto& spans = editor.GetLineTokens(i);
      const bool comment =
          std::any_of(spans.begin(), spans.end(), [](const GlslSpan& span) { return span.token == T::Comment; });
      const bool expected = s.first_comment_line >= 0 && i >= s.first_comment_line && i <= s.last_comment_line &&
                            !editor.GetLine(i).empty();
      EXPECT_EQ(comment, expected) << "line " << i << ": " << editor.GetLine(i);
    }
  }
}

TEST(TextEditorEditing, TheTextStaysExactThroughEditsUndoAndRedo) {
  TextEditor editor;
  const std::string original = "a\tb\r\n\r\nlast line\n";
  editor.SetText(original);
  EXPECT_EQ(editor.GetText(), original) << "line ends, tabs and the final break kept";
  EXPECT_FALSE(editor.IsTextChanged());

  editor.SetCursorPosition({0, 1});
  editor.InsertText("X\nY");
  EXPECT_EQ(editor.GetText(), "aX\nY\tb\r\n\r\nlast line\n");
  EXPECT_EQ(editor.GetCursorPosition(), (TextEditor::Coordinates{1, 1}));
  editor.SetCursorPosition({1, 0});
  editor.Backspace();  // joins the lines again
  EXPECT_EQ(editor.GetText(), "aXY\tb\r\n\r\nlast line\n");
  editor.SetSelection({0, 2}, {2, 4});
  EXPECT_EQ(editor.GetSelectedText(), "Y\tb\r\n\r\nlast");
  editor.Delete();
  EXPECT_EQ(editor.GetText(), "aX line\n");
  editor.SetCursorPosition({0, 1});
  editor.InsertText("\xC3\xA9");  // a two-byte character
  editor.Backspace();
  EXPECT_EQ(editor.GetText(), "aX line\n") << "one character removed, both bytes";

  // Five edits were made: insert, Backspace, Delete, insert, Backspace. Each is one undo step
  // however many characters it touched; placing the cursor or the selection adds none.
  for (int i = 0; i < 5; ++i) editor.Undo();
  EXPECT_EQ(editor.GetText(), original);
  for (int i = 0; i < 5; ++i) editor.Redo();
  EXPECT_EQ(editor.GetText(), "aX line\n");
  // Takes back the last Backspace, so the two-byte character is there again with the cursor after
  // it.
  editor.Undo();
  editor.InsertText("!");
  editor.Redo();  // nothing left to redo after a new edit
  EXPECT_EQ(editor.GetText(), "a\xC3\xA9!X line\n") << "typed where the undo put the cursor back";
}

// ----- drawn by a headless frame

class TextEditorDrawTest : public ::testing::Test {
 protected:
  void frame() {
    ui_.frame([&] {
      uitest::begin_test_window("code", ImVec2(900, 500));
      editor_.Render("##code", ImVec2(900, 500));
      uitest::end_test_window();
    });
  }
  // Whether a vertex of that colour was drawn inside the cell rectangle that
  // starts at `at` and is `cells` characters wide.
  bool drawn(ImVec2 at, int cells, ImU32 color) const {
    // ImGui's draw data is valid from the end of a frame until the next one starts, so frame()
    // must have run before.
    const ImDrawData* data = ImGui::GetDrawData();
    // The width of a blank stands for every cell, which holds for a fixed-width font only.
    const float w = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, -1.0f, " ").x;
    const float h = ImGui::GetTextLineHeight();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      // Looks at corners, not pixels: a glyph is a quad of four vertices, and one of them strictly
      // inside the rectangle is enough. A glyph whose corners lie on the cell's edges is not found
      // unless the caller shifts the rectangle.
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        // Inside the cells, clear of the neighbours' edges.
        if (v.col == color && v.pos.x > at.x + 0.25f && v.pos.x < at.x + w * static_cast<float>(cells) - 0.25f &&
            v.pos.y > at.y + 0.25f && v.pos.y < at.y + h - 0.25f) {
          return true;
        }
      }
    }
    return false;
  }

  uitest::HeadlessUi ui_;
  TextEditor editor_;
};

TEST_F(TextEditorDrawTest, EachClassIsDrawnInItsOwnColourWithNumbersAndTheErrorMarker) {
  editor_.SetText(
      "#version 450\n"
      "/* a comment\n"
      "   across lines */ uniform vec3 tint;\n"
      "void main() { float x = sin(2.5) + gl_FragCoord.x; }\n");
  // Markers count lines from 1, so 4 is the line with index 3 in the checks below.
  editor_.SetErrorMarkers({{4, "'x' : redefinition"}});
  frame();
  frame();
  struct Piece {
    int line;
    int column;
    int cells;
    GlslToken token;
  };
  const Piece pieces_drawn[] = {
      {0, 0, 8, T::Preprocessor}, {1, 0, 12, T::Comment},
      {2, 3, 15, T::Comment},     {2, 19, 7, T::Keyword},
      {2, 27, 4, T::Type},        {2, 32, 4, T::Identifier},
      {3, 0, 4, T::Type},         {3, 24, 3, T::BuiltinFunction},
      {3, 28, 3, T::Number},      {3, 35, 12, T::BuiltinVariable},
      {3, 10, 1, T::Punctuation},
  };
  for (const Piece& p : pieces_drawn) {
    SCOPED_TRACE(editor_.GetLine(p.line).substr(static_cast<size_t>(p.column), static_cast<size_t>(p.cells)));
    const ImU32 own = TextEditor::TokenColor(p.token);
    EXPECT_TRUE(drawn(editor_.GetScreenPosition({p.line, p.column}), p.cells, own));
    // No other class's colour there.
    for (int t = 1; t < static_cast<int>(GlslToken::Count); ++t) {
      if (static_cast<GlslToken>(t) == p.token) continue;
      const ImU32 other = TextEditor::TokenColor(static_cast<GlslToken>(t));
      // With a shared colour the piece would be found under both classes and the next check would
      // fail for the wrong reason, so the test stops here.
      ASSERT_NE(other, own) << "two classes share a colour";
      EXPECT_FALSE(drawn(editor_.GetScreenPosition({p.line, p.column}), p.cells, other)) << t;
    }
  }
  // The margin left of the text: line numbers, and the error line's number boxed.
  const ImVec2 first = editor_.GetScreenPosition({0, 0});
  const float w = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, -1.0f, " ").x;
  EXPECT_GT(first.x, 2.0f * w) << "room for the numbers";
  EXPECT_TRUE(drawn(ImVec2(0, first.y), 3, IM_COL32(120, 120, 120, 255))) << "number 1";
  const ImVec2 error_line = editor_.GetScreenPosition({3, 0});
  // A box is four corners: one at the top of the line, left in the margin.
  const auto box_at = [&](float y) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == IM_COL32(200, 40, 40, 255) && std::abs(v.pos.y - y) < 0.5f && v.pos.x < first.x) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(box_at(error_line.y)) << "the error line's number";
  EXPECT_FALSE(box_at(first.y)) << "only there";
  // The message beside the line's text.
  const ImVec2 after = editor_.GetScreenPosition({3, static_cast<int>(editor_.GetLine(3).size())});
  EXPECT_TRUE(drawn(ImVec2(after.x, after.y), 40, IM_COL32(255, 110, 100, 255)));
}

// A line of a million characters, scrolled to its middle by an edit there: the
// tokens in view are drawn at their columns in their colours (a stray '@' too),
// and the frame draws the columns in view, not the line.
TEST_F(TextEditorDrawTest, AMillionCharacterLineScrolledToItsMiddleDrawsTheColumnsInView) {
  std::string line;
  // A piece is 11 characters: x1 at 0, = at 3, 2.5 at 5 and @ at 9, with blanks between. The
  // offsets below follow from that: 5 cells to the number, 8.5 to half a blank before the '@'.
  for (int i = 0; i < 100000; ++i) line += "x1 = 2.5 @ ";
  editor_.SetText(line);
  const int middle = 50000 * 11;  // the start of a piece
  // Typed five pieces on: the view scrolls to keep the cursor in, near its right edge.
  editor_.SetCursorPosition({0, middle + 55});
  // Column middle + 55 is where the fifth piece further on starts, so the new '@' lands between a
  // blank and that piece's x1.
  editor_.InsertText("@");
  frame();
  frame();
  const ImVec2 at = editor_.GetScreenPosition({0, middle});
  ASSERT_GT(at.x, 0.0f);
  ASSERT_LT(at.x, 800.0f) << "the piece is not in view";
  const float w = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, -1.0f, " ").x;
  EXPECT_TRUE(drawn(at, 2, TextEditor::TokenColor(T::Identifier)));
  EXPECT_TRUE(drawn(ImVec2(at.x + 5 * w, at.y), 3, TextEditor::TokenColor(T::Number)));
  // A stray '@' fills its cell: looked for from half a blank before it.
  EXPECT_TRUE(drawn(ImVec2(at.x + 8.5f * w, at.y), 2, TextEditor::TokenColor(T::Default)));
  const ImVec2 typed = editor_.GetScreenPosition({0, middle + 55});
  EXPECT_TRUE(drawn(ImVec2(typed.x - 0.5f * w, typed.y), 2, TextEditor::TokenColor(T::Default))) << "the '@' typed";
  EXPECT_FALSE(drawn(ImVec2(at.x + 2 * w, at.y), 1, TextEditor::TokenColor(T::Identifier))) << "a blank";
  size_t vertices = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) vertices += static_cast<size_t>(data->CmdLists[l]->VtxBuffer.Size);
  // Four vertices a glyph for the columns that fit into 900 pixels, times 3 as headroom. At 7.5
  // pixels a column that is 4 * 120 * 3 = 1440, while the whole line, with seven visible
  // characters a piece, would take about 2.8 million.
  EXPECT_LT(vertices, 4u * static_cast<size_t>(900.0f / w) * 3u) << "more than the columns in view were drawn";
}

TEST_F(TextEditorDrawTest, TypingIntoTheFocusedEditorEditsAndKeepsIndentation) {
  editor_.SetText("void main() {\n    float a;\n}");
  frame();
  const ImVec2 at = editor_.GetScreenPosition({1, 12});
  // The click draws frames of its own, so it is handed the same window and editor that frame()
  // draws.
  ui_.click(at.x + 1.0f, at.y + 2.0f, [&] {
    uitest::begin_test_window("code", ImVec2(900, 500));
    editor_.Render("##code", ImVec2(900, 500));
    uitest::end_test_window();
  });
  frame();
  ASSERT_TRUE(editor_.IsFocused());
  EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "other windows' shortcuts see a text field";
  EXPECT_EQ(editor_.GetCursorPosition(), (TextEditor::Coordinates{1, 12}));
  // The key is down for one frame and released after it, so Enter is taken once. The new line
  // starts with the four blanks of the line it was split from, which is why the text below has
  // them before "b;".
  ui_.key(ImGuiKey_Enter, true);
  frame();
  ui_.key(ImGuiKey_Enter, false);
  EXPECT_TRUE(editor_.IsTextChanged());
  for (char c : std::string("b;")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
  frame();
  EXPECT_EQ(editor_.GetText(), "void main() {\n    float a;\n    b;\n}");
  // One frame with Ctrl+Z is one undo. It takes back "b" and ";" together, as they were typed in
  // the same frame, but neither the line break nor its indentation.
  ui_.modifiers(true, false);
  ui_.key(ImGuiKey_Z, true);
  frame();
  ui_.key(ImGuiKey_Z, false);
  ui_.modifiers(false, false);
  frame();
  EXPECT_EQ(editor_.GetText(), "void main() {\n    float a;\n    \n}");
  // The four blanks left on the line make one span; tokens kept from before the undo would be
  // three: blanks, b and the semicolon.
  EXPECT_EQ(editor_.GetLineTokens(2).size(), 1u) << "the line's tokens follow the undo";
}

}  // namespace
