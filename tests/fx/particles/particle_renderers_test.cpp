// The instanced and blended particle renderers on the software device: a
// container whose buffers hold particles at known positions, drawn by a stand-in
// scene player into the G-buffer (instanced) or the blended-particle target, and
// checked pixel by pixel against the camera's projection of every particle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/light.h"
#include "fx/particles/particle_renderer.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlerendererblendedfx.h"
#include "fx/particles/particlerendererinstancedfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "engine/graph/graph_file.h"
#include "fx/scene/scene_nodes.h"
#include "particle_test_env.h"
#include "../scene/scene_frame_env.h"
#include "support/render_test_env.h"
#include "system/half_float.h"

namespace {

// The frame is created at this size and every read-back is indexed with it. At four half floats
// per pixel, 200 x 150 pixels make 240000 bytes, the size the tests assert before reading pixels
// directly.
constexpr int kWidth = 200;
constexpr int kHeight = 150;

using scenetest::StandInPlayer;

// Shared steps of the drawing tests: create() puts nodes in the project, the test connects
// renderer to container, fill() writes particles straight into the container's GPU buffers,
// frame() renders once, and project() turns a world position into the pixel to look at in the
// read-back.
class ParticleRendererTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    // The base SetUp comes first. The frame world takes the same width and height that project()
    // and the pixel indexing use, so a change in one place must not bypass the constants.
    start_frame_world(kWidth, kHeight, {"shaders/particles"});
    // create() finds node types by their key, so the particle types are registered before a test
    // asks for one.
    register_particles_nodes();
    frame_draw_count() = 1;
    camera_at_origin(&camera_, 60.0f, 0.5f, 50.0f);
  }


  // Makes a node by its type key and returns it as T, or null when the cast fails. Only a node of
  // the right type gets its connectors and joins the project's component list, so callers check
  // the result before use.
  template <class T>
  T* create(const char* type_key, const std::string& name) {
    auto* node = dynamic_cast<T*>(node_type_create(node_type_find(type_key), name));
    if (node) {
      // The connectors are added before the node enters the list, and the structure change is
      // announced last, when the list already holds the finished node.
      component_add_child_input(node);
      component_add_entity_output(node);
      project_->components->push_back(node);
      graph_structure_changed();
    }
    return node;
  }

  // A container of `count` live particles on a grid of `columns` in the plane z = 10,
  // centred on the view axis, `spacing` apart; returns the positions.
  // `colours` (four unorm bytes each, red in the lowest) are given to the particles in turn.
  std::vector<vec3> fill(particlecontainerfx* c, int count, int columns, float spacing,
                         const std::vector<uint32_t>& colours = {0xFFFFFFFFu}) {
    // Writing the value alone tells nobody. The notice makes the container set up buffers for the
    // new count, so it has to come before the GPU writes below; fresh buffers hold only dead
    // slots.
    c->param(ContainerParam::MaxParticles)->value[0] = static_cast<float>(count);
    CvarTreeNotifyOwner(c->GetCvarTree(), c->param(ContainerParam::MaxParticles));
    // Rounded up so a partly filled last row still counts: 200 particles in 20 columns give 219 /
    // 20 = 10 rows.
    const int rows = (count + columns - 1) / columns;
    std::vector<vec3> positions;
    std::vector<float> xyz;
    std::vector<uint32_t> states;
    for (int i = 0; i < count; ++i) {
      const int col = i % columns, row = i / columns;
      // Subtracting half the index range centres the grid. With 20 columns, 10 rows and a spacing
      // of 0.6, x runs from -9.5 * 0.6 = -5.7 to 5.7 and y from -2.7 to 2.7.
      const vec3 p{(col - (columns - 1) * 0.5f) * spacing, (row - (rows - 1) * 0.5f) * spacing, 10.0f};
      positions.push_back(p);
      xyz.insert(xyz.end(), {p.x, p.y, p.z});
      // Four 32-bit words per particle, with the colour in the last. The index wraps round the
      // colour list, so one colour serves all particles, but the list must not be empty.
      states.insert(states.end(), {0u, 1u << 16, 0u, colours[static_cast<std::size_t>(i) % colours.size()]});  // alive, age 0
    }
    // Sizes are in bytes and both arrays are tightly packed: 12 bytes of position and 16 of state
    // per particle, so 200 particles write 2400 and 3200 bytes.
    gpu_buffer_write(c->buffers.positions, 0, xyz.size() * 4, xyz.data());
    gpu_buffer_write(c->buffers.states, 0, states.size() * 4, states.data());
    return positions;
  }

  // Pixel of a world point (row 0 at the top).
  void project(const vec3& p, float* px, float* py) const {
    // The same transform the renderer is expected to apply, done on the CPU: world to view, view
    // to clip, divide by w, then scale to pixels with y flipped. A point on the view axis lands at
    // (100, 75). Points must lie in front of the camera, as w is divided by unchecked.
    const float in[4] = {p.x, p.y, p.z, 1.0f};
    float view[4] = {}, clip[4] = {};
    // Matrices are stored row by row and multiply a column vector, hence m[r * 4 + k] * in[k].
    // Swapping the indices would transpose the matrix and move every probe.
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) view[r] += camera_.view.m[r * 4 + k] * in[k];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) clip[r] += camera_.projection.m[r * 4 + k] * view[k];
    *px = (clip[0] / clip[3] * 0.5f + 0.5f) * kWidth;
    *py = (0.5f - clip[1] / clip[3] * 0.5f) * kHeight;
  }

  // Renders one frame of the given nodes in the given passes. Each call adds a new player, so a
  // test that draws again clears the components first.
  void frame(std::vector<EngineComponent*> nodes, std::vector<Renderer::Pass> kinds) {
    auto* player = new StandInPlayer;
    player->camera = &camera_;
    player->nodes = std::move(nodes);
    player->kinds = std::move(kinds);
    // The player goes to the front of the list, ahead of the nodes it draws.
    project_->components->insert(project_->components->begin(), player);
    project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    // Waits for the GPU to finish, so that the read-backs which follow see the completed frame.
    gputest::wait_idle();
  }

  // Used by both the player and project(), so the image and the expected pixels come from the same
  // matrices. The player holds only a pointer to it.
  Camera camera_;
};

