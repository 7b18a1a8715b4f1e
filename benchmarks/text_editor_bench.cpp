// Typing in the shader editor's code editor on a long shader (3000 lines): one
// keystroke and the frame that draws it, in a UI context without a window (the
// font atlas built in memory, 1280 x 720, the editor filling a 900 x 700 window).
// "lines_tokenized" counts the lines the colouring redid per iteration; typing
// in a line redoes that line; opening a block comment near the top of a text
// without other block comments redoes every line below it (the worst case), and
// so does closing it again.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

#include "ui/text_editor.h"

namespace {

constexpr int kLines = 3000;

// A shader-like text: functions of a dozen lines with comments, numbers and
// built-ins, repeated to kLines lines.
std::string long_shader() {
  std::string text = "#version 450\n#include <shaders/common.glsl>\n";
  int lines = 2;
  for (int f = 0; lines < kLines; ++f) {
    const std::string n = std::to_string(f);
    text += "// helper " + n + "\n";
    text += "vec4 helper" + n + "(vec2 uv, float t) {\n";
    text += "    // scale and offset\n";
    text += "    vec2 p = uv * 2.0 - 1.0 + vec2(0.5e-2 * t, 0x1Fu);\n";
    text += "    float d = length(p) + sin(t * 3.14159) * 0.25;\n";
    text += "    vec3 c = mix(vec3(0.1, 0.2, 0.3), vec3(1.0), smoothstep(0.0, 1.0, d));\n";
    text += "    if (d > 1.0) {\n";
    text += "        c *= texture(sImage1, uv).rgb;\n";
    text += "    }\n";
    text += "    return vec4(c, gl_FragCoord.x / 1920.0);\n";
    text += "}\n";
    text += "\n";
    lines += 12;
  }
  return text;
}

class UiContext {
 public:
  UiContext() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~UiContext() { ImGui::DestroyContext(context_); }
  void frame(TextEditor& editor) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("Shader Editor");
    editor.Render("##code");
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* context_ = nullptr;
};

void BM_TypeInALongShader(benchmark::State& state) {
  UiContext ui;
  TextEditor editor;
  editor.SetText(long_shader());
  editor.SetCursorPosition({kLines / 2, 8});
  ui.frame(editor);
  const uint64_t before = editor.GetTokenizedLineCount();
  int64_t keys = 0;
  for (auto _ : state) {
    // Typing and taking it back keeps the text the same length.
    if (keys % 2 == 0) {
      editor.InsertText("x");
    } else {
      editor.Backspace();
    }
    ++keys;
    ui.frame(editor);
  }
  state.counters["lines_tokenized"] = benchmark::Counter(static_cast<double>(editor.GetTokenizedLineCount() - before),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TypeInALongShader)->Unit(benchmark::kMicrosecond);

void BM_OpenAndCloseABlockCommentNearTheTop(benchmark::State& state) {
  UiContext ui;
  TextEditor editor;
  editor.SetText(long_shader());
  ui.frame(editor);
  const uint64_t before = editor.GetTokenizedLineCount();
  int64_t keys = 0;
  for (auto _ : state) {
    editor.SetCursorPosition({10, 0});
    if (keys % 2 == 0) {
      editor.InsertText("/*");
    } else {
      editor.Delete();
      editor.Delete();
    }
    ++keys;
    ui.frame(editor);
  }
  state.counters["lines_tokenized"] = benchmark::Counter(static_cast<double>(editor.GetTokenizedLineCount() - before),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenAndCloseABlockCommentNearTheTop)->Unit(benchmark::kMicrosecond);

}  // namespace
