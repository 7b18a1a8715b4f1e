// What every node class of the scene family declares, checked on each class from
// one table: its row of the node-type table, its parameters in the order the
// panel lists them, its branches, which parameters are keyable, and what the
// gizmo edits (always parameters of the node's own tree, so they are saved).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/scene/material_block.h"
#include "fx/scene/camerafx.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/scene/nullcomponent.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/scenegroupfx.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "scene_frame_env.h"
#include "scene_node_test_env.h"

namespace {

using scenetest::names_of;

// Stands for the material block's parameters in a list of names.
constexpr const char* kBlock = "<material block>";

struct ClassCase {
  const char* key;
  const char* class_name;
  int32_t type_index;  // the row of the node-type table
  const std::type_info& type;
  std::vector<std::string> parameters;  // the root's, in order
  std::vector<std::string> branches;    // the root's children, in order
  std::vector<std::string> keyable;     // of the root and the branches the table declares
  bool gizmo;                           // GetTransformCvars answers
  std::vector<std::string> gizmo_values;  // position, rotation, scale ("" for none)
};

const ClassCase kClasses[] = {
    {"Sceneplayer",
     "sceneplayerfx",
     0,
     typeid(sceneplayerfx),
     {"debug_string",
      "camera_idx",
      "fov",
      "near",
      "far",
      "ambient",
      "fill",
      "fog color",
      "fog color blend",
      "fog range",
      "fog height",
      "fog height density",
      "envmap",
      "envmap intensity",
      "shadowsplit",
      "Screen Space Reflections",
      "SSR Depth Thickness",
      "SSR Strength",
      "Screen Space Ambient Occlusion",
      "SSAO Intensity",
      "SSAO Bias",
      "SSAO Radius",
      "SSAO Specular From Diffuse",
      "VX Occlusion Strength",
      "VX Illumination Strength",
      "VX Illumination Base Strength",
      "Occlusion Base Strength",
      "RT Strength"},
     {"controller", "Volumetric Fog", "TAA", "Transparencies"},
     {"camera_idx", "fov", "fog range", "Screen Space Ambient Occlusion", "SSAO Intensity", "SSAO Radius",
      "VX Occlusion Strength", "VX Illumination Strength", "VX Illumination Base Strength", "RT Strength", "Enabled",
      "Strength", "Intensity", "Sampling Mip", "Noise Offset", "Blend Mode"},
     true,
     {"", "", ""}},
    {"Camera",
     "camerafx",
     8,
     typeid(camerafx),
     {"Type", "FOV", "Near", "Far", "Position", "Rotation"},
     {"Controller"},
     {"FOV", "Position", "Rotation"},
     true,
     {"Position", "Rotation", ""}},
    {"Meshrenderer",
     "meshrendererfx",
     1,
     typeid(meshrendererfx),
     {"scale", "rotation", "position", "voxelize", "reflect", "shadow cast", "shadow receive", "hidden",
      "animation time", "object", "lod for rendering", "lod for reflections"},
     {"Debug", "materials"},
     {"scale", "rotation", "position", "voxelize", "reflect", "shadow cast", "shadow receive", "hidden"},
     true,
     {"position", "rotation", "scale"}},
    {"Light",
     "lightcomponent",
     6,
     typeid(lightcomponent),
     {"type", "shadowmap resolution", "culling", "position", "rotation", "dimensions", "color", "intensity",
      "roughness modifier", "range", "range near", "fov", "area", "shadowcasting", "volumetric", "projected image",
      "projected image intensity", "excluded tags"},
     {},
     {"position", "rotation", "dimensions", "intensity", "range", "range near", "fov", "shadowcasting",
      "projected image intensity"},
     true,
     {"position", "rotation", ""}},  // the scale only for an area light
    {"Multiplexer",
     "multiplexercomponent",
     10,
     typeid(multiplexercomponent),
     {"Selected", "Selected Name"},
     {},
     {"Selected"},
     false,
     {}},
    {"Null",
     "nullcomponent",
     9,
     typeid(nullcomponent),
     {"position", "rotation", "scale"},
     {},
     {"position", "rotation", "scale"},
     true,
     {"position", "rotation", "scale"}},
    {"ShadowmapCapture",
     "shadowmapcapturefx",
     7,
     typeid(shadowmapcapturefx),
     {"type", "resolution", "culling", "position", "rotation", "dimensions", "near", "far", "fov", "excluded tags"},
     {},
     {"position", "rotation", "dimensions"},
     true,
     {"position", "rotation", ""}},
    {"SceneGroup",
     "scenegroupfx",
     80,
     typeid(scenegroupfx),
     {"scale", "rotation", "position"},
     {},
     {"scale", "rotation", "position"},
     true,
     {"position", "rotation", "scale"}},
    {"Material",
     "materialnode",
     51,
     typeid(materialnode),
     {"Export to JSON", "Trigger Resource Update", kBlock, "Override Properties", "Override Color",
      "Override Textures", "Override Texture Mapping", "Override Shader"},
     {},
     {},  // the block's own keyable parameters are the block's business
     false,
     {}},
    {"OutputBuffer",
     "outputbufferfx",
     61,
     typeid(outputbufferfx),
     {"Display", "Apply Postprocess"},
     {},
     {},
     false,
     {}},
};

class SceneNodeTableTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(64, 64);
  }

  // The names of a material block's parameters as a block declares them.
  static std::vector<std::string> block_names() {
    MaterialBlock block;
    material_block_reset(&block, 1);
    CvarTreeNode scratch("scratch");
    material_block_declare_cvars(&block, kCvarGiven, &scratch);
    std::vector<std::string> names = names_of(&scratch);
    material_block_destroy(&block);
    return names;
  }

  // `names` with the block marker expanded.
  static std::vector<std::string> expanded(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      if (name == kBlock) {
        const std::vector<std::string> block = block_names();
        out.insert(out.end(), block.begin(), block.end());
      } else {
        out.push_back(name);
      }
    }
    return out;
  }
};

