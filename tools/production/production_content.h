// What the bundled production shows: one build function per project of the
// default list, each filling the current project with its graph and keyframes.
// Their timing comes from the score (tools/music_gen/song.h): every project's
// keys sit on its section's bars and beats.
#pragma once

#include <string>
#include <vector>

struct Project;

namespace production {

// The models file the projects import (relative to the asset base path).
inline constexpr const char* kShapesPath = "models/production/shapes.gltf";

// The object resource names of the models file's meshes, by mesh name.
struct ShapeNames {
  std::string torus, cube, sphere, ground, pillar, ring;
};

// Builds the graph and the keys of the project (made current by the caller) for
// the section of the score with that index. Throws BuildError when a node,
// parameter or pin it needs is missing.
void build_project(size_t section_index, const ShapeNames& shapes);

// The golden-image tests' single-feature fixture ("fixture_spot"): a spot light
// with shadows over two shapes, a fixed camera, one keyed turn.
inline constexpr const char* kFixtureName = "fixture_spot";
void build_fixture(const ShapeNames& shapes);

// The golden-image tests' post-effect fixture ("fixture_post"): the spot-light
// fixture seen through a post chain on its output buffer (depth of field focused
// on the block, glow, chromatic aberration of the ball, tone mapping).
inline constexpr const char* kPostFixtureName = "fixture_post";
void build_post_fixture(const ShapeNames& shapes);

// The texture generators' fixture ("fixture_texgen"): each generator's image on
// a block of its own.
inline constexpr const char* kTexgenFixtureName = "fixture_texgen";
void build_texgen_fixture(const ShapeNames& shapes);

// The raymarching fixture ("fixture_raymarch"): a raymarched sphere between two
// blocks, lit and shadowed with them.
inline constexpr const char* kRaymarchFixtureName = "fixture_raymarch";
void build_raymarch_fixture(const ShapeNames& shapes);
// The raytracing fixture ("fixture_raytrace"): a block hovering over a mirror
// floor, its reflection traced by the raytracer.
inline constexpr const char* kRaytraceFixtureName = "fixture_raytrace";
void build_raytrace_fixture(const ShapeNames& shapes);
// The voxel fixture ("fixture_voxel"): a glowing wall, a floor and a block, all
// voxelized, with voxel light and fog.
inline constexpr const char* kVoxelFixtureName = "fixture_voxel";
void build_voxel_fixture(const ShapeNames& shapes);
// The value and merge fixture ("fixture_values"): the generator fixture with the
// spectrogram's block textured by a merge whose factor a wave value keys.
inline constexpr const char* kValuesFixtureName = "fixture_values";
void build_values_fixture(const ShapeNames& shapes);

}  // namespace production
