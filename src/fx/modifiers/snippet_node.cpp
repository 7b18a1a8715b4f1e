/*
 * Implements the life of a snippet node: the constructor creates the params buffer and publishes
 * the record on the output pin, Process refreshes both, and the destructor withdraws them. Direct
 * nodes pack at once inside Process, while request nodes queue a callback that packs when a pass
 * runs it. Both ways end in snippet_pack_and_upload, which fills the CPU copy, uploads it and
 * publishes the record again.
 */
#include "fx/modifiers/snippet_node.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/ui_requests.h"
#include "sequencer/keyframes.h"
#include "system/log.h"

const char* const kModifierFunctionItems[] = {"Keep", "Override", "Add", "Subtract", "Multiply", nullptr};
const char* const kInfluenceScopeItems[] = {"Per Instance", "Global", nullptr};

namespace {

void snippet_node_publish(SnippetNode* node) {
  node->record.params_buffer = node->params_buffer;
  node->record.call_template = node->CallTemplate();
  node->record.params_template = node->cls.params_template;
}

}  // namespace

// Any kind not tested here, not just the vertex modifier kind, gets "vm".
const char* snippet_output_name(int32_t kind) {
  if (kind == kSnippetKindModifierFactor) return "mf";
  if (kind == kSnippetKindInstanceModifier) return "im";
  if (kind == kSnippetKindParticle) return "modifier";
  return "vm";
}

// The base class is built before cls is bound, so its arguments come from node_class.
SnippetNode::SnippetNode(const SnippetClass& node_class, const std::string& node_name)
    : NodeFrame(node_type_find(node_class.type_key), node_name, node_class.params,
                {node_class.gizmo.position, node_class.gizmo.rotation, node_class.gizmo.scale}),
      cls(node_class) {
  record.type = node_class.kind;
  record.name = fmt::format("{0}/{1}", node_class.class_name, node_name);

  if (cls.record_bytes > 0) {
    params_buffer = gpu_buffer_create_shadowed(record.name, snippet_record_alloc_size(cls.record_bytes));
    if (!params_buffer || params_buffer->id == 0) {
      LOG_ERROR("Snippet node <%s>: no params buffer of %u bytes; its snippet is published without one",
                record.name.c_str(), snippet_record_alloc_size(cls.record_bytes));
    }
  }
  // During construction the virtual CallTemplate resolves to SnippetNode's own version. A derived
  // class's override is first published by ConfigurationLoaded or the first packing.
  snippet_node_publish(this);
  output = EngineComponentAddPin(this, snippet_output_name(cls.kind), cls.kind);
  if (output) output->record = &record;
}

SnippetNode::~SnippetNode() {
  // The timeline keys tracks by parameter address: a later parameter at the same
  // address must not inherit this node's keys.
  if (CvarTreeNode* branch = GetCvarTree()) keyframe_tracks_forget_branch(branch);
  // The pin points into this node, so the link is cut before the record dies, but only if the pin
  // still refers to this record.
  if (output && output->record == &record) output->record = nullptr;
  gpu_buffer_release(params_buffer);
}

Matrix SnippetNode::GizmoMatrix() const {
  static const Cvar zero;
  const Cvar* position = param(cls.gizmo.position);
  const Cvar* rotation = param(cls.gizmo.rotation);
  return snippet_gizmo_matrix(position ? *position : zero, rotation ? *rotation : zero);
}

void SnippetNode::ConfigurationLoaded() { snippet_node_publish(this); }

void SnippetNode::Process(RenderPassRequestList* requests, Timestep) {
  if (cls.update == SnippetUpdate::Direct) {
    snippet_pack_and_upload(this, nullptr);
    if (cls.kind == kSnippetKindModifierFactor) {
      // Factor nodes still take part in the frame's requests, with nothing to do.
      RenderPassRequest request;
      Matrix identity;
      matrix_identity(identity);
      render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, this, identity);
      render_pass_request_add(requests, request);
    }
    return;
  }
  // The callback captures the node itself, so the node must still exist when the request runs.
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        snippet_pack_callback(this, camera, model, pass);
      },
      this, GizmoMatrix());
  render_pass_request_add(requests, request);
}

std::span<uint8_t> snippet_pack(SnippetNode* node, const Matrix* model) {
  GpuBuffer* buffer = node->params_buffer;
  // Nodes without a params buffer leave here with an empty span; the caller then skips the upload
  // but still publishes.
  if (!buffer || !buffer->shadow || buffer->size == 0) return {};
  std::span<uint8_t> bytes(buffer->shadow, static_cast<std::size_t>(buffer->size));
  // Clears padding and the rounded-up tail too: a 40-byte record in a 48-byte buffer leaves bytes
  // 40 to 47 zero.
  std::memset(bytes.data(), 0, bytes.size());
  const RecordWriter rec{bytes, node->cls.layout, node->name};
  if (node->cls.transform_block && model) {
    snippet_write_transform_block(rec, *model, node->GizmoMatrix());
  }
  snippet_record_pack(node->record.name, node->cls.record, node->params.cvars, bytes, node->cls.layout);
  // Runs last, so an override can replace what the table wrote.
  node->PackExtra(rec, model);
  return bytes;
}

void snippet_pack_and_upload(SnippetNode* node, const Matrix* model) {
  const std::span<uint8_t> bytes = snippet_pack(node, model);
  if (!bytes.empty() && node->params_buffer->id != 0) {
    gpu_buffer_write(node->params_buffer, 0, bytes.size(), bytes.data());
    node->params_buffer->dirty = 0;
  }
  snippet_node_publish(node);
}

void snippet_pack_callback(SnippetNode* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  Matrix identity;
  matrix_identity(identity);
  const Matrix m = model ? *model : identity;
  snippet_pack_and_upload(node, &m);
  const SnippetGizmo& g = node->cls.gizmo;
  // The callback runs once per pass, so limiting the gizmo to Geometry avoids queuing it for the
  // others.
  if (pass != Renderer::Geometry || (g.position < 0 && g.rotation < 0)) return;
  float bounds[6] = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  if (const Cvar* radius = node->param(g.radius)) {
    // The first three bounds are the low corner, the last three the high one: a radius of (2, 1,
    // 3) gives -2, -1, -3, 2, 1, 3.
    for (int axis = 0; axis < 3; ++axis) {
      bounds[axis] = -radius->value[axis];
      bounds[3 + axis] = radius->value[axis];
    }
  }
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, nullptr, node->GizmoMatrix(), m, bounds, g.mode);
  (void)camera;
}