TEST_F(SceneNodeTableTest, EveryClassDeclaresItsRowParametersBranchesAndGizmo) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.key);
    CvarTreeNode* before = CvarTreeCurrent();
    const std::string name = std::string("N") + c.key;
    EngineComponent* node = node_type_create(node_type_find(c.key), name);
    ASSERT_NE(node, nullptr);
    project_->components->push_back(node);
    graph_structure_changed();
    EXPECT_EQ(CvarTreeCurrent(), before) << "the current branch comes back";

    // The row, its class and the class the factory made.
    EXPECT_EQ(node->type_index, c.type_index);
    EXPECT_EQ(node->GetTypeName(), c.key);
    ASSERT_NE(node_type_entry(c.type_index), nullptr);
    EXPECT_STREQ(node_type_entry(c.type_index)->node_class, c.class_name);
    EXPECT_EQ(typeid(*node), c.type);

    // The node's own root branch.
    CvarTreeNode* tree = node->GetCvarTree();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->name, name);
    EXPECT_EQ(tree->owner, node);
    EXPECT_EQ(tree->parent, nullptr);
    EXPECT_EQ(names_of(tree), expanded(c.parameters));
    std::vector<std::string> branches;
    for (const CvarTreeNode* child : tree->children) branches.push_back(child->name);
    EXPECT_EQ(branches, c.branches);

    // Keyable: exactly the listed ones among the node's own parameters (the root's
    // and those of branches that hold no run-time sub-branch or controller).
    std::vector<const Cvar*> own(tree->parameters.begin(), tree->parameters.end());
    for (const CvarTreeNode* child : tree->children) {
      if (child->name == "controller" || child->name == "Controller" || child->name == "materials") continue;
      own.insert(own.end(), child->parameters.begin(), child->parameters.end());
    }
    if (c.type == typeid(materialnode)) {
      const auto* material = static_cast<const materialnode*>(node);
      std::erase_if(own, [material](const Cvar* p) {
        return p >= &material->block.parameters[0] && p < &material->block.parameters[0] + kMaterialBlockParameterCount;
      });
    }
    std::vector<std::string> keyable;
    for (const Cvar* p : own) {
      if (p->keyable) keyable.push_back(p->name);
    }
    EXPECT_EQ(keyable, c.keyable);

    // The gizmo edits parameters of the tree, so what it moves is saved.
    Cvar* gizmo[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(node->GetTransformCvars(&gizmo[0], &gizmo[1], &gizmo[2]), c.gizmo);
    if (c.gizmo) {
      const std::vector<Cvar*> declared = CvarTreeCollectCvars(tree);
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (c.gizmo_values[static_cast<std::size_t>(i)].empty()) {
          EXPECT_EQ(gizmo[i], nullptr);
          continue;
        }
        ASSERT_NE(gizmo[i], nullptr);
        EXPECT_EQ(gizmo[i]->name, c.gizmo_values[static_cast<std::size_t>(i)]);
        EXPECT_NE(std::find(declared.begin(), declared.end(), gizmo[i]), declared.end());
      }
    }
  }
}

}  // namespace
