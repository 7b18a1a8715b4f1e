// Image instancing: the node's parameters, pins and the shared black texture, the
// 224-byte generator record, and grids placed on the software device from small
// known images, read back from the instance buffers and compared with a CPU
// evaluation of the same grid (mask, scale, colour, displacement, plane, the image
// orientation flag, instance modifiers and a missing program).
#include "engine/api/standard_textures.h"
#include "fx/instancing/instancingimagefx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "instancing_test_env.h"

namespace {

class ImageStatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    if (status == 2) errors[uuid].push_back(text);
  }
  std::map<uint64_t, std::vector<std::string>> errors;
};

// One instance as read back: its three rows, colour and hash.
struct ReadInstance {
  std::array<float, 12> rows{};
  std::array<float, 4> color{};
  uint32_t hash = 0;
};

class ImageTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    component_status_listener_add(&status_);
  }
  void TearDown() override {
    for (TextureResource* r : textures_) {
      registry_remove_resource(r);
      txtRelease(r->texture);
      delete r;
    }
    InstancingTest::TearDown();
  }
  instancingimagefx* make(const std::string& name = "Image") {
    return node<instancingimagefx>("InstancingImage", name);
  }
  // A w x h rgba8 texture resource; texel(x, y) gives the RGBA bytes of texture row y
  // (as uploaded, row 0 first).
  TextureResource* image(const std::string& name, int w, int h, std::function<std::array<uint8_t, 4>(int, int)> texel,
                         bool rows_top_first = false) {
    Texture* t = txtCreate(name, kTextureKind2D, w, h, IMAGE_TYPE_RGBA8);
    EXPECT_NE(t->id, 0);
    CpuImagePtr pixels = imgCreate(static_cast<uint32_t>(w), static_cast<uint32_t>(h), IMAGE_TYPE_RGBA8);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::array<uint8_t, 4> c = texel(x, y);
        std::memcpy(pixels->row(static_cast<uint32_t>(y)) + 4 * x, c.data(), 4);
      }
    }
    txtUpdate(t, pixels.get(), 0);
    t->rows_top_first = rows_top_first ? 1 : 0;
    auto* record = new TextureResource;
    record->name = name;
    record->texture = t;
    registry_insert(name, record);
    textures_.push_back(record);
    return record;
  }
  static void use(instancingimagefx* n, Cvar& slot, const std::string& texture) {
    slot.text = texture;
    CvarTreeNotifyOwner(n->GetCvarTree(), &slot);
  }
  // Runs one generate step and reads the emitted instances back, sorted by hash.
  static std::vector<ReadInstance> generate(instancingimagefx* n) {
    instancing_image_generate(n, Renderer::Geometry);
    gputest::wait_idle();
    const std::vector<uint32_t> params = read_u32(n->set->params_buffer, 4);
    const uint32_t count = std::min(params[3], n->set->capacity);
    std::vector<ReadInstance> out(count);
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> colours = read_u32(n->set->colors, count * 2);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    for (uint32_t i = 0; i < count; ++i) {
      std::copy_n(rows.begin() + 12 * i, 12, out[i].rows.begin());
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = colours[2 * i + k / 2];
        out[i].color[k] = half_to_float(static_cast<uint16_t>(k % 2 == 0 ? word & 0xFFFF : word >> 16));
      }
      out[i].hash = hashes[i];
    }
    std::sort(out.begin(), out.end(), [](const ReadInstance& a, const ReadInstance& b) { return a.hash < b.hash; });
    return out;
  }

  std::vector<TextureResource*> textures_;
  ImageStatusLog status_;
};

// What the grid should hold, evaluated on the CPU: the instance of cell (ix, iy) of
// an rx x ry grid over `dims` in the XY plane with no rotation.
struct Expected {
  uint32_t hash;
  vec3 position;
  vec3 scale;
  std::array<float, 3> color;
};

void expect_instances(const std::vector<ReadInstance>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("instance " + std::to_string(want[i].hash));
    const ReadInstance& g = got[i];
    EXPECT_EQ(g.hash, want[i].hash);
    EXPECT_NEAR(g.rows[3], want[i].position.x, 1e-4f);
    EXPECT_NEAR(g.rows[7], want[i].position.y, 1e-4f);
    EXPECT_NEAR(g.rows[11], want[i].position.z, 1e-4f);
    EXPECT_NEAR(g.rows[0], want[i].scale.x, 2e-3f);
    EXPECT_NEAR(g.rows[5], want[i].scale.y, 2e-3f);
    EXPECT_NEAR(g.rows[10], want[i].scale.z, 2e-3f);
    for (int k : {1, 2, 4, 6, 8, 9}) EXPECT_NEAR(g.rows[k], 0.0f, 1e-5f) << k;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g.color[k], want[i].color[k], 4e-3f) << k;
    EXPECT_EQ(g.color[3], 1.0f);
  }
}

