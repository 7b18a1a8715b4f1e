// The material node: its parameters and record, which block fields a linked
// renderer block takes from it under each override switch, when it tells the
// renderers to re-read it, renaming, the export to a material file, and a mesh
// renderer drawing with a linked node's values.
#include "fx/scene/materialnode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/transient_pools.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/scene_nodes.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/data.h"
#include "system/process_state.h"

namespace {

// Counts the records the registry's modified listeners are told about.
class CountingListener : public ResourceModifiedListener {
 public:
  // Appends each pointer as it comes, repeats included, so the size of the list is the number of
  // notifications. The records belong to their nodes and must not be read through here once a node
  // is deleted.
  void OnResourceModified(Resource* record) override { seen.push_back(record); }
  std::vector<Resource*> seen;
};

// Nodes go into the project's component list, while the geometry and objects made here are owned
// by the fixture. A test can clear the listener right before the change it measures, so that
// notifications caused by its own preparation do not count.
class MaterialNodeTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // The ASSERT lines leave SetUp early, so no test runs against missing shaders or without the
    // root materials; a node's variant is made from the root "flat".
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    ASSERT_GT(materials_create_builtin_roots(), 0);
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    register_scene_nodes();
    registry_add_modified_listener(current_registry(), &listener_);
    // Draw indices are handed out from this counter; starting at 1 lets the drawing test expect
    // its first surface at index 1.
    frame_draw_count() = 1;
  }
  // The order matters: the device goes idle first, then the nodes go, then the objects, and last
  // the geometries those objects were created from. The base class tears down its own state only
  // after that.
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    for (Object* o : objects_) delete o;
    for (GeometryInformation* g : geometries_) geometry_destroy(g);
    gputest::advance_frames(2);
    RenderTest::TearDown();
  }

  // Returns null when the created node is not a materialnode, hence the null check in the tests.
  // On success the project's list holds the node, and TearDown deletes it through that list.
  materialnode* material(const std::string& name) {
    auto* node = dynamic_cast<materialnode*>(node_type_create(node_type_find("Material"), name));
    if (node) project_->components->push_back(node);
    return node;
  }
  // The pins are added by hand because creation by type alone does not go through the graph's own
  // steps here. The structure change is announced only once the node is in the component list.
  meshrendererfx* renderer(const std::string& name) {
    auto* node = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), name));
    if (node) {
      component_add_child_input(node);
      component_add_entity_output(node);
      project_->components->push_back(node);
      graph_structure_changed();
    }
    return node;
  }
  // Imitates an edit in the editor. Only as many components as given are written, so an empty list
  // leaves the numbers alone; a null text leaves the text alone, while "" clears it. With neither,
  // the call is a plain button press. There is no bounds check on the values.
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values,
                  const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    if (text) cvar->text = text;
    // The lines above write straight into the parameter, so the owner learns of the change from
    // this call alone. It is made even when nothing was written, which is what makes buttons work.
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // Five separate edits, each with its own notification, so a caller that counts notifications has
  // to clear the listener afterwards.
  static void switches(materialnode* node, float properties, float color, float textures, float mapping,
                       float shader) {
    set(node, "Override Properties", {properties});
    set(node, "Override Color", {color});
    set(node, "Override Textures", {textures});
    set(node, "Override Texture Mapping", {mapping});
    set(node, "Override Shader", {shader});
  }
  // A one-surface object (one triangle) registered under the name.
  void register_object(const std::string& name) {
    GeometryInformation* g = geometry_create(3, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords)});
    ASSERT_NE(g, nullptr);
    geometries_.push_back(g);
    g->surfaces[0]->name = "S0";
    surface_add_triangle(g->surfaces[0], 0, 1, 2);
    Object* o = object_create(g);
    objects_.push_back(o);
    // A list of one object means a single level of detail. The fixture keeps its own pointer for
    // the deletion in TearDown.
    current_registry_add_object_resource(name, std::vector<Object*>{o});
  }
  // Notifications since the listener was last cleared, for whichever records they came.
  int notifications() const { return static_cast<int>(listener_.seen.size()); }

  Project* project_ = nullptr;
  CountingListener listener_;
  std::vector<Object*> objects_;
  std::vector<GeometryInformation*> geometries_;
};

