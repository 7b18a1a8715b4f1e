// Shared set-up of the parameter editor, configuration editor and gradient
// manager tests: the timeline fixture (projects, log folder, keyframe tracks),
// a headless UI, and a component with one parameter of every kind.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/identity.h"
#include "headless_ui.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer_fixture.h"
#include "ui/curve_edit.h"
#include "ui/gradient_widget.h"

namespace uitest {

// Every parameter kind at the root, "speed" in the sub-branch "advanced".
class ParamNode : public EngineComponent {
 public:
  ParamNode(int32_t type, const std::string& component_name) : EngineComponent(type, component_name), root(component_name) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterFloat(&slider, "slider", 1.0f, 0.0f, 10.0f);
    slider.keyable = true;
    CvarTreeRegisterFloat(&free_float, "free", 0.5f, 0.0f, 0.0f);
    CvarTreeRegisterInt(&count, "count", 2);
    CvarTreeRegisterButton(&press, "press");
    const float white[4] = {1, 1, 1, 1};
    CvarTreeRegisterColor(&tint, "tint", white);
    tint.keyable = true;
    const float zero3[3] = {0, 0, 0};
    CvarTreeRegisterVec3(&offset, "offset", zero3);
    CvarTreeRegisterEnum(&mode, "mode", kModes, 0);
    CvarTreeRegisterCurve(&falloff, "falloff", &curve);
    CvarTreeRegisterBool(&enabled, "enabled", 1.0f);
    CvarTreeRegisterResource(&ramp, "ramp", "", 19);
    const float zero2[2] = {0, 0};
    CvarTreeRegisterVec2(&scale, "scale", zero2);
    CvarTreeRegisterText(&source, "source", "void main() {}");
    CvarTreePushBranch("advanced");
    CvarTreeRegisterFloat(&speed, "speed", 2.0f, 0.0f, 10.0f);
    CvarTreePopBranch();
    CvarTreePopBranch();
    root.owner = this;
    uuid = uuid_counter_next();
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnCvarChanged(Cvar* cvar) override { seqtest::events().push_back("changed:" + name + ":" + cvar->name); }
  void OnCvarExposureChanged(Cvar* cvar) override {
    seqtest::events().push_back("exposed:" + name + ":" + cvar->name);
  }
  void RepublishOutputs() override { seqtest::events().push_back("republished:" + name); }

  static constexpr const char* kModes[4] = {"A", "B", "C", nullptr};
  CvarCurve curve;
  Cvar slider, free_float, count, press, tint, offset, mode, falloff, enabled, ramp, scale, source, speed;
  CvarTreeNode root;
};

class ParamUiTest : public seqtest::SequencerFixture {
 protected:
  void SetUp() override {
    SequencerFixture::SetUp();
    ui_ = std::make_unique<HeadlessUi>(ImVec2(1280, 720));
    ui_->frame([] {});  // the font is current from the first frame on (text sizes)
    project_ = add_project("p");
  }
  void TearDown() override {
    ui_.reset();
    params_.clear();
    SequencerFixture::TearDown();
  }

  ParamNode* add_param_node(const std::string& name, int32_t type = 9) {
    params_.push_back(std::make_unique<ParamNode>(type, name));
    project_->components->push_back(params_.back().get());
    return params_.back().get();
  }

  // Frames of `body` inside a 600 x 600 window at the origin (no padding or spacing).
  void frames(const std::function<void()>& body, int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] {
        begin_test_window("params", ImVec2(600, 600));
        body();
        end_test_window();
      });
    }
  }
  // Press and release at (x, y), with a frame before to hover.
  void click(float x, float y, const std::function<void()>& body) {
    ui_->mouse(x, y);
    frames(body);
    ui_->button(0, true);
    frames(body);
    ui_->button(0, false);
    frames(body);
  }
  void type_key(ImGuiKey key, const std::function<void()>& body) {
    ui_->key(key, true);
    frames(body);
    ui_->key(key, false);
    frames(body);
  }
  // The open combo's popup window (the UI library names it by popup depth).
  static ImGuiWindow* combo_popup() { return ImGui::FindWindowByName("##Combo_00"); }

  std::unique_ptr<HeadlessUi> ui_;
  Project* project_ = nullptr;
  std::vector<std::unique_ptr<ParamNode>> params_;
};

}  // namespace uitest
