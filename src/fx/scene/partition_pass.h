// The scene player's GeometryPartition pass: builds the shared raytracing partition
// from the surfaces its project submitted this frame, with the settings of the
// project's first raytracer.
//
// Main thread only.
#pragma once

#include "engine/renderer/partition_build.h"

class EngineComponent;

// The raytracer's "enabled" and "voxelization_method" (1 and 0 where it has no such
// parameter) and the built-in materials "raytrace_partitioning_count" and
// "raytrace_partitioning".
PartitionBuildSettings partition_build_settings_of(EngineComponent* raytracer);

// Builds the frame's partition when the project has a raytracer and the partition
// exists; nothing otherwise.
void partition_pass_run(EngineComponent* raytracer);