// Covered pixels of an RGBA16F read-back: any colour channel above the threshold.
std::vector<uint8_t> covered(const std::vector<uint8_t>& rgba16f, float threshold) {
  // One byte per pixel, 0 or 1, in row order, so adding up the mask counts the covered pixels. The
  // input must hold all 240000 bytes; its size is not checked here.
  std::vector<uint8_t> mask(static_cast<std::size_t>(kWidth * kHeight), 0);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    uint16_t h[4];
    // Copied out because the data is a byte array; reading it through a uint16_t pointer would
    // break the aliasing rules. The fourth value, alpha, plays no part in coverage.
    std::memcpy(h, rgba16f.data() + i * 8, 8);
    mask[i] = (half_to_float(h[0]) > threshold || half_to_float(h[1]) > threshold ||
               half_to_float(h[2]) > threshold) ? 1 : 0;
  }
  return mask;
}

// True if a pixel in the square around the point is covered: radius 0 looks at one pixel, radius 1
// at a 3 x 3 block. Positions outside the image count as not covered.
bool any_in(const std::vector<uint8_t>& mask, float fx, float fy, int radius) {
  // Rounds down instead of truncating, so -0.4 becomes -1 and stays outside the image rather than
  // turning into column or row 0.
  const int cx = static_cast<int>(std::floor(fx)), cy = static_cast<int>(std::floor(fy));
  for (int y = cy - radius; y <= cy + radius; ++y)
    for (int x = cx - radius; x <= cx + radius; ++x)
      if (x >= 0 && y >= 0 && x < kWidth && y < kHeight && mask[static_cast<std::size_t>(y * kWidth + x)]) return true;
  return false;
}