TEST_F(MaterialNodeTest, AFreshNodeHasItsParametersOutputAndRegisteredRecord) {
  materialnode* node = material("Mat");
  ASSERT_NE(node, nullptr);
  // Row, parameter order and keyable flags: scene_node_table_test.
  for (int32_t row : {MaterialRow::OverrideProperties, MaterialRow::OverrideColor, MaterialRow::OverrideTextures,
                      MaterialRow::OverrideTextureMapping, MaterialRow::OverrideShader}) {
    const Cvar* c = node->param(row);
    EXPECT_EQ(c->value[0], 1.0f) << c->name;
  }
  EXPECT_TRUE(node->static_inputs.empty());
  ASSERT_EQ(node->outputs.size(), 1u);
  EXPECT_EQ(node->outputs[0]->name, "mat");
  // The output publishes the node's own record, not a copy, so whoever holds the pin's record sees
  // later changes to it.
  EXPECT_EQ(node->outputs[0]->record, node->record.get());

  const MaterialResource& r = *node->record;
  EXPECT_EQ(r.type, 17);
  EXPECT_EQ(r.name, "Material Nodes/Mat");
  // The record points at the live block; edits to the node's parameters are therefore visible
  // through the record without being copied over.
  EXPECT_EQ(r.block, &node->block);
  EXPECT_EQ(r.override_textures + r.override_texture_mapping + r.override_properties + r.override_color +
                r.override_shader,
            5);
  EXPECT_EQ(registry_find(current_registry(), "Material Nodes/Mat"), node->record.get());
  ASSERT_NE(node->block.material, nullptr) << "a variant of \"flat\"";
  // A private variant lets the node carry its own shader text without changing the root that other
  // materials share.
  EXPECT_NE(node->block.material, findRootMaterial("flat")) << "its own variant, not the root";
  EXPECT_EQ(node->block.material->name, "flat");
  EXPECT_EQ(node->notification_countdown, 0);

  // Deleting the node takes its record out of the registry.
  project_->components->pop_back();
  // The node was taken off the component list first, otherwise TearDown would delete it a second
  // time. The reference r is dead from here on, so the check below goes by name.
  delete node;
  EXPECT_EQ(registry_find(current_registry(), "Material Nodes/Mat"), nullptr);
}

