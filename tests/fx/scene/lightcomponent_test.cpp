// The light node on the device: parameters, the first light, the light made from
// its kind, shadows and size (the replaced one destroyed after the frame), the
// copied fields, cull codes, matrices and gizmos.
#include "fx/scene/lightcomponent.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/graph/graph_file.h"
#include "engine/graph/resource_registry.h"
#include "scene_node_test_env.h"

namespace {

using scenetest::expect_vec3;

// Checks the light node by writing its parameters and then reading the Light it holds, the record
// on its output, and the render and gizmo requests of a frame. Parameters reach the node in two
// ways: a direct write to `value` or `text` has no effect on the light until `ConfigurationLoaded`
// or a later `set`, while `set` acts at once. A change that needs another light swaps the pointer
// and leaves the old light pending until the frame advances. Tests therefore fetch `light()` again
// after such a change and advance frames before counting pending lights. The listener stands in
// for a consumer and records what it could see at the moment it was told.
class Listener : public EngineComponent {
 public:
  Listener() : EngineComponent(9, "listener") { pin = component_add_input(this, "fx", {6}, 1); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Reads the record inside the callback, not afterwards, so `seen` shows whether the new light
  // was already published when the consumer was notified. The static_cast relies on the pin
  // accepting only type 6, the type whose record is a LightResource, and `connections[0]` needs
  // the pin to be connected.
  void OnInputChanged(int id) override {
    changed.push_back(id);
    auto* record = static_cast<LightResource*>(output_data_by_pin_id(pin->connections[0]));
    seen.push_back(record ? record->light : nullptr);
  }
  InputPin* pin = nullptr;
  std::vector<int> changed;
  std::vector<Light*> seen;
};

class LightNodeTest : public SceneNodeGpuTest {
 protected:
  // Gives nullptr when the created node is of another class; the first test asserts on that.
  lightcomponent* light_node(const std::string& name) {
    return dynamic_cast<lightcomponent*>(create("Light", name));
  }
};

TEST_F(LightNodeTest, ANewNodePublishesAPointLightWithoutShadows) {
  lightcomponent* node = light_node("Lamp");
  ASSERT_NE(node, nullptr);
  // Row and parameter order: scene_node_table_test.
  struct Row {
    const char* name;
    float value;
    bool keyable;
  };
  const Row rows[] = {{"type", 1, false},          {"shadowmap resolution", 2, false}, {"culling", 2, false},
                      {"position", 0, true},       {"rotation", 0, true},              {"dimensions", 200, true},
                      {"color", 1, false},         {"intensity", 100, true},           {"roughness modifier", 1, false},
                      {"range", 200, true},        {"range near", 0.1f, true},         {"fov", 90, true},
                      {"area", 0, false},          {"shadowcasting", 0, true},         {"volumetric", 0, false},
                      {"projected image", 0, false}, {"projected image intensity", 1, true}, {"excluded tags", 0, false}};
  for (const Row& row : rows) {
    Cvar* c = param(node, row.name);
    ASSERT_NE(c, nullptr) << row.name;
    // Only the first component is compared, so the 200 of "dimensions" or the 0 of "position" says
    // nothing about the components after it.
    EXPECT_FLOAT_EQ(c->value[0], row.value) << row.name;
    EXPECT_EQ(c->keyable, row.keyable) << row.name;
  }
  EXPECT_FALSE(param(node, "color")->has_alpha);
  EXPECT_EQ(param(node, "projected image")->resource_type, 15);

  ASSERT_EQ(node->static_outputs.size(), 1u);
  EXPECT_EQ(node->static_outputs[0]->name, "light");
  EXPECT_EQ(node->static_outputs[0]->type, 6);
  auto* record = dynamic_cast<LightResource*>(node->static_outputs[0]->record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Lamp/light");
  EXPECT_EQ(record->type, 6);
  ASSERT_NE(record->light, nullptr);
  // The first light is a point light although "type" is 1, which stands for a spot light once the
  // parameters are applied. `ConfigurationLoaded` therefore replaces this light on a new node.
  EXPECT_EQ(record->light->type, LightType::Point);
  EXPECT_FLOAT_EQ(record->light->far_plane, 200.0f);
  EXPECT_EQ(record->light->casts_shadows, 0);
  // A point light keeps its shadows in its face lights, so an empty list has to be checked as well
  // as the flag.
  EXPECT_TRUE(record->light->face_light_list.empty());
  EXPECT_EQ(record->light->owner, node);
  EXPECT_EQ(node->static_inputs[0]->name, "target obj");
  EXPECT_EQ(node->static_inputs[0]->accepted_types, std::vector<int32_t>{4});
}

// All cases run on one node, so each also tests the change from the kind, size and shadow flag of
// the case before it.
TEST_F(LightNodeTest, TheLightFollowsKindShadowsAndSize) {
  struct Case {
    float type, resolution, shadows;
    LightType kind;
    uint32_t size;
    bool face_lights;
  };
  // The map size is 512 doubled once per resolution step: 0 gives 512, 1 gives 1024, 2 gives 2048.
  // The 9 is held at step 4, which gives 8192. A "type" of 7 falls back to a point light, and 1.6
  // counts as 1, a spot light.
  const Case cases[] = {
      {1, 2, 0, LightType::Spot, 2048, false},       {1, 0, 1, LightType::Spot, 512, false},
      {2, 1, 1, LightType::Directional, 1024, false}, {0, 0, 1, LightType::Point, 512, true},
      {0, 2, 0, LightType::Point, 2048, false},      {7, 0, 0, LightType::Point, 512, false},  // beyond the list
      {1.6f, 9, 0, LightType::Spot, 8192, false},    // truncated kind, clamped size
  };
  lightcomponent* node = light_node("Lamp");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.resolution << " " << c.shadows);
    param(node, "type")->value[0] = c.type;
    param(node, "shadowmap resolution")->value[0] = c.resolution;
    param(node, "shadowcasting")->value[0] = c.shadows;
    // The three values above were written without telling the node, so this one call applies them
    // together.
    node->ConfigurationLoaded();
    const Light* light = node->light();
    EXPECT_EQ(light->type, c.kind);
    EXPECT_EQ(light->shadow_map_size[0], c.size);
    EXPECT_EQ(light->shadow_map_size[1], c.size);
    // A point light with shadows has six face lights, one for each side of a cube; the other
    // combinations have none.
    EXPECT_EQ(light->face_light_list.size(), c.face_lights ? 6u : 0u);
    if (c.kind != LightType::Point) {
      EXPECT_EQ(light->casts_shadows, c.shadows > 0.5f ? 1 : 0);
      EXPECT_EQ(light->shadow_targets[0] != nullptr, c.shadows > 0.5f) << "shadow target";
    }
    for (const Light* face : light->face_light_list) {
      EXPECT_EQ(face->casts_shadows, 1);
      EXPECT_FLOAT_EQ(face->far_plane, 200.0f);
    }
    EXPECT_EQ(light->owner, node);
    EXPECT_EQ(node->static_outputs[0]->record, node->record.get());
    // Lets the light replaced by this case be destroyed before the next case replaces another.
    gputest::advance_frames(1);
  }
}

TEST_F(LightNodeTest, AReplacedLightIsDestroyedOnlyAfterTheFrameAndConsumersAreTold) {
  lightcomponent* node = light_node("Lamp");
  node->ConfigurationLoaded();
  // Loading the configuration swapped the first point light for a spot light. Advancing the frame
  // clears that one, so the count of 1 further down belongs to the "type" change alone.
  gputest::advance_frames(1);
  ASSERT_EQ(light_pending_destruction_count(), 0u);
  auto* listener = add(new Listener);
  input_connections_set(listener->pin, {node->output->id});

  Light* before = node->light();
  // The name marks the old light: reading it back after the swap shows that the object still
  // exists. Once the frame advances, `before` must not be read again.
  before->name = "before";
  set(node, "type", {2});
  Light* after = node->light();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->type, LightType::Directional);
  EXPECT_EQ(listener->changed, std::vector<int>{listener->pin->id});
  EXPECT_EQ(listener->seen, std::vector<Light*>{after}) << "the consumer sees the new light";
  EXPECT_EQ(light_pending_destruction_count(), 1u);
  EXPECT_EQ(before->name, "before") << "still alive in the frame it was replaced";