TEST_F(ParticleRendererTest, TheInstancedRendererDrawsEveryParticleIncludingThePartialLastGroup) {
  struct Case {
    int count;
    int columns;
  };
  // 200 = one group of 128 and a partial one of 72; 100 is under one group.
  for (const Case& c : std::vector<Case>{{200, 20}, {100, 10}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " particles");
    // Each case starts from an empty component list, so no player or particles of the previous
    // count are drawn along with it.
    graphtest::delete_components(project_);
    auto* container = create<particlecontainerfx>("ParticleContainer", "Container");
    auto* renderer = create<particlerendererinstancedfx>("ParticleRendererInstanced", "Renderer");
    ASSERT_NE(container, nullptr);
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(renderer->block.material, nullptr);
    ASSERT_TRUE(component_connect_from_editor(renderer, renderer->particles_input, container->particles_output->id));
    renderer->param(ParticleRendererParam::Size)->value[0] = 3.0f;  // a tetrahedron 0.6 high, 0.63 wide
    renderer->block[MaterialSlot::Diffuse].value[0] = 0.2f;
    renderer->block[MaterialSlot::Diffuse].value[1] = 0.6f;
    renderer->block[MaterialSlot::Diffuse].value[2] = 0.8f;
    renderer->block[MaterialSlot::Transparency].value[0] = 0.0f;
    const float spacing = 0.6f;
    const std::vector<vec3> positions = fill(container, c.count, c.columns, spacing);
    // One instance draws a group of 128 particles, rounded up: 327 / 128 = 2 instances for 200
    // particles and 227 / 128 = 1 for 100.
    EXPECT_EQ(particle_renderer_instances(container->buffers.capacity), (c.count + 127u) / 128u);

    frame({container, renderer}, {Renderer::Geometry, Renderer::Deferred});
    EXPECT_EQ(container->steps, 1) << "stepped once before the draw";

    DeferredContext& ctx = *context_;
    // depth_index selects the colour target in which this test finds the diffuse colour.
    const std::vector<uint8_t> albedo = read_level(ctx.colour_targets[ctx.depth_index]);
    ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
    const std::vector<uint8_t> mask = covered(albedo, 0.05f);

    // Every particle: the middle of its silhouette (a triangle from (-0.21, 0) to
    // (0.42, 0) with its apex at (0, 0.6) around the particle) is covered.
    int seen = 0;
    for (const vec3& p : positions) {
      float x, y;
      // The offset is the centroid of the silhouette: x = (-0.21 + 0.42 + 0) / 3 = 0.07 and y =
      // 0.6 / 3 = 0.2. A radius of 1 allows for rounding at pixel edges.
      project(vec3{p.x + 0.07f, p.y + 0.2f, p.z}, &x, &y);
      if (any_in(mask, x, y, 1)) ++seen;
    }
    EXPECT_EQ(seen, c.count);
    // Between four particles, and outside the grid, nothing is drawn.
    int stray = 0;
    for (const vec3& p : positions) {
      float x, y;
      // The probe is 0.3 to the right and 0.21 below, so 0.39 above the base of the next row down.
      // At that height the left silhouette there ends at x = 0.15 and its right neighbour starts
      // at 0.53, which leaves 0.3 in the gap. Radius 0 is needed, since a wider search could touch
      // a neighbour.
      project(vec3{p.x + spacing * 0.5f, p.y - spacing * 0.35f, p.z}, &x, &y);
      if (any_in(mask, x, y, 0)) ++stray;
    }
    EXPECT_EQ(stray, 0);
    int total = 0;
    for (uint8_t m : mask) total += m;
    // Coarse limits on the whole image: for 200 particles, more than 800 and fewer than 12000 of
    // the 30000 pixels. They catch specks and oversized shapes that the point probes would miss.
    EXPECT_GT(total, c.count * 4) << "each particle covers a few pixels";
    EXPECT_LT(total, c.count * 60);

    // The covered pixels carry the block's colour.
    float x, y;
    project(vec3{positions[0].x + 0.07f, positions[0].y + 0.2f, 10.0f}, &x, &y);
    const std::size_t at = static_cast<std::size_t>(static_cast<int>(y) * kWidth + static_cast<int>(x));
    // The search above accepts a neighbouring pixel, so the colour is compared only if this exact
    // pixel is covered; otherwise it would be the background's.
    if (mask[at]) {
      uint16_t h[4];
      std::memcpy(h, albedo.data() + at * 8, 8);
      EXPECT_NEAR(half_to_float(h[0]), 0.2f, 0.01f);
      EXPECT_NEAR(half_to_float(h[1]), 0.6f, 0.01f);
      EXPECT_NEAR(half_to_float(h[2]), 0.8f, 0.01f);
    }
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

// Each particle's own colour (set by its emitter, changed by the colour
// modifiers) multiplies the material's diffuse colour in the G-buffer.
TEST_F(ParticleRendererTest, TheInstancedRendererTintsTheAlbedoWithEachParticlesColour) {
  auto* container = create<particlecontainerfx>("ParticleContainer", "Container");
  auto* renderer = create<particlerendererinstancedfx>("ParticleRendererInstanced", "Renderer");
  ASSERT_NE(container, nullptr);
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(component_connect_from_editor(renderer, renderer->particles_input, container->particles_output->id));
  // Twice the size of the previous test, so the silhouette's centroid moves to (0.14, 0.4), the
  // offset used for the probes below.
  renderer->param(ParticleRendererParam::Size)->value[0] = 6.0f;
  renderer->block[MaterialSlot::Diffuse].value[0] = 0.5f;
  renderer->block[MaterialSlot::Diffuse].value[1] = 1.0f;
  renderer->block[MaterialSlot::Diffuse].value[2] = 1.0f;
  renderer->block[MaterialSlot::Transparency].value[0] = 0.0f;
  // (1, 0.25, 0) and (0, 0.5, 1), as bytes.
  const std::vector<uint32_t> colours = {0xFF0040FFu, 0xFFFF8000u};
  // Diffuse (0.5, 1, 1) times each colour. Green byte 0x40 is 64 / 255 = 0.251 and 0x80 is 128 /
  // 255 = 0.502. Red separates tint from material: it stays 0.5 for the first particle and drops
  // to 0 for the second.
  const float want[2][3] = {{0.5f, 64.0f / 255.0f, 0.0f}, {0.0f, 128.0f / 255.0f, 1.0f}};
  // Two columns 2 apart put the particles at x = -1 and x = 1, and particle i takes colour i,
  // which matches the rows of the expected values.
  const std::vector<vec3> positions = fill(container, 2, 2, 2.0f, colours);
  frame({container, renderer}, {Renderer::Geometry, Renderer::Deferred});
  DeferredContext& ctx = *context_;
  const std::vector<uint8_t> albedo = read_level(ctx.colour_targets[ctx.depth_index]);
  ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    float x, y;
    project(vec3{positions[i].x + 0.14f, positions[i].y + 0.4f, 10.0f}, &x, &y);
    const std::size_t at = static_cast<std::size_t>(static_cast<int>(y) * kWidth + static_cast<int>(x));
    uint16_t h[4];
    std::memcpy(h, albedo.data() + at * 8, 8);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(half_to_float(h[k]), want[i][k], 0.01f) << "channel " << k;
  }
}

// Both renderers read one container, which must advance once per frame however many renderers and
// passes draw from it; a second step would age the particles twice.
TEST_F(ParticleRendererTest, TwoRenderersStepTheContainerOnceAndTheInstancedOneCastsShadows) {
  auto* container = create<particlecontainerfx>("ParticleContainer", "Container");
  auto* first = create<particlerendererinstancedfx>("ParticleRendererInstanced", "First");
  auto* second = create<particlerendererinstancedfx>("ParticleRendererInstanced", "Second");
  ASSERT_NE(second, nullptr);
  for (auto* r : {first, second}) {
    ASSERT_TRUE(component_connect_from_editor(r, r->particles_input, container->particles_output->id));
    r->param(ParticleRendererParam::Size)->value[0] = 3.0f;
  }
  fill(container, 16, 4, 0.6f);

  Light* light = light_create_directional(8.0f, 8.0f, true, 16, 16);
  ASSERT_NE(light, nullptr);
  // Without culling, the winding of the triangles as seen from the light cannot keep them out of
  // the shadow map.
  light->cull_mode = kCullNone;
  matrix_identity(light->view);  // at the origin, looking along +z like the camera
  // The box spans 4 units to each side and depths 0.1 to 20. The 4 x 4 grid reaches only 0.9 from
  // the axis at z = 10, so all particles fall inside it.
  matrix_orthographic(light->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
  ASSERT_NE(light->shadow_targets[0], nullptr);
  // Read before the frame as the baseline. The test compares whole depth images, so any changed
  // byte shows that something was drawn.
  const std::vector<uint8_t> fresh = read_level(fb_depth_attachment(light->shadow_targets[0]));

  // Built by hand because frame() gives its player no light, and the shadow pass needs one.
  auto* player = new StandInPlayer;
  player->camera = &camera_;
  player->light = light;
  player->nodes = {container, first, second};
  player->kinds = {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap};
  project_->components->insert(project_->components->begin(), player);
  project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
  gputest::wait_idle();
  EXPECT_EQ(container->steps, 1) << "two renderers, two passes each: one step";
  const std::vector<uint8_t> shadow = read_level(fb_depth_attachment(light->shadow_targets[0]));
  EXPECT_NE(shadow, fresh) << "the particles are in the shadow map";
  // The player still points at the light, so the components go first. The test created the light
  // and destroys it itself.
  graphtest::delete_components(project_);
  light_destroy_after_frame(light);
  gputest::advance_frames(3);
}

TEST_F(ParticleRendererTest, BlockEditsReachTheMaterialsDefinesAndBothClassesDeclareTheirParameters) {
  struct Case {
    const char* type_key;
    bool keyable;
    bool blended;
  };
  for (const Case& c : std::vector<Case>{{"ParticleRendererInstanced", false, false},
                                         {"ParticleRendererBlended", true, true}}) {
    SCOPED_TRACE(c.type_key);
    // Created through the shared base class, so one set of checks covers both renderers. T decides
    // only the cast; the type key decides what is built.
    auto* node = create<ParticleRendererNode>(c.type_key, std::string("R") + c.type_key);
    ASSERT_NE(node, nullptr);
    Cvar* size = CvarTreeNodeFindCvar("size", node->GetCvarTree());
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->value[0], 1.0f);
    EXPECT_EQ(size->keyable, c.keyable);
    ASSERT_NE(node->obj_input, nullptr);
    ASSERT_NE(node->particles_input, nullptr);
    EXPECT_EQ(node->particles_input->accepted_types, std::vector<int32_t>{9});
    ASSERT_NE(node->child_input, nullptr) << "a transform node for the scene hierarchy";
    ASSERT_NE(node->block.material, nullptr);
    Program* main = node->block.material->main_program;
    ASSERT_NE(main, nullptr);
    // The blended define is present or absent, not 0 or 1, so the count is checked. The flat
    // define is there from the start and changes its text.
    EXPECT_EQ(main->defines.count(kBlendedParticlesDefine), c.blended ? 1u : 0u);
    EXPECT_EQ(main->defines.at("MATERIAL_EVALUATE_FLAT"), "0");
    node->block[MaterialSlot::Flat].value[0] = 1.0f;
    // The notice is what carries the edit from the block to the material: the define's text
    // changes at once, and the material is left with a rebuild countdown of 1.
    CvarTreeNotifyOwner(node->GetCvarTree(), &node->block[MaterialSlot::Flat]);
    EXPECT_EQ(main->defines.at("MATERIAL_EVALUATE_FLAT"), "1");
    EXPECT_EQ(node->block.material->rebuild_countdown, 1u);
    ASSERT_NE(node->geometry, nullptr);
    EXPECT_EQ(node->geometry->vertex_count, node->vertices_per_copy * 128);
    EXPECT_EQ(node->geometry->surfaces.size(), 1u);
    // The geometry holds 128 copies of the particle shape: two triangles per quad make 256, four
    // per tetrahedron make 512. One instance therefore draws a full group.
    EXPECT_EQ(node->geometry->surfaces[0]->triangle_count, (c.blended ? 2u : 4u) * 128u);
  }
}

// A block's shader override text comes back from a save as the material's override:
// loaded parameters arrive without change notices, so the renderer takes it up when
// its configuration is loaded.
TEST_F(ParticleRendererTest, ASavedBlockShaderIsTheMaterialsOverrideAfterALoad) {
  const std::string shader = "shaders/materials/custom/saved_block_shader.fsh";
  for (const char* type_key : {"ParticleRendererInstanced", "ParticleRendererBlended", "ParticleRendererRibbon"}) {
    SCOPED_TRACE(type_key);
    graphtest::delete_components(project_);
    auto* node = dynamic_cast<EngineComponent*>(node_type_create(node_type_find(type_key), "Saved"));
    ASSERT_NE(node, nullptr);
    project_->components->push_back(node);
    MaterialBlock* block = nullptr;
    // The ribbon renderer is reached through its own cast, next to the one for
    // ParticleRendererNode. Whichever fits supplies the block, and the assert catches a type that
    // fits neither.
    if (auto* r = dynamic_cast<ParticleRendererNode*>(node)) block = &r->block;
    if (auto* r = dynamic_cast<particlerendererribbonfx*>(node)) block = &r->block;
    ASSERT_NE(block, nullptr);
    (*block)[MaterialSlot::Shader].text = shader;
    // The text was set without a notice, so only saving and loading can bring it to the new
    // material. Deleting the components ends the life of node and block; neither may be used after
    // this.
    const std::string saved = graph_to_text();
    graphtest::delete_components(project_);
    ASSERT_TRUE(graph_load_text(saved, "test"));
    ASSERT_EQ(project_->components->size(), 1u);
    // A new object built from the text, so its material is looked up again with the same two
    // casts.
    EngineComponent* loaded = project_->components->front();
    Material* material = nullptr;
    if (auto* r = dynamic_cast<ParticleRendererNode*>(loaded)) material = r->block.material;
    if (auto* r = dynamic_cast<particlerendererribbonfx*>(loaded)) material = r->block.material;
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->override_texts[0], shader);
  }
  graphtest::delete_components(project_);
}

