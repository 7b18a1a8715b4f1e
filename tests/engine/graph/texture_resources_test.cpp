// Texture resources of "resources.json" on the device: each file becomes a texture
// named after its resource with its whole mip chain filled, one load per file
// across entries, spellings and projects, and a file that cannot be read leaves a
// record without texture.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "support/asset_gpu_env.h"
#include "support/gltf_test_support.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"
#include "system/data.h"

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

// An image file is decoded once, whatever its entries and their spellings (the
// path again, "." and ".." steps, a doubled slash, a folder link, another hard
// link), in one project or another: every entry keeps its record and its path as
// written, all sharing the one texture, while another file gets its own.
TEST_F(TextureResourcesTest, OneFileNamedManyWaysIsDecodedOnceForEveryEntry) {
  assets.write("textures/red.png", gltftest::to_string(gltftest::png_rgb(8, 8, 200, 10, 20)));
  assets.write("textures/blue.png", gltftest::to_string(gltftest::png_rgb(8, 8, 10, 20, 200)));
  const std::filesystem::path base(dataBasePath());
  std::filesystem::create_directory_symlink("textures", base / "linked");
  std::filesystem::create_hard_link(base / "textures/red.png", base / "textures/hard.png");
  const std::vector<std::pair<std::string, std::string>> red_entries = {
      {"a", "textures/red.png"}, {"b", "textures/./red.png"}, {"c", "textures/x/../red.png"},
      {"d", "linked/red.png"},   {"e", "textures/hard.png"},  {"f", "textures//red.png"}};
  std::string one = R"({"texture_resources": [{"name": "blue", "path": "textures/blue.png"})";
  for (std::size_t k = 0; k + 1 < red_entries.size(); ++k) {
    one += R"(, {"name": ")" + red_entries[k].first + R"(", "path": ")" + red_entries[k].second + R"("})";
  }
  assets.write("projects/one/resources.json", one + "]}");
  assets.write("projects/two/resources.json", R"({"texture_resources": [{"name": "f", "path": "textures//red.png"}]})");
  const std::size_t textures_before = texture_registry_size();
  Project* first = enter_project("one");
  ASSERT_TRUE(resources_load("projects/one/resources.json"));
  Project* second = enter_project("two");
  ASSERT_TRUE(resources_load("projects/two/resources.json"));

  EXPECT_EQ(texture_registry_size(), textures_before + 2) << "one texture per file";
  TextureResource* blue = record(first, "blue");
  ASSERT_TRUE(blue && blue->texture) << log.text();
  TextureResource* red = record(first, "a");
  ASSERT_TRUE(red && red->texture) << log.text();
  EXPECT_NE(red->texture, blue->texture);
  for (const auto& [name, path] : red_entries) {
    SCOPED_TRACE(name);
    TextureResource* entry = record(name == "f" ? second : first, name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->texture, red->texture);
    EXPECT_EQ(entry->path, path) << "kept as written";
  }
  std::vector<uint8_t> texels;
  ASSERT_TRUE(texture_read_level_now(red->texture->id, 0, 0, &texels));
  ASSERT_GE(texels.size(), 4u);
  EXPECT_EQ(texels[0], 200);
  EXPECT_EQ(texels[2], 20);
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
