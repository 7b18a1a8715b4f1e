// What a project can hold on the device, checked at load: a glTF mesh past the
// device's figures is refused before its levels of detail and the file's other
// meshes still load, a model file's mesh before its buffers, an image before its
// texture; each refusal names the file and the figures in the log and the Event
// log. The figures the program says for the software driver are the documented ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/asset_capacity.h"
#include "engine/scene/asset_limits.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/import/mesh_capacity.h"
#include "engine/scene/model_import_gpu.h"
#include "support/asset_gpu_env.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "system/event_log.h"

namespace {

class AssetCapacity : public AssetGpuTest {
 protected:
  void SetUp() override {
    AssetGpuTest::SetUp();
    const DeviceContext& ctx = GFXAPI::GetDeviceContext();
    side_ = ctx.max_image_dimension_2d;
    heap_ = ctx.device_local_heap_bytes;
  }
  void TearDown() override {
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    ctx.max_image_dimension_2d = side_;
    ctx.device_local_heap_bytes = heap_;
    AssetGpuTest::TearDown();
  }
  // A device whose memory gives one asset `bytes` (a quarter of its heap).
  static void asset_bytes(uint64_t bytes) { GFXAPI::GetDeviceContext().device_local_heap_bytes = 4 * bytes; }
  static bool said(const std::string& line) { return event_log_buffer().text.find(line) != std::string::npos; }

  uint32_t side_ = 0;
  uint64_t heap_ = 0;
};

ObjectResource* capacity_object_record(const std::string& name) {
  Resource* r = registry_find(current_registry(), name);
  return r && r->type == ResourceType::Object ? static_cast<ObjectResource*>(r) : nullptr;
}

// The standard scene's grid (81 vertices with normals and texture coordinates, 128
// triangles: 4128 bytes) is past a device giving an asset 4000 bytes; its other two
// meshes are not.
TEST_F(AssetCapacity, AGltfMeshPastTheDeviceIsRefusedWithItsFileAndTheOthersLoad) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  asset_bytes(4000);
  mesh_capacity_set(device_mesh_capacity(GFXAPI::GetDeviceContext()));  // as the device set-up tells it
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  const std::string line =
      "Model <models/scene.gltf>: mesh <Grid> refused: 81 vertices of 32 bytes and 128 triangles are 4128 bytes of "
      "buffers, more than the 4000 bytes (a quarter of the device's memory) one mesh may take";
  EXPECT_EQ(log.count(line), 1u) << log.text();
  EXPECT_TRUE(said(line)) << event_log_buffer().text;
  EXPECT_EQ(log.count("level of detail"), 0u) << "refused before any level was made: " << log.text();
  EXPECT_EQ(capacity_object_record("scene.gltf/mesh/0/Grid"), nullptr);
  for (const char* other : {"scene.gltf/mesh/1/<unnamed>", "scene.gltf/mesh/2/Skinned"}) {
    ObjectResource* record = capacity_object_record(other);
    ASSERT_NE(record, nullptr) << other;
    EXPECT_FALSE(record->objects.empty()) << other;
  }
}

// A model file's mesh meets the device's own figures before any buffer is made,
// whatever the importers were told.
TEST_F(AssetCapacity, AModelFilesMeshPastTheDeviceIsRefusedBeforeItsBuffers) {
  assets.write("models/three.obj",
               "o A\nv 0 0 1\nv 1 0 1\nv 1 1 1\nf 1 2 3\no B\nv 0 0 2\nv 1 0 2\nv 1 1 2\nf 4 5 6\n"
               "o C\nv 0 0 3\nv 1 0 3\nv 1 1 3\nf 7 8 9\n");
  mesh_capacity_set(MeshCapacity{});
  asset_bytes(251);
  const std::size_t buffers = gpu_buffer_registry_size();
  EXPECT_EQ(entLoadLWO("models/three.obj"), nullptr);
  EXPECT_EQ(gpu_buffer_registry_size(), buffers) << "no buffer made for it";
  const std::string figures =
      "refused: 9 vertices of 24 bytes and 3 triangles are 252 bytes of buffers, more than the 251 bytes";
  EXPECT_EQ(log.count("Model <models/three.obj>: mesh <"), 1u) << log.text();
  EXPECT_EQ(log.count(figures), 1u) << log.text();
  EXPECT_TRUE(said(figures)) << event_log_buffer().text;

  asset_bytes(252);  // exactly its bytes: made
  Object* object = entLoadLWO("models/three.obj");
  ASSERT_NE(object, nullptr) << log.text();
  object_destroy_with_geometry(object);
}

