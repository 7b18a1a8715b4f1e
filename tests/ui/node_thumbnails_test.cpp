// Texture thumbnails on the node canvas, for the real texture nodes on a device:
// the canvas's draw data holds one image of the texture each node publishes (a
// generator, both processors and both resource nodes), and none for an output
// whose pin carries no thumbnail flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "fx/texture/texture_nodes.h"
#include "headless_ui.h"
#include "support/project_test_util.h"
#include "support/texture_gpu_env.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/ui_renderer.h"

namespace {

// Publishes a texture of the test's on "txt", without thumbnail flags.
class PlainSource : public EngineComponent {
 public:
  // The pin keeps a pointer to the record inside this object, so the object must outlive the pin
  // and must not be copied or moved. The test therefore allocates it with new and hands the
  // pointer to the project.
  PlainSource(const std::string& source_name, Texture* texture) : EngineComponent(0, source_name) {
    record.name = source_name + "/Color";
    record.texture = texture;
    pin = EngineComponentAddPin(this, "txt", ResourceType::Texture);
    pin->record = &record;
  }
  // There are no parameters here, so the fixture's set() must not be called on this component.
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  TextureResource record;
  OutputPin* pin = nullptr;
};

// Texture ids of the images in the last frame's draw data.
std::vector<int32_t> drawn_texture_ids() {
  // Covers the last rendered frame only, and is empty before the first. An entry stands for a draw
  // command, so a texture drawn by two separate commands is listed twice.
  std::vector<int32_t> ids;
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return ids;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
      // A command without elements draws nothing, and a callback command has no image to report.
      if (cmd.ElemCount == 0 || cmd.UserCallback) continue;
      const int32_t id = ui_texture_ref_decode(cmd.TextureId).texture_id;
      if (id != 0) ids.push_back(id);
    }
  }
  return ids;
}

class NodeThumbnailTest : public TextureGpuTest {
 protected:
  void SetUp() override {
    TextureGpuTest::SetUp();
    gputest::use_test_render_size();
    register_texture_nodes();
    project_ = project_create("p");
    project_->path = "projects/p";
    project_list().push_back(project_);
    project_set_current(project_);
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(1600, 900));
    node_editor_create();
  }
  // The order matters: the UI goes first, then the components, and only then the records, because
  // a node's output can still refer to a texture held by one of them.
  void TearDown() override {
    ui_.reset();
    graphtest::delete_components(project_);
    for (Resource* r : records_) delete r;
    records_.clear();
    TextureGpuTest::TearDown();
  }

  // Returns null after a recorded failure when the type can't be created, so callers must check
  // the result before using it.
  EngineComponent* add(const char* type_key, const std::string& name, float x, float y) {
    EngineComponent* c = node_type_create(node_type_find(type_key), name);
    EXPECT_NE(c, nullptr) << type_key;
    if (!c) return nullptr;
    c->editor_x = x;
    c->editor_y = y;
    project_->components->push_back(c);
    graph_structure_changed();
    return c;
  }
  // The owner is notified last, once value and text are both written. A failed ASSERT here leaves
  // only this helper, and the calling test runs on.
  static void set(EngineComponent* c, const char* name, float value, const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    cvar->value[0] = value;
    if (text) cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // A zero id would make later checks meaningless, since drawn_texture_ids() drops zeros.
  Texture* gpu_texture(const std::string& name, int w, int h) {
    Texture* t = keep(txtCreate(name, kTextureKind2D, w, h, IMAGE_TYPE_RGBA8));
    EXPECT_NE(t->id, 0) << name;
    return t;
  }
  void frame(int count) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1500, 880));
        ui_node_editor_window();
      });
    }
  }

  Project* project_ = nullptr;
  std::unique_ptr<uitest::HeadlessUi> ui_;
  // Records made with new by a test, deleted in TearDown().
  std::vector<Resource*> records_;
};

}  // namespace

TEST_F(NodeThumbnailTest, EveryTextureNodeShowsTheTextureItPublishes) {
  Texture* source_texture = gpu_texture("SourceTexture", 16, 8);
  // Built by hand instead of through add(), so the position, the project entry and the structure
  // notification are repeated here.
  auto* source = new PlainSource("Source", source_texture);
  source->editor_x = 20.0f;
  source->editor_y = 20.0f;
  project_->components->push_back(source);
  graph_structure_changed();

  Texture* named = gpu_texture("NamedTexture", 8, 8);
  registry_add_texture(project_->registry, "named", named);
  Texture* layer_colour = gpu_texture("LayerColour", 12, 6);
  auto* layer = new LayerResource("L", nullptr);
  // Handed to records_ before the insertion is asserted, so a failed insertion doesn't leak the
  // layer.
  records_.push_back(layer);
  layer->color_target = layer_colour;
  ASSERT_TRUE(registry_insert_into(project_->registry, "L", layer));

  EngineComponent* ramp = add("TextureGenerator4PointRamp", "Ramp", 20, 200);
  EngineComponent* merge = add("TexProcessMerge", "Merge", 400, 20);
  EngineComponent* custom = add("TexProcessCustom", "Custom", 400, 300);
  EngineComponent* resource = add("ResourceTexture", "Res", 800, 20);
  EngineComponent* image_buffer = add("ResourcImageBuffer", "IB", 800, 300);
  ASSERT_TRUE(ramp && merge && custom && resource && image_buffer);
  for (EngineComponent* processor : {merge, custom}) {
    set(processor, "Export", 1.0f);
    ASSERT_TRUE(component_connect_from_editor(processor, processor->inputs.at(0), source->pin->id));
  }
  set(resource, "Texture", 0.0f, "named");
  set(image_buffer, "Image Buffer", 0.0f, "L");

  // Gives null when no pin has that name, when the pin has no record, or when the record isn't a
  // texture.
  const auto published = [](const EngineComponent* c, const char* pin) -> Texture* {
    for (const OutputPin* out : c->outputs) {
      if (out->name == pin) {
        const auto* record = dynamic_cast<const TextureResource*>(out->record);
        return record ? record->texture : nullptr;
      }
    }
    return nullptr;
  };
  // Draws before published() is called below, so the cases compare the last frame with what the
  // nodes publish after it.
  frame(3);
  const std::vector<int32_t> drawn = drawn_texture_ids();
  // Exactly one command must use the texture: 0 means no thumbnail, and 2 means it was drawn twice
  // or shared by two nodes.
  const auto shown = [&](const Texture* t) { return t && std::count(drawn.begin(), drawn.end(), t->id) == 1; };
  struct Case {
    const char* label;
    const Texture* texture;
  };
  const Case cases[] = {
      {"4 point ramp", published(ramp, "txt color")},
      {"merge", published(merge, "txt color")},
      {"custom processor", published(custom, "txt color")},
      {"resource texture", published(resource, "txt")},
      {"image buffer", published(image_buffer, "txt color")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fatal, because the next line dereferences the texture.
    ASSERT_NE(c.texture, nullptr) << "the node publishes a texture";
    EXPECT_NE(c.texture->id, 0);
    EXPECT_TRUE(shown(c.texture)) << "its thumbnail is in the canvas's draw data";
  }
  // Compares pointers: the resource nodes must publish the registered textures themselves, not
  // copies.
  EXPECT_EQ(published(resource, "txt"), named);
  EXPECT_EQ(published(image_buffer, "txt color"), layer_colour);
  // The source's own pin carries no thumbnail flag.
  EXPECT_FALSE(std::count(drawn.begin(), drawn.end(), source_texture->id) > 0) << "no flag, no thumbnail";
}