TEST_F(ImageTest, ANewNodeHasItsParametersPinsRecordAndTheSharedBlackTexture) {
  instancingimagefx* n = make("Img1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 41);
  std::vector<std::string> names, keyable, remap;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    if (c->keyable) keyable.push_back(c->name);
    if (c->texture_controls) remap.push_back(c->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Plane", "Scale Image", "Scale Sampling", "Rotation Image",
                                             "Rotation Sampling", "Align Rotation To Image", "Color Image",
                                             "Color Sampling", "Color Factor", "Displacement Image",
                                             "Displacement Sampling", "Mask Image", "Grid Pattern", "Dimmensions",
                                             "Base Scale", "Scale Factor", "Base Rotation", "Rotation Factor",
                                             "Displacement Factor", "Replicas"}));
  EXPECT_EQ(keyable, (std::vector<std::string>{"Color Factor", "Base Scale", "Scale Factor", "Base Rotation",
                                               "Rotation Factor", "Displacement Factor"}));
  EXPECT_EQ(remap, (std::vector<std::string>{"Scale Image", "Rotation Image", "Displacement Image", "Mask Image"}));
  EXPECT_EQ(n->param(InstancingImageParam::Plane)->value[0], 2.0f);
  EXPECT_EQ(n->param(InstancingImageParam::Replicas)->value[0], 8.0f);
  ASSERT_EQ(n->static_inputs.size(), 2u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->static_inputs[1]->name, "im");
  EXPECT_EQ(n->child_input, nullptr) << "no transform parameters";
  EXPECT_EQ(n->record.name, "Img1/internal");
  ASSERT_NE(n->set, nullptr);
  EXPECT_EQ(n->set->count, 32u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);

  const Texture* black = instancing_dummy_black();
  ASSERT_NE(black, nullptr);
  EXPECT_EQ(black->name, "DummyBlack");
  EXPECT_EQ(black->width, 1);
  EXPECT_EQ(black->height, 1);
  EXPECT_EQ(make("Img2") != nullptr && instancing_dummy_black() == black, true) << "one for all nodes";
  const std::vector<uint8_t> texel = read_level(black);
  ASSERT_EQ(texel.size(), 4u);
  EXPECT_EQ(texel, (std::vector<uint8_t>{0, 0, 0, 255})) << "cleared when made";

  // The defaults: 8 x 8 grows the set of 32 to a capacity of 70.
  generate(n);
  EXPECT_EQ(n->set->count, 64u);
  EXPECT_EQ(n->set->capacity, 70u);
}

