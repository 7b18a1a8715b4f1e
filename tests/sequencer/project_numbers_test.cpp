// What the program writes it reads back, whatever its numbers hold at run time:
// a parameter, a key, a node's place, a global variable and a gradient's stop
// set to an infinity or NaN are saved as finite numbers, and the graph, the
// timeline, the variables and the shared gradients load again whole; files that
// an earlier build wrote with null in a number's place load too, each null as
// its value's default, said once.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../engine/graph/fake_nodes.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resources_file.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_file.h"
#include "support/project_test_util.h"

namespace {

using fake::FakeNode;
using nlohmann::json;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kKeyFrame = 10;

// A node's parameter, a key of it, the node's place, a global variable (which a
// load makes before its declaration takes it over) and a shared gradient's stop.
enum class Place { kParameter, kKey, kPosition, kVariable, kGradientStop };

struct NumberCase {
  const char* what;
  Place place;
  float value;        // what the number is set to at run time
  bool null_in_file;  // the saved file then holds null in its place, as an earlier build wrote it
  float loaded;       // the number after a fresh load
};

class ProjectNumbersTest : public fake::GraphFixture {
 protected:
  FakeNode* named(const std::string& name) {
    for (EngineComponent* c : components()) {
      if (c->name == name) return static_cast<FakeNode*>(c);
    }
    return nullptr;
  }
  std::string graph_path() const { return asset("projects/test/graph.json").string(); }
  std::string timeline_path() const { return asset("projects/test/sequencer.json").string(); }
  std::string variables_path() const { return asset("projects/test/variables.json").string(); }
  std::string gradients_path() const { return asset("projects/global/resources.json").string(); }

  // The shared gradient "ramp" with one stop at `position`.
  static GradientResource* add_gradient(float position) {
    auto gradient = std::make_unique<Gradient>();
    gradient->entries.push_back(GradientEntry{1.0f, 0.5f, 0.25f, 1.0f, position});
    return gradient_set_add("ramp", std::move(gradient));
  }
  static GradientResource* find_gradient() {
    for (GradientResource* record : gradient_set_records()) {
      if (record->name == "ramp") return record;
    }
    return nullptr;
  }

  // The global variable "speed" (default 2) declared, as the program declares its
  // variables after their file is loaded.
  void declare_variable() {
    CvarTreeNode* globals = CvarTreePushBranch("globals", kCvarGlobalRoot);
    CvarTreeRegisterFloat(&variable_, "speed", 2.0f, 0.0f, 10.0f, kCvarGiven, globals);
    CvarTreePopBranch();
  }

  // The saved file with null put where `place` keeps the number, as a build
  // that wrote infinities as null left it.
  void put_null(Place place) {
    const bool key = place == Place::kKey;
    const std::string path = key                             ? timeline_path()
                             : place == Place::kVariable     ? variables_path()
                             : place == Place::kGradientStop ? gradients_path()
                                                             : graph_path();
    json document = json::parse(testenv::read_text_file(path));
    if (place == Place::kGradientStop) {
      document["gradient_resources"][0]["entries"][0]["pos"] = nullptr;
    } else if (place == Place::kVariable) {
      document["children"][0]["variables"][0]["value"]["v"] = nullptr;
    } else if (key) {
      for (json& entry : document["components"]) {
        if (entry.contains("cvars")) {
          for (json& track : entry["cvars"]) track["keyframes"][0]["v0"] = nullptr;
        }
      }
    } else {
      for (json& component : document["components"]) {
        if (component["name"] != "dst") continue;
        if (place == Place::kPosition) component["visual"]["position"]["x"] = nullptr;
        for (json& variable : component["variables"]["variables"]) {
          if (variable["name"] == "amount" && place == Place::kParameter) variable["value"]["v"] = nullptr;
        }
      }
    }
    testenv::write_text_file(path, document.dump());
  }

