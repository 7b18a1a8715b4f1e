// The raytracer's trace passes (the compute path of raytracer_render): the
// primitive-id pass traces one kind of secondary ray from every stencil-marked
// G-buffer pixel through the partition's face grid and stores the hit direction
// (rgb) and the hit face (alpha; all alpha bits set: no hit); the refinement marks
// the pixels a subsampled pass must trace again at full rate; the shade-hit pass
// shades the stored hits into a colour target.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/api/binding.h"
#include "fx/raytracing/raytracer_setup.h"

class raytracerfx;
struct DeferredContext;
struct Texture;

// "Raytracer:{0}" and the profiler's "Raytracer:Render:{0}" of a step name.
std::string rt_pass_label(const std::string& step);
inline constexpr const char* kRtPrimitiveIdLabel = "RTPrimitiveID";
inline constexpr const char* rt_shade_hit_label = "RTShadeHit";

// The pixels' depth as r32f (the depth-stencil target is the trace passes' stencil
// attachment, so they read this copy); made once per size, refreshed by
// rt_depth_copy before the traces of a frame from the context's depth. Null
// without a context or its depth.
Texture* rt_depth_copy(DeferredContext* c);

// Into the current framebuffer (the caller attached the hit texture as colour
// slot 2 and the deferred depth-stencil target as depth and stencil); reads the
// context's G-buffer. Nothing without a context.
void rt_primitive_id_pass(raytracerfx* node, DeferredContext* c, Texture* hits, Texture* tags, const RTSetup& setup,
                          const RTTransformParams& transform, bool subsampled, const BindingMap& globals);
// Marks in the stencil of the current depth target the pixels whose hits need
// tracing again at full rate (the context's depth target).
void rt_refine_to_stencil(raytracerfx* node, DeferredContext* c, Texture* tags);
// Shades the hits of `hits` into `target` with the context's G-buffer.
void rt_shade_hit_pass(raytracerfx* node, DeferredContext* c, Texture* target, const RTSetup& setup, Texture* hits,
                       Texture* tags, const RTTransformParams& transform, Texture* environment,
                       const BindingMap& globals);

// The depth copy and the refinement framebuffer released, the depth-copy program
// forgotten (device shutdown: programs belong to the shader pipeline).
void raytracer_trace_release();
