// An editor session on a project whose custom generators' texts nest their
// "#if" hundreds of thousands of levels deep in a few hundred bytes of defines
// (parentheses, negations, conditionals), which ran the program's stack out
// while it checked the texts at load: the real program opens a copy of the
// "opening" project, with three such generators added, in "-ui" on an X server
// of the test's own. It reaches its first editor frame, says in the log for
// each generator that its text nests too deep, keeps drawing, and ends normally
// when its window is closed.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/custom_generator_json.h"
#include "support/nesting_texts.h"
#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_close.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace x11session;

class NestedShaderTextEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    keep_as_ = "nested_shader_text";
  }
};

TEST_F(NestedShaderTextEndToEnd, TheEditorRefusesEachTextForItsNestingAndRuns) {
  const fs::path graph_path = assets_ / "projects/opening/graph.json";
  json graph = json::parse(testenv::read_text_file(graph_path));
  int64_t next_id = 900000;
  uint64_t next_uuid = 9000000000001;
  std::vector<std::string> names;
  const std::string head = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
  for (const testenv::NestingText& n :
       testenv::nesting_texts(head, "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n")) {
    names.push_back("Nested " + std::to_string(names.size()));
    graph["components"].push_back(testenv::custom_generator_json(names.back(), next_id, next_uuid++, n.text,
                                                                 40.0 + 60.0 * static_cast<double>(next_id % 7)));
    next_id += 10;
  }
  testenv::write_text_file(graph_path, graph.dump(2));

  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << "the editor did not reach its first frame\n" << log();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(log().find("Shader <" + name + "> refused without compiling: " + testenv::kNestingReason),
              std::string::npos)
        << log();
  }
  // It keeps drawing: the screen changes as the timeline plays.
  EXPECT_TRUE(screen_changes(x, 1, [](const Picture& p) { return p.rgb; })) << "the editor stopped drawing";
  ASSERT_TRUE(running(pid_)) << log();
  ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;
}

}  // namespace