// Which of a renderer block's uploaded fields come from the linked node under
// each switch; the fields outside the five groups always stay the renderer's own.
TEST_F(MaterialNodeTest, EachOverrideSwitchTakesItsGroupFromTheLinkedNode) {
  // Made-up addresses: the test only compares these pointers and never reads through them. They
  // differ so that the result tells which side a texture came from.
  Texture* const node_texture = reinterpret_cast<Texture*>(uintptr_t{0x1000});
  Texture* const own_texture = reinterpret_cast<Texture*>(uintptr_t{0x2000});
  registry_add_texture(current_registry(), "node.png", node_texture);
  registry_add_texture(current_registry(), "own.png", own_texture);

  materialnode* node = material("Mat");
  ASSERT_NE(node, nullptr);
  using namespace MaterialSlot;
  // Gives the slots of one block telling values around a base v. With v = 0.5 diffuse is 0.5,
  // emissive 0.51 and triplanar scale 0.52; with v = 0.25 they are 0.25, 0.26 and 0.27. A value
  // from the wrong block or the wrong colour slot is thus noticed.
  auto fill = [](MaterialBlock& b, float v, const char* texture, const char* shader) {
    for (int i = 0; i < 3; ++i) {
      b[Diffuse].value[i] = v;
      b[Emissive].value[i] = v + 0.01f;
      b[TriplanarScale].value[i] = v + 0.02f;
    }
    for (int32_t slot : {Transparency, Roughness, Metalness, NormalFactor, EmissiveFactor, TemporalAccumulation,
                         ShadowmapBias}) {
      // The slot number goes into the value, so two scalar fields exchanged by mistake do not
      // compare equal.
      b[slot].value[0] = v + 0.001f * static_cast<float>(slot);
    }
    for (int32_t slot : {AlbedoTexture, EmissiveTexture, NormalTexture, MetalicRoughnessTexture}) {
      b[slot].text = texture;
    }
    b[MaterialSlot::Shader].text = shader;
  };
  fill(node->block, 0.5f, "node.png", "// node shader");
  // The mode and the flags are set to opposite values on the two sides, 2 against 0 and 1 against
  // 0, because an equal value could not show where it was taken from.
  node->block[TextureMappingMode].value[0] = 2.0f;
  for (int32_t slot : {Flat, Reflective, Ssr, Doublesided}) node->block[slot].value[0] = 1.0f;
  for (int32_t slot : {Visible, TerminateRaytracing}) node->block[slot].value[0] = 0.0f;

  MaterialBlock own;
  // The reset has to come before the fill, which sets only some of the slots and relies on the
  // rest having their defaults.
  material_block_reset(&own, 1);
  fill(own, 0.25f, "own.png", "// own shader");
  own[TextureMappingMode].value[0] = 0.0f;
  for (int32_t slot : {Flat, Reflective, Ssr, Doublesided}) own[slot].value[0] = 0.0f;
  for (int32_t slot : {Visible, TerminateRaytracing}) own[slot].value[0] = 1.0f;
  // The link is nothing but this text: it must equal the record's name, "Material Nodes/" followed
  // by the node's name.
  own[MaterialOverride].text = "Material Nodes/Mat";

  struct Case {
    float properties, color, textures, mapping, shader;
  };
  // All off, each switch alone, then all on. The single rows show that a switch moves its own
  // group and no other: with {0, 1, 0, 0, 0} diffuse is the node's 0.5 while roughness remains the
  // renderer's.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0},
      {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, {1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "properties " << c.properties << " color " << c.color << " textures "
                                      << c.textures << " mapping " << c.mapping << " shader " << c.shader);
    switches(node, c.properties, c.color, c.textures, c.mapping, c.shader);
    SurfaceMaterialProperties r;
    // The same block is uploaded in each case, so the node's values must not be written back into
    // it; after the colour case, diffuse would otherwise still be 0.5 where the next case expects
    // 0.25.
    material_block_upload(7, own, &r);
    auto pick = [](float on, float from_node, float from_own) { return on > 0.5f ? from_node : from_own; };
    EXPECT_EQ(r.component_uuid, 7u);
    // Colours.
    EXPECT_FLOAT_EQ(r.diffuse[0], pick(c.color, 0.5f, 0.25f));
    EXPECT_FLOAT_EQ(r.emissive[2], pick(c.color, 0.51f, 0.26f));
    // Properties.
    EXPECT_FLOAT_EQ(r.transparency, pick(c.properties, node->block[Transparency].value[0], own[Transparency].value[0]));
    EXPECT_FLOAT_EQ(r.roughness, pick(c.properties, node->block[Roughness].value[0], own[Roughness].value[0]));
    EXPECT_FLOAT_EQ(r.metalness, pick(c.properties, node->block[Metalness].value[0], own[Metalness].value[0]));
    EXPECT_FLOAT_EQ(r.emissive_factor,
                    pick(c.properties, node->block[EmissiveFactor].value[0], own[EmissiveFactor].value[0]));
    // The node has these four flags at 1 and the renderer at 0, so the expected flag is the switch
    // itself.
    for (uint8_t v : {r.flat, r.reflective, r.ssr, r.doublesided}) EXPECT_EQ(v, c.properties > 0.5f ? 1 : 0);
    // Texture mapping.
    EXPECT_FLOAT_EQ(r.normal_factor, pick(c.mapping, node->block[NormalFactor].value[0], own[NormalFactor].value[0]));
    EXPECT_EQ(r.texture_mapping_mode, c.mapping > 0.5f ? 2 : 0);
    EXPECT_FLOAT_EQ(r.triplanar_scale[1], pick(c.mapping, 0.52f, 0.27f));
    // Textures.
    Texture* const expected = c.textures > 0.5f ? node_texture : own_texture;
    for (Texture* t : {r.albedo_texture, r.emissive_texture, r.normal_texture, r.metallic_roughness_texture}) {
      EXPECT_EQ(t, expected);
    }
    // Shader.
    EXPECT_EQ(material_block_shader_name(own), c.shader > 0.5f ? "// node shader" : "// own shader");
    // Always the renderer's own.
    EXPECT_FLOAT_EQ(r.temporal_accumulation, own[TemporalAccumulation].value[0]);
    EXPECT_FLOAT_EQ(r.shadowmap_bias, own[ShadowmapBias].value[0]);
    // The node holds 0 for this flag and the next, so a 1 in the case with all switches on proves
    // that neither is taken from it.
    EXPECT_EQ(r.visible, 1);
    EXPECT_EQ(r.terminate_raytracing, 1);
  }
}

