/*
 * Checks how materials come by their shader programs, from the table of built-in roots to clones
 * rebuilt with override text. The tests that look up built-in roots first call
 * materials_create_builtin_roots, which fills the registry findRootMaterial reads and compiles the
 * shaders the fixture copied. Programs are then asked for through material_program_for_pass, where
 * pass 0 gives the main program, 1 the shadow program and 3 the partition program. Such a request
 * is more than a look-up: it counts down a pending rebuild and builds the partition program on
 * first demand, so the number and order of requests matter in these tests. A second fixture leaves
 * the shader files out to see what roots become without them.
 */
#include "engine/scene/materials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/scene/geometry.h"
#include "engine/scene/material_block.h"
#include "engine/shaders/program.h"
#include "support/project_text.h"
#include "support/shader_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/asset_use.h"
#include "system/data.h"
#include "system/event_log.h"

namespace {

// The shader pipeline's fixture with the material shaders in its asset folder.
class MaterialsTest : public ShaderTest {
 protected:
  // The base set-up has to come first, since the shaders go into the asset folder it prepares. A
  // failed copy is a fatal failure here, and GoogleTest then skips the test body instead of
  // reporting a string of compile errors.
  void SetUp() override {
    ShaderTest::SetUp();
    if (with_shaders_) {
      ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    }
  }

