// Binding builders shared by the effect nodes: they put a producer's GPU buffers
// into a BindingMap under the GLSL names the shaders use (geometry attributes,
// the frame's material and light tables, the global variables, instance sets,
// particles, the raytracer partition's voxel buffers, GPU hash maps, snippet
// chains), plus the map operations the nodes combine them with.
//
// Every binding made here covers a whole GpuBuffer (offset 0, the buffer's
// size), except "GlobalVariablesBuffer", which is inline data. Inserting a name
// that is present replaces its binding, except in binding_map_merge. A prefix,
// where taken, is put in front of every name. A null buffer is never bound: its
// name is left out and logged, so the pass reports it missing instead of
// binding nothing.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/api/binding.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/graph/resource.h"
#include "system/timestep.h"

struct GeometryInformation;
struct GpuBuffer;
struct GpuHashMap;
struct ModifierChain;

// ----- map operations

// Inserts or replaces one entry.
void binding_map_add_entry(BindingMap* map, const std::string& name, const BufferBinding& binding);
// Copies every source entry whose name the destination does not have; present
// names keep their binding.
void binding_map_merge(BindingMap* destination, const BindingMap& source);
// Copies every source entry; present names take the source's binding.
void binding_map_overwrite(BindingMap* destination, const BindingMap& source);
// Makes the destination a copy of the source.
void binding_map_copy_to(const BindingMap& source, BindingMap* destination);

// ----- geometry

// The six optional attributes ("VTXAlbedo", "VTXUV0", "VTXUV1", "VTXCustom0",
// "VTXCustom1", "VTXNormals") bound to their fallback (the GPU-side allocator's
// data buffer for GPU-allocated geometry, else "Dummy Attribute"), then every
// attribute of the geometry to its own buffer (replacing a fallback), then
// "GeometryInformationBuffer" to the information buffer; each name with the prefix.
void geometry_bindings_add(const GeometryInformation* geometry, BindingMap* map, const std::string& prefix);
// The same with the empty prefix, into a new map.
BindingMap geometry_bindings(const GeometryInformation* geometry);
// Whether any attribute buffer, or the index buffer of any surface, holds CPU
// data newer than its GPU copy.
bool geometry_has_dirty_buffers(const GeometryInformation* geometry);

// ----- the frame's tables

// The deferred renderer's two per-frame bindings, rewritten by it every frame:
// the material properties table and the light list.
struct DeferredPropertyBindings {
  BufferBinding material_properties;  // "MaterialPropertiesDataBuffer"
  BufferBinding light_properties;     // "LightPropertiesBuffer"
};
// The current device's bindings (they name its buffers and go with it; the next
// device starts with empty ones). Without a device, an empty table that keeps
// nothing written to it.
DeferredPropertyBindings& deferred_property_bindings();

// "MaterialPropertiesDataBuffer" and "LightPropertiesBuffer": copies of the
// deferred renderer's bindings.
BindingMap global_property_bindings();

// ----- global variables

// The 16-byte "GlobalVariablesBuffer": production time, frame-clock time in
// seconds, delta, frame counter.
struct GlobalVariablesBlock {
  float time = 0.0f;
  float frame_time = 0.0f;
  float delta = 0.0f;
  int32_t frame = 0;
};
static_assert(sizeof(GlobalVariablesBlock) == 16);

// Rewrites the process-wide block from the timestep, the frame clock and the
// frame driver's frame counter, and binds it as inline data under
// "GlobalVariablesBuffer". The bound bytes are a copy in the frame's scratch
// memory, so a later call cannot change what an earlier map binds.
void global_variables_bindings(BindingMap* map, const Timestep& timestep);
// The block as the last call wrote it.
const GlobalVariablesBlock& global_variables_block();

// ----- instances: sets, their bindings and the shared default are in instance_buffers.h

// ----- particles

// What a particle container publishes on its particle output (type 9).
struct ParticleDataRecord : Resource {
  GpuBuffer* positions = nullptr;
  GpuBuffer* prev_positions = nullptr;  // may be null
  GpuBuffer* states = nullptr;
  ParticleDataRecord() : Resource(ResourceType::Particles, {}) {}
};

// "ParticlePositionsData", "ParticlePrevPositionsData" (the positions when the
// record has no previous positions) and "ParticleStatesData".
BindingMap particle_buffer_bindings(const ParticleDataRecord* record);

// ----- raytracer partition

// The buffers of the shared partition of the scene geometry that the voxel
// passes read; the raytracer owns them.
struct RaytracerPartitionBuffers {
  GpuBuffer* bounding_boxes = nullptr;
  GpuBuffer* transformed_geometry = nullptr;  // also the input vertices
  GpuBuffer* transformed_index = nullptr;
  GpuBuffer* transformed_faces = nullptr;
  GpuBuffer* voxel_light = nullptr;
  GpuBuffer* voxel_occlusion = nullptr;
  GpuBuffer* faces_linked_list = nullptr;
  GpuBuffer* faces_linked_list_tails = nullptr;
  GpuBuffer* transformed_data_location = nullptr;
};

// "VoxelOcclusionBuffer", "BBoxBuffer", "InVertexBuffer", "TransformedDataFacesBuffer",
// "TransformedDataIndexBuffer", "TransformedDataGeometryBuffer",
// "FacesLinkedListBuffer", "FacesLinkedListTailsBuffer",
// "TransformedDataLocationBuffer"; "InVertexBuffer" and
// "TransformedDataGeometryBuffer" are both the transformed geometry.
BindingMap voxel_occlusion_bindings(const RaytracerPartitionBuffers* partition);
// "VoxelLightBuffer", then the entries of voxel_occlusion_bindings.
BindingMap voxel_light_bindings(const RaytracerPartitionBuffers* partition);

// ----- GPU hash maps

// prefix + "HashMapKeysBuffer" (the key buffer) and prefix + "HashMapValuesBuffer"
// (the value buffer; left out for the small map, which has none).
BindingMap hashmap_bindings(const GpuHashMap* hashmap, const std::string& prefix);

// ----- modifier-factor chains over elements without geometry

// The attribute buffers that modifier-factor includes declare ("VTXAlbedo",
// "VTXCustom0", "VTXCustom1"), bound to "Dummy Attribute" for compute programs
// that run a factor chain over particle slots or instances: their chain context
// describes a geometry without attributes, so nothing past the first word is read.
void factor_chain_context_bindings(BindingMap* map);

// ----- snippet chains

// Every numbered snippet of the chain under its name ("VM{0}"), replacing
// entries of the same name.
void modifier_chain_bindings(const ModifierChain& chain, BindingMap* map);