// Each row changes one parameter on a new node. An ordinary edit is passed on at once only while
// the shader switch is on; the update button and the shader switch itself notify in either state,
// including the change that turns the switch off.
TEST_F(MaterialNodeTest, ChangesNotifyAtOnceOnlyForTheButtonsTheShaderSwitchOrWhileItIsOn) {
  struct Case {
    float override_shader;  // before the change
    const char* parameter;
    std::vector<float> value;
    const char* text;
    int notified;
  };
  const std::vector<Case> cases = {
      {1, "diffuse", {0.3f, 0.3f, 0.3f}, nullptr, 1},
      {1, "albedo texture", {}, "a.png", 1},
      {1, "Override Color", {0}, nullptr, 1},
      {0, "diffuse", {0.3f, 0.3f, 0.3f}, nullptr, 0},
      {0, "albedo texture", {}, "a.png", 0},
      {0, "Override Color", {0}, nullptr, 0},
      {0, "Trigger Resource Update", {}, nullptr, 1},
      {1, "Trigger Resource Update", {}, nullptr, 1},
      {0, "Override Shader", {1}, nullptr, 1},
      {1, "Override Shader", {0}, nullptr, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parameter << " with override shader " << c.override_shader);
    // The running number gives each node, and so each record, a name of its own in the registry;
    // the earlier nodes stay alive until TearDown.
    materialnode* node = material("Mat" + std::to_string(k++));
    ASSERT_NE(node, nullptr);
    set(node, "Override Shader", {c.override_shader});
    // Setting the shader switch notifies by itself, as the last two rows show, so that preparation
    // must be dropped before the measured change.
    listener_.seen.clear();
    set(node, c.parameter, c.value, c.text);
    EXPECT_EQ(notifications(), c.notified);
    for (Resource* r : listener_.seen) EXPECT_EQ(r, node->record.get());
    // None of these edits starts the delayed notification; that is left to an edit of the shader
    // text and to loading.
    EXPECT_EQ(node->notification_countdown, 0);
  }
}

// A shader edit waits 50 updates and a load waits one, and the delayed notification comes in
// addition to the immediate one. With the switch on, a shader edit therefore gives 1 at once and 2
// in the end.
TEST_F(MaterialNodeTest, TheCountdownNotifiesOnceWhenItRunsOut) {
  struct Case {
    const char* what;  // "shader": an edit of the shader text; "loaded": the saved parameters applied
    float override_shader;
    int start;       // the countdown afterwards
    int at_once;     // notifications at the change itself
  };
  const std::vector<Case> cases = {
      {"shader", 0, 50, 0},
      {"shader", 1, 50, 1},
      {"loaded", 0, 1, 0},
      {"loaded", 1, 1, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " with override shader " << c.override_shader);
    materialnode* node = material("Mat" + std::to_string(k++));
    ASSERT_NE(node, nullptr);
    set(node, "Override Shader", {c.override_shader});
    listener_.seen.clear();
    const std::string text = "// shader " + std::to_string(k);
    if (std::string(c.what) == "shader") {
      set(node, "shader", {}, text.c_str());
    } else {
      // Written directly, without telling the owner, as a load does before it calls
      // ConfigurationLoaded. Going through set would start the countdown at 50 instead of 1.
      node->block[MaterialSlot::Shader].text = text;
      node->ConfigurationLoaded();
    }
    EXPECT_EQ(node->notification_countdown, c.start);
    EXPECT_EQ(notifications(), c.at_once);
    ASSERT_NE(node->block.material, nullptr);
    // The variant receives the text at the change itself; only the notification is delayed.
    EXPECT_EQ(node->block.material->override_texts[0].empty(), false) << "the variant follows the shader text";
    // Runs start - 1 updates, leaving the countdown at 1: 49 calls for a start of 50, none at all
    // for a start of 1.
    for (int i = 1; i < c.start; ++i) {
      node->Process(nullptr, Timestep{});
    }
    EXPECT_EQ(notifications(), c.at_once) << "nothing before the countdown runs out";
    EXPECT_EQ(node->notification_countdown, 1);
    // The step from 1 to 0 is the one that notifies. At 0 further updates do nothing, which the
    // loop below checks.
    node->Process(nullptr, Timestep{});
    EXPECT_EQ(node->notification_countdown, 0);
    EXPECT_EQ(notifications(), c.at_once + 1);
    for (int i = 0; i < 5; ++i) node->Process(nullptr, Timestep{});
    EXPECT_EQ(notifications(), c.at_once + 1) << "once only";
  }
}

