// Shared pieces of the modifier-factor nodes placed with a viewport gizmo (the
// distance and frustum factors): where their frame sits relative to the
// renderers they feed, a frame inverse that stays finite, and packing that
// uploads without touching the published record.
//
// Main thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/renderer/render_pass.h"
#include "fx/modifiers/snippet_node.h"

// Smallest scale a frame column keeps when its inverse is taken: a column
// shorter than this (a "Range" or "Radius" of 0) is lengthened to it.
inline constexpr float kFactorFrameMinScale = 1e-6f;

// The affine inverse of a frame matrix that never holds inf or NaN: columns of
// the upper 3 x 3 shorter than kFactorFrameMinScale are replaced first (by the
// cross product of the other two, or the unit axis, at that length), and a
// result that is still not finite gives the identity. The first repair per
// `warned` flag is logged as a warning naming `who`.
Matrix factor_frame_inverse(const Matrix& frame, const std::string& who, bool* warned);

// The world matrices of the renderers downstream of the node's output that are
// in this frame's scene hierarchy, in walk order.
std::vector<Matrix> factor_downstream_renderers(const SnippetNode& node);

// Whether some component of the current list has the node's "entity" output
// among the connections of its "child" input.
bool factor_node_parented(const SnippetNode& node);

// The frame of a node that treats positions as world positions, unless it feeds
// an instancing consumer through exactly one renderer: then M relative to that
// renderer (inverse(V[0]) x M, the renderer's inverse kept finite and a repair
// reported through `warned`).
Matrix factor_world_or_renderer_frame(const SnippetNode& node, const Matrix& model, bool* warned);

// Uploads the node's packed CPU copy (snippet_pack's result) whole; the record's
// templates and buffer reference are left alone.
void factor_upload(SnippetNode* node, std::span<const uint8_t> bytes);

// Queues the node's request with the given matrix and callback (owner the node,
// no dependencies, target 1) and sets the record's buffer reference and
// templates, as ConfigurationLoaded does.
void factor_queue_request(SnippetNode* node, RenderPassRequestList* requests, const Matrix& transform,
                          RenderCallback callback);
