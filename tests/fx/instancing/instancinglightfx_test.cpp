// Light instancing: the node's parameters and pins, the params buffer's fields and
// the matrices taken from a shadow-map capture node's light (directional and spot),
// and instances placed on the software device over a known shadow-map depth and
// mask, read back and compared with a CPU evaluation of the same candidate points;
// the paths that place nothing (no capture node, no scene player, no program).
#include "fx/instancing/instancinglightfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "instancing_test_env.h"

namespace {

class LightStatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    if (status == 2) errors[uuid].push_back(text);
  }
  std::map<uint64_t, std::vector<std::string>> errors;
};

// Publishes a texture record on its output "out".
class TextureProducer : public EngineComponent {
 public:
  explicit TextureProducer(Texture* t) : EngineComponent(9, "Tex") {
    record.name = "mask texture";
    record.texture = t;
    out = EngineComponentAddPin(this, "out", ResourceType::Texture);
    out->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  TextureResource record;
  OutputPin* out = nullptr;
};

// The program's candidate points, on the CPU.
uint32_t pcg(uint32_t v) {
  const uint32_t state = v * 747796405u + 2891336453u;
  const uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}
float unit_float(uint32_t h) { return static_cast<float>(h >> 8u) / 16777216.0f; }

class LightTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    component_status_listener_add(&status_);
  }
  void TearDown() override {
    for (Texture* t : textures_) txtRelease(t);
    InstancingTest::TearDown();
  }
  void with_scene_player() {
    EngineComponent* sp = node_type_create(node_type_find("Sceneplayer"), "SP");
    ASSERT_NE(sp, nullptr);
    project_->components->push_back(sp);
    ASSERT_NE(current_scene_player(), nullptr);
  }
  instancinglightfx* make(const std::string& name = "Light") { return node<instancinglightfx>("InstancingLight", name); }
  // A directional capture of extents 8 x 6 and far 20 at world (1, 2, 0) looking
  // along +z, its shadow map cleared to `depth`.
  shadowmapcapturefx* capture(float depth) {
    auto* c = node<shadowmapcapturefx>("ShadowmapCapture", "Capture");
    if (!c) return nullptr;
    set(c, "resolution", {16});
    set(c, "type", {1});
    set(c, "dimensions", {8, 6, 0});
    set(c, "near", {0});
    set(c, "far", {20});
    Light* light = c->light();
    matrix_identity(light->view);
    light->view.m[3] = -1.0f;
    light->view.m[7] = -2.0f;
    Texture* d = light->shadow_targets[0] ? fb_depth_attachment(light->shadow_targets[0]) : nullptr;
    EXPECT_NE(d, nullptr);
    if (d) texture_clear_depth_now(d->id, depth);
    return c;
  }
  // A 4 x 4 mask whose red is 1 in the columns left of `columns_set`.
  Texture* mask(int columns_set) {
    Texture* t = txtCreate("mask", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8);
    CpuImagePtr pixels = imgCreate(4, 4, IMAGE_TYPE_RGBA8);
    for (uint32_t y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) pixels->row(y)[4 * x] = x < columns_set ? 255 : 0;
    }
    txtUpdate(t, pixels.get(), 0);
    textures_.push_back(t);
    return t;
  }
  void connect(instancinglightfx* n, shadowmapcapturefx* c, Texture* m) {
    input_connections_set(n->source_input, {c->static_outputs.front()->id});
    if (m) {
      auto* producer = new TextureProducer(m);
      project_->components->push_back(producer);
      input_connections_set(n->mask_input, {producer->out->id});
    }
  }
  static std::vector<float> transforms(instancinglightfx* n, uint32_t count) {
    gputest::wait_idle();
    return read_f32(n->set->transforms, count * 12);
  }
  std::vector<Texture*> textures_;
  LightStatusLog status_;
};