// The parameters are floats but the record holds 0 or 1, split around one half: 0.4 becomes 0 and
// 0.6 becomes 1. They are written without a notification, so ConfigurationLoaded alone has to
// carry them over; the two untouched switches stay at 1.
TEST_F(MaterialNodeTest, LoadedSwitchesReachTheRecord) {
  materialnode* node = material("Mat");
  ASSERT_NE(node, nullptr);
  node->param(MaterialRow::OverrideColor)->value[0] = 0.0f;
  node->param(MaterialRow::OverrideTextures)->value[0] = 0.4f;
  node->param(MaterialRow::OverrideShader)->value[0] = 0.6f;
  node->ConfigurationLoaded();
  const MaterialResource& r = *node->record;
  EXPECT_EQ(r.override_color, 0);
  EXPECT_EQ(r.override_textures, 0);
  EXPECT_EQ(r.override_shader, 1);
  EXPECT_EQ(r.override_properties, 1);
  EXPECT_EQ(r.override_texture_mapping, 1);
}

TEST_F(MaterialNodeTest, RepublishingUsesTheNewNameOnly) {
  materialnode* node = material("Old");
  ASSERT_NE(node, nullptr);
  MaterialBlock linked;
  material_block_reset(&linked, 1);
  linked[MaterialSlot::MaterialOverride].text = "Material Nodes/Old";
  ASSERT_EQ(material_block_linked_record(linked), node->record.get());

  // Changing the name does not move the record; RepublishOutputs has to follow. The record object
  // stays the same and is found under the new name alone.
  node->name = "New";
  node->RepublishOutputs();
  EXPECT_EQ(node->record->name, "Material Nodes/New");
  EXPECT_EQ(registry_find(current_registry(), "Material Nodes/New"), node->record.get());
  EXPECT_EQ(registry_find(current_registry(), "Material Nodes/Old"), nullptr);
  // The link is looked up by text, so a renderer still holding the old name gets null, not the
  // renamed record, until its text is updated.
  EXPECT_EQ(material_block_linked_record(linked), nullptr) << "the old text no longer finds it";
  linked[MaterialSlot::MaterialOverride].text = "Material Nodes/New";
  EXPECT_EQ(material_block_linked_record(linked), node->record.get());
}

TEST_F(MaterialNodeTest, TheExportWritesTheBranchAndLoadsBack) {
  testenv::TempDir out;
  materialnode* a = material("Mat");
  ASSERT_NE(a, nullptr);
  set(a, "diffuse", {0.1f, 0.2f, 0.3f});
  set(a, "roughness", {0.75f});
  set(a, "albedo texture", {}, "textures/a.png");
  set(a, "shader", {}, "// exported");
  set(a, "Override Color", {0.0f});

  EXPECT_EQ(material_node_export_file_name(a), "Mat.mat.json");
  const std::string path = (out.path() / "Mat.mat.json").string();
  ASSERT_TRUE(material_node_export(a, path));
  const std::string text = testenv::read_text_file(path);
  // The file is exactly the tree's JSON text, which is why the same string can be applied to the
  // branch further down.
  EXPECT_EQ(text, CvarTreeToJsonString(a->GetCvarTree()));
  EXPECT_NE(text.find("\"branch_name\":\"Mat\""), std::string::npos);
  std::size_t files = 0;
  // Adds one for each regular file; the directory started empty, so anything beyond the export
  // itself would raise the count.
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file left behind";

  // Edited afterwards, then the file is applied to the node's branch again.
  set(a, "diffuse", {0.9f, 0.9f, 0.9f});
  set(a, "roughness", {0.05f});
  set(a, "albedo texture", {}, "");
  set(a, "shader", {}, "// edited");
  set(a, "Override Color", {1.0f});
  // Passing the node's own tree makes the load overwrite its existing parameters. All of them were
  // edited in between, so the values checked next can only come from the file.
  ASSERT_NE(CvarTreeFromJson(text, kCvarGiven, a->GetCvarTree(), path), nullptr);
  EXPECT_FLOAT_EQ(a->block[MaterialSlot::Diffuse].value[1], 0.2f);
  EXPECT_FLOAT_EQ(a->block[MaterialSlot::Roughness].value[0], 0.75f);
  EXPECT_EQ(a->block[MaterialSlot::AlbedoTexture].text, "textures/a.png");
  EXPECT_EQ(a->block[MaterialSlot::Shader].text, "// exported");
  EXPECT_EQ(a->param(MaterialRow::OverrideColor)->value[0], 0.0f);
  EXPECT_EQ(a->param(MaterialRow::OverrideShader)->value[0], 1.0f);
  // A child here would mean that the file's top branch had been added below the node's tree
  // instead of being merged into it.
  EXPECT_TRUE(a->GetCvarTree()->children.empty()) << "applied to the node's own branch";

  // Paths that cannot be written: nothing is written and the export says so.
  testenv::write_text_file(out.path() / "plain", "x");
  struct Case {
    std::string path;
  };
  const std::vector<Case> cases = {{""}, {(out.path() / "plain" / "x.mat.json").string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(material_node_export(a, c.path));
    if (!c.path.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.path));
    }
  }
}

