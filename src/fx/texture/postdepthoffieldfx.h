// The depth-of-field effect ("PostDepthOfField"): blurs the source by distance from
// a focus plane, the distance read from the deferred renderer's depth. Per use:
// an autofocus compute pass updates the node's 16-byte GPU state (the focus
// distance carried from frame to frame), a pass writes the circle of confusion
// and distance of every pixel into a transient RG16F texture, and the main pass
// gathers the source over each pixel's circle into the destination.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

struct GpuBuffer;

namespace DepthOfFieldParam {
enum : int32_t {
  FocusPoint = 0,
  FocusScale,
  AutoFocusAdaptationSpeed,
  AutoFocusArea,
  AutoFocusBias,
  AutoFocusPoints,
  AutoFocusTracking,
  DebugBlurSize,
};
}

// "PostDepthOfFieldParamsBuffer".
inline constexpr uint32_t kDepthOfFieldRecordBytes = 96;
// The members of PostDepthOfFieldParamsBuffer (shaders/post/depth_of_field_common.glsl).
inline constexpr RecordMember kDepthOfFieldMembers[] = {
    {"size", 0, 8},        {"inv_size", 8, 8},         {"frustum", 16, 8},        {"frustum_centre", 24, 8},
    {"near_plane", 32, 4}, {"far_plane", 36, 4},       {"two_near_far", 40, 4},   {"far_minus_near", 44, 4},
    {"far_again", 48, 4},  {"debug_blur_size", 52, 4}, {"focus_distance", 56, 4}, {"focus_range", 60, 4},
    {"adapt", 64, 4},      {"tracking", 68, 4},        {"af_area", 72, 4},        {"af_points", 76, 4},
    {"af_bias", 80, 4},    {"delta_time", 84, 4},
};
inline constexpr RecordLayout kDepthOfFieldLayout{"PostDepthOfFieldParamsBuffer", kDepthOfFieldMembers};
// "DepthOfFieldDynamicParams": four 32-bit words only the shaders read and write.
inline constexpr uint32_t kDepthOfFieldStateBytes = 16;

const PostClass& postdepthoffield_class();

class postdepthoffieldfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostDepthOfField";
  explicit postdepthoffieldfx(const std::string& node_name);
  ~postdepthoffieldfx() override;
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* autofocus = nullptr;  // null when its stage could not be loaded
  Program* coc = nullptr;
  Program* main = nullptr;
  GFXAPI::Framebuffer* coc_fb = nullptr;  // "DOF:TempCOC"
  GpuBuffer* state = nullptr;             // "DepthOfFieldDynamicParams", zeroed at creation
};

// The record for a camera (never null: the chain always hands one), a destination
// size and the frame's delta time.
std::array<uint8_t, kDepthOfFieldRecordBytes> postdepthoffield_record(const postdepthoffieldfx& node,
                                                                      const Camera& camera, PostSize size,
                                                                      float delta_time);
