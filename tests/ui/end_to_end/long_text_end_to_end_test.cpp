// Editor sessions on projects that hold a text of 100,000 characters or more
// where the editor draws it: the real program opens a copy of the "opening"
// project in "-ui" on an X server of the test's own, one row of the table at a
// time: a node's name (on the canvas, in the messages about it, and in the
// Node Configuration Editor, where the node is selected), a parameter's text
// (in that editor, and quoted by its compile error), a resource's name, a
// missing file named by a long path, and a held node's reason. Each row draws frames after its
// first editor frame, ends on an interrupt with status 0, and its exit save
// keeps the long text whole in the project's files.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/custom_generator_json.h"
#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace x11session;

class LongTextEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    keep_as_ = "long_text";
  }
  fs::path project() const { return assets_ / "projects/opening"; }
  // Waits until the screen changed `count` times (frames drawn) or the program
  // ended; unlike the fixture's waits it keeps the status of a program that
  // ended (in ended_), so that a row shows how it ended.
  bool frames_drawn(const OwnXServer& x, int count, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto end = Clock::now() + limit;
    std::vector<unsigned char> before;
    int changes = 0;
    while (Clock::now() < end && changes < count) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        pid_ = -1;
        return false;
      }
      if (screenshot(x.display(), screen_file()) && read_ppm(screen_file(), &screen_) &&
          screen_.width == kScreenWidth) {
        if (!before.empty() && screen_.rgb != before) ++changes;
        before = screen_.rgb;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return changes >= count;
  }
  int ended_ = -2;  // the status of a program that ended by itself (-2: none did)

  // The log's last lines (it quotes the long texts).
  std::string log_end() const {
    const std::string text = log();
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }
};

constexpr uint64_t kLongTextUuid = 9000000000101;
const std::string kHead = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
const std::string kMain = "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n";

// A custom texture generator wired to nothing, holding `program`; a selected
// one has its parameters in the Node Configuration Editor from the start.
json long_text_generator(const std::string& name, const std::string& program, bool selected = false) {
  return testenv::custom_generator_json(name, 910000, kLongTextUuid, program, 40.0, selected);
}

// A long text of words, so that it wraps where a person's text would.
std::string long_words(const std::string& word, size_t at_least) {
  std::string text;
  while (text.size() < at_least) text += word + std::to_string(text.size()) + " ";
  return text;
}

const json* component_with_uuid(const json& graph, uint64_t uuid) {
  for (const json& c : graph["components"]) {
    if (c.value("uuid", uint64_t{0}) == uuid) return &c;
  }
  return nullptr;
}

// The text of the generator's "Program" in the saved graph, or "".
std::string saved_program(const json& graph) {
  const json* c = component_with_uuid(graph, kLongTextUuid);
  if (!c) return "";
  for (const json& v : (*c)["variables"]["variables"]) {
    if (v.value("name", "") == "Program") return v["value"].value("text", "");
  }
  return "";
}

// Whether a list of the resources file holds an entry with that key's value.
bool resources_hold(const json& resources, const char* list, const char* key, const std::string& value) {
  if (!resources.contains(list)) return false;
  for (const json& entry : resources[list]) {
    if (entry.value(key, "") == value) return true;
  }
  return false;
}

TEST_F(LongTextEndToEnd, NoLongTextEndsTheEditor) {
  const fs::path graph_path = project() / "graph.json";
  const fs::path resources_path = project() / "resources.json";
  const std::string graph_text = testenv::read_text_file(graph_path);
  const std::string resources_text = testenv::read_text_file(resources_path);
  const auto add_component = [&](const json& component) {
    json graph = json::parse(graph_text);
    graph["components"].push_back(component);
    testenv::write_text_file(graph_path, graph.dump());
  };
  const auto add_resource = [&](const char* list, const json& entry) {
    json resources = json::parse(resources_text);
    resources[list].push_back(entry);
    testenv::write_text_file(resources_path, resources.dump());
  };

  const std::string name = long_words("Generator", 100000);
  const std::string said = "#error " + long_words("unfinished", 120000);
  const std::string program = kHead + said + "\n" + kMain;
  const std::string resource = long_words("Texture", 100000);
  const std::string far_path = "models/" + std::string(100000, 'p') + ".gltf";
  const std::string why = long_words("held", 100000);

  struct Row {
    const char* what;
    std::function<void()> make;
    std::function<void(const json& graph, const json& resources)> kept;
  };
  const Row rows[] = {
      {"a node's name", [&] { add_component(long_text_generator(name, kHead + kMain, true)); },
       [&](const json& graph, const json&) {
         const json* c = component_with_uuid(graph, kLongTextUuid);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ((*c)["name"], name);
       }},
      {"a parameter's text its compile error quotes",
       [&] { add_component(long_text_generator("Unfinished", program, true)); },
       [&](const json& graph, const json&) { EXPECT_EQ(saved_program(graph), program); }},
      {"a resource's name",
       [&] {
         add_resource("texture_resources", json{{"name", resource}, {"path", "textures/none_such.png"}});
       },
       [&](const json&, const json& resources) {
         EXPECT_TRUE(resources_hold(resources, "texture_resources", "name", resource));
       }},
      {"a missing file named by a long path",
       [&] {
         add_resource("scene_uri_resources", json{{"name", "far"}, {"path", far_path}, {"load_on_startup", true}});
       },
       [&](const json&, const json& resources) {
         EXPECT_TRUE(resources_hold(resources, "scene_uri_resources", "path", far_path));
       }},
      {"a held node's reason",
       [&] {
         add_component(long_text_generator("Held", kHead + kMain));
         const json held{
             {"nodes",
              json::array({json{
                  {"uuid", kLongTextUuid}, {"name", "Held"}, {"type", "TextureGeneratorCustom"}, {"why", why}}})}};
         testenv::write_text_file(project() / "held_nodes.json", held.dump());
       },
       [&](const json& graph, const json&) {
         EXPECT_NE(component_with_uuid(graph, kLongTextUuid), nullptr);
         const json held = json::parse(testenv::read_text_file(project() / "held_nodes.json"));
         ASSERT_EQ(held["nodes"].size(), 1u);
         EXPECT_EQ(held["nodes"][0]["why"], why);
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testenv::write_text_file(graph_path, graph_text);
    testenv::write_text_file(resources_path, resources_text);
    std::error_code ec;
    fs::remove(project() / "held_nodes.json", ec);
    fs::remove(dir_.path() / "app_log.txt", ec);  // the last row's
    row.make();
    {
      OwnXServer x;
      ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
      ASSERT_TRUE(start_editor(x)) << "the editor did not reach its first frame\n" << log_end();
      // It keeps drawing: the screen changes as the timeline plays.
      ended_ = -2;
      const bool drew = frames_drawn(x, 3);
      EXPECT_TRUE(drew) << "the editor stopped drawing";
      if (ended_ != -2) {
        ADD_FAILURE() << "the editor ended by itself with status " << ended_ << "\n" << log_end();
        continue;
      }
      ::kill(pid_, SIGINT);
      EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(240)), 0) << log_end();
      pid_ = -1;
    }
    const json graph = json::parse(testenv::read_text_file(graph_path));
    const json resources = json::parse(testenv::read_text_file(resources_path));
    row.kept(graph, resources);
  }
}

}  // namespace