TEST_F(AssetCapacity, AnImagePastTheDeviceIsRefusedWithItsFileAndTheFigures) {
  assets.write("textures/wide.png", gltftest::to_string(gltftest::png_rgb(64, 32, 10, 20, 30)));
  struct Case {
    const char* what;
    uint32_t side;     // 0: the device's own
    uint64_t bytes;    // for one asset; 0: the device's own
    std::string said;  // empty: the texture is made
  };
  // 64 x 32 RGBA8 and its six smaller levels: 2731 texels of 4 bytes.
  const std::vector<Case> cases = {
      {"within the device", 0, 0, ""},
      {"exactly its bytes", 0, 10924, ""},
      {"a side past the device", 32, 0,
       "Texture <textures/wide.png>: 64 x 32 refused: a side is more than the 32 texels a texture of this device may "
       "have"},
      {"past a quarter of the memory", 0, 10923,
       "Texture <textures/wide.png>: 64 x 32 refused: 10924 bytes of 4-byte texels with its mips, more than the "
       "10923 bytes (a quarter of the device's memory) one texture may take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GFXAPI::GetDeviceContext().max_image_dimension_2d = c.side ? c.side : side_;
    GFXAPI::GetDeviceContext().device_local_heap_bytes = c.bytes ? 4 * c.bytes : heap_;
    EventLog::Clear();
    log.clear();
    Texture* texture = txtCreateFromFile("wide", "textures/wide.png");
    EXPECT_EQ(texture != nullptr, c.said.empty()) << log.text();
    if (texture) {
      EXPECT_EQ(texture->width, 64);
      txtRelease(texture);
    } else {
      EXPECT_EQ(log.count(c.said), 1u) << log.text();
      EXPECT_TRUE(said(c.said)) << event_log_buffer().text;
    }
  }
}

// What the device set-up says of the software driver (128 MiB storage range, 2 GiB
// heap, 16384 texels a side) is what the editing guide states.
TEST_F(AssetCapacity, TheSoftwareDriversFiguresAreTheDocumentedOnes) {
  const DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.max_storage_buffer_range != 134217728u || ctx.device_local_heap_bytes != (2ull << 30) ||
      ctx.max_image_dimension_2d != 16384u) {
    GTEST_SKIP() << "not the software driver's figures";
  }
  EXPECT_EQ(asset_capacity_summary(ctx),
            "Largest asset on this device: a mesh of 11184810 vertices (positions and normals; 6391320 with colours, "
            "texture coordinates and skinning, their triangles not counted), 11184810 triangles a material and 512 "
            "MiB of buffers; a texture of 16384 texels a side and 512 MiB with its mips (8192 x 8192 RGBA8)");
  // A million vertices with every attribute and two triangles each, and a 4096 x
  // 4096 RGBA8 texture with its mips, are well within.
  MeshFootprint million = imported_layout_footprint(true, true, true);
  million.vertices = 1000000;
  million.triangles = million.largest_surface_triangles = 2000000;
  EXPECT_EQ(mesh_capacity_refusal(million, device_mesh_capacity(ctx)), "");
  EXPECT_EQ(texture_capacity_refusal(4096, 4096, 1, IMAGE_TYPE_RGBA8, true, device_texture_capacity(ctx)), "");
}

}  // namespace
