// The screenshot accumulation effect ("PostScreenshot"): every use copies the
// source unchanged into the destination and accumulates the source into a
// supersampled RGBA32F target ("{node}/supersampled", four times the render size
// in each dimension where the device has the memory) with
// "shaders/post/screenshot_accumulate.comp", which also receives the camera's
// deferred parameters.
//
// The target is made by the node's first use, not when the node is built, so
// nodes that are never run cost no memory. The targets of all screenshot nodes
// share one budget, a quarter of the device's memory: a node whose target would
// take them past it reports that on its status and in the log (once, until it
// fits again), makes no target and accumulates nothing; it passes the picture on
// unchanged, and tries again at each use, so a target freed by a deleted node
// makes room. "Screenshot" writes the accumulated picture as "temp.png"
// in the working folder (atomically; a failed write is logged and the old file
// stays); "Reset" restarts the accumulation at the next use of any screenshot
// node (the reset flag is process-wide).
//
// The read-back of a screenshot runs after the node's compute pass is closed, in
// the GPU layer's own submission (texture_readback waits for the work recorded
// so far), so the picture includes this frame's accumulation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace PostScreenshotParam {
enum : int32_t { Screenshot = 0, Reset };
}

// "PostScreenshotAccumulateParamsBuffer": one int, sent padded to 16 bytes.
inline constexpr uint32_t kPostScreenshotRecordBytes = 16;
// The members of PostScreenshotAccumulateParamsBuffer (shaders/post/screenshot_accumulate.comp).
inline constexpr RecordMember kPostScreenshotMembers[] = {
    {"reset", 0, 4},
};
inline constexpr RecordLayout kPostScreenshotLayout{"PostScreenshotAccumulateParamsBuffer", kPostScreenshotMembers};
inline constexpr const char* kPostScreenshotFile = "temp.png";
inline constexpr const char* kPostScreenshotShader = "shaders/post/screenshot_accumulate.comp";

// The supersampled target's size for a render size: four times it in each
// dimension when its RGBA32F texels fit in a quarter of `heap_bytes`, else the
// largest size of the render size's aspect (its width and height divided by
// their greatest common divisor, times a whole factor) that does. At least 1 x 1.
struct PostScreenshotSize {
  int32_t width = 1;
  int32_t height = 1;
};
PostScreenshotSize postscreenshot_target_size(int32_t render_width, int32_t render_height, uint64_t heap_bytes);

// The bytes all screenshot targets together may hold: a quarter of the largest
// device-local heap (0 when the device does not say), or the test's budget.
uint64_t postscreenshot_budget_bytes();
// The bytes the targets of the live screenshot nodes hold now.
uint64_t postscreenshot_bytes_in_use();
// Test hook: a budget in place of the device's (0: the device's again).
void postscreenshot_budget_test_set(uint64_t bytes);

// The reset flag shared by every screenshot node.
int32_t& postscreenshot_reset_flag();

const PostClass& postscreenshot_class();

class postscreenshotfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostScreenshot";
  explicit postscreenshotfx(const std::string& node_name);
  ~postscreenshotfx() override;
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  // Reads the supersampled target back and writes it to `path`; false (logged)
  // when the read-back or the write failed.
  bool write_png(const std::string& path) const;
  // Makes the supersampled target when there is none and it fits in the budget;
  // reports a refusal or a failed creation once. Whether a target is there.
  bool ensure_target();

  Program* program = nullptr;       // null when the shader file could not be loaded
  Texture* supersampled = nullptr;  // "{node}/supersampled", made by the first use
  int32_t last_reset_sent = -1;     // the reset value of the last accumulate pass (-1: none yet)
  bool refused = false;             // the last use found no room (reported)
};
