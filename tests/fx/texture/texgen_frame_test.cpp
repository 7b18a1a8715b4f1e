// The generator frame: the published record, its re-keying on rename, the pin's
// thumbnail flags, the output texture each class makes, and what deletion leaves.
#include "texgen_test_env.h"

#include "engine/api/texture.h"
#include "fx/texture/texgen_node.h"

namespace {

// One row per generator class: the key that creates it and what its record, output pin and texture
// must then look like.
struct ClassCase {
  const char* key;
  // Leads the record name, while the key above is what create() takes; the two spellings are not
  // interchangeable.
  const char* class_name;
  const char* pin;
  int32_t width;  // 0: the render size
  int32_t height;
  int32_t image_type;
  // Compared as a whole value, so an extra flag fails as much as a missing one; the loopback row
  // is the only one that expects 1 instead of 3.
  int32_t flags;
};

const ClassCase kClasses[] = {
    {"TextureGeneratorFromDepth", "texgenfromdepthfx", "txt color", 0, 0, IMAGE_TYPE_R16F, 3},
    {"TextureGeneratorMaskFromDepth", "texgenmaskfromdepthfx", "txt color", 0, 0, IMAGE_TYPE_R8, 3},
    {"TextureGeneratorFromNormal", "texgenfromnormalfx", "txt normal", 0, 0, IMAGE_TYPE_RGBA8, 3},
    {"TextureGeneratorMaskFromTags", "texgenmaskfromtagsfx", "txt color", 0, 0, IMAGE_TYPE_R8, 3},
    {"TextureGenerator4PointRamp", "texgen4pointrampfx", "txt color", 256, 1, IMAGE_TYPE_RGBA32F, 3},
    {"TextureGeneratorCustom", "texgencustomfx", "txt color", 256, 256, IMAGE_TYPE_RGBA8, 3},
    {"TextureGeneratorLoopback", "texgenloopbackfx", "txt color", 512, 512, IMAGE_TYPE_R16F, 1},
};

}  // namespace

TEST_F(TexGenTest, EveryClassPublishesItsOutputUnderClassAndNodeName) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.key);
    // The cast gives null when the created object is not a TexGenNode, so the assertion stops the
    // test before the node is dereferenced.
    auto* node = dynamic_cast<TexGenNode*>(create(c.key, "D"));
    ASSERT_NE(node, nullptr);
    // For the first row this gives "texgenfromdepthfx/D/Color". The last part stays "Color" for
    // the normal generator too, although its pin is called "txt normal".
    const std::string record_name = std::string(c.class_name) + "/D/Color";
    auto* record = dynamic_cast<TextureResource*>(registry_find(current_registry(), record_name));
    ASSERT_NE(record, nullptr) << record_name;
    // Pointers are compared, not contents: the registry, the node's publication and the pin must
    // all lead to one record, and that record to the node's own texture.
    EXPECT_EQ(record, node->publication.record);
    ASSERT_NE(record->texture, nullptr);
    EXPECT_EQ(record->texture, node->output);
    EXPECT_EQ(record->texture->name, "D:Output");
    EXPECT_NE(record->texture->id, 0);
    // A zero in the row falls back to the fixture's 21 x 13; the ramp row expects 256 x 1 whatever
    // the render size.
    EXPECT_EQ(record->texture->width, c.width ? c.width : texgentest::kWidth);
    EXPECT_EQ(record->texture->height, c.height ? c.height : texgentest::kHeight);
    EXPECT_EQ(record->texture->image_type, c.image_type);
    ASSERT_EQ(node->outputs.size(), 1u);
    EXPECT_EQ(node->outputs[0]->name, c.pin);
    EXPECT_EQ(node->outputs[0]->type, ResourceType::Texture);
    EXPECT_EQ(node->outputs[0]->record, record);
    EXPECT_EQ(node->outputs[0]->flags, c.flags);
    EXPECT_EQ(node->publication.pin, node->outputs[0]);
    EXPECT_TRUE(node->inputs.empty());
    EXPECT_FALSE(node->SkipFrameUpdate());
    remove(node);
  }
}

