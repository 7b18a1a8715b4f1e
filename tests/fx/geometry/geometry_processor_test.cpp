// What the GPU geometry processors share, checked on every class: parameters in
// their declared order, pins, type rows, pull-only updating unless exported, one
// request per update carrying the node's matrix, nothing done outside the
// "Geometry" pass, and the output withdrawn when the source goes; the nodes that
// rebuild programs of their own destroy the ones they replace and, when deleted,
// their current ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/graph/resource_registry.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "engine/api/gpu_hashmap.h"
#include "engine/shaders/program.h"

namespace {

class ProcessorFamilyTest : public geotest::ProcessorTest {};

struct ClassCase {
  const char* key;
  const char* class_name;
  int32_t type_index;
  std::vector<std::string> parameters;
  std::vector<std::string> inputs = {"obj"};
};

const ClassCase kClasses[] = {
    {"GeometryMirror",
     "geometrymirrorfx",
     89,
     {"Mirroring Type", "Export", "Position", "Rotation", "Object", "Geometry"}},
    {"GeometryRebuildNormals", "geometryrebuildnormalsfx", 91, {"Export", "Object"}},
    {"GeometryCreateAttribute",
     "geometrycreateattributefx",
     93,
     {"Export", "Create Normal", "Create Albedo", "Create UV0", "Create UV1", "Create Custom0", "Create Custom1",
      "Copy Present Attributes", "Object", "Geometry"}},
    {"GeometryCopyDeform",
     "geometrycopydeformfx",
     92,
     {"Export", "Create Copy", "Copy Normal", "Copy Albedo", "Copy UV0", "Copy UV1", "Copy Custom0",
      "Copy All Attributes", "Export Factor As Custom0", "Object", "Geometry", "Position", "Rotation", "Scale"},
     {"obj", "vm copy", "vm deform"}},
    {"GeometrySubdivide",
     "geometrysubdividefx",
     90,
     {"Export", "Object", "Dense Tesselation", "Copy Normal", "Copy Albedo", "Copy UV0", "Copy UV1", "Copy Custom0",
      "Copy Custom1", "Copy All Attributes", "Export Factor As Custom0", "Geometry", "Position", "Rotation"},
     {"obj", "mf"}},
};

TEST_F(ProcessorFamilyTest, EveryClassDeclaresItsParametersPinsAndPullOnlyUpdating) {
  GeometryInformation* cube = mesh_create_cube_split_faces(
      {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)}, 1.0f, 1);
  publish(cube, "cube");
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.key);
    auto* p = node<GeometryProcessor>(c.key, std::string("N") + c.class_name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type_index, c.type_index);
    std::vector<std::string> names;
    for (const Cvar* cvar : p->GetCvarTree()->parameters) names.push_back(cvar->name);
    EXPECT_EQ(names, c.parameters);
    EXPECT_TRUE(p->GetCvarTree()->children.empty()) << "no sub-branches";
    ASSERT_EQ(p->static_outputs.size(), 1u);
    EXPECT_EQ(p->static_outputs[0]->name, "obj");
    EXPECT_EQ(p->static_outputs[0]->type, ResourceType::Object);
    std::vector<std::string> inputs;
    for (const InputPin* pin : p->static_inputs) inputs.push_back(pin->name);
    EXPECT_EQ(inputs, c.inputs);
    ASSERT_FALSE(p->static_inputs.empty());
    EXPECT_EQ(p->static_inputs[0]->multi, 0);
    // The shared rows the base reads are the table's "Export", "Object" and "Geometry".
    EXPECT_EQ(p->export_param(), p->param("Export"));
    EXPECT_EQ(p->object_param(), p->param("Object"));
    EXPECT_EQ(p->stats_param(), p->param("Geometry"));
    EXPECT_EQ(p->has_statistics, p->stats_param() != nullptr);
    if (p->has_statistics) {
      EXPECT_TRUE(p->stats_param()->display_only);
    }
    // What the gizmo edits is saved: every value it is handed is a parameter of the tree.
    Cvar* gizmo[3] = {nullptr, nullptr, nullptr};
    if (p->GetTransformCvars(&gizmo[0], &gizmo[1], &gizmo[2])) {
      const std::vector<Cvar*>& listed = p->GetCvarTree()->parameters;
      for (Cvar* value : gizmo) {
        if (value) {
          EXPECT_NE(std::find(listed.begin(), listed.end(), value), listed.end()) << value->name;
        }
      }
    }

    EXPECT_TRUE(p->SkipFrameUpdate()) << "pulled only";
    set(p, "Export", {1.0f});
    EXPECT_FALSE(p->SkipFrameUpdate());

    // One request per update, with the node's matrix.
    RenderPassRequestList list;
    p->Process(&list, Timestep{});
    ASSERT_EQ(list.requests.size(), 1u);
    EXPECT_EQ(list.requests[0].owner, p);
    const Matrix m = p->node_matrix();
    EXPECT_EQ(std::vector<float>(list.requests[0].transform.m, list.requests[0].transform.m + 16),
              std::vector<float>(m.m, m.m + 16));

    // Exported at the refresh the source change makes; only the Geometry pass works.
    set_text(p, "Object", "cube");
    ASSERT_NE(p->output.geometry, nullptr);
    EXPECT_EQ(registry_find(current_registry(), std::string(c.class_name) + "/" + p->name + "/Object"),
              &p->output.record);
    p->render_frame(&camera_, m, Renderer::Deferred, Timestep{});
    gputest::wait_idle();
    EXPECT_EQ(read_output(p->output.geometry).word(0), 0u) << "nothing outside the Geometry pass";
    generate(p);
    EXPECT_EQ(read_output(p->output.geometry).word(5), kGpuHeapStatusPlaced);
    EXPECT_GT(read_output(p->output.geometry).word(0), 0u);

    set_text(p, "Object", "");
    EXPECT_EQ(p->output.geometry, nullptr);
    EXPECT_TRUE(p->output.record.objects.empty());
    EXPECT_FALSE(registry_holds(current_registry(), &p->output.record));
  }
}