TEST_F(ImageTest, TheGeneratorRecordFollowsTheParameters) {
  instancingimagefx* n = make();
  ASSERT_NE(n, nullptr);
  TextureResource* top = image("top first", 2, 2, [](int, int) { return std::array<uint8_t, 4>{1, 2, 3, 4}; }, true);
  set(n, "Plane", {1});
  set(n, "Scale Sampling", {1});
  set(n, "Rotation Sampling", {1});
  set(n, "Color Sampling", {1});
  set(n, "Grid Pattern", {1});
  set(n, "Align Rotation To Image", {0.4f});
  set(n, "Dimmensions", {6, 4});
  set(n, "Replicas", {0.5f, 3.9f});
  set(n, "Base Scale", {1, 2, 3});
  set(n, "Scale Factor", {4, 5, 6});
  set(n, "Displacement Factor", {7, 8, 9});
  set(n, "Base Rotation", {90, 180, -45});
  set(n, "Rotation Factor", {18, 36, 360});
  set(n, "Color Factor", {0.25f});
  use(n, *n->param(InstancingImageParam::MaskImage), "top first");
  n->param(InstancingImageParam::MaskImage)->clip_01 = 1;
  n->param(InstancingImageParam::MaskImage)->remap_from = 0.2f;
  n->param(InstancingImageParam::MaskImage)->remap_to = 0.7f;
  n->param(InstancingImageParam::RotationImage)->remap_to = 3.0f;  // settings pass with the fallback texture too
  const auto bound = instancing_image_textures(n);
  EXPECT_EQ(bound[kImageMask], top->texture);
  EXPECT_EQ(bound[kImageRotation], instancing_dummy_black());
  EXPECT_EQ(bound[kImageDisplacement], instancing_dummy_black());
  EXPECT_EQ(bound[kImageScale], texture_fallback_white());
  EXPECT_EQ(bound[kImageColor], texture_fallback_white());
  const auto record = instancing_image_record(n, bound);

  auto i32 = [&](uint32_t at) {
    int32_t v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
  };
  auto f32 = [&](uint32_t at) {
    float v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
  };
  const std::vector<std::pair<uint32_t, int32_t>> ints = {
      {0, 0}, {4, 1}, {8, 1}, {12, 1}, {16, 0}, {20, 1}, {24, 1}, {28, 0}, {40, 1}, {44, 3},
      {144, 0}, {148, 0}, {160, 0}, {176, 0}, {192, 0}, {208, 1}, {212, 1}};
  for (const auto& [at, v] : ints) EXPECT_EQ(i32(at), v) << "offset " << at;
  const std::vector<std::pair<uint32_t, float>> floats = {
      {32, 6}, {36, 4}, {48, 1}, {52, 2}, {56, 3}, {64, 4}, {68, 5}, {72, 6}, {80, 7}, {84, 8}, {88, 9},
      {96, 0.5f}, {100, 1.0f}, {104, -0.25f}, {112, 0.1f}, {116, 0.2f}, {120, 2.0f}, {128, 0.25f},
      {152, 0}, {156, 1}, {200, 0}, {204, 3}, {216, 0.2f}, {220, 0.7f}};
  for (const auto& [at, v] : floats) EXPECT_FLOAT_EQ(f32(at), v) << "offset " << at;
  for (uint32_t at : {60u, 76u, 92u, 108u, 124u, 132u, 136u, 140u}) EXPECT_EQ(i32(at), 0) << "padding " << at;

  // "Displacement Sampling" is saved only.
  set(n, "Displacement Sampling", {1});
  EXPECT_EQ(instancing_image_record(n, bound), record);
  // A record without a texture, or of another type, falls back.
  auto* empty = new TextureResource;
  empty->name = "empty";
  registry_insert("empty", empty);
  use(n, *n->param(InstancingImageParam::MaskImage), "empty");
  EXPECT_EQ(instancing_image_textures(n)[kImageMask], texture_fallback_white());
  registry_remove_resource(empty);
  delete empty;
}

TEST_F(ImageTest, AMaskedGridPlacesScalesAndColoursInstancesAsTheImagesSay) {
  instancingimagefx* n = make();
  ASSERT_NE(n, nullptr);
  // 4 x 4 images: the mask's red is 0 in the left half; grey scale values per
  // column; a colour per row.
  const uint8_t greys[4] = {0, 64, 128, 255};
  image("mask", 4, 4, [](int x, int) { return std::array<uint8_t, 4>{uint8_t(x < 2 ? 0 : 255), 0, 0, 255}; });
  image("scale", 4, 4, [&](int x, int) { return std::array<uint8_t, 4>{greys[x], greys[x], greys[x], 255}; });
  image("colour", 4, 4, [](int, int y) { return std::array<uint8_t, 4>{uint8_t(60 * y), 255, uint8_t(255 - 60 * y), 255}; });
  use(n, *n->param(InstancingImageParam::MaskImage), "mask");
  use(n, *n->param(InstancingImageParam::ScaleImage), "scale");
  use(n, *n->param(InstancingImageParam::ColorImage), "colour");
  set(n, "Color Sampling", {1});
  set(n, "Replicas", {4, 4});
  set(n, "Dimmensions", {8, 8});
  set(n, "Base Scale", {0.1f, 0.1f, 0.1f});
  set(n, "Scale Factor", {1, 2, 3});

  std::vector<Expected> want;
  for (uint32_t iy = 0; iy < 4; ++iy) {
    for (uint32_t ix = 2; ix < 4; ++ix) {
      const float g = greys[ix] / 255.0f;
      want.push_back({iy * 4 + ix, vec3{-3.0f + 2.0f * ix, -3.0f + 2.0f * iy, 0.0f},
                      vec3{0.1f + g, 0.1f + 2 * g, 0.1f + 3 * g},
                      {60.0f * iy / 255.0f, 1.0f, (255.0f - 60.0f * iy) / 255.0f}});
    }
  }
  std::vector<ReadInstance> got = generate(n);
  expect_instances(got, want);
  // The count is copied for the CPU, which takes it once the step's frame slot comes
  // round again.
  gputest::advance_frames(kFrameSlotCount);
  InstanceParams seen;
  ASSERT_TRUE(instance_buffers_read_back(n->set, &seen));
  EXPECT_EQ(seen.instance_count, 8) << "the count is copied for the CPU";
  // Every frame starts the count again.
  expect_instances(generate(n), want);

  // Half the colour: mixed with white.
  set(n, "Color Factor", {0.5f});
  for (Expected& e : want) {
    for (float& c : e.color) c = 0.5f + 0.5f * c;
  }
  expect_instances(generate(n), want);
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}