TEST_F(LightTest, ANewNodeHasItsParametersPinsAndOneSharedProgram) {
  instancinglightfx* n = make("L1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 40);
  std::vector<std::string> names;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    EXPECT_FALSE(c->keyable) << c->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"replicas", "surface distance", "seed", "near plane scale",
                                             "far plane scale", "modulate size by mask", "only on mask edge"}));
  ASSERT_EQ(n->static_inputs.size(), 3u);
  EXPECT_EQ(n->static_inputs[0]->name, "fx_ent");
  EXPECT_EQ(n->static_inputs[1]->name, "txt mask");
  EXPECT_EQ(n->static_inputs[2]->name, "im");
  EXPECT_EQ(n->record.name, "L1/internal");
  ASSERT_NE(n->set, nullptr);
  EXPECT_EQ(n->set->count, 1000u);
  ASSERT_NE(n->params, nullptr);
  EXPECT_EQ(n->params->size, 240u);
  ASSERT_NE(instancing_light_program(), nullptr);
  EXPECT_FALSE(instancing_light_program()->invalid);
  EXPECT_EQ(n->program, nullptr) << "the node owns no program of its own";
  Program* shared = instancing_light_program();
  ASSERT_NE(make("L2"), nullptr);
  EXPECT_EQ(instancing_light_program(), shared);
  // Connections only notify; there is no rebuild to arm.
  n->OnInputChanged(n->im_input->id);
  n->ConfigurationLoaded();
  EXPECT_EQ(n->rebuild_countdown, 0);
}

TEST_F(LightTest, TheParamsBufferHoldsTheScalarsAndTheLightsMatrices) {
  instancinglightfx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "replicas", {77.9f});
  set(n, "surface distance", {1.5f});
  set(n, "seed", {42.7f});
  set(n, "near plane scale", {0.25f});
  set(n, "far plane scale", {0.75f});
  set(n, "modulate size by mask", {0.4f});
  set(n, "only on mask edge", {0.6f});
  instancing_light_write_scalars(n);
  const uint8_t* b = n->params->shadow;
  auto i32 = [&](uint32_t at) {
    int32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  auto f32 = [&](uint32_t at) {
    float v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  EXPECT_EQ(i32(204), 42);
  EXPECT_EQ(i32(208), 77);
  EXPECT_EQ(f32(212), 1.5f);
  EXPECT_EQ(i32(216), 0);
  EXPECT_EQ(i32(220), 1);
  EXPECT_EQ(f32(224), 0.25f);
  EXPECT_EQ(f32(228), 0.75f);
  EXPECT_EQ(i32(232), 0);
  EXPECT_EQ(i32(236), 0);
  for (auto [value, count] : std::vector<std::pair<float, uint32_t>>{{-3, 0}, {0, 0}, {2.0e6f, 1048576}}) {
    n->param(InstancingLightParam::Replicas)->value[0] = value;
    EXPECT_EQ(instancing_light_replicas(n), count) << value;
  }

  // Directional: the view, the projection of the depth image, the last model.
  shadowmapcapturefx* c = capture(1.0f);
  ASSERT_NE(c, nullptr);
  matrix_identity(c->last_model);
  c->last_model.m[3] = 5.0f;
  c->last_model.m[7] = 6.0f;
  c->last_model.m[11] = 7.0f;
  instancing_light_write_matrices(n, c);
  std::vector<float> view(16), projection(16), model(16), position(3);
  std::memcpy(view.data(), b, 64);
  std::memcpy(projection.data(), b + 64, 64);
  std::memcpy(model.data(), b + 128, 64);
  std::memcpy(position.data(), b + 192, 12);
  EXPECT_EQ(view, std::vector<float>(c->light()->view.m, c->light()->view.m + 16));
  EXPECT_EQ(projection, (std::vector<float>{8, 0, 0, -4, 0, 6, 0, -3, 0, 0, 20, 0, 0, 0, 0, 1}));
  EXPECT_EQ(model, std::vector<float>(c->last_model.m, c->last_model.m + 16));
  EXPECT_EQ(position, (std::vector<float>{5, 6, 7}));

  // Spot: image position and depth go back to the view-space point they came from.
  set(c, "type", {0});
  Light* spot = c->light();
  ASSERT_NE(spot->type, LightType::Directional);
  spot->aspect = 1.0f;
  spot->near_plane = 0.5f;
  spot->far_plane = 50.0f;
  camera_projection_update(spot);
  instancing_light_write_matrices(n, c);
  Matrix back;
  std::memcpy(back.m, b + 64, 64);
  for (const vec3 p : {vec3{0, 0, 5}, vec3{1, -2, 10}, vec3{-3, 4, 30}}) {
    const float in[4] = {p.x, p.y, p.z, 1.0f};
    float clip[4] = {0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k) clip[r] += spot->projection.m[4 * r + k] * in[k];
    }
    const float image[4] = {(clip[0] / clip[3] + 1) / 2, (clip[1] / clip[3] + 1) / 2, (clip[2] / clip[3] + 1) / 2, 1};
    float out[4] = {0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k) out[r] += back.m[4 * r + k] * image[k];
    }
    EXPECT_NEAR(out[0] / out[3], p.x, 1e-3f);
    EXPECT_NEAR(out[1] / out[3], p.y, 1e-3f);
    EXPECT_NEAR(out[2] / out[3], p.z, 2e-2f);
  }
}