  // Other parameters change the light in place.
  set(node, "intensity", {5});
  EXPECT_EQ(node->light(), after);
  EXPECT_FLOAT_EQ(after->intensity, 5.0f);
  // A change made in place still notifies consumers: one call came from "type" and one from
  // "intensity".
  EXPECT_EQ(listener->changed.size(), 2u);

  gputest::advance_frames(1);
  EXPECT_EQ(light_pending_destruction_count(), 0u);
}

// A keyed "shadowcasting", "type" or "shadowmap resolution" tells the node every
// frame its value moves; only a value that asks for another kind, shadow flag or
// (with shadows) map size makes a new light and new shadow maps.
TEST_F(LightNodeTest, OnlyARealChangeOfKindShadowsOrSizeMakesANewLight) {
  struct Step {
    const char* name;
    float value;
    bool remade;
  };
  // The steps build on each other, starting from a spot light with shadows at resolution step 2.
  // 0.7 and 0.9 both lie above the 0.5 threshold, 2.6 still counts as 2 and 1.5 as 1, so nothing
  // is remade. 0.2 turns shadows off, and the move to 4.0 then has no maps to affect. After 1.0
  // turns them on again, 4.9 still counts as 4. Reordering or removing a step changes what the
  // later ones expect.
  const Step steps[] = {
      {"shadowcasting", 0.7f, false},        {"shadowcasting", 0.9f, false},
      {"shadowmap resolution", 2.6f, false}, {"type", 1.5f, false},
      {"shadowcasting", 0.2f, true},         {"shadowmap resolution", 4.0f, false},  // no maps to resize
      {"shadowcasting", 1.0f, true},         {"shadowmap resolution", 4.9f, false},
      {"type", 2.0f, true},                  {"type", 2.99f, false},
      {"type", 0.0f, true},                  {"shadowcasting", 0.6f, false},  // a point light's face maps
      {"shadowmap resolution", 1.0f, true},
  };
  lightcomponent* node = light_node("Lamp");
  param(node, "type")->value[0] = 1;
  param(node, "shadowmap resolution")->value[0] = 2;
  param(node, "shadowcasting")->value[0] = 1;
  node->ConfigurationLoaded();
  gputest::advance_frames(1);
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.name << " " << step.value);
    const Light* before = node->light();
    set(node, step.name, {step.value});
    // Comparing addresses is reliable here because a replaced light is still pending, so the new
    // one cannot have taken over its address.
    EXPECT_EQ(node->light() != before, step.remade);
    EXPECT_EQ(light_pending_destruction_count(), step.remade ? 1u : 0u);
    // After each step the node's light must already satisfy its parameters, including a resolution
    // changed while shadows were off; otherwise the next notification would remake it.
    EXPECT_FALSE(light_node_needs_new_light(node));
    gputest::advance_frames(1);
  }
}