// The nodes that stitch chains into programs of their own replace them on every
// rebuild: the replaced ones are destroyed at once (even when this frame already
// dispatched them, the pipeline cache keeping their pipelines until the frame
// slot's fence), and deleting the node destroys its current ones.
struct RebuildCase {
  const char* key;
  // The switch that arms a rebuild, toggled each round (different stages each
  // time); none: the node's input refresh arms it.
  const char* toggle;
};

const RebuildCase kRebuildCases[] = {
    {"GeometryCopyDeform", nullptr},
    {"GeometrySubdivide", "Dense Tesselation"},
};

TEST_F(ProcessorFamilyTest, RebuildsDestroyTheReplacedProgramsAndDeletingTheNodeItsOwn) {
  GeometryInformation* plane = mesh_create_plane({vertex_attribute_builtin(VertexSlot::Coords)}, 2.0f, 2, false, true);
  publish(plane, "plane");
  for (const RebuildCase& c : kRebuildCases) {
    SCOPED_TRACE(c.key);
    auto* p = node<GeometryProcessor>(c.key, std::string("Rebuilt") + c.key);
    ASSERT_NE(p, nullptr);
    set_text(p, "Object", "plane");
    for (int i = 0; i < 3; ++i) generate(p);  // past any first rebuild the node arms itself
    ASSERT_EQ(read_output(p->output.geometry).word(5), kGpuHeapStatusPlaced);
    const std::size_t live = program_live_count();

    for (int round = 0; round < 6; ++round) {
      // A dispatch with the current programs, then the rebuild in the next update
      // of the same frame, before anything was waited for.
      p->render_frame(&camera_, p->node_matrix(), Renderer::Geometry, Timestep{});
      if (c.toggle) {
        set(p, c.toggle, {round % 2 == 0 ? 1.0f : 0.0f});
      } else {
        p->RefreshInputs();
      }
      p->render_frame(&camera_, p->node_matrix(), Renderer::Geometry, Timestep{});
      gputest::wait_idle();
      EXPECT_EQ(program_live_count(), live) << "round " << round;
    }
    const geotest::ReadBack out = read_output(p->output.geometry);
    EXPECT_EQ(out.word(5), kGpuHeapStatusPlaced);
    EXPECT_GT(out.vertices, 0u) << "the rebuilt programs run";

    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
    delete p;
    EXPECT_EQ(program_live_count(), live - 2) << "the node's prepare and render programs";
  }
}

}  // namespace