TEST_F(LightTest, InstancesLieOnTheSeenDepthInsideTheMaskAsTheCpuEvaluates) {
  with_scene_player();
  instancinglightfx* n = make();
  ASSERT_NE(n, nullptr);
  shadowmapcapturefx* c = capture(0.25f);
  ASSERT_NE(c, nullptr);
  connect(n, c, mask(2));
  const uint32_t replicas = 96, seed = 7;
  set(n, "replicas", {float(replicas)});
  set(n, "seed", {float(seed)});
  set(n, "surface distance", {0.5f});
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "");
  const std::vector<float> rows = transforms(n, replicas);
  const std::vector<uint32_t> params = read_u32(n->set->params_buffer, 4);
  EXPECT_EQ(params, (std::vector<uint32_t>{replicas, 3, 0, replicas})) << "instance_count is the replica count";
  const std::vector<uint32_t> hashes = read_u32(n->set->hash, replicas);

  int compared = 0, placed = 0;
  for (uint32_t i = 0; i < replicas; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    EXPECT_EQ(hashes[i], i);
    // The first candidate whose mask (linear between texel centres) is at 0.5 or
    // above; candidates too close to the half-way line to call are not compared.
    bool ambiguous = false, found = false;
    float u = 0, v = 0, m = 0;
    for (uint32_t k = 0; k < 16 && !found; ++k) {
      const uint32_t h = pcg(seed * 1664525u + i * 16u + k);
      u = unit_float(h);
      v = unit_float(pcg(h));
      m = std::clamp(1.0f - (u - 0.375f) / 0.25f, 0.0f, 1.0f);
      if (std::fabs(u - 0.5f) < 0.004f) ambiguous = true;
      found = m >= 0.5f;
    }
    if (ambiguous) continue;
    ++compared;
    const float* r = rows.data() + 12 * i;
    if (!found) {
      EXPECT_EQ(r[0], 0.0f) << "an empty instance";
      continue;
    }
    ++placed;
    EXPECT_NEAR(r[3], 8 * u - 4 + 1, 1e-4f);
    EXPECT_NEAR(r[7], 6 * v - 3 + 2, 1e-4f);
    EXPECT_NEAR(r[11], 20 * 0.25f - 0.5f, 1e-4f) << "on the depth, moved towards the light";
    EXPECT_NEAR(r[0], m, 0.02f) << "sized by the mask";
    EXPECT_NEAR(r[5], m, 0.02f);
    EXPECT_NEAR(r[10], m, 0.02f);
  }
  EXPECT_GT(compared, 80);
  EXPECT_GT(placed, 70);
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}

