#include "engine/renderer/node_bindings.h"

#include <cstring>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/gpu_hashmap.h"
#include "engine/api/grd_context.h"
#include "engine/graph/snippet_chain.h"
#include "engine/scene/geometry.h"
#include "system/frame_index.h"
#include "system/log.h"
#include "system/timer.h"

namespace {

// Binds a whole buffer under the name; a missing buffer leaves the name out so
// that the pass reports it instead of binding nothing.
void bind_whole(BindingMap* map, const std::string& name, GpuBuffer* buffer) {
  if (!map) {
    return;
  }
  if (!buffer) {
    LOG_WARN("No buffer to bind under <%s>", name.c_str());
    return;
  }
  binding_map_add_entry(map, name, buffer_binding_whole(buffer));
}

struct NodeBindingState {
  DeferredPropertyBindings deferred;
  GlobalVariablesBlock globals;
  InstanceBufferSet* default_instances = nullptr;
  bool default_instances_tried = false;
};

NodeBindingState& state() {
  static NodeBindingState s;
  return s;
}

}  // namespace

// ----- map operations

void binding_map_add_entry(BindingMap* map, const std::string& name, const BufferBinding& binding) {
  if (map) {
    (*map)[name] = binding;
  }
}

void binding_map_merge(BindingMap* destination, const BindingMap& source) {
  if (!destination) {
    return;
  }
  for (const auto& [name, binding] : source) {
    destination->try_emplace(name, binding);
  }
}

void binding_map_copy_to(const BindingMap& source, BindingMap* destination) {
  if (destination && destination != &source) {
    *destination = source;
  }
}

// ----- geometry

void geometry_bindings_add(const GeometryInformation* geometry, BindingMap* map, const std::string& prefix) {
  if (!geometry || !map) {
    return;
  }
  for (const auto& [name, buffer] : geometry_named_buffers(geometry)) {
    bind_whole(map, prefix + name, buffer);
  }
}

BindingMap geometry_bindings(const GeometryInformation* geometry) {
  BindingMap map;
  geometry_bindings_add(geometry, &map, "");
  return map;
}

bool geometry_has_dirty_buffers(const GeometryInformation* geometry) {
  if (!geometry) {
    return false;
  }
  for (const GpuBuffer* buffer : geometry->buffers) {
    if (buffer && buffer->dirty) {
      return true;
    }
  }
  for (const Surface* surface : geometry->surfaces) {
    if (surface && surface->index_buffer && surface->index_buffer->dirty) {
      return true;
    }
  }
  return false;
}

// ----- the frame's tables

DeferredPropertyBindings& deferred_property_bindings() { return state().deferred; }

BindingMap global_property_bindings() {
  BindingMap map;
  map["MaterialPropertiesDataBuffer"] = state().deferred.material_properties;
  map["LightPropertiesBuffer"] = state().deferred.light_properties;
  return map;
}

// ----- global variables

void global_variables_bindings(BindingMap* map, const Timestep& timestep) {
  GlobalVariablesBlock& block = state().globals;
  block.time = timestep.time;
  block.frame_time = System::Timer::timerGetFrameTime(1.0f);
  block.delta = timestep.delta;
  block.frame = global_frame_index();
  if (!map) {
    return;
  }
  const void* bytes = &block;
  if (void* copy = frame_scratch_alloc(sizeof(block))) {
    std::memcpy(copy, &block, sizeof(block));
    bytes = copy;
  }
  binding_map_add_entry(map, "GlobalVariablesBuffer", buffer_binding_inline(bytes, sizeof(block)));
}

const GlobalVariablesBlock& global_variables_block() { return state().globals; }

// ----- instances

InstanceBufferSet* instance_buffer_set_create(const std::string& name, uint32_t capacity) {
  if (capacity == 0) {
    capacity = 1;
  }
  auto* set = new InstanceBufferSet();
  set->capacity = capacity;
  set->params = gpu_buffer_create_storage(name + " InstanceParams", 16);
  set->transforms = gpu_buffer_create_storage(name + " InstanceTransforms", uint64_t{capacity} * 48);
  set->colors = gpu_buffer_create_storage(name + " InstanceColors", uint64_t{capacity} * 16);
  set->hashes = gpu_buffer_create_storage(name + " InstanceHashes", uint64_t{capacity} * 4);
  set->flipbook_cards = gpu_buffer_create_storage(name + " InstanceFlipbookCards", uint64_t{capacity} * 4);
  for (GpuBuffer* buffer : {set->params, set->transforms, set->colors, set->hashes, set->flipbook_cards}) {
    if (!buffer || buffer->id == 0) {
      LOG_ERROR("Instance buffers <%s> for %u instances could not be made", name.c_str(), capacity);
      instance_buffer_set_destroy(set);
      return nullptr;
    }
  }
  const uint32_t params[4] = {capacity, 3, 0, capacity};
  gpu_buffer_write(set->params, 0, sizeof(params), params);
  std::vector<float> transforms(static_cast<size_t>(capacity) * 12, 0.0f);
  std::vector<float> colors(static_cast<size_t>(capacity) * 4, 1.0f);
  for (size_t i = 0; i < capacity; ++i) {
    transforms[i * 12 + 0] = 1.0f;
    transforms[i * 12 + 5] = 1.0f;
    transforms[i * 12 + 10] = 1.0f;
  }
  gpu_buffer_write(set->transforms, 0, transforms.size() * sizeof(float), transforms.data());
  gpu_buffer_write(set->colors, 0, colors.size() * sizeof(float), colors.data());
  // Hashes and flipbook cards start zero-filled.
  return set;
}