  Cvar variable_;
};

TEST_F(ProjectNumbersTest, NumbersThatAreNotFiniteAreSavedFiniteAndNullNumbersLoadAsTheirDefaults) {
  const std::vector<NumberCase> cases = {
      {"a value chain's result +inf", Place::kParameter, kInf, false, FLT_MAX},
      {"a value chain's result -inf", Place::kParameter, -kInf, false, -FLT_MAX},
      {"a value chain's result NaN: the parameter's default", Place::kParameter, kNaN, false, 1.0f},
      {"a key set at +inf", Place::kKey, kInf, false, FLT_MAX},
      {"a key set at -inf", Place::kKey, -kInf, false, -FLT_MAX},
      {"a key set at NaN: the parameter's default", Place::kKey, kNaN, false, 1.0f},
      {"a node's place at +inf", Place::kPosition, kInf, false, FLT_MAX},
      {"a node's place at -inf", Place::kPosition, -kInf, false, -FLT_MAX},
      {"a node's place at NaN: 0", Place::kPosition, kNaN, false, 0.0f},
      {"a parameter held as null: its default", Place::kParameter, 5.0f, true, 1.0f},
      {"a key held as null: the parameter's default", Place::kKey, 5.0f, true, 1.0f},
      {"a node's place held as null: 0", Place::kPosition, 5.0f, true, 0.0f},
      {"a global variable at +inf", Place::kVariable, kInf, false, FLT_MAX},
      {"a global variable at -inf", Place::kVariable, -kInf, false, -FLT_MAX},
      {"a global variable at NaN: its default", Place::kVariable, kNaN, false, 2.0f},
      {"a global variable held as null: its declaration's default", Place::kVariable, 5.0f, true, 2.0f},
      {"a gradient's stop at +inf", Place::kGradientStop, kInf, false, FLT_MAX},
      {"a gradient's stop at NaN: 0", Place::kGradientStop, kNaN, false, 0.0f},
      {"a gradient's stop held as null: 0", Place::kGradientStop, 0.5f, true, 0.0f},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t log_before = log_text().size();
    CvarTreeClear();
    declare_variable();
    GradientResource* gradient = add_gradient(0.5f);
    ASSERT_NE(gradient, nullptr);
    FakeNode* src = make(fake::kValueRow, "src");
    FakeNode* dst = make(fake::kPostRow, "dst");
    dst->amount.graph_exposed = true;
    dst->OnCvarExposureChanged(&dst->amount);
    ASSERT_TRUE(dst->ConnectInput("amount", src->out->id));
    src->value.value = {0.5f};
    src->value.mask = 1;
    // Another key, which every load must keep.
    AddKeyframeValue(&dst->amount, kKeyFrame + 10, {2.0f, 0, 0, 0}, dst);
    switch (c.place) {
      case Place::kParameter:
        src->value.value = {c.value};
        break;
      case Place::kKey:
        AddKeyframeValue(&dst->amount, kKeyFrame, {c.value, 0, 0, 0}, dst);
        break;
      case Place::kPosition:
        dst->editor_x = c.value;
        break;
      case Place::kVariable:
        variable_.value[0] = c.value;
        break;
      case Place::kGradientStop:
        gradient->gradient->entries[0].position = c.value;
        break;
    }
    // A chain that overflows every frame says so once.
    for (int frame = 0; frame < 3; ++frame) graph_update_pass(nullptr, {});
    if (c.place == Place::kParameter) {
      EXPECT_TRUE(std::isfinite(dst->amount.value[0])) << dst->amount.value[0];
    }
    if (c.place == Place::kKey) {
      EXPECT_TRUE(std::isfinite(keyframe_track_find(&dst->amount)->keys.front().v[0]));
    }
    const std::string run_log = log_text().substr(log_before);
    if (!std::isfinite(c.value) && (c.place == Place::kParameter || c.place == Place::kKey)) {
      EXPECT_EQ(testenv::count_of(run_log, "Node <dst>: parameter <amount> was "), 1u) << run_log;
    }

    ASSERT_TRUE(graph_save(graph_path())) << log_text();
    ASSERT_TRUE(SequencerManager::Save(timeline_path())) << log_text();
    ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), variables_path())) << log_text();
    ASSERT_TRUE(gradient_resources_save(gradients_path())) << log_text();
    for (const std::string& path : {graph_path(), timeline_path(), variables_path(), gradients_path()}) {
      EXPECT_EQ(testenv::read_text_file(path).find("null"), std::string::npos) << testenv::read_text_file(path);
    }
    if (c.null_in_file) put_null(c.place);

    graphtest::delete_components(project_);
    keyframe_tracks_test_clear();
    const std::size_t load_from = log_text().size();
    ASSERT_TRUE(Load("projects/test/graph.json")) << log_text();
    ASSERT_TRUE(SequencerManager::Load("projects/test/sequencer.json")) << log_text();
    CvarTreeClear();
    ASSERT_EQ(CvarTreeLoad("projects/test/variables.json"), CvarTreeGlobalRoot()) << log_text();
    declare_variable();
    gradient_set_delete(gradient);
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json")) << log_text();
    const std::string load_log = log_text().substr(load_from);
    EXPECT_EQ(load_log.find("Malformed"), std::string::npos) << load_log;
    EXPECT_EQ(load_log.find("outside float range"), std::string::npos) << "what was written is read as written";
    EXPECT_EQ(testenv::count_of(load_log, "a null where a number belongs"), c.null_in_file ? 1u : 0u) << load_log;
    EXPECT_FALSE(std::filesystem::exists(graph_path() + ".refused"));
    EXPECT_FALSE(std::filesystem::exists(timeline_path() + ".refused"));
    EXPECT_FALSE(std::filesystem::exists(variables_path() + ".refused"));
    EXPECT_FALSE(std::filesystem::exists(gradients_path() + ".refused"));

    ASSERT_NE(named("src"), nullptr) << "the rest of the graph loads";
    dst = named("dst");
    ASSERT_NE(dst, nullptr);
    const KeyframeTrack* track = keyframe_track_find(&dst->amount);
    ASSERT_NE(track, nullptr);
    ASSERT_FALSE(track->keys.empty());
    EXPECT_EQ(track->keys.back().frame, kKeyFrame + 10);
    EXPECT_EQ(track->keys.back().v[0], 2.0f) << "the rest of the timeline loads";
    switch (c.place) {
      case Place::kParameter:
        EXPECT_EQ(dst->amount.value[0], c.loaded);
        break;
      case Place::kKey:
        ASSERT_EQ(track->keys.size(), 2u);
        EXPECT_EQ(track->keys.front().v[0], c.loaded);
        break;
      case Place::kPosition:
        EXPECT_EQ(dst->editor_x, c.loaded);
        break;
      case Place::kVariable:
        EXPECT_EQ(variable_.value[0], c.loaded);
        break;
      case Place::kGradientStop:
        ASSERT_NE(find_gradient(), nullptr);
        ASSERT_EQ(find_gradient()->gradient->entries.size(), 1u);
        EXPECT_EQ(find_gradient()->gradient->entries[0].position, c.loaded);
        break;
    }
    graphtest::delete_components(project_);
    keyframe_tracks_test_clear();
    gradient_set_delete(find_gradient());
  }
  CvarTreeClear();  // before the variable goes
}

}  // namespace