TEST_F(LightTest, WithoutCaptureSeenDepthMaskOrSceneNothingIsPlaced) {
  instancinglightfx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "replicas", {64});
  // No capture node: the set is sized and counted, nothing is dispatched.
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "no shadow-map capture on fx_ent");
  EXPECT_EQ(n->set->count, 64u);
  EXPECT_EQ(n->set->params.instance_count, 64);
  // A capture node but no scene player.
  shadowmapcapturefx* c = capture(0.25f);
  ASSERT_NE(c, nullptr);
  connect(n, c, nullptr);
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "no current scene player");
  EXPECT_EQ(transforms(n, 64), std::vector<float>(64 * 12, 0.0f));
  with_scene_player();
  // The capture node's own mask, cleared: nothing is masked in.
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "");
  EXPECT_EQ(transforms(n, 64), std::vector<float>(64 * 12, 0.0f));
  // Nothing seen (depth 1 everywhere) with a full mask.
  Texture* full = mask(4);
  connect(n, c, full);
  texture_clear_depth_now(fb_depth_attachment(c->light()->shadow_targets[0])->id, 1.0f);
  instancing_light_generate(n);
  EXPECT_EQ(transforms(n, 64), std::vector<float>(64 * 12, 0.0f));
  // Zero replicas: an empty set and no work.
  set(n, "replicas", {0});
  instancing_light_generate(n);
  EXPECT_EQ(n->set->count, 0u);
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}

TEST_F(LightTest, AProgramThatDoesNotBuildIsReported) {
  std::filesystem::remove(asset("shaders/instancing/light_instancing.comp"));
  instancinglightfx* n = make();
  ASSERT_NE(n, nullptr);
  with_scene_player();
  shadowmapcapturefx* c = capture(0.25f);
  ASSERT_NE(c, nullptr);
  connect(n, c, mask(4));
  set(n, "replicas", {8});
  instancing_light_generate(n);
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "program not usable");
  ASSERT_EQ(status_.errors[n->uuid].size(), 2u);
  EXPECT_NE(status_.errors[n->uuid][0].find("light_instancing.comp"), std::string::npos);
}

}  // namespace

// The shared program goes with the device it was built for: a light node on the
// next device gets a program built there and places its instances as before.
TEST_F(LightTest, ANodeOnANewDeviceGetsTheSharedProgramAgainAndPlacesItsInstances) {
  instancinglightfx* before = make("Before");
  ASSERT_NE(before, nullptr);
  ASSERT_NE(instancing_light_program(), nullptr);
  gputest::wait_idle();
  auto& list = *project_->components;
  list.erase(std::remove(list.begin(), list.end(), before), list.end());
  delete before;
  gputest::advance_frames(3);
  // The GPU layer's pieces that point at the old device go; the project stays.
  fb_stack_test_clear();
  context_.reset();
  indirect_args_test_clear();
  reset_layer();
  const std::size_t live_before = program_live_count();
  gputest::shutdown();
  EXPECT_EQ(instancing_light_program(), nullptr) << "released with the device";
  EXPECT_EQ(program_live_count(), live_before - 1);
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  errors_ = gputest::validation_errors();

  with_scene_player();
  instancinglightfx* n = make("After");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(instancing_light_program(), nullptr);
  EXPECT_FALSE(instancing_light_program()->invalid);
  shadowmapcapturefx* c = capture(0.5f);
  ASSERT_NE(c, nullptr);
  connect(n, c, mask(4));  // all masked in: each replica takes its first candidate
  const uint32_t replicas = 16, seed = 3;
  set(n, "replicas", {float(replicas)});
  set(n, "seed", {float(seed)});
  instancing_light_generate(n);
  EXPECT_EQ(n->skipped, "");
  const std::vector<float> rows = transforms(n, replicas);
  for (uint32_t i = 0; i < replicas; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    const uint32_t h = pcg(seed * 1664525u + i * 16u);
    const float u = unit_float(h), v = unit_float(pcg(h));
    const float* r = rows.data() + 12 * i;
    EXPECT_NEAR(r[3], 8 * u - 4 + 1, 1e-4f);
    EXPECT_NEAR(r[7], 6 * v - 3 + 2, 1e-4f);
    EXPECT_NEAR(r[11], 20 * 0.5f, 1e-4f);
    EXPECT_NEAR(r[0], 1.0f, 0.02f);
  }
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}