TEST_F(LightNodeTest, ParametersAreCopiedIntoTheLight) {
  lightcomponent* node = light_node("Lamp");
  node->ConfigurationLoaded();
  set(node, "color", {0.2f, 0.4f, 0.6f, 0.9f});
  set(node, "fov", {40});
  set(node, "position", {1, 2, 3});
  set(node, "rotation", {10, 20, 30});
  set(node, "dimensions", {3, 4, 5});
  set(node, "roughness modifier", {2});
  set(node, "volumetric", {1});
  set(node, "range near", {0.5f});
  set(node, "range", {300});
  set(node, "projected image intensity", {7});
  // `set` passes numbers only, so the text is written first and the `set` with no values just
  // tells the node about it.
  param(node, "excluded tags")->text = "ground";
  set(node, "excluded tags", {});
  const Light* light = node->light();
  EXPECT_FLOAT_EQ(light->colour.x, 0.2f);
  EXPECT_FLOAT_EQ(light->colour.z, 0.6f);
  EXPECT_EQ(light->colour.w, 0.0f) << "alpha is always 0";
  EXPECT_FLOAT_EQ(light->fov, 40.0f);
  expect_vec3(light->position, {1, 2, 3}, "position");
  expect_vec3(light->rotation, {10, 20, 30}, "rotation");
  EXPECT_FLOAT_EQ(light->area_size.x, 3.0f);
  EXPECT_FLOAT_EQ(light->area_size.y, 4.0f);
  EXPECT_FLOAT_EQ(light->roughness_modifier, 2.0f);
  EXPECT_EQ(light->volumetric, 1);
  EXPECT_FLOAT_EQ(light->near_plane, 0.5f);
  EXPECT_FLOAT_EQ(light->far_plane, 300.0f);
  EXPECT_FLOAT_EQ(light->projected_image_intensity, 7.0f);
  EXPECT_EQ(light->excluded_tags, "ground");
  EXPECT_EQ(light->projected_image, nullptr);

  // Cull codes: None 2, Front 0, Back 1; a larger value leaves the mode.
  const std::pair<float, int32_t> culls[] = {{0, 2}, {1, 0}, {2, 1}, {1.5f, 0}, {5, 0}};
  for (const auto& [value, code] : culls) {
    set(node, "culling", {value});
    EXPECT_EQ(node->light()->cull_mode, code) << value;
  }

  // A directional light: fov 0, extents from "dimensions".
  set(node, "type", {2});
  // The "fov" of 40 set earlier is ignored for this kind. The light is fetched again because the
  // "type" change replaced the one `light` points to.
  EXPECT_EQ(node->light()->fov, 0.0f);
  EXPECT_FLOAT_EQ(node->light()->directional_extents.x, 3.0f);
  EXPECT_FLOAT_EQ(node->light()->directional_extents.y, 4.0f);

  // A texture resource of the project is projected; another type is not.
  TextureResource* texture = registry_add_texture(project_->registry, "tex", nullptr);
  ASSERT_NE(texture, nullptr);
  texture->texture = reinterpret_cast<Texture*>(&texture->path);  // any non-null address; never dereferenced
  param(node, "projected image")->text = "tex";
  set(node, "projected image", {});
  EXPECT_EQ(node->light()->projected_image, texture->texture);
  param(node, "projected image")->text = "nothing";
  set(node, "projected image", {});
  // A name that finds no texture must clear the pointer, not leave the previous texture projected.
  EXPECT_EQ(node->light()->projected_image, nullptr);
}