TEST_F(ParticleRendererTest, DeadSlotsAndAnEmptyContainerDrawNothing) {
  auto* container = create<particlecontainerfx>("ParticleContainer", "Container");
  auto* renderer = create<particlerendererinstancedfx>("ParticleRendererInstanced", "Renderer");
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(component_connect_from_editor(renderer, renderer->particles_input, container->particles_output->id));
  // 150 slots need two groups, so dead particles are tested in both a full and a partial one.
  container->param(ContainerParam::MaxParticles)->value[0] = 150.0f;
  CvarTreeNotifyOwner(container->GetCvarTree(),
                      container->param(ContainerParam::MaxParticles));  // fresh buffers: every slot dead
  // A bright red, far above the 0.05 threshold, so a white particle drawn by mistake would show in
  // the count.
  renderer->block[MaterialSlot::Diffuse].value[0] = 1.0f;
  frame({container, renderer}, {Renderer::Geometry, Renderer::Deferred});
  DeferredContext& ctx = *context_;
  const std::vector<uint8_t> mask = covered(read_level(ctx.colour_targets[ctx.depth_index]), 0.05f);
  int total = 0;
  for (uint8_t m : mask) total += m;
  EXPECT_EQ(total, 0);
}

TEST_F(ParticleRendererTest, TheBlendedRendererAddsCameraFacingQuadsIntoTheParticleTarget) {
  auto* container = create<particlecontainerfx>("ParticleContainer", "Container");
  auto* renderer = create<particlerendererblendedfx>("ParticleRendererBlended", "Renderer");
  ASSERT_NE(renderer, nullptr);
  ASSERT_NE(renderer->block.material, nullptr);
  EXPECT_TRUE(renderer->param(ParticleRendererParam::Size)->keyable);
  ASSERT_TRUE(component_connect_from_editor(renderer, renderer->particles_input, container->particles_output->id));
  renderer->param(ParticleRendererParam::Size)->value[0] = 1.0f;
  // Each channel is a power of two, which half floats hold exactly, and so are the doubled values
  // where two quads overlap. The three differ, so swapped channels would show.
  renderer->block[MaterialSlot::Diffuse].value[0] = 0.25f;
  renderer->block[MaterialSlot::Diffuse].value[1] = 0.125f;
  renderer->block[MaterialSlot::Diffuse].value[2] = 0.0625f;
  // A alone on the left; B and C overlap by half a quad on the right.
  const std::vector<vec3> positions = {{-2.0f, 0.0f, 10.0f}, {2.0f, 0.0f, 10.0f}, {2.5f, 0.0f, 10.0f}};
  // The positions are uneven, so the buffers are filled here instead of by fill(), in the same
  // order: capacity and notice first, then the writes, with the same four-word state.
  container->param(ContainerParam::MaxParticles)->value[0] = 3.0f;
  CvarTreeNotifyOwner(container->GetCvarTree(), container->param(ContainerParam::MaxParticles));
  std::vector<float> xyz;
  std::vector<uint32_t> states;
  for (const vec3& p : positions) {
    xyz.insert(xyz.end(), {p.x, p.y, p.z});
    states.insert(states.end(), {0u, 1u << 16, 0u, 0xFFFFFFFFu});
  }
  gpu_buffer_write(container->buffers.positions, 0, xyz.size() * 4, xyz.data());
  gpu_buffer_write(container->buffers.states, 0, states.size() * 4, states.data());

  // The blended node draws only in the Deferred pass: a Shadowmap instance adds nothing.
  frame({container, renderer}, {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap});
  // Blended particles collect in a framebuffer of their own, so this test reads that one and not
  // the G-buffer target of the instanced tests.
  GFXAPI::Framebuffer* target = deferred_particles_framebuffer();
  ASSERT_NE(target, nullptr);
  const Texture* colour = target->slots[kFramebufferSlotColour0].texture;
  ASSERT_NE(colour, nullptr);
  const std::vector<uint8_t> pixels = read_level(colour);
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  // Reads all four channels at the pixel of a world point. Nothing checks the bounds, so probes
  // must project inside the image.
  auto rgb_at = [&](const vec3& p, float out[4]) {
    float x, y;
    project(p, &x, &y);
    const std::size_t at = static_cast<std::size_t>(static_cast<int>(y) * kWidth + static_cast<int>(x));
    uint16_t h[4];
    std::memcpy(h, pixels.data() + at * 8, 8);
    for (int k = 0; k < 4; ++k) out[k] = half_to_float(h[k]);
  };
  const float one[3] = {0.25f, 0.125f, 0.0625f};
  struct Probe {
    vec3 at;
    float times;  // how many quads cover it
  };
  // At size 1 a quad reaches 0.5 to each side: B covers x from 1.5 to 2.5 and C from 2.0 to 3.0.
  // So 1.75 lies in B alone, 2.25 in both and 2.8 in C alone, while 3.4 is past C and y = 0.9 is
  // above A.
  for (const Probe& probe : std::vector<Probe>{{{-2.0f, 0.0f, 10.0f}, 1.0f},
                                               {{-2.3f, 0.3f, 10.0f}, 1.0f},
                                               {{1.75f, -0.2f, 10.0f}, 1.0f},
                                               {{2.25f, 0.1f, 10.0f}, 2.0f},
                                               {{2.8f, 0.0f, 10.0f}, 1.0f},
                                               {{0.0f, 0.0f, 10.0f}, 0.0f},
                                               {{-2.0f, 0.9f, 10.0f}, 0.0f},
                                               {{3.4f, 0.0f, 10.0f}, 0.0f}}) {
    float rgba[4];
    rgb_at(probe.at, rgba);
    // The tolerance is far below 0.0625, the least a single quad adds to a channel, so a missing
    // or extra quad fails in every channel.
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(rgba[k], one[k] * probe.times, 0.004f) << "at " << probe.at.x << ", " << probe.at.y << " channel " << k;
    }
    // The composite keeps alpha x what lies behind: added light leaves it at 1.
    EXPECT_NEAR(rgba[3], 1.0f, 1e-3f) << "at " << probe.at.x << ", " << probe.at.y;
  }
}

}  // namespace
