// The instance-modifier nodes: snippet nodes of kind 20 that publish their GLSL on
// "im" for the instancing generators, which run the call once per instance.
//
// The layer over the snippet frame adds what these nodes do in Process beyond
// packing: every update queues one render-pass request (owner the node, target 1)
// whose transform is the gizmo matrix for nodes with a gizmo and the identity
// otherwise. Direct-update classes pack and upload in Process and their callback
// only queues the gizmo; request-update classes (look at) pack and upload in the
// callback, once per pass that runs the request, so a frame in which the request
// does not run leaves the buffer as it was. Gizmos are queued from the Geometry
// pass with the node's box.
//
// Main thread only.
#pragma once

#include <array>
#include <string>

#include "fx/modifiers/snippet_node.h"

class InstanceModifierNode : public SnippetNode {
 public:
  // `gizmo_box`: the bounds (min xyz, max xyz) the gizmo is queued with.
  InstanceModifierNode(const SnippetClass& cls, const std::string& node_name,
                       const std::array<float, 6>& gizmo_box = {0, 0, 0, 0, 0, 0});

  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // The matrix the request is queued with.
  Matrix RequestMatrix() const;
  bool has_gizmo() const { return cls.gizmo.position >= 0 || cls.gizmo.rotation >= 0; }

  const std::array<float, 6> gizmo_box;
};

// The request callback: packs and uploads for request-update classes, then in the
// Geometry pass queues the gizmo (local matrix G rebuilt from the parameters,
// `model` as model matrix).
void instance_modifier_callback(InstanceModifierNode* node, const Matrix* model, Renderer::Pass pass);

// The row of the gradient named by a resource parameter, -1 when the name is
// empty (silent) or names no gradient (get_by_name_type reports a wrong type).
int32_t instance_modifier_gradient_row(const Cvar* name);

// Each component of a vec3 parameter in degrees as radians (x 3.1415927 / 180 in
// single precision, multiplication first), written at `offset`.
void instance_modifier_put_radians(const RecordWriter& rec, std::string_view member, const Cvar* degrees);