TEST_F(MaterialNodeTest, TheExportButtonWritesWhereThePromptAnswers) {
  testenv::TempDir out;
  materialnode* node = material("Mat");
  ASSERT_NE(node, nullptr);
  struct Case {
    std::string answer;
    bool written;
  };
  // The unanswered prompt comes first because the directory is shared: it must hold no file after
  // the first case and one after the second.
  const std::vector<Case> cases = {{"", false}, {(out.path() / "chosen.mat.json").string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string proposed, folder;
    // Replaces the prompt for this case. It captures the locals by reference, so it is set anew in
    // each round, and it performs the export itself when there is an answer; the button only asks.
    material_node_export_prompt() = [&](materialnode* asked, const std::string& name, const std::string& start) {
      EXPECT_EQ(asked, node);
      proposed = name;
      folder = start;
      if (!c.answer.empty()) material_node_export(asked, c.answer);
    };
    set(node, "Export to JSON", {});
    // These can be checked right away because the prompt runs inside the notification that the
    // button press sends.
    EXPECT_EQ(proposed, "Mat.mat.json");
    EXPECT_EQ(folder, dataBasePath());
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(testenv::read_text_file(c.answer), CvarTreeToJsonString(node->GetCvarTree()));
    }
  }
}

// The link is made once and only the colour switch changes between the cases, so the renderer has
// to look at the node's switches again on each update rather than keep what it took before.
TEST_F(MaterialNodeTest, ALinkedRendererDrawsWithTheNodesValuesWhileTheSwitchIsOn) {
  register_object("one");
  materialnode* mat = material("Mat");
  meshrendererfx* mesh = renderer("Mesh");
  ASSERT_TRUE(mat && mesh);
  set(mesh, "object", {}, "one");
  ASSERT_FALSE(mesh->blocks.empty());
  // The reference is taken after the object is set, since setting it may add blocks and move the
  // existing ones.
  MaterialBlock& own = mesh->blocks[0];
  for (int i = 0; i < 3; ++i) own[MaterialSlot::Diffuse].value[i] = 0.2f;
  own[MaterialSlot::Roughness].value[0] = 0.1f;
  const float node_diffuse[3] = {0.9f, 0.6f, 0.3f};
  set(mat, "diffuse", {node_diffuse[0], node_diffuse[1], node_diffuse[2]});
  set(mat, "roughness", {0.8f});
  // The link parameter lives in the block's own branch, so the lookup and the notification both
  // use that branch, not the renderer's whole tree.
  Cvar* link = CvarTreeNodeFindCvar("Material Override", own.branch);
  ASSERT_NE(link, nullptr);
  link->text = mat->record->name;
  CvarTreeNotifyOwner(own.branch, link);

  struct Case {
    float override_color;
    float diffuse[3];
    float roughness;
  };
  // Roughness is 0.8 in both rows because the properties switch stays on; only diffuse falls back
  // to the renderer's 0.2.
  const std::vector<Case> cases = {
      {1.0f, {0.9f, 0.6f, 0.3f}, 0.8f},
      {0.0f, {0.2f, 0.2f, 0.2f}, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_color);
    set(mat, "Override Color", {c.override_color});
    // Without the reset the second case would draw at the next index and the checks of index 1
    // would read the first case's record.
    frame_draw_count() = 1;
    RenderPassRequestList list;
    mesh->Process(&list, Timestep{});
    ASSERT_EQ(mesh->draw_indices[0], 1);
    const DrawMaterialRecord& r = draw_material_records()[1];
    EXPECT_EQ(r.component_uuid, mesh->uuid);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(r.diffuse[i], c.diffuse[i]) << i;
    EXPECT_FLOAT_EQ(r.roughness, c.roughness);
  }
}

}  // namespace
