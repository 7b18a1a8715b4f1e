// The resource reference nodes: registry records put on pins by name, the image
// buffer's own texture records named with "<empty>" until a layer is found and
// then with the layer's name, the consumers told in pin order, names of another
// type refused, and records that never outlive what the registry and the layers
// hold (a target replaced, a texture unpublished).
#include "texgen_test_env.h"

#include "engine/scene/layer.h"
#include "fx/texture/resourceimagebufferfx.h"
#include "fx/texture/resourcetexturefx.h"
#include "support/test_env.h"

namespace {

// Notes which of its inputs heard news, in order.
class NewsLog : public EngineComponent {
 public:
  NewsLog() : EngineComponent(0, "Log") {
    for (const char* n : {"a", "b", "c"}) component_add_input(this, n, {ResourceType::Any}, 0);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int pin) override { heard.push_back(pin); }
  std::vector<int> heard;
};

}  // namespace

class ResourceNodesTest : public TexGenTest {
 protected:
  void TearDown() override {
    TexGenTest::TearDown();
    for (Resource* r : records_) delete r;
  }
  template <class T>
  T* keep(T* record) {
    records_.push_back(record);
    return record;
  }
  NewsLog* log_on(EngineComponent* node) {
    auto* log = new NewsLog;
    project_->components->push_back(log);
    graph_structure_changed();
    for (std::size_t i = 0; i < node->outputs.size() && i < 3; ++i) {
      EXPECT_TRUE(component_connect_from_editor(log, log->inputs[i], node->outputs[i]->id));
    }
    return log;
  }
  static void update(EngineComponent* node) {
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    ASSERT_EQ(list.functions.size(), 1u);
    EXPECT_EQ(list.functions[0].owner, node);
    EXPECT_TRUE(list.functions[0].dependencies.empty());
    list.functions[0].callback(nullptr, Timestep{});
  }
  std::vector<Resource*> records_;
};

TEST_F(ResourceNodesTest, ImageBufferNamesItsRecordsAfterTheLayer) {
  auto* node = static_cast<resourceimagebufferfx*>(create("ResourcImageBuffer", "IB"));
  ASSERT_EQ(node->outputs.size(), 3u);
  EXPECT_EQ(node->outputs[0]->name, "img");
  EXPECT_EQ(node->outputs[1]->name, "txt color");
  EXPECT_EQ(node->outputs[2]->name, "txt depth");
  // Fresh: texture records without textures, named with "<empty>".
  auto* color = static_cast<TextureResource*>(node->outputs[1]->record);
  auto* depth = static_cast<TextureResource*>(node->outputs[2]->record);
  ASSERT_NE(color, nullptr);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(color->name, "<empty>/txt/color");
  EXPECT_EQ(depth->name, "<empty>/txt/depth");
  EXPECT_EQ(color->texture, nullptr);
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  NewsLog* log = log_on(node);

  Texture colour_target;
  auto* layer = keep(new LayerResource("L", nullptr));
  layer->color_target = &colour_target;
  registry_insert("L", layer);
  set(node, "Image Buffer", {}, "L");
  EXPECT_EQ(node->outputs[0]->record, layer);
  EXPECT_EQ(color->texture, &colour_target);
  EXPECT_EQ(color->name, "L/txt/color");
  EXPECT_EQ(depth->texture, nullptr);
  EXPECT_EQ(depth->name, "<empty>/txt/depth");  // no depth target: the name stays
  EXPECT_EQ(log->heard, (std::vector<int>{log->inputs[0]->id, log->inputs[1]->id, log->inputs[2]->id}));
  EXPECT_EQ(registry_find(project_->registry, "L/txt/color"), nullptr);  // never entered

  // The layer's owner replaces its target: the next update carries the new one.
  Texture replaced;
  layer->color_target = &replaced;
  log->heard.clear();
  update(node);
  EXPECT_EQ(color->texture, &replaced);
  EXPECT_EQ(log->heard.size(), 3u);
  log->heard.clear();
  update(node);
  EXPECT_TRUE(log->heard.empty());  // nothing changed, nobody told

  // An empty name clears the pins and textures and keeps the names.
  set(node, "Image Buffer", {}, "");
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  EXPECT_EQ(color->texture, nullptr);
  EXPECT_EQ(color->name, "L/txt/color");
}

TEST_F(ResourceNodesTest, ImageBufferRefusesANameOfAnotherType) {
  auto* node = static_cast<resourceimagebufferfx*>(create("ResourcImageBuffer", "IB"));
  Texture t;
  registry_add_texture(project_->registry, "T", &t);  // the registry's to free
  testenv::LogCapture capture;
  set(node, "Image Buffer", {}, "T");
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  EXPECT_TRUE(capture.contains("Resource <T> found but with different type. Found: 15, requested: 14"));
  // Updates look again without repeating the warning.
  capture.clear();
  update(node);
  update(node);
  EXPECT_FALSE(capture.contains("different type"));
}

TEST_F(ResourceNodesTest, TextureNodeNeverKeepsARecordTheRegistryLetGoOf) {
  auto* node = static_cast<resourcetexturefx*>(create("ResourceTexture", "RT"));
  ASSERT_EQ(node->outputs.size(), 1u);
  EXPECT_EQ(node->outputs[0]->name, "txt");
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  NewsLog* log = log_on(node);
  Texture t;
  TextureResource* first = registry_add_texture(project_->registry, "Image", &t);
  set(node, "Texture", {}, "Image");
  EXPECT_EQ(node->outputs[0]->record, first);  // the registry's own record
  EXPECT_EQ(log->heard.size(), 1u);
  // Replaced under the same name: the next update carries the new record.
  project_->registry->records.erase("Image");
  TextureResource* second = registry_add_texture(project_->registry, "Image", &t);
  update(node);
  EXPECT_EQ(node->outputs[0]->record, second);
  EXPECT_EQ(log->heard.size(), 2u);
  // Taken out of the registry: the pin lets go.
  project_->registry->records.erase("Image");
  update(node);
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  EXPECT_EQ(log->heard.size(), 3u);
  // A name not in the registry: no record, nothing logged.
  testenv::LogCapture capture;
  set(node, "Texture", {}, "Missing");
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  EXPECT_FALSE(capture.contains("Missing"));
}
