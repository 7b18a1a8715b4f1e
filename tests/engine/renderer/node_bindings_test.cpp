/*
 * Checks the functions that turn engine objects into maps from shader buffer names to buffer
 * bindings, and then draws with their results. The earlier tests build a geometry, particle
 * record, partition, hash map, modifier chain or set of globals and compare the names and buffers
 * in the map, including what is bound when a buffer is missing. A binding is either a whole device
 * buffer (kind 1) or a pointer to inline CPU data (kind 0), and inline data must stay alive until
 * it has been used. The last test joins several of these maps for one draw into a G-buffer and
 * compares exact texel bits. The fixture keeps the geometries it creates and destroys them once
 * the device is idle.
 */
#include "engine/renderer/node_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api/gpu_hashmap.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/pass_bindings.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "engine/graph/snippet_chain.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "system/frame_index.h"
#include "system/timer.h"

namespace node_bindings_test {

namespace {

// Comparing sets of names shows missing and surplus names at once and does not depend on the map's
// order.
std::set<std::string> names_of(const BindingMap& map) {
  std::set<std::string> names;
  for (const auto& [name, binding] : map) {
    names.insert(name);
  }
  return names;
}

// Expects a whole-buffer binding of that buffer under the name.
void expect_whole(const BindingMap& map, const std::string& name, const GpuBuffer* buffer) {
  SCOPED_TRACE(name);
  auto it = map.find(name);
  // A fatal failure here returns from this helper only, so the calling test goes on and can report
  // the other names too.
  ASSERT_NE(it, map.end());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(it->second.kind, 1);
  EXPECT_EQ(it->second.buffer, buffer);
  EXPECT_EQ(it->second.offset, 0u);
  EXPECT_EQ(it->second.size, buffer->size);
}

// The clock source is a plain function without state of its own, so the time it returns is a
// variable that the test can move.
double g_clock = 100.0;
double fixed_clock() { return g_clock; }

// Geometries made through the helper are destroyed in TearDown, after the device is idle and
// before the base class shuts down. A test that creates one in another way has to add it to the
// list itself.
class NodeBindingsTest : public RenderTest {
 protected:
  void TearDown() override {
    gputest::wait_idle();
    for (GeometryInformation* g : geometries_) geometry_destroy(g);
    RenderTest::TearDown();
  }
  GeometryInformation* geometry(uint32_t vertices, const std::vector<int32_t>& slots) {
    VertexLayout layout;
    for (int32_t slot : slots) layout.push_back(vertex_attribute_builtin(slot));
    GeometryInformation* g = geometry_create(static_cast<int32_t>(vertices), 1, 1024, 1, layout);
    // A failed creation is not recorded; the null goes back to the caller, which asserts on it.
    if (g) geometries_.push_back(g);
    return g;
  }
  std::vector<GeometryInformation*> geometries_;
};

// The geometry has only two of the eight built-in attributes. The other six names must still be
// bound, to the shared dummy buffer, because a shader may declare them whatever the layout holds.
TEST_F(NodeBindingsTest, GeometryNamesWithPrefixAndFallbacks) {
  GeometryInformation* g = geometry(3, {VertexSlot::Coords, VertexSlot::UV0});
  ASSERT_NE(g, nullptr);
  GpuBuffer* dummy = geometry_dummy_attribute_buffer();
  ASSERT_NE(dummy, nullptr);
  BindingMap map;
  geometry_bindings_add(g, &map, "P");
  // Nine names: eight attributes and the info buffer, each with the prefix in front.
  EXPECT_EQ(names_of(map), (std::set<std::string>{"PVTXCoords", "PVTXUV0", "PVTXAlbedo", "PVTXUV1", "PVTXCustom0",
                                                  "PVTXCustom1", "PVTXNormals", "PVTXTweenIdx",
                                                  "PGeometryInformationBuffer"}));
  expect_whole(map, "PVTXCoords", geometry_find_attribute(g, "VTXCoords"));
  expect_whole(map, "PVTXUV0", geometry_find_attribute(g, "VTXUV0"));
  for (const char* name : {"PVTXAlbedo", "PVTXUV1", "PVTXCustom0", "PVTXCustom1", "PVTXNormals", "PVTXTweenIdx"}) {
    expect_whole(map, name, dummy);
  }
  expect_whole(map, "PGeometryInformationBuffer", g->info_buffer);

  // Without prefix, into a new map; a custom attribute joins under its own name.
  VertexAttribute custom;
  custom.name = "VTXHeat";
  geometry_add_attribute(g, custom);
  const BindingMap plain = geometry_bindings(g);
  // Eight built-in names, the custom VTXHeat and the info buffer make 10. The custom attribute
  // adds a name and replaces none of the fallbacks.
  EXPECT_EQ(plain.size(), 10u);
  expect_whole(plain, "VTXHeat", geometry_find_attribute(g, "VTXHeat"));
  expect_whole(plain, "VTXNormals", dummy);
  EXPECT_TRUE(geometry_bindings(nullptr).empty());
}

TEST_F(NodeBindingsTest, GpuAllocatedGeometryFallsBackToTheSharedDataBuffer) {
  // Static, so that the lambda below can use it without a capture. It is assigned separately
  // because a static initialiser would run only once, even if the test is repeated in one process.
  static GpuBuffer* shared = nullptr;
  shared = storage("shared data", 4096);
  geometry_set_shared_buffer_source([] { return shared; });
  GeometryInformation* g = geometry_create_gpu(1, {vertex_attribute_builtin(VertexSlot::Coords)});
  ASSERT_NE(g, nullptr);
  geometries_.push_back(g);
  const BindingMap map = geometry_bindings(g);
  for (const char* name :
       {"VTXCoords", "VTXAlbedo", "VTXUV0", "VTXUV1", "VTXCustom0", "VTXCustom1", "VTXNormals", "VTXTweenIdx"}) {
    // Even VTXCoords, which is in the layout, must come from the shared buffer here; only the info
    // buffer is the geometry's own.
    expect_whole(map, name, shared);
  }
  expect_whole(map, "GeometryInformationBuffer", g->info_buffer);
}

TEST_F(NodeBindingsTest, DirtyBuffersOfAttributesAndSurfaces) {
  GeometryInformation* g = geometry(3, {VertexSlot::Coords, VertexSlot::Normals});
  ASSERT_NE(g, nullptr);
  surface_resize(g->surfaces[0], 1);
  EXPECT_TRUE(geometry_has_dirty_buffers(g)) << "new buffers are newer on the CPU";
  geometry_upload_dirty(g);
  EXPECT_FALSE(geometry_has_dirty_buffers(g));
  // The flags are set one at a time, with an upload in between to clear them, so each check
  // depends on a single buffer.
  g->buffers[1]->dirty = 1;
  EXPECT_TRUE(geometry_has_dirty_buffers(g));
  geometry_upload_dirty(g);
  g->surfaces[0]->index_buffer->dirty = 1;
  EXPECT_TRUE(geometry_has_dirty_buffers(g));
  // This clears the index buffer's flag; otherwise the check after the next line would be true for
  // the wrong reason.
  geometry_upload_dirty(g);
  g->info_buffer->dirty = 1;
  EXPECT_FALSE(geometry_has_dirty_buffers(g)) << "only attributes and indices count";
  EXPECT_FALSE(geometry_has_dirty_buffers(nullptr));
}

// The three operations treat an existing name differently: adding overwrites it, merging keeps it,
// and copying replaces the whole destination, so that Z disappears from the copy.
TEST_F(NodeBindingsTest, MapOperations) {
  GpuBuffer* a = storage("a", 16);
  GpuBuffer* b = storage("b", 32);
  BindingMap destination;
  binding_map_add_entry(&destination, "X", buffer_binding_whole(a));
  binding_map_add_entry(&destination, "X", buffer_binding_whole(b));
  EXPECT_EQ(destination.at("X").buffer, b) << "adding replaces";
  BindingMap source;
  source["X"] = buffer_binding_whole(a);
  source["Y"] = buffer_binding_whole(a);
  binding_map_merge(&destination, source);
  EXPECT_EQ(destination.at("X").buffer, b) << "merging keeps present names";
  EXPECT_EQ(destination.at("Y").buffer, a);
  BindingMap copy;
  copy["Z"] = buffer_binding_whole(b);
  binding_map_copy_to(source, &copy);
  EXPECT_EQ(names_of(copy), (std::set<std::string>{"X", "Y"}));
  EXPECT_EQ(copy.at("X").buffer, a);
}

TEST_F(NodeBindingsTest, GlobalPropertiesAreTheDeferredRenderersBindings) {
  GpuBuffer* lights = storage("lights", 11776);
  const float record[4] = {1, 2, 3, 4};
  deferred_property_bindings().material_properties = buffer_binding_inline(record, sizeof(record));
  deferred_property_bindings().light_properties = buffer_binding_whole(lights);
  const BindingMap map = global_property_bindings();
  EXPECT_EQ(names_of(map), (std::set<std::string>{"MaterialPropertiesDataBuffer", "LightPropertiesBuffer"}));
  EXPECT_EQ(map.at("MaterialPropertiesDataBuffer").kind, 0);
  // The binding holds the caller's pointer and not a copy, so the record has to outlive each use
  // of the map.
  EXPECT_EQ(map.at("MaterialPropertiesDataBuffer").data, record);
  EXPECT_EQ(map.at("MaterialPropertiesDataBuffer").size, sizeof(record));
  expect_whole(map, "LightPropertiesBuffer", lights);
}

TEST_F(NodeBindingsTest, GlobalVariablesFromTheTimestepClockAndFrameCounter) {
  g_clock = 100.0;
  System::Timer::timerSetClockSource(fixed_clock);
  // The reset takes the clock's present value, 100, as its start. Moving the clock to 103.5
  // afterwards gives the frame time of 3.5 expected below; with the two steps swapped it would be
  // 0.
  System::Timer::timerReset();
  g_clock = 103.5;
  BindingMap first;
  global_variables_bindings(&first, Timestep{12.25f, 0.0625f, false});
  ASSERT_TRUE(first.contains("GlobalVariablesBuffer"));
  const BufferBinding binding = first.at("GlobalVariablesBuffer");
  EXPECT_EQ(binding.kind, 0) << "inline data";
  // Fatal, because the copy below reads from the bound data and relies on its size.
  ASSERT_EQ(binding.size, 16u);
  GlobalVariablesBlock bytes;
  std::memcpy(&bytes, binding.data, sizeof(bytes));
  EXPECT_EQ(bytes.time, 12.25f);
  EXPECT_FLOAT_EQ(bytes.frame_time, 3.5f);
  EXPECT_EQ(bytes.delta, 0.0625f);
  EXPECT_EQ(bytes.frame, global_frame_index());
  EXPECT_EQ(std::memcmp(&global_variables_block(), &bytes, sizeof(bytes)), 0);

  // A later call rewrites the block but not what the first map binds.
  BindingMap second;
  global_variables_bindings(&second, Timestep{1.0f, 0.5f, false});
  EXPECT_EQ(global_variables_block().time, 1.0f);
  std::memcpy(&bytes, first.at("GlobalVariablesBuffer").data, sizeof(bytes));
  // The first map still reads 12.25 although the block now holds 1.0, so a binding made earlier
  // keeps its values when the globals are written again.
  EXPECT_EQ(bytes.time, 12.25f);
}

TEST_F(NodeBindingsTest, ParticlePartitionAndHashMapNames) {
  GpuBuffer* positions = storage("positions", 64);
  GpuBuffer* previous = storage("previous", 64);
  GpuBuffer* states = storage("states", 64);
  ParticleDataRecord record;
  record.positions = positions;
  record.states = states;
  BindingMap map = particle_buffer_bindings(&record);
  EXPECT_EQ(names_of(map),
            (std::set<std::string>{"ParticlePositionsData", "ParticlePrevPositionsData", "ParticleStatesData"}));
  expect_whole(map, "ParticlePrevPositionsData", positions);  // no previous positions: the positions
  record.prev_positions = previous;
  map = particle_buffer_bindings(&record);
  expect_whole(map, "ParticlePrevPositionsData", previous);
  expect_whole(map, "ParticleStatesData", states);

  RaytracerPartitionBuffers partition;
  // Pointers to the fields let one loop give each role a buffer of its own. With nine different
  // buffers, a name bound to the wrong role cannot pass.
  GpuBuffer** roles[] = {&partition.bounding_boxes,
                         &partition.transformed_geometry,
                         &partition.transformed_index,
                         &partition.transformed_faces,
                         &partition.voxel_light,
                         &partition.voxel_occlusion,
                         &partition.faces_linked_list,
                         &partition.faces_linked_list_tails,
                         &partition.transformed_data_location};
  int n = 0;
  for (GpuBuffer** role : roles) *role = storage("role " + std::to_string(n++), 256);
  const BindingMap occlusion = voxel_occlusion_bindings(&partition);
  struct Row {
    const char* name;
    // The transformed geometry appears under two names, InVertexBuffer and
    // TransformedDataGeometryBuffer, so the nine rows cover eight buffers. The voxel light buffer
    // is absent, as only the light bindings add it.
    GpuBuffer* buffer;
  } rows[] = {{"VoxelOcclusionBuffer", partition.voxel_occlusion},
              {"BBoxBuffer", partition.bounding_boxes},
              {"InVertexBuffer", partition.transformed_geometry},
              {"TransformedDataFacesBuffer", partition.transformed_faces},
              {"TransformedDataIndexBuffer", partition.transformed_index},
              {"TransformedDataGeometryBuffer", partition.transformed_geometry},
              {"FacesLinkedListBuffer", partition.faces_linked_list},
              {"FacesLinkedListTailsBuffer", partition.faces_linked_list_tails},
              {"TransformedDataLocationBuffer", partition.transformed_data_location}};
  EXPECT_EQ(occlusion.size(), std::size(rows));
  for (const Row& row : rows) expect_whole(occlusion, row.name, row.buffer);
  const BindingMap light = voxel_light_bindings(&partition);
  // The light bindings are the nine occlusion names plus VoxelLightBuffer, 10 in all.
  EXPECT_EQ(light.size(), std::size(rows) + 1);
  expect_whole(light, "VoxelLightBuffer", partition.voxel_light);
  for (const Row& row : rows) expect_whole(light, row.name, row.buffer);

  // A partition without a buffer for a role leaves that name out.
  partition.faces_linked_list = nullptr;
  EXPECT_FALSE(voxel_occlusion_bindings(&partition).contains("FacesLinkedListBuffer"));
  EXPECT_TRUE(particle_buffer_bindings(static_cast<const ParticleDataRecord*>(nullptr)).empty());

  GpuHashMap hashmap;
  hashmap.keys = positions;
  hashmap.values = states;
  const BindingMap hash = hashmap_bindings(&hashmap, "Light");
  // The prefix goes in front of the whole name, so an empty one leaves the plain
  // HashMapKeysBuffer.
  EXPECT_EQ(names_of(hash), (std::set<std::string>{"LightHashMapKeysBuffer", "LightHashMapValuesBuffer"}));
  expect_whole(hash, "LightHashMapKeysBuffer", positions);
  expect_whole(hash, "LightHashMapValuesBuffer", states);
  hashmap.values = nullptr;  // the small map keeps no values
  EXPECT_EQ(names_of(hashmap_bindings(&hashmap, "")), (std::set<std::string>{"HashMapKeysBuffer"}));
  EXPECT_TRUE(hashmap_bindings(nullptr, "").empty());
}

TEST_F(NodeBindingsTest, SnippetChainBindingsByName) {
  GpuBuffer* a_params = storage("A params", 16);
  GpuBuffer* f_params = storage("F params", 32);
  ModifierResource a(ResourceType::VertexModifier, "A");
  a.params_buffer = a_params;
  // G has no parameter buffer and must add no name: the result goes straight from VM3 for A to VM4
  // for F.
  ModifierResource g(ResourceType::ModifierFactor, "G");
  ModifierResource f(ResourceType::ModifierFactor, "F");
  f.params_buffer = f_params;
  ModifierChain chain;
  ASSERT_TRUE(vertex_modifier_chain_build({&a, &g, &f}, 3, &chain));
  BindingMap map;
  // Bound to the wrong buffer on purpose. The chain has to replace it with A's parameters, unlike
  // a merge, which would keep it.
  map["VM3"] = buffer_binding_whole(f_params);
  modifier_chain_bindings(chain, &map);
  EXPECT_EQ(names_of(map), (std::set<std::string>{"VM3", "VM4"}));
  expect_whole(map, "VM3", a_params);
  expect_whole(map, "VM4", f_params);
}

// The "flat" root material draws a surface through the builders above into a
// G-buffer of the four targets its deferred pass writes.
TEST_F(NodeBindingsTest, FlatMaterialWritesTheGBufferThroughTheBuilders) {
  ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
  ASSERT_EQ(materials_create_builtin_roots(), 13);
  // The test draws with its own clone of the root and deletes it at the end.
  Material* flat = material_clone(findRootMaterial("flat"));
  ASSERT_NE(flat, nullptr);

  // One triangle over the whole target, facing +y in its normals.
  GeometryInformation* g = geometry(3, {VertexSlot::Coords, VertexSlot::Normals});
  ASSERT_NE(g, nullptr);
  // With identity matrices this covers the whole target, so texels at opposite corners can be
  // checked.
  const float corners[3][3] = {{-1, -1, 0.5f}, {3, -1, 0.5f}, {-1, 3, 0.5f}};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, i), corners[i], 12);
    const float up[3] = {0, 1, 0};
    std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, i), up, 12);
  }
  surface_add_triangle(g->surfaces[0], 0, 1, 2);
  geometry_upload_dirty(g);
  ASSERT_FALSE(geometry_has_dirty_buffers(g));

  // The draw's material record at index 1 of the frame's table.
  struct MaterialEntry {
    // The fields are 24 values of four bytes each, 96 bytes in all. The shader reads raw bytes, so
    // the order and the padding members matter as much as the total.
    float diffuse[3];
    float transparency;
    float emissive[3];
    float roughness;
    float triplanar[3];
    float reserved;
    float normal_factor, emissive_factor, temporal, shadowmap_bias, metalness;
    int32_t textures[4];
    uint32_t flags;
    uint32_t unused[2];
  };
  static_assert(sizeof(MaterialEntry) == 96);
  // The other entries stay zero, so a shader that read the wrong index would write black and not
  // the expected colour.
  std::vector<MaterialEntry> table(512, MaterialEntry{});
  table[1] = MaterialEntry{{0.25f, 0.5f, 0.75f},
                           0.0f,
                           {0.5f, 0.0f, 0.0f},
                           0.5f,
                           {1, 1, 1},
                           0,
                           0,
                           2.0f,
                           1,
                           0,
                           0.25f,
                           {-1, -1, -1, -1},
                           0,
                           {0, 0}};
  // The binding points into the vector, so the table must not be resized or destroyed before the
  // draw.
  deferred_property_bindings().material_properties = buffer_binding_inline(table.data(), 512 * sizeof(MaterialEntry));
  float transform[132] = {};
  for (int m : {0, 1, 2, 3, 4, 5, 7}) {  // every matrix the identity
    // Elements 0, 5, 10 and 15 of each 16 form the diagonal.
    for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
  }
  struct BaseMaterial {
    // The members take 16 + 12 + 4 + 4 = 36 bytes, the size bound below. The white colour leaves
    // the record's diffuse unchanged, and draw index 1 selects the filled table entry.
    float color[4];
    int32_t reserved[3];
    int32_t draw_index;
    uint32_t tag_mask;
  } base{{1, 1, 1, 1}, {0, 0, 0}, 1, 0x80100021u};

  constexpr int kSize = 8;
  Texture* albedo = texture("albedo", kSize, kSize, IMAGE_TYPE_RGBA16F);
  Texture* normal = texture("normal", kSize, kSize, IMAGE_TYPE_R32UI);
  Texture* tags = texture("tags", kSize, kSize, IMAGE_TYPE_RGBA32UI);
  Texture* emissive = texture("emissive", kSize, kSize, IMAGE_TYPE_RGBA16F);
  GFXAPI::Framebuffer* fb = framebuffer("gbuffer", {{2, albedo}, {3, normal}, {4, tags}, {5, emissive}});
  RenderState rs = *render_state_top();
  // Neither winding nor depth can reject the triangle; the framebuffer has no depth attachment.
  rs.cull_mode = kCullNone;
  rs.depth_test = 0;
  rs.depth_write = 0;

  RenderContext ctx;
  Program* program = material_program_for_pass(flat, kMaterialPassMain);
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(BeginRenderGfx(&ctx, program, fb, &rs));
  BindingMap bindings = global_property_bindings();
  geometry_bindings_add(g, &bindings, "");
  BindingMap instances;
  instance_bindings(&instances, nullptr);
  // The merge adds only names that are not bound yet, so the instance defaults cannot replace the
  // globals or the geometry.
  binding_map_merge(&bindings, instances);
  global_variables_bindings(&bindings, Timestep{1.0f, 0.1f, false});
  bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
  bindings["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(&base, 36);
  bind_material_textures(&ctx, material_texture_table());  // as the renderers do
  BindBuffers(&ctx, &bindings);
  // Shows that the builders together with the two bindings set by hand cover what the program
  // declares.
  EXPECT_TRUE(render_context_check_bound(&ctx)) << log_text();
  render_context_draw_indexed(&ctx, kTopologyTriangles, 0, g->surfaces[0]->index_buffer, 3, 1);
  render_context_end(&ctx);

  const std::vector<uint8_t> a = read_level(albedo);
  const std::vector<uint8_t> n = read_level(normal);
  const std::vector<uint8_t> t = read_level(tags);
  const std::vector<uint8_t> e = read_level(emissive);
  // The index counts half floats, not texels, so channel c of a texel is at texel * 4 + c. Copying
  // the bytes avoids an unaligned read.
  auto half = [](const std::vector<uint8_t>& bytes, size_t index) {
    uint16_t h;
    std::memcpy(&h, bytes.data() + index * 2, 2);
    return h;
  };
  auto u32 = [](const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;
  };
  // The first texel, (3, 3) as 3 * 8 + 3 = 27, and the last one, 63, show that the draw filled the
  // target from corner to corner.
  for (size_t texel : {size_t{0}, size_t{27}, size_t{kSize * kSize - 1}}) {
    SCOPED_TRACE(texel);
    // The values are exact in half floats, so the bits can be compared directly. For example, 0.75
    // is 1.5 * 2^-1: exponent field 14 gives 0x3800 and the half in the mantissa adds 0x200,
    // together 0x3A00.
    EXPECT_EQ(half(a, texel * 4 + 0), 0x3400) << "0.25";
    EXPECT_EQ(half(a, texel * 4 + 1), 0x3800) << "0.5";
    EXPECT_EQ(half(a, texel * 4 + 2), 0x3A00) << "0.75";
    EXPECT_EQ(half(a, texel * 4 + 3), 0x3C00) << "opaque";
    uint32_t packed;
    std::memcpy(&packed, n.data() + texel * 4, 4);
    // The two components are 16-bit signed values: the upper half 0x7FFF is y = 1 and the lower
    // half is x = 0.
    EXPECT_EQ(packed, 0x7FFF0000u) << "octahedral +y";
    // Scaled by 65535 and cut off, not rounded: 0.25 gives 16383.75 and so 16383, and 0.5 gives
    // 32767.5 and so 32767.
    EXPECT_EQ(u32(t, texel * 4 + 0), 16383u) << "metalness 0.25";
    EXPECT_EQ(u32(t, texel * 4 + 1), 32767u) << "roughness 0.5";
    EXPECT_EQ(u32(t, texel * 4 + 2), 0x80100021u) << "tag mask: all 32 bits";
    EXPECT_EQ(u32(t, texel * 4 + 3), 1u) << "draw index";
    EXPECT_EQ(half(e, texel * 4 + 0), 0x3C00) << "emissive 0.5 x factor 2";
    EXPECT_EQ(half(e, texel * 4 + 1), 0);
  }
  delete flat;
}

}  // namespace

}  // namespace node_bindings_test
