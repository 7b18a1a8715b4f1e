// Texture resources of "resources.json" on the device: each file becomes a texture
// named after its resource with its whole mip chain filled, one load per path
// across projects, and a file that cannot be read leaves a record without texture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "support/gltf_test_support.h"
#include "support/asset_gpu_env.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"

namespace {

class TextureResourcesTest : public AssetGpuTest {
 protected:
  static TextureResource* record(Project* project, const std::string& name) {
    return dynamic_cast<TextureResource*>(registry_find(project->registry, name));
  }
};

TEST_F(TextureResourcesTest, FilesLoadOnceWithNamedTexturesAndFilledMips) {
  assets.write("textures/red.png", gltftest::to_string(gltftest::png_rgb(8, 8, 200, 10, 20)));
  assets.write("projects/one/resources.json",
               R"({"texture_resources": [{"name": "red", "path": "textures/red.png"},
                                         {"name": "gone", "path": "textures/missing.png"}]})");
  assets.write("projects/two/resources.json",
               R"({"texture_resources": [{"name": "also red", "path": "textures/red.png"}]})");
  Project* one = enter_project("one");
  ASSERT_TRUE(resources_load("projects/one/resources.json"));
  Project* two = enter_project("two");
  ASSERT_TRUE(resources_load("projects/two/resources.json"));

  TextureResource* red = record(one, "red");
  TextureResource* also = record(two, "also red");
  ASSERT_TRUE(red && also);
  ASSERT_NE(red->texture, nullptr) << log.text();
  EXPECT_EQ(red->texture, also->texture) << "one path, one texture for every project";
  EXPECT_EQ(red->path, "textures/red.png");
  const TextureGpuRecord* gpu = texture_record_find(red->texture->id);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->name, "red");
  ASSERT_EQ(red->texture->mip_count, 4) << "8, 4, 2, 1";
  for (int32_t mip = 0; mip < red->texture->mip_count; ++mip) {
    SCOPED_TRACE("mip " + std::to_string(mip));
    std::vector<uint8_t> texels;
    ASSERT_TRUE(texture_read_level_now(red->texture->id, mip, 0, &texels));
    ASSERT_GE(texels.size(), 4u);
    EXPECT_EQ(texels[0], 200);
    EXPECT_EQ(texels[1], 10);
    EXPECT_EQ(texels[2], 20);
  }

  TextureResource* gone = record(one, "gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->texture, nullptr);
  EXPECT_EQ(gone->path, "textures/missing.png");
  EXPECT_TRUE(log.contains("textures/missing.png"));
  EXPECT_FALSE(log.contains("not available in this build"));
}


// The shared texture of a path lives on the device it was made on: once that
// device is gone, a project loading the same file on the next device gets a new
// texture there, never the old one (whose id the new device hands to others).
TEST_F(TextureResourcesTest, ANewDeviceLoadsTheFilesAgain) {
  assets.write("textures/red.png", gltftest::to_string(gltftest::png_rgb(8, 8, 200, 10, 20)));
  assets.write("projects/one/resources.json", R"({"texture_resources": [{"name": "red", "path": "textures/red.png"}]})");
  assets.write("projects/two/resources.json", R"({"texture_resources": [{"name": "red", "path": "textures/red.png"}]})");
  Project* one = enter_project("one");
  ASSERT_TRUE(resources_load("projects/one/resources.json"));
  TextureResource* first = record(one, "red");
  ASSERT_TRUE(first && first->texture);
  const Texture* old_texture = first->texture;

  gputest::shutdown();
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  Project* two = enter_project("two");
  ASSERT_TRUE(resources_load("projects/two/resources.json"));
  TextureResource* second = record(two, "red");
  ASSERT_TRUE(second && second->texture);
  EXPECT_NE(second->texture, old_texture) << "a texture of the device gone";
  const TextureGpuRecord* gpu = texture_record_find(second->texture->id);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->name, "red");
  std::vector<uint8_t> texels;
  ASSERT_TRUE(texture_read_level_now(second->texture->id, 0, 0, &texels));
  ASSERT_GE(texels.size(), 4u);
  EXPECT_EQ(texels[0], 200);
  first->texture = nullptr;  // its texture went with the old device
}

// Without a device no texture can be made, and nothing is kept for the path: the
// next device loads the file for real instead of finding the failure.
TEST_F(TextureResourcesTest, AFileLoadedWithoutADeviceLoadsOnTheNextDevice) {
  assets.write("textures/red.png", gltftest::to_string(gltftest::png_rgb(8, 8, 200, 10, 20)));
  assets.write("projects/one/resources.json",
               R"({"texture_resources": [{"name": "red", "path": "textures/red.png"}]})");
  assets.write("projects/two/resources.json",
               R"({"texture_resources": [{"name": "red", "path": "textures/red.png"}]})");
  gputest::shutdown();
  Project* one = enter_project("one");
  ASSERT_TRUE(resources_load("projects/one/resources.json"));
  TextureResource* first = record(one, "red");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->texture, nullptr) << "no device";

  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  Project* two = enter_project("two");
  ASSERT_TRUE(resources_load("projects/two/resources.json"));
  TextureResource* second = record(two, "red");
  ASSERT_TRUE(second && second->texture) << log.text();
  const TextureGpuRecord* gpu = texture_record_find(second->texture->id);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->name, "red");
}

}  // namespace
