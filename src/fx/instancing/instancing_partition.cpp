/*
 * Chooses which raytracing partition the generators read. An installed source wins outright;
 * otherwise the fields of the frame's partition are copied into a view kept in process state. The
 * source, the view and the list of nodes already warned about live in one state object, so
 * forgetting drops them together.
 */
#include "fx/instancing/instancing_partition.h"

#include <unordered_set>

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/render_pass.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kVoxelizerTypeIndex = node_type_index("Voxelizer");

struct InstancingPartitionState {
  InstancingPartitionSource source = nullptr;
  std::unordered_set<uint64_t> warned;  // the nodes that said they have no partition
  InstancingPartition view;             // what instancing_partition_current hands out
};

InstancingPartitionSource& source() { return process_state<InstancingPartitionState>().source; }

std::unordered_set<uint64_t>& warned() { return process_state<InstancingPartitionState>().warned; }

}  // namespace

void instancing_partition_source_set(InstancingPartitionSource s) { source() = s; }

const InstancingPartition* instancing_partition_current() {
  // An installed source also decides when it returns null: there is no fall back to the frame's
  // partition.
  if (source()) return source()();
  // The frame's raytracing partition, read afresh on every call.
  const RaytracerPartition* partition = frame_partition();
  if (!partition) return nullptr;
  // One view is shared by all callers and overwritten by each call, so use the pointer at once and
  // do not keep it for a later frame.
  InstancingPartition& view = process_state<InstancingPartitionState>().view;
  view.buffers = partition->buffers;
  view.voxel_colors = partition->voxel_colors;
  view.voxel_occupancy = partition->voxel_occupancy;
  view.grid_markers = partition->grid_markers;
  return &view;
}

bool instancing_project_has_voxelizer() { return components_of_type_count(kVoxelizerTypeIndex) > 0; }

bool instancing_partition_warn_missing(const EngineComponent* node, const char* what) {
  // insert().second is false for a uuid already present, so one test both checks and records the
  // node.
  if (!node || !warned().insert(node->uuid).second) return false;
  LOG_WARN("Instancing <%s>: no raytracer partition to read %s; its instances stay empty", node->name.c_str(),
           what);
  return true;
}

void instancing_partition_forget() { process_state_drop<InstancingPartitionState>(); }
