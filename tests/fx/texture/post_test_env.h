// Fixture of the post-effect suites: a rendered project frame's world (shaders,
// project "p", deferred context) at a small size with the post nodes registered,
// and helpers to make effects, feed them an image and read what they wrote.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../scene/scene_frame_env.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "fx/texture/post_node.h"
#include "fx/texture/texture_nodes.h"
#include "system/half_float.h"

namespace posttest {

// An RGBA float picture, row 0 first (the texture's row order).
struct Picture {
  int w = 0;
  int h = 0;
  std::vector<float> rgba;
  Picture() = default;
  Picture(int width, int height) : w(width), h(height), rgba(static_cast<std::size_t>(width * height * 4), 0.0f) {}
  float* at(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
  const float* at(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
  void set(int x, int y, float r, float g, float b, float a = 1.0f) {
    float* p = at(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
};

inline void upload_rgba16f(Texture* t, const Picture& picture) {
  CpuImagePtr image = imgCreate(static_cast<uint32_t>(picture.w), static_cast<uint32_t>(picture.h), IMAGE_TYPE_RGBA16F);
  auto* out = reinterpret_cast<uint16_t*>(image->pixels);
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) out[i] = float_to_half(picture.rgba[i]);
  texture_upload_region(t->id, 0, 0, 0, image->width, image->height, image.get());
}

inline Picture download_rgba16f(const Texture* t) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(texture_read_level_now(t->id, 0, 0, &bytes));
  Picture picture(t->width, t->height);
  if (bytes.size() != picture.rgba.size() * 2) return picture;
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, bytes.data() + i * 2, 2);
    picture.rgba[i] = half_to_float(h);
  }
  return picture;
}

// Material tags (blue channel of the rgba32ui G-buffer target) per pixel.
inline void upload_tags(Texture* t, const std::vector<uint32_t>& tags) {
  CpuImagePtr image = imgCreate(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height), IMAGE_TYPE_RGBA32UI);
  auto* out = reinterpret_cast<uint32_t*>(image->pixels);
  for (std::size_t i = 0; i < tags.size(); ++i) out[i * 4 + 2] = tags[i];
  texture_upload_region(t->id, 0, 0, 0, image->width, image->height, image.get());
}

class PostTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(width(), height(), {"shaders/post", "shaders/blur"});
    register_texture_nodes();
    camera_.fov = 90.0f;
    camera_.near_plane = 1.0f;
    camera_.far_plane = 100.0f;
    camera_at_origin(&camera_, 90.0f, 1.0f, 100.0f);
  }
  void release_frame_state() override { gputest::advance_frames(1); }
  virtual int width() const { return 32; }
  virtual int height() const { return 24; }

  // A node of a registered post type, added to the project.
  template <typename T>
  T* make(const std::string& type_key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(type_key), name);
    auto* node = dynamic_cast<T*>(c);
    EXPECT_NE(node, nullptr) << type_key;
    if (c) project_->components->push_back(c);
    return node;
  }

  // A source framebuffer over a fresh RGBA16F texture holding the picture, and a
  // destination framebuffer over a fresh RGBA16F texture cleared to `clear`.
  struct Pair {
    Texture* source_colour = nullptr;
    Texture* destination_colour = nullptr;
    GFXAPI::Framebuffer* source = nullptr;
    GFXAPI::Framebuffer* destination = nullptr;
  };
  Pair pair(const Picture& picture, VkClearColorValue clear = VkClearColorValue{}) {
    Pair p;
    p.source_colour = texture("test/src", picture.w, picture.h, IMAGE_TYPE_RGBA16F);
    upload_rgba16f(p.source_colour, picture);
    Texture* source_depth = texture("test/src_depth", picture.w, picture.h, IMAGE_TYPE_DEPTH32F_TARGET);
    p.destination_colour = texture("test/dst", picture.w, picture.h, IMAGE_TYPE_RGBA16F);
    texture_clear_color_now(p.destination_colour, clear);
    Texture* destination_depth = texture("test/dst_depth", picture.w, picture.h, IMAGE_TYPE_DEPTH32F_TARGET);
    p.source = framebuffer("test/src", {{kFramebufferSlotColour0, p.source_colour}, {kFramebufferSlotDepth, source_depth}});
    p.destination = framebuffer(
        "test/dst", {{kFramebufferSlotColour0, p.destination_colour}, {kFramebufferSlotDepth, destination_depth}});
    return p;
  }

  // Runs the node's record as the chain does (handing it handed_ as its frame) and
  // reads the destination back.
  Picture apply(PostNode* node, const Pair& p, Camera* camera = nullptr, Timestep ts = Timestep{0.0f, 1.0f / 60.0f}) {
    const PostFrameScope handed(&node->effect, handed_);
    node->effect.update(camera ? camera : &camera_, ts);
    node->effect.apply(camera ? camera : &camera_, p.source, p.destination, Renderer::Deferred, ts);
    gputest::wait_idle();
    return download_rgba16f(p.destination_colour);
  }

  Camera camera_;
  // The frame apply hands the effects: the fixture's context, or none.
  const DeferredFrame* handed_ = &frame_;
};

}  // namespace posttest
