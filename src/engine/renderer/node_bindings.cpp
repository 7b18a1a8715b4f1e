/*
 * Builds the name-to-buffer maps that passes bind, with one builder per kind of producer, and the
 * operations that combine such maps. The builders for geometry, particles, voxels, hash maps and
 * chains go through bind_whole, so a null buffer costs one name and a warning, not the rest of the
 * map. The state kept between calls is the deferred tables, tied to the device, and the global
 * variables block, tied to the process. The tables are written through the reference from
 * deferred_property_bindings and copied out by global_property_bindings.
 */
#include "engine/renderer/node_bindings.h"

#include <cstring>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/gpu_hashmap.h"
#include "engine/api/grd_context.h"
#include "engine/graph/snippet_chain.h"
#include "engine/api/device_state_tie.h"
#include "engine/scene/geometry.h"
#include "system/frame_index.h"
#include "system/log.h"
#include "system/process_state.h"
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
  GlobalVariablesBlock globals;
};

// The deferred renderer's tables name buffers of one device: they go with its
// device state (and with the process state, as the buffers they name may), and a
// later device starts without them.
struct DeferredTablesState : DeviceState {
  DeferredPropertyBindings bindings;
};

NodeBindingState& state() { return process_state<NodeBindingState>(); }

// What is written to the tables while there is no device: gone at the next call.
struct NoDeviceTables {
  DeferredPropertyBindings bindings;
};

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
    // try_emplace leaves a present name alone, so when several maps are merged in turn the first
    // one to supply a name wins.
    destination->try_emplace(name, binding);
  }
}

// The destination must not be null, as it is dereferenced for each source entry. When several maps
// are applied in turn the last one wins, the reverse of the merge.
void binding_map_overwrite(BindingMap* destination, const BindingMap& source) {
  for (const auto& [name, binding] : source) (*destination)[name] = binding;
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
  // Pairs go in as geometry_named_buffers orders them, so a later pair replaces an earlier one of
  // the same name, and a fallback has to come before the real attribute. A null buffer leaves an
  // earlier binding of its name in place.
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
  // Index buffers are reached through the surfaces, so they need a walk of their own; a surface
  // without one is skipped.
  for (const Surface* surface : geometry->surfaces) {
    if (surface && surface->index_buffer && surface->index_buffer->dirty) {
      return true;
    }
  }
  return false;
}

// ----- the frame's tables

DeferredPropertyBindings& deferred_property_bindings() {
  if (DeferredTablesState* tables = device_state_tied<DeferredTablesState>()) {
    return tables->bindings;
  }
  // Nothing is kept without a device: what is written here is gone at the next call.
  DeferredPropertyBindings& none = process_state<NoDeviceTables>().bindings;
  // Callers without a device share this one object: a second call also clears what the first
  // caller wrote through a reference it still holds.
  none = DeferredPropertyBindings{};
  return none;
}

BindingMap global_property_bindings() {
  const DeferredTablesState* tables = device_state_find<DeferredTablesState>();
  const DeferredPropertyBindings none;
  const DeferredPropertyBindings& bindings = tables ? tables->bindings : none;
  BindingMap map;
  // Both names are entered even when the tables are empty, so here a name in the map does not
  // prove that a buffer stands behind it, as it does with bind_whole.
  map["MaterialPropertiesDataBuffer"] = bindings.material_properties;
  map["LightPropertiesBuffer"] = bindings.light_properties;
  return map;
}

// ----- global variables

void global_variables_bindings(BindingMap* map, const Timestep& timestep) {
  GlobalVariablesBlock& block = state().globals;
  // The block is filled before the map is checked, so a call with a null map still refreshes what
  // global_variables_block returns.
  block.time = timestep.time;
  block.frame_time = System::Timer::timerGetFrameTime(1.0f);
  block.delta = timestep.delta;
  block.frame = global_frame_index();
  if (!map) {
    return;
  }
  const void* bytes = &block;
  // When this allocation gives null, the binding falls back to the process-wide block itself,
  // whose contents the next call rewrites.
  if (void* copy = frame_scratch_alloc(sizeof(block))) {
    std::memcpy(copy, &block, sizeof(block));
    bytes = copy;
  }
  binding_map_add_entry(map, "GlobalVariablesBuffer", buffer_binding_inline(bytes, sizeof(block)));
}

const GlobalVariablesBlock& global_variables_block() { return state().globals; }

// ----- particles

BindingMap particle_buffer_bindings(const ParticleDataRecord* record) {
  BindingMap map;
  if (!record) {
    LOG_ERROR("No particle record to bind");
    return map;
  }
  bind_whole(&map, "ParticlePositionsData", record->positions);
  // Without previous positions both names refer to the same buffer, so a shader that subtracts one
  // from the other gets zero movement.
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
  // None of these names is "VoxelLightBuffer", so the loop only adds entries. A null partition has
  // already returned above, which keeps that error to one log line.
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
  // A map without values is a normal case, so it is tested here; passing the null on to bind_whole
  // would log a warning for it. A missing key buffer does get that warning.
  if (hashmap->values) {
    bind_whole(&map, prefix + "HashMapValuesBuffer", hashmap->values);
  }
  return map;
}

// ----- modifier-factor chains over elements without geometry

void factor_chain_context_bindings(BindingMap* map) {
  if (!map) return;
  GpuBuffer* empty = geometry_dummy_attribute_buffer_ensure();
  // The three names share one buffer. If it were null, each name would be logged and an entry
  // already in the map would stay as it was.
  for (const char* name : {"VTXAlbedo", "VTXCustom0", "VTXCustom1"}) bind_whole(map, name, empty);
}

// ----- snippet chains

void modifier_chain_bindings(const ModifierChain& chain, BindingMap* map) {
  // Snippets are bound in chain order, so of two with the same name the later one stays.
  for (const SnippetBinding& snippet : chain.bindings) {
    bind_whole(map, snippet.name, snippet.buffer);
  }
}
