/*
 * Reads a raytracer's parameters by name, adds the two partitioning materials and builds the
 * frame's shared partition from them. The settings are gathered again on each run, so a changed
 * parameter takes effect at the next build.
 */
#include "fx/scene/partition_pass.h"

#include <string_view>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/materials.h"

namespace {

float parameter_or(EngineComponent* component, std::string_view name, float fallback) {
  CvarTreeNode* root = component ? component->GetCvarTree() : nullptr;
  if (!root) return fallback;
  for (const Cvar* cvar : root->parameters) {
    // The first parameter with this name wins and only its first component is read; a null
    // component or a missing tree has already given the fallback.
    if (cvar && cvar->name == name) return cvar->value[0];
  }
  return fallback;
}

}  // namespace

PartitionBuildSettings partition_build_settings_of(EngineComponent* raytracer) {
  PartitionBuildSettings settings;
  settings.enabled = parameter_or(raytracer, "enabled", 1.0f);
  settings.voxelization_method = parameter_or(raytracer, "voxelization_method", 0.0f);
  settings.count_material = findRootMaterial("raytrace_partitioning_count");
  settings.insert_material = findRootMaterial("raytrace_partitioning");
  return settings;
}

void partition_pass_run(EngineComponent* raytracer) {
  RaytracerPartition* partition = frame_partition();
  if (!raytracer || !partition) return;
  partition_build(partition, partition_build_settings_of(raytracer));
}