TEST_F(LightNodeTest, MatrixAndGizmoFollowTheKind) {
  lightcomponent* node = light_node("Lamp");
  node->ConfigurationLoaded();
  set(node, "position", {0, 10, 0});
  set(node, "dimensions", {6, 8, 0});
  struct Case {
    float type, area;
    int32_t mode;
    float bounds[6];
  };
  const float f = 200.0f;
  // Width of the spot cone at its far end, using half of the default 90 degree fov: 2 x 200 x
  // tan(45) = 400, so its bounds run from -200 to 200 across.
  const float d = 2.0f * f * std::tan(45.0f * kDegToRad);
  // The point light's box spans its range in total, 100 to each side. The directional box takes
  // half of "dimensions", 3 and 4, and runs 200 deep. The area light has a unit box because its
  // size is already in the matrix.
  const Case cases[] = {
      {0, 0, 1, {-f / 2, -f / 2, -f / 2, f / 2, f / 2, f / 2}},
      {1, 0, 2, {-d / 2, -d / 2, 0, d / 2, d / 2, f}},
      {2, 0, 0, {-3, -4, 0, 3, 4, f}},
      {1, 1, 0, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " area " << c.area);
    ui_requests().clear();  // only this case's requests
    set(node, "type", {c.type});
    set(node, "area", {c.area});
    frame({node}, {Renderer::Shadowmap, Renderer::Geometry});
    // Two passes are drawn, yet the node may ask for its gizmo only once per frame.
    ASSERT_EQ(ui_requests().size(), 1u);
    const UiRequest& gizmo = ui_requests().front();
    EXPECT_EQ(gizmo.mode, c.mode);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(gizmo.bounds[i], c.bounds[i], 1e-3f) << i;
    // Element 7 holds the y translation, here the 10 from "position".
    EXPECT_FLOAT_EQ(gizmo.world_matrix.m[7], 10.0f);
    // The area light's matrix is scaled by its size; "dimensions" is then its scale.
    const Matrix& m = list_.requests[0].transform;
    Cvar *p = nullptr, *r = nullptr, *s = nullptr;
    node->GetTransformCvars(&p, &r, &s);
    EXPECT_EQ(p, param(node, "position"));
    if (c.area > 0.5f) {
      // The node has no rotation here, so the diagonal holds the bare scale, 6 and 8 from
      // "dimensions".
      EXPECT_FLOAT_EQ(m.m[0], 6.0f);
      EXPECT_FLOAT_EQ(m.m[5], 8.0f);
      EXPECT_EQ(s, param(node, "dimensions"));
    } else {
      EXPECT_FLOAT_EQ(m.m[0], 1.0f);
      // Without an area light, "dimensions" is not a scale, so no scale parameter may be offered
      // for editing.
      EXPECT_EQ(s, nullptr);
    }
  }
  node->SetSelected(true);
  EXPECT_EQ(node->light()->selected, 1);
}

TEST_F(LightNodeTest, ALoadedGraphMakesTheSavedLight) {
  lightcomponent* node = light_node("Lamp");
  // These values are written without telling the node, so its own light never takes them on. The
  // loaded node has to build its light from the saved parameters alone.
  param(node, "type")->value[0] = 2;
  param(node, "shadowcasting")->value[0] = 1;
  param(node, "shadowmap resolution")->value[0] = 0;
  param(node, "range")->value[0] = 333;
  const std::string text = graph_to_text();
  // Deletes the original, so the single component counted below is the loaded one; `node` must not
  // be used after this.
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test")) << log_.text();
  ASSERT_EQ(project_->components->size(), 1u);
  auto* loaded = dynamic_cast<lightcomponent*>(project_->components->front());
  ASSERT_NE(loaded, nullptr) << "a lightcomponent, not a kept component";
  EXPECT_EQ(loaded->light()->type, LightType::Directional);
  EXPECT_EQ(loaded->light()->casts_shadows, 1);
  EXPECT_EQ(loaded->light()->shadow_map_size[0], 512u);
  EXPECT_FLOAT_EQ(loaded->light()->far_plane, 333.0f);
  EXPECT_EQ(loaded->static_outputs[0]->record, loaded->record.get());
}

}  // namespace