TEST_F(ImageTest, PlanesDisplacementOrientationAndRowOffsetsMoveTheCells) {
  // Texture row 0 only: masked in, with a grey of 0.5 for the displacement.
  image("bottom row", 2, 2, [](int, int y) { return std::array<uint8_t, 4>{uint8_t(y == 0 ? 255 : 0), 0, 0, 255}; });
  image("top row", 2, 2, [](int, int y) { return std::array<uint8_t, 4>{uint8_t(y == 0 ? 255 : 0), 0, 0, 255}; },
        true);
  image("half grey", 1, 1, [](int, int) { return std::array<uint8_t, 4>{128, 128, 128, 255}; });
  const float d = 128.0f / 255.0f * 2.0f;  // displacement factor 2 along the normal
  struct Case {
    const char* label;
    float plane;
    const char* mask;
    float pattern;
    std::vector<std::pair<uint32_t, vec3>> cells;  // hash, position
  };
  // A 2 x 2 grid over 4 x 4: cell centres at -1 and 1 along a and b.
  const std::vector<Case> cases = {
      {"XY, rows stored bottom first", 2, "bottom row", 0, {{0, {-1, -1, d}}, {1, {1, -1, d}}}},
      {"XY, rows stored top first", 2, "top row", 0, {{2, {-1, 1, d}}, {3, {1, 1, d}}}},
      {"XZ: b is -z, the normal y", 1, "bottom row", 0, {{0, {-1, d, 1}}, {1, {1, d, 1}}}},
      {"YZ: a is y, b is z, the normal x", 0, "bottom row", 0, {{0, {d, -1, -1}}, {1, {d, 1, -1}}}},
      {"even-odd rows: the odd row shifts", 2, "top row", 1, {{2, {0, 1, d}}, {3, {2, 1, d}}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    instancingimagefx* n = make("I" + std::to_string(k++));
    ASSERT_NE(n, nullptr);
    use(n, *n->param(InstancingImageParam::MaskImage), c.mask);
    use(n, *n->param(InstancingImageParam::DisplacementImage), "half grey");
    set(n, "Plane", {c.plane});
    set(n, "Grid Pattern", {c.pattern});
    set(n, "Replicas", {2, 2});
    set(n, "Dimmensions", {4, 4});
    set(n, "Displacement Factor", {0, 0, 2});
    set(n, "Align Rotation To Image", {0});
    const std::vector<ReadInstance> got = generate(n);
    ASSERT_EQ(got.size(), c.cells.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].hash, c.cells[i].first);
      EXPECT_NEAR(got[i].rows[3], c.cells[i].second.x, 2e-3f);
      EXPECT_NEAR(got[i].rows[7], c.cells[i].second.y, 2e-3f);
      EXPECT_NEAR(got[i].rows[11], c.cells[i].second.z, 2e-3f);
      EXPECT_NEAR(got[i].rows[0], 1.0f, 1e-5f) << "unit scale, not turned";
      EXPECT_NEAR(got[i].rows[5], 1.0f, 1e-5f);
    }
  }
}

