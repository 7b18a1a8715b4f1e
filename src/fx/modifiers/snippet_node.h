// What every snippet node shares: nodes without inputs that publish a piece of
// GLSL (a call template and a params template with "{Name}" placeholders) and a
// small params buffer on their one output, for the shader chains of consumers.
//
// A node class is a `SnippetClass` (data: type key, class name, kind, parameter
// table, record table and size, the two templates, the update pattern) plus, when
// it packs something the table cannot say, overrides of `PackExtra`. The node
// frame (engine/graph/node_params.h) builds the parameters in declaration order
// into the node's own branch and answers the tree and gizmo operations; this one makes
// the params buffer (the record size rounded up to 16, zero-filled) and the
// published `ModifierResource`, and packs and uploads the record every update:
//  - direct update: in Process, from the current values;
//  - request update: in a render-pass request's callback, once per pass that runs
//    the request, starting the record with the transform block from the
//    request's matrix and the gizmo matrix; the gizmo is queued in "Geometry".
// Uploads go through gpu_buffer_write, which records them into the frame's
// command buffer in pass order (the bytes travel in that frame slot's command
// buffer), so a packing never overwrites memory that an earlier pass or an
// in-flight frame still reads.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/particle_snippets.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/render_pass.h"
#include "fx/modifiers/snippet_record.h"

struct GpuBuffer;

// Pin types (= record kinds) of the snippet families.
inline constexpr int32_t kSnippetKindVertexModifier = 16;
inline constexpr int32_t kSnippetKindModifierFactor = 22;
inline constexpr int32_t kSnippetKindInstanceModifier = 20;
inline constexpr int32_t kSnippetKindParticle = 11;

// The output pin a snippet node of this kind publishes its record on ("vm", "mf",
// "im", and "modifier" for particle emitters and modifiers).
const char* snippet_output_name(int32_t kind);

// The two shared enumerations (item names, null-terminated).
extern const char* const kModifierFunctionItems[];  // "Keep", "Override", "Add", "Subtract", "Multiply"
extern const char* const kInfluenceScopeItems[];    // "Per Instance", "Global"

enum class SnippetUpdate : uint8_t { Direct, Request };

// Which parameters the gizmo edits (indexes into the parameter table, -1: none).
struct SnippetGizmo {
  int32_t position = -1;
  int32_t rotation = -1;
  int32_t scale = -1;   // the parameter handed in the scale position
  int32_t radius = -1;  // scales the gizmo's box per axis (-1: the unit cube)
  int32_t mode = 1;     // the gizmo request's mode
};

struct SnippetClass {
  const char* type_key = "";
  const char* class_name = "";  // the type key in lower case followed by "fx"
  int32_t kind = kSnippetKindVertexModifier;
  std::span<const NodeParam> params{};
  std::span<const RecordField> record{};
  uint32_t record_bytes = 0;  // as the layout gives it; 0: no params buffer
  // The members of the params struct (named as inside it: "angle",
  // "transforms.model"), for the record's fields that name their member and for
  // what PackExtra writes by name; the record layout test compares it with the
  // struct the params template declares.
  RecordLayout layout{};
  const char* call_template = "";
  const char* params_template = "";
  SnippetUpdate update = SnippetUpdate::Direct;
  // Request update: the record starts with the 384-byte transform block.
  bool transform_block = false;
  // With a position (or rotation), the node has a gizmo and GetTransformCvars answers.
  SnippetGizmo gizmo{};
};

class SnippetNode : public NodeFrame {
 public:
  SnippetNode(const SnippetClass& cls, const std::string& node_name);
  ~SnippetNode() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // Fields the record table cannot express, written by member name (the class's
  // layout) after the table. `model` is the request's matrix (null in a direct
  // update).
  virtual void PackExtra(const RecordWriter& rec, const Matrix* model) {}
  // The gizmo matrix G (default: from the gizmo's position and rotation, else identity).
  virtual Matrix GizmoMatrix() const;
  // The call template published now (default: the class's).
  virtual const char* CallTemplate() const { return cls.call_template; }

  const SnippetClass& cls;
  GpuBuffer* params_buffer = nullptr;
  // Of the class's kind; particle snippets (kind 11) also use the extra maps.
  ParticleModifierResource record;
  OutputPin* output = nullptr;
};

// Fills the node's CPU copy (zeroed, then the transform block when the class has
// one and a model is given, then the record table, then PackExtra) and returns
// it. Does not upload.
std::span<uint8_t> snippet_pack(SnippetNode* node, const Matrix* model);
// snippet_pack, the upload of the whole buffer and the record's buffer
// reference and templates (what ConfigurationLoaded sets).
void snippet_pack_and_upload(SnippetNode* node, const Matrix* model);
// The request callback of request-update nodes.
void snippet_pack_callback(SnippetNode* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