  // Read once, inside SetUp. A derived fixture must clear it before it calls this SetUp, or the
  // files are already copied.
  bool with_shaders_ = true;
};

// The thirteen roots as the design lists them. MPB stands for
// "MATERIAL_PROPERTIES_BINDING", LPB for "LIGHT_PROPERTIES_BINDING".
struct RootRow {
  const char* name;
  // Compared with Material::kind; the rows use 0 and 2.
  int32_t kind;
  const char* vertex;
  const char* geometry;  // "" for none
  const char* fragment;
  // Compared as a whole map, so an extra define fails the test just as a missing one does.
  DefineMap main;
  // When false, the root must have no shadow program and shadow_defines is not looked at. When
  // true, the shadow program uses the same stage files as the main one and differs in its defines.
  bool shadow;
  DefineMap shadow_defines;
};

const char* kMpb = "MATERIAL_PROPERTIES_BINDING";
const char* kLpb = "LIGHT_PROPERTIES_BINDING";
const char* kVs = "shaders/materials/0texture.vsh";
const char* kFs = "shaders/materials/0texture.fsh";
const char* kRvs = "shaders/materials/raytrace_simple.vsh";
// The partition's raster passes read the transformed geometry.
const char* kTvs = "shaders/geometry_partitioning/partition_transformed.vsh";
const char* kGs = "shaders/geometry_partitioning/partition_geometry.gsh";

// Row order is part of the expectation, because the test walks this list and
// builtin_material_table by the same index. The first eight rows have a shadow program, the last
// five have none. Where the main program sets MATERIAL_PROPERTIES_BINDING to 1 and there is a
// shadow pass, the shadow defines repeat it; the line particle and quad instancing rows use 2 and
// leave it out of the shadow pass.
std::vector<RootRow> expected_roots() {
  return {
      // One colour, not the four G-buffer outputs: the overlay's target has one attachment.
      {"wireframe", 0, kVs, "", kFs, {}, true, {{"SHADOWMAP_PASS", "1"}}},
      {"flat", 0, kVs, "", kFs, {{kMpb, "1"}, {"DEFERRED_PASS", "1"}}, true, {{"SHADOWMAP_PASS", "1"}, {kMpb, "1"}}},
      {"flat_infinite_plane",
       0,
       kVs,
       "",
       kFs,
       {{kMpb, "1"}, {"MATERIAL_INFINITE_PLANE", "1"}, {"DEFERRED_PASS", "1"}},
       true,
       {{"SHADOWMAP_PASS", "1"}, {"MATERIAL_INFINITE_PLANE", "1"}, {kMpb, "1"}}},
      {"flat_cube_instancing",
       0,
       "shaders/materials/0texture_cube_instancing.vsh",
       "",
       kFs,
       {{kMpb, "1"}, {"DEFERRED_PASS", "1"}},
       true,
       {{kMpb, "1"}, {"SHADOWMAP_PASS", "1"}}},
      {"flat_line_particle",
       0,
       "shaders/materials/0texture_line_particle.vsh",
       "",
       kFs,
       {{kMpb, "2"}},
       true,
       {{"SHADOWMAP_PASS", "1"}}},
      {"flat_ribbon_particle",
       0,
       "shaders/materials/0texture_ribbon_particle.vsh",
       "",
       kFs,
       {{kMpb, "1"}, {"DEFERRED_PASS", "1"}},
       true,
       {{kMpb, "1"}, {"SHADOWMAP_PASS", "1"}}},
      {"flat_quad_instancing",
       0,
       "shaders/materials/0texture_quad_instancing.vsh",
       "",
       kFs,
       {{kMpb, "2"}, {"DEFERRED_PASS", "1"}},
       true,
       {{"SHADOWMAP_PASS", "1"}}},
      {"raytrace_simple",
       2,
       kRvs,
       "",
       "shaders/materials/raytrace_simple.fsh",
       {{kMpb, "1"}, {kLpb, "1"}, {"RAYTRACE_PASS", "1"}},
       true,
       {{"SHADOWMAP_PASS", "1"}, {kLpb, "1"}, {kMpb, "1"}}},
      {"raytrace_partitioning",
       2,
       kTvs,
       kGs,
       "shaders/geometry_partitioning/partition_raytrace.fsh",
       {{"INSERT_PASS", "1"}, {kLpb, "1"}, {kMpb, "1"}, {"PARTITION_RAYTRACE", "1"}},
       false,
       {}},
      {"raytrace_partitioning_count",
       2,
       kTvs,
       kGs,
       "shaders/geometry_partitioning/partition_raytrace.fsh",
       {{"INSERT_PASS", "1"},
        {kLpb, "1"},
        {kMpb, "1"},
        {"PARTITION_RAYTRACE_COUNTING_PASS", "1"},
        {"PARTITION_RAYTRACE", "1"}},
       false,
       {}},
      {"raytrace_partitioning_visualize", 2, kRvs, "", kFs, {{"VISUALIZE_RAYTRACE_GRID", "1"}}, false, {}},
      {"voxelization_partitioning",
       2,
       kTvs,
       kGs,
       "shaders/geometry_partitioning/partition_voxelize.fsh",
       {{kLpb, "1"}, {kMpb, "2"}, {"PARTITION_VOXELIZE", "1"}},
       false,
       {}},
      {"voxelization_partitioning_visualize",
       2,
       kRvs,
       "",
       kFs,
       {{"VISUALIZE_VOXELIZATION_GRID", "1"}, {kMpb, "2"}, {"DEFERRED_PASS", "1"}},
       false,
       {}},
  };
}

// A missing stage gives an empty path, which is how a program without a geometry shader matches
// the "" in its row.
std::string path_of(const Shader* shader) { return shader ? shader->path : std::string(); }

// Walks the expected table against both the static table and the registered materials. Nothing
// here asks for pass 3, so the roots are seen as creation leaves them.
TEST_F(MaterialsTest, ThirteenRootsWithTheirStagesAndDefinesPerPass) {
  EXPECT_EQ(materials_create_builtin_roots(), 13);
  EXPECT_EQ(root_material_count(), 13u);
  const std::vector<RootRow> rows = expected_roots();
  // Fatal on purpose: the loop indexes both tables with one counter, and a shorter built-in table
  // would be read past its end.
  ASSERT_EQ(builtin_material_table().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RootRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(builtin_material_table()[i].name, row.name) << "built in table order";
    Material* m = findRootMaterial(row.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, row.name);
    EXPECT_EQ(m->kind, row.kind);
    EXPECT_EQ(m->root, nullptr);
    EXPECT_EQ(m->rebuild_countdown, 0u);
    // Roots carry 0 here and clones 1; the override test checks the other side.
    EXPECT_EQ(m->programs_own, 0);
    // Holds only until the first request for pass 3, which builds this program.
    EXPECT_EQ(m->partition_program, nullptr);
    ASSERT_NE(m->main_program, nullptr);
    EXPECT_EQ(m->main_program->defines, row.main);
    EXPECT_EQ(path_of(m->main_program->vertex), row.vertex);
    EXPECT_EQ(path_of(m->main_program->geometry), row.geometry);
    EXPECT_EQ(path_of(m->main_program->fragment), row.fragment);
    // The event log is added to the failure text because it holds the compiler's messages.
    EXPECT_EQ(m->main_program->invalid, 0) << event_log_buffer().text;
    EXPECT_EQ(material_program_for_pass(m, 0), m->main_program);
    if (row.shadow) {
      ASSERT_NE(m->shadow_program, nullptr);
      EXPECT_EQ(m->shadow_program->defines, row.shadow_defines);
      EXPECT_EQ(path_of(m->shadow_program->vertex), row.vertex);
      EXPECT_EQ(path_of(m->shadow_program->geometry), row.geometry);
      EXPECT_EQ(path_of(m->shadow_program->fragment), row.fragment);
      EXPECT_EQ(m->shadow_program->invalid, 0) << event_log_buffer().text;
      EXPECT_EQ(material_program_for_pass(m, 1), m->shadow_program);
    } else {
      EXPECT_EQ(m->shadow_program, nullptr);
      EXPECT_EQ(material_program_for_pass(m, 1), nullptr);
    }
    // Pass 3 is left out of this list because it is a real pass, and asking for it would build a
    // program. The others stand for values below, between and above the known passes.
    for (int32_t pass : {-1, 2, 4, 5}) {
      EXPECT_EQ(material_program_for_pass(m, pass), nullptr) << "pass " << pass;
    }
  }
}

// Looks at the flat root from two sides: the text of its fragment shader for the declared outputs,
// and the compiled stages for the resources they use.
TEST_F(MaterialsTest, SurfaceMaterialsWriteTheFourGBufferTargets) {
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  // Fragment outputs by location: albedo, packed normal, metalness / roughness /
  // tags and emissive in the deferred pass; none in the shadow pass.
  Material* flat = findRootMaterial("flat");
  ASSERT_NE(flat, nullptr);
  // This is text with its preprocessor lines still in it, as the override test shows by finding an
  // #if line there. The search therefore proves the declarations exist, and the checks on the
  // compiled output below cover what the defines select.
  const std::string deferred = flat->main_program->fragment->source;
  for (const char* output :
       {"out vec4 out_albedo", "out uint out_normal", "out uvec4 out_material", "out vec4 out_emissive"}) {
    EXPECT_NE(deferred.find(output), std::string::npos) << output;
  }
  // The deferred stage reads the draw's record; the shadow stage writes no colour.
  EXPECT_TRUE(flat->main_program->fragment->output.uniform_buffer_resources.contains("MaterialPropertiesDataBuffer"));
  // Vertex data is listed under buffer resources while the transform and material records are
  // listed under uniform buffer resources, so each name has to be looked up in the right set.
  EXPECT_TRUE(flat->main_program->vertex->output.buffer_resources.contains("VTXCoords"));
  EXPECT_TRUE(flat->main_program->vertex->output.uniform_buffer_resources.contains("TransformParamsBuffer"));
  // Both programs come from the same fragment file, so different SPIR-V can only be the work of
  // their defines.
  EXPECT_NE(flat->main_program->fragment->output.spirv, flat->shadow_program->fragment->output.spirv);
  Material* wireframe = findRootMaterial("wireframe");
  ASSERT_NE(wireframe, nullptr);
  EXPECT_FALSE(
      wireframe->main_program->fragment->output.uniform_buffer_resources.contains("MaterialPropertiesDataBuffer"));
  // The wireframe overlay draws into one colour attachment: the one-colour variant.
  EXPECT_FALSE(wireframe->main_program->defines.contains("DEFERRED_PASS"));
}

// Tests the define rule first as a plain function on small maps, then on the programs built for
// the real roots.
TEST_F(MaterialsTest, PartitionProgramsAddGeometryPassAndDropDeferredPass) {
  // The define rule on its own, whatever the main program's defines.
  struct Case {
    const char* label;
    DefineMap main;
    DefineMap partition;
  } cases[] = {
      {"empty", {}, {{"GEOMETRY_PASS", "1"}}},
      {"deferred dropped", {{"DEFERRED_PASS", "1"}, {"X", "2"}}, {{"GEOMETRY_PASS", "1"}, {"X", "2"}}},
      {"geometry replaced", {{"GEOMETRY_PASS", "0"}}, {{"GEOMETRY_PASS", "1"}}},
      {"inline kept", {{"INLINE_MATERIAL_OVERRIDE", "x"}}, {{"GEOMETRY_PASS", "1"}, {"INLINE_MATERIAL_OVERRIDE", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rule sets GEOMETRY_PASS to 1, replacing a value already there, removes DEFERRED_PASS and
    // leaves the rest alone. For example, DEFERRED_PASS=1 with X=2 becomes GEOMETRY_PASS=1 with
    // X=2, and an empty map still gains GEOMETRY_PASS.
    EXPECT_EQ(material_partition_defines(c.main), c.partition);
  }

  ASSERT_EQ(materials_create_builtin_roots(), 13);
  // All thirteen roots must yield a partition program, including the ten whose main program has no
  // geometry stage and the five without a shadow program.
  for (const RootRow& row : expected_roots()) {
    SCOPED_TRACE(row.name);
    Material* m = findRootMaterial(row.name);
    ASSERT_NE(m, nullptr);
    // The first request for pass 3 compiles the program and stores it in the material, so a null
    // here means a failed compile and the log says why.
    Program* partition = material_program_for_pass(m, 3);
    ASSERT_NE(partition, nullptr) << event_log_buffer().text;
    EXPECT_EQ(partition, m->partition_program);
    EXPECT_EQ(partition->defines, material_partition_defines(row.main));
    EXPECT_EQ(partition->defines.at("GEOMETRY_PASS"), "1");
    EXPECT_FALSE(partition->defines.contains("DEFERRED_PASS"));
    EXPECT_EQ(path_of(partition->vertex), row.vertex);
    EXPECT_EQ(path_of(partition->fragment), row.fragment);
    // The geometry stage is the same fixed shader for every root, whatever row.geometry says,
    // while the vertex and fragment stages are carried over from the main program.
    EXPECT_EQ(path_of(partition->geometry), kPartitionGeometryShader);
    // Built once: later requests give the same program.
    EXPECT_EQ(material_program_for_pass(m, 3), partition);
    // The main program is not touched.
    EXPECT_EQ(m->main_program->defines, row.main);
  }
}

// Takes one clone through three override texts: the template with its albedo hook on, the
// unchanged template, and an empty text. Each step depends on the countdown and the program count
// the previous one left behind, so a program request added in between would shift the later
// numbers.
TEST_F(MaterialsTest, OverrideTextRebuildsAfterItsCountdown) {
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  Material* root = findRootMaterial("flat");
  ASSERT_NE(root, nullptr);
  // The clone gets program objects of its own but points at the root's compiled stages. That makes
  // cloning cheap and lets a rebuild replace the clone's stages without touching the root.
  Material* variant = material_clone(root);
  ASSERT_NE(variant, nullptr);
  EXPECT_EQ(variant->root, root);
  EXPECT_EQ(variant->name, "flat");
  EXPECT_EQ(variant->kind, root->kind);
  EXPECT_EQ(variant->programs_own, 1) << "the copies are the variant's own";
  ASSERT_NE(variant->main_program, root->main_program);
  ASSERT_NE(variant->shadow_program, root->shadow_program);
  EXPECT_EQ(variant->main_program->vertex, root->main_program->vertex) << "copies share the compiled stages";
  EXPECT_EQ(variant->main_program->defines, root->main_program->defines);

  // The template with its albedo hook switched on: a first text after an empty
  // one compiles at the next program request.
  std::string albedo_on(material_override_template());
  // The define on the second line ties the match to the albedo hook; "#if 0" alone could hit
  // another block of the template.
  const std::string off = "#if 0\n#define MATERIAL_OVERRIDE_ALBEDO";
  ASSERT_NE(albedo_on.find(off), std::string::npos);
  // Five is the length of "#if 0", so just the switch is swapped and the define after it stays.
  albedo_on.replace(albedo_on.find(off), 5, "#if 1");
  // Setting a text only stores it and arms the countdown. The compile happens inside a later
  // material_program_for_pass call.
  shader_name_set_delayed(variant, testenv::project_text(albedo_on));
  EXPECT_EQ(variant->rebuild_countdown, 1u);
  // Taken before the rebuild, when the clone still uses the root's fragment stage, so that a
  // changed pointer later proves a new stage was compiled.
  const Shader* before = variant->main_program->fragment;
  Program* const own_main = variant->main_program;
  Program* const own_shadow = variant->shadow_program;
  // The baseline for the rest of the test, with the clone's main and shadow programs already
  // counted. It rises by one when the partition program is built, returns here when a rebuild
  // drops it, and falls by two when the clone is destroyed.
  const std::size_t programs_before = program_live_count();
  // With the countdown at 1 this single request brings it to 0 and rebuilds both the main and the
  // shadow program, although only pass 0 was asked for.
  Program* main = material_program_for_pass(variant, 0);
  ASSERT_NE(main, nullptr) << event_log_buffer().text;
  EXPECT_EQ(main, own_main) << "the rebuild changes the variant's copies in place";
  EXPECT_EQ(variant->shadow_program, own_shadow);
  EXPECT_EQ(program_live_count(), programs_before) << "the partition program waits for a partition pass";
  EXPECT_EQ(variant->rebuild_countdown, 0u);
  EXPECT_EQ(variant->programs_own, 1);
  // The define's value is the complete override text, so comparing it tells which text a program
  // was last built with.
  EXPECT_EQ(main->defines.at(kMaterialOverrideDefine), albedo_on);
  EXPECT_EQ(variant->shadow_program->defines.at(kMaterialOverrideDefine), albedo_on);
  EXPECT_NE(main->fragment, before);
  const std::string hook_on = "#if 1\n#define MATERIAL_OVERRIDE_ALBEDO";
  EXPECT_NE(main->fragment->source.find(hook_on), std::string::npos);
  // A copy rather than a reference, because the next rebuild replaces the stage that holds it.
  const std::vector<uint32_t> albedo_spirv = main->fragment->output.spirv;
  EXPECT_EQ(main->reload_error, 0) << event_log_buffer().text;
  EXPECT_EQ(variant->partition_program, nullptr) << "not made by the rebuild";
  ASSERT_NE(material_program_for_pass(variant, kMaterialPassPartition), nullptr) << event_log_buffer().text;
  EXPECT_EQ(variant->partition_program->defines.at(kMaterialOverrideDefine), albedo_on);
  EXPECT_EQ(program_live_count(), programs_before + 1) << "made by the partition pass's request";
  // The root's programs stay free of the override.
  EXPECT_FALSE(root->main_program->defines.contains(kMaterialOverrideDefine));
  // Checked on the root as well because the clone began with the root's stages and defines; a
  // rebuild that wrote through to them would show here.
  EXPECT_FALSE(root->shadow_program->defines.contains(kMaterialOverrideDefine));

  // Setting the same text again arms nothing.
  shader_name_set_delayed(variant, testenv::project_text(albedo_on));
  // The new text is compared with the stored one, and an equal text leaves the countdown at 0. A
  // caller may therefore set its text every frame without causing compiles.
  EXPECT_EQ(variant->rebuild_countdown, 0u);

  // A changed text rebuilds at the 50th program request after the change,
  // counting requests of every pass.
  const std::string plain(material_override_template());
  shader_name_set_delayed(variant, testenv::project_text(plain));
  EXPECT_EQ(variant->rebuild_countdown, kMaterialRebuildDelay);
  // Makes 49 requests, one fewer than the delay, taking the countdown from 50 to 1. Odd requests
  // ask for the shadow pass and even ones for the main pass, so the count must be shared between
  // passes to get there.
  for (uint32_t request = 1; request < kMaterialRebuildDelay; ++request) {
    material_program_for_pass(variant, request % 2 == 0 ? 0 : 1);
    // Reads the program straight from the material, since going through material_program_for_pass
    // would use up a request.
    ASSERT_EQ(variant->main_program->defines.at(kMaterialOverrideDefine), albedo_on) << "request " << request;
  }
  EXPECT_EQ(variant->rebuild_countdown, 1u);
  // Re-arming with the same text does not restart the count.
  shader_name_set_delayed(variant, testenv::project_text(plain));
  // A restart would put this back to 50, and a caller repeating its text each frame would never
  // see the rebuild.
  EXPECT_EQ(variant->rebuild_countdown, 1u);
  // The 50th request asks for the partition pass, yet it must rebuild the main and shadow programs
  // too. The old partition program, built with the albedo text, is dropped and a new one made from
  // the new defines.
  ASSERT_NE(material_program_for_pass(variant, 3), nullptr);
  EXPECT_EQ(variant->rebuild_countdown, 0u);
  EXPECT_EQ(variant->main_program->defines.at(kMaterialOverrideDefine), plain);
  EXPECT_EQ(variant->main_program->fragment->source.find(hook_on), std::string::npos);
  EXPECT_NE(variant->main_program->fragment->source.find(off), std::string::npos);
  // Guards against a rebuild that updates the defines and source but keeps the old compiled code.
  EXPECT_NE(variant->main_program->fragment->output.spirv, albedo_spirv);

  // An emptied text takes the override out at the next rebuild.
  shader_name_set_delayed(variant, "");
  // Removing a text counts as a change of text and waits the full delay; only a first text after
  // an empty one gets the short countdown of 1.
  EXPECT_EQ(variant->rebuild_countdown, kMaterialRebuildDelay);
  // Starts at 0 and so makes all 50 requests, one more than the loop above, with the last one
  // doing the rebuild.
  for (uint32_t request = 0; request < kMaterialRebuildDelay; ++request) {
    material_program_for_pass(variant, 0);
  }
  EXPECT_FALSE(variant->main_program->defines.contains(kMaterialOverrideDefine));
  // More rebuilds, still the same programs: each rebuild let the partition program
  // go, and none was asked for since.
  EXPECT_EQ(variant->partition_program, nullptr);
  EXPECT_EQ(program_live_count(), programs_before);
  // Destroying the variant frees its two programs; the root's stay.
  material_destroy(variant);
  // Two, not three: the last rebuild dropped the partition program and no request has made
  // another.
  EXPECT_EQ(program_live_count(), programs_before - 2);
  ASSERT_NE(material_program_for_pass(root, 0), nullptr);
  ASSERT_NE(material_program_for_pass(root, 1), nullptr);
}

// A rebuild that fails must leave the material drawing with what it had, while a program that
// never compiled has nothing to fall back on.
TEST_F(MaterialsTest, BrokenOverrideKeepsTheLastGoodStages) {
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  Material* variant = material_clone(findRootMaterial("flat"));
  const Shader* running = variant->main_program->fragment;
  // This is the clone's first text, so the very next request compiles it; no 50 requests are
  // needed.
  shader_name_set_delayed(variant, testenv::project_text("this is not glsl;\n"));
  Program* main = material_program_for_pass(variant, 0);
  ASSERT_NE(main, nullptr) << "the last good stages keep running";
  EXPECT_EQ(main->fragment, running);
  // A failed rebuild is recorded in reload_error while the program is still handed out. That
  // differs from the invalid flag, which makes a request return null for a program that never
  // compiled.
  EXPECT_NE(main->reload_error, 0);
  EXPECT_NE(log_text().find("main program did not rebuild"), std::string::npos);
  // The partition program is built from the same defines and fails: no program.
  EXPECT_EQ(material_program_for_pass(variant, 3), nullptr);
  delete variant;
}

// Cloning must carry a missing shadow program over as null, and later requests for that pass must
// cope with it. Cloning null gives null.
TEST_F(MaterialsTest, RootWithoutShadowGivesVariantsWithoutShadow) {
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  Material* root = findRootMaterial("raytrace_partitioning");
  ASSERT_NE(root, nullptr);
  Material* variant = material_clone(root);
  EXPECT_EQ(variant->shadow_program, nullptr);
  EXPECT_EQ(material_program_for_pass(variant, 1), nullptr);
  EXPECT_NE(material_program_for_pass(variant, 0), nullptr);
  delete variant;
  EXPECT_EQ(material_clone(nullptr), nullptr);
}

// Creating a root under a used name still returns a usable material, but the registry keeps the
// first one and logs the clash. The caller must notice this, since the returned material cannot be
// found by name.
TEST_F(MaterialsTest, TakenNameKeepsTheFirstRoot) {
  Program* a = program_build_vs_fs(kVs, kFs, {{"DEFERRED_PASS", "1"}});
  Program* b = program_build_vs_fs(kVs, kFs, {{"SHADOWMAP_PASS", "1"}});
  Material* first = material_create_root("mine", 0, a, nullptr);
  Material* second = material_create_root("mine", 2, b, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->name, "mine");
  EXPECT_EQ(second->main_program, b);
  EXPECT_EQ(root_material_count(), 1u);
  EXPECT_EQ(findRootMaterial("mine"), first);
  EXPECT_NE(log_text().find("Root material <mine> is already registered"), std::string::npos);
  // The registry count stayed at 1, so this material belongs to the test, which has to free it.
  delete second;

  // The built-in roots are not built twice either.
  EXPECT_EQ(materials_create_builtin_roots(), 13);
  Material* flat = findRootMaterial("flat");
  // The return value is the number of roots made by this call, not the number that exist, so a
  // repeated call gives 0.
  EXPECT_EQ(materials_create_builtin_roots(), 0);
  // The thirteen built-in roots and "mine".
  EXPECT_EQ(root_material_count(), 14u);
  EXPECT_EQ(findRootMaterial("flat"), flat);
}

// The messages are matched letter for letter, odd spellings included, so rewording one in the
// look-ups fails here.
TEST_F(MaterialsTest, LookUpsLogWhatTheyMiss) {
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  Material* flat = findRootMaterial("flat");
  EXPECT_EQ(findRootMaterial("nope"), nullptr);
  // The message ends in a backslash and an n, not a line break.
  EXPECT_NE(log_text().find("Failed to find root maternil <nope>\\n"), std::string::npos);

  // A root answers to its own name as its variant, so the pair "flat", "flat" finds the root
  // without anything in its variants list.
  EXPECT_EQ(findMaterial("flat", "flat"), flat);
  Material* named = material_clone(flat);
  // A clone starts with its root's name, so it has to be renamed before a look-up can tell the two
  // apart.
  named->name = "shiny";
  flat->variants.push_back(named);
  EXPECT_EQ(findMaterial("flat", "shiny"), named);
  EXPECT_EQ(findMaterial("flat", "dull"), nullptr);
  EXPECT_NE(log_text().find("Failed to acquire maternal <dull> for root: <flat>"), std::string::npos);
  // An unknown root logs two messages, one from the root look-up and one from the variant look-up
  // that relied on it.
  EXPECT_EQ(findMaterial("gone", "x"), nullptr);
  EXPECT_NE(log_text().find("Failed to find root maternil <gone>"), std::string::npos);
  EXPECT_NE(log_text().find("Failed to acquire maternal <x> for root: <gone>"), std::string::npos);
  // The list holds plain pointers, so the entry is taken out before the clone is freed; otherwise
  // the root would keep a dangling pointer for the tests or clean-up that follow.
  flat->variants.clear();
  delete named;

  // The parameter tree names materials and finds them through the same look-ups.
  materials_install_cvar_hooks();
  EXPECT_EQ(cvar_material_name(flat), "flat");
  ASSERT_NE(cvar_material_hooks().find_material, nullptr);
  EXPECT_EQ(cvar_material_hooks().find_material("flat", "flat"), flat);
}

// Fills a material with leftovers from an earlier use, then checks that initialising it wipes them
// all, whichever field they sat in.
TEST_F(MaterialsTest, InitResetsEveryField) {
  Material m;
  m.rebuild_countdown = 7;
  m.override_texts[0] = "x";
  m.override_texts[5] = "y";
  m.programs_own = 1;
  Material other;
  // Empty stack objects are enough, as only their addresses are compared. It also means
  // material_init has to overwrite the old pointers without deleting what they point to, even with
  // programs_own set to 1.
  Program main_program;
  Program partition_program;
  m.root = &other;
  m.variants.push_back(&other);
  m.partition_program = &partition_program;
  Program* main = &main_program;
  material_init(&m, "n", 2, main, nullptr);
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.rebuild_countdown, 0u);
  for (const std::string& text : m.override_texts) {
    EXPECT_TRUE(text.empty());
  }
  EXPECT_EQ(m.programs_own, 0);
  EXPECT_EQ(m.root, nullptr);
  EXPECT_TRUE(m.variants.empty());
  EXPECT_EQ(m.main_program, main);
  EXPECT_EQ(m.shadow_program, nullptr);
  EXPECT_EQ(m.partition_program, nullptr);
}

// The same fixture with an empty shader folder. The flag is cleared before the parent's SetUp
// runs, because that is where it is read.
class MaterialsWithoutShadersTest : public MaterialsTest {
 protected:
  void SetUp() override {
    with_shaders_ = false;
    MaterialsTest::SetUp();
  }
};

// Creation still reports thirteen roots and look-ups succeed, so code holding a material needs no
// extra null check; the failure shows when a program is requested.
TEST_F(MaterialsWithoutShadersTest, MissingFilesStillRegisterRootsThatDrawNothing) {
  EXPECT_EQ(materials_create_builtin_roots(), 13);
  for (const RootRow& row : expected_roots()) {
    SCOPED_TRACE(row.name);
    Material* m = findRootMaterial(row.name);
    ASSERT_NE(m, nullptr);
    // The program object exists but is marked invalid, so main_program may be dereferenced even
    // after a failed compile.
    EXPECT_NE(m->main_program->invalid, 0);
    // The three passes that can have a program. Each must give null, including pass 3, where the
    // partition build meets the same missing files.
    for (int32_t pass : {0, 1, 3}) {
      EXPECT_EQ(material_program_for_pass(m, pass), nullptr);
    }
  }
  EXPECT_NE(log_text().find("Root material <flat>: main program failed to compile"), std::string::npos);
}

}  // namespace