TEST_F(ImageTest, RotationsAlignToThePlaneAndModifiersRunOverTheEmittedInstances) {
  instancingimagefx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "Replicas", {1, 1});
  set(n, "Plane", {1});  // XZ
  set(n, "Base Rotation", {0, 0, 90});
  // Not aligned: Rz(90) in the world.
  set(n, "Align Rotation To Image", {0});
  std::vector<ReadInstance> got = generate(n);
  ASSERT_EQ(got.size(), 1u);
  const Matrix rz = matrix_from_euler(0, 0, 90);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[0].rows[4 * r + c], rz.m[4 * r + c], 1e-5f) << r << c;
  }
  // Aligned: the plane's frame (x, -z, y) after the rotation.
  set(n, "Align Rotation To Image", {1});
  got = generate(n);
  ASSERT_EQ(got.size(), 1u);
  const float frame[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};  // rows of the frame matrix
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      for (int j = 0; j < 3; ++j) v += frame[3 * r + j] * rz.m[4 * j + c];
      EXPECT_NEAR(got[0].rows[4 * r + c], v, 1e-5f) << r << c;
    }
  }

  // An instance modifier on "im" lifts the emitted instance; the rebuild takes
  // place at the next step.
  connect_im(n, {instance_modifier("Lift", "instance.m1.w += {Name}_params.k.x;\n", 2.5f)});
  EXPECT_EQ(n->rebuild_countdown, 1);
  got = generate(n);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].rows[7], 2.5f, 1e-5f);
  EXPECT_FALSE(n->rebuild_failed);
  // A change on "spawn_mf" arms the rebuild too; one on neither input does not.
  n->rebuild_countdown = 0;
  n->OnInputChanged(n->spawn_input->id);
  EXPECT_EQ(n->rebuild_countdown, 1);
  n->rebuild_countdown = 0;
  n->OnInputChanged(n->inst_output->id);
  EXPECT_EQ(n->rebuild_countdown, 0);
}

TEST_F(ImageTest, WithoutItsProgramTheNodeReportsAndEmitsNothing) {
  std::filesystem::remove(asset("shaders/instancing/image_instancing.comp"));
  instancingimagefx* n = make();
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->program == nullptr || n->program->invalid);
  set(n, "Replicas", {2, 2});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_TRUE(generate(n).empty());
  ASSERT_EQ(status_.errors[n->uuid].size(), 2u) << "reported every step";
  EXPECT_EQ(status_.errors[n->uuid][0], "Shader generated from modifiers could not be executed");
}

}  // namespace

namespace {

// What a fixture made on the current device, taken down before that device goes,
// the way a project is closed before the renderer restarts.
void close_before_device_restart(EngineComponent* node, Project* project,
                                 std::unique_ptr<DeferredContext>* context) {
  gputest::wait_idle();
  auto& list = *project->components;
  list.erase(std::remove(list.begin(), list.end(), node), list.end());
  delete node;
  gputest::advance_frames(3);
  // The GPU layer's pieces that point at the old device go; the project stays.
  fb_stack_test_clear();
  context->reset();
  indirect_args_test_clear();
}

}  // namespace

// "DummyBlack" lives on the device it was made on: after a restart, a node on the
// next device samples a black texture of that device, never the old id (which the
// new device hands to other textures, or to none).
TEST_F(ImageTest, ANodeOnANewDeviceSamplesABlackTextureOfThatDevice) {
  instancingimagefx* first = make("Before");
  ASSERT_NE(first, nullptr);
  generate(first);
  const Texture* old_black = instancing_dummy_black();
  ASSERT_NE(old_black, nullptr);
  close_before_device_restart(first, project_, &context_);
  reset_layer();
  gputest::shutdown();
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  errors_ = gputest::validation_errors();
  // A white texture first, so an id left over from the old device would name it.
  image("white", 1, 1, [](int, int) { return std::array<uint8_t, 4>{255, 255, 255, 255}; });

  instancingimagefx* n = make("After");
  ASSERT_NE(n, nullptr);
  const Texture* black = instancing_dummy_black();
  ASSERT_NE(black, nullptr);
  const TextureGpuRecord* record = texture_record_find(black->id);
  ASSERT_NE(record, nullptr) << "the texture has no image on the new device";
  EXPECT_EQ(record->name, "DummyBlack");
  EXPECT_EQ(read_level(black), (std::vector<uint8_t>{0, 0, 0, 255}));

  // Rotation and displacement sample it: black leaves the cells flat and unturned.
  set(n, "Replicas", {2, 2});
  set(n, "Dimmensions", {4, 4});
  set(n, "Base Scale", {0.5f, 0.5f, 0.5f});
  set(n, "Scale Factor", {0, 0, 0});
  set(n, "Displacement Factor", {3, 3, 3});
  std::vector<Expected> want;
  for (uint32_t iy = 0; iy < 2; ++iy) {
    for (uint32_t ix = 0; ix < 2; ++ix) {
      want.push_back({iy * 2 + ix, vec3{-1.0f + 2.0f * ix, -1.0f + 2.0f * iy, 0.0f}, vec3{0.5f, 0.5f, 0.5f},
                      {1.0f, 1.0f, 1.0f}});
    }
  }
  expect_instances(generate(n), want);
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}