void instance_buffer_set_destroy(InstanceBufferSet* set) {
  if (!set) {
    return;
  }
  for (GpuBuffer* buffer : {set->params, set->transforms, set->colors, set->hashes, set->flipbook_cards}) {
    gpu_buffer_release(buffer);
  }
  delete set;
}

void instance_buffer_bindings(const InstanceBufferSet* set, BindingMap* map, const std::string& prefix) {
  if (!set || !map) {
    return;
  }
  bind_whole(map, prefix + kInstanceParamsBufferName, set->params);
  bind_whole(map, prefix + "InstanceTransformBuffer", set->transforms);
  bind_whole(map, prefix + "InstanceColorBuffer", set->colors);
  bind_whole(map, prefix + "InstanceHashBuffer", set->hashes);
  bind_whole(map, prefix + "InstanceFlipbookCardBuffer", set->flipbook_cards);
}

namespace {

// The shared one-instance set lives on the device it was made on: it goes with
// that device (a shutdown hook), and the next device gets a set of its own.
void release_default_instances() {
  NodeBindingState& s = state();
  instance_buffer_set_destroy(s.default_instances);
  s.default_instances = nullptr;
  s.default_instances_tried = false;
  s.deferred = DeferredPropertyBindings{};
}

}  // namespace

const InstanceBufferSet* default_instance_buffer_set() {
  NodeBindingState& s = state();
  if (!s.default_instances && !s.default_instances_tried) {
    s.default_instances_tried = true;
    s.default_instances = instance_buffer_set_create("DefaultInstance", 1);
    static bool hooked = false;
    if (s.default_instances) device_shutdown_hook_once(hooked, release_default_instances);
  }
  return s.default_instances;
}

void default_instance_bindings(BindingMap* map, const std::string& prefix) {
  const InstanceBufferSet* set = default_instance_buffer_set();
  if (!set) {
    LOG_ERROR("No default instance buffers to bind");
    return;
  }
  instance_buffer_bindings(set, map, prefix);
}

BindingMap instance_bindings(const InstanceBufferSet* set) {
  BindingMap map;
  if (set) {
    instance_buffer_bindings(set, &map, "");
  } else {
    default_instance_bindings(&map, "");
  }
  return map;
}

// ----- particles

BindingMap particle_buffer_bindings(const ParticleDataRecord* record) {
  BindingMap map;
  if (!record) {
    LOG_ERROR("No particle record to bind");
    return map;
  }
  bind_whole(&map, "ParticlePositionsData", record->positions);
  bind_whole(&map, "ParticlePrevPositionsData", record->prev_positions ? record->prev_positions : record->positions);
  bind_whole(&map, "ParticleStatesData", record->states);
  return map;
}

// ----- raytracer partition

BindingMap voxel_occlusion_bindings(const RaytracerPartitionBuffers* partition) {
  BindingMap map;
  if (!partition) {
    LOG_ERROR("No raytracer partition to bind");
    return map;
  }
  bind_whole(&map, "VoxelOcclusionBuffer", partition->voxel_occlusion);
  bind_whole(&map, "BBoxBuffer", partition->bounding_boxes);
  bind_whole(&map, "InVertexBuffer", partition->transformed_geometry);
  bind_whole(&map, "TransformedDataFacesBuffer", partition->transformed_faces);
  bind_whole(&map, "TransformedDataIndexBuffer", partition->transformed_index);
  bind_whole(&map, "TransformedDataGeometryBuffer", partition->transformed_geometry);
  bind_whole(&map, "FacesLinkedListBuffer", partition->faces_linked_list);
  bind_whole(&map, "FacesLinkedListTailsBuffer", partition->faces_linked_list_tails);
  bind_whole(&map, "TransformedDataLocationBuffer", partition->transformed_data_location);
  return map;
}

BindingMap voxel_light_bindings(const RaytracerPartitionBuffers* partition) {
  BindingMap map;
  if (!partition) {
    LOG_ERROR("No raytracer partition to bind");
    return map;
  }
  bind_whole(&map, "VoxelLightBuffer", partition->voxel_light);
  for (const auto& [name, binding] : voxel_occlusion_bindings(partition)) {
    map[name] = binding;
  }
  return map;
}

// ----- GPU hash maps

BindingMap hashmap_bindings(const GpuHashMap* hashmap, const std::string& prefix) {
  BindingMap map;
  if (!hashmap) {
    LOG_ERROR("No GPU hash map to bind");
    return map;
  }
  bind_whole(&map, prefix + "HashMapKeysBuffer", hashmap->keys);
  if (hashmap->values) {
    bind_whole(&map, prefix + "HashMapValuesBuffer", hashmap->values);
  }
  return map;
}

// ----- snippet chains

void modifier_chain_bindings(const ModifierChain& chain, BindingMap* map) {
  for (const SnippetBinding& snippet : chain.bindings) {
    bind_whole(map, snippet.name, snippet.buffer);
  }
}

void node_bindings_test_reset() {
  NodeBindingState& s = state();
  instance_buffer_set_destroy(s.default_instances);
  s = NodeBindingState{};
}
