// Fixture of the texture-generator suites: a rendered project frame's world at a
// small odd size (so 8 x 8 groups never tile the images exactly), the texture
// family registered, the generators' shaders in the asset folder, and the
// generator programs and the audio capture back to their start after each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "../scene/scene_frame_env.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/graph/resource_registry.h"
#include "fx/texture/gbuffer_generator.h"
#include "fx/texture/texture_nodes.h"
#include "system/audio_capture.h"
#include "system/half_float.h"

namespace texgentest {

inline constexpr int kWidth = 21;
inline constexpr int kHeight = 13;

inline uint16_t read_u16(const std::vector<uint8_t>& bytes, std::size_t index) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + index * 2, 2);
  return v;
}

// The lines of a log that say something "compiled" (any case): after a compile
// that failed there must be none, since each would read as a success.
inline std::vector<std::string> compiled_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string lower = log.substr(start, end - start);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("compiled") != std::string::npos) lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace texgentest

class TexGenTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(texgentest::kWidth, texgentest::kHeight, {"shaders/post"});
    register_texture_nodes();
  }

  // The node's frame work as the frame renderer runs it: Process queues one
  // function request on a list that carries the fixture's frame (or `frame`),
  // whose callback runs with a null camera; then the frame's commands are
  // submitted and waited for.
  void generate(EngineComponent* node, Timestep step = {}) { generate_on(&frame_, node, step); }
  static void generate_on(const DeferredFrame* frame, EngineComponent* node, Timestep step = {}) {
    RenderPassRequestList list;
    list.frame = frame;
    node->Process(&list, step);
    ASSERT_EQ(list.functions.size(), 1u);
    EXPECT_EQ(list.functions[0].owner, node);
    EXPECT_TRUE(list.functions[0].dependencies.empty());
    list.functions[0].callback(nullptr, step);
    render_context_submit_pending();
    gputest::wait_idle();
  }

  // Removes the node from the project and deletes it, as the editor's deletion
  // does at the end of a frame.
  void remove(EngineComponent* node) {
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
    delete node;
    graph_structure_changed();
  }

  static Cvar* cvar(EngineComponent* node, const std::string& name) {
    return CvarTreeNodeFindCvar(name, node->GetCvarTree());
  }
};