TEST_F(TexGenTest, RenameReKeysTheRecordAndKeepsTheTextureName) {
  auto* node = dynamic_cast<TexGenNode*>(create("TextureGeneratorFromDepth", "D"));
  ASSERT_NE(node, nullptr);
  // Taken before the rename, so the lookups below show that this same record moved to the new key
  // and was not replaced by another.
  TextureResource* record = node->publication.record;
  node->name = "E";
  node->RepublishOutputs();
  EXPECT_EQ(registry_find(current_registry(), "texgenfromdepthfx/D/Color"), nullptr);
  EXPECT_EQ(registry_find(current_registry(), "texgenfromdepthfx/E/Color"), record);
  EXPECT_EQ(record->name, "texgenfromdepthfx/E/Color");
  EXPECT_EQ(node->output->name, "D:Output");
  EXPECT_EQ(node->outputs[0]->record, record);
}

TEST_F(TexGenTest, ASecondNodeOfTheSameNameIsUnlistedAndItsRenameLeavesTheFirstAlone) {
  auto* first = dynamic_cast<TexGenNode*>(create("TextureGeneratorCustom", "C"));
  auto* second = dynamic_cast<TexGenNode*>(create("TextureGeneratorCustom", "C"));
  ASSERT_TRUE(first && second);
  // Both nodes ask for the same key, and the one created first holds it.
  EXPECT_EQ(registry_find(current_registry(), "texgencustomfx/C/Color"), first->publication.record);
  second->name = "C2";
  // The second node must not drop the entry under its old name, since that entry belongs to the
  // first; its own record becomes findable once its name is unique.
  second->RepublishOutputs();
  EXPECT_EQ(registry_find(current_registry(), "texgencustomfx/C/Color"), first->publication.record);
  EXPECT_EQ(registry_find(current_registry(), "texgencustomfx/C2/Color"), second->publication.record);
  // Renaming onto a taken name does not displace the holder.
  second->name = "C";
  second->RepublishOutputs();
  EXPECT_EQ(registry_find(current_registry(), "texgencustomfx/C/Color"), first->publication.record);
}

TEST_F(TexGenTest, DeletionLeavesNoRecordAndFreesTheName) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.key);
    auto* node = dynamic_cast<TexGenNode*>(create(c.key, "Gone"));
    ASSERT_NE(node, nullptr);
    // Renamed first, so that deletion has to take out the record under its current key rather than
    // the one it was created with.
    node->name = "Renamed";
    node->RepublishOutputs();
    const std::string record_name = std::string(c.class_name) + "/Renamed/Color";
    ASSERT_NE(registry_find(current_registry(), record_name), nullptr);
    // The lookup alone would not notice other records vanishing along with this one; the count
    // must fall by exactly one.
    const std::size_t before = current_registry()->records.size();
    remove(node);
    EXPECT_EQ(registry_find(current_registry(), record_name), nullptr);
    EXPECT_EQ(current_registry()->records.size(), before - 1);
    // A new node of that name publishes again.
    auto* again = dynamic_cast<TexGenNode*>(create(c.key, "Renamed"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(registry_find(current_registry(), record_name), again->publication.record);
    remove(again);
  }
  gputest::advance_frames(3);  // the released textures go with their frame slots
}

TEST_F(TexGenTest, GeneratorsRunEveryFrameWithoutAConsumer) {
  auto* node = dynamic_cast<TexGenNode*>(create("TextureGenerator4PointRamp", "R"));
  ASSERT_NE(node, nullptr);
  render(2);
  std::size_t runs = 0;
  for (const RenderPassLogEntry& entry : render_pass_log()) {
    // The match is on the start of the line, and an entry without an owner is given an empty name
    // instead of reading through null.
    if (render_pass_log_line(entry, entry.owner ? entry.owner->name : "").find("RFI:R") == 0) ++runs;
  }
  EXPECT_EQ(runs, 1u);  // the log of the last frame
}
