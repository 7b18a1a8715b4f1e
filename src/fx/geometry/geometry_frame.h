// What the geometry processors share: finding the source object, making,
// replacing, publishing and withdrawing the GPU-allocated output object, the
// per-frame generation skeleton, and the statistics text read back from the GPU
// record.
//
// A processor has an input "obj" (else the object resource its "Object" parameter
// names), an "Export" switch and an output "obj" whose record is its
// `GeometryNodeOutput::record`, named "{class}/{node}/Object". Its output geometry
// is allocated on the GPU: counts exist only in the info record, which its passes
// write every frame.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"
#include "fx/scene/geometry_readback.h"

class Object;
struct Cvar;
struct GeometryInformation;

struct GeometryNodeOutput {
  ObjectResource record;  // "{class}/{node}/Object"; made empty and unregistered
  GeometryInformation* geometry = nullptr;
  Object* object = nullptr;
  OutputPin* pin = nullptr;
};

// "{class}/{node}/Object".
std::string geometry_output_name(const std::string& class_name, const std::string& node_name);
// Names the record, hangs it on the output pin (created first by the caller).
void geometry_output_init(GeometryNodeOutput* output, OutputPin* pin, const std::string& class_name,
                          const std::string& node_name);
// Withdraws the record and releases the output (the node's destructor).
void geometry_output_release(GeometryNodeOutput* output);

// The source object: the first object of the record on the first connection of
// "obj" (no fallback when connected, also when the output is gone), else of the
// object resource "Object" names; null when there is none.
Object* GetSourceGeometry(EngineComponent* node);
// With a source: a new GPU-allocated output with the source's surface count and
// layout (without "VTXAlbedo"), wrapped in a new object that becomes the record's
// only object; registered under its name when `exported` (an entry of that name
// stays as it is) or withdrawn otherwise; consumers notified; then the previous
// geometry and object are released (their GPU buffers through the frame slots).
// Without a source: the output released, the record emptied and withdrawn,
// consumers notified.
void RefreshOutputObject(EngineComponent* node, GeometryNodeOutput* output, const GeometryInformation* source,
                         bool exported);
// After a rename: a registered record moves to "{class}/{new node name}/Object"
// (an unregistered one keeps its old name, and an entry of another record under
// that name is never touched); consumers are notified.
void geometry_output_republish(EngineComponent* node, GeometryNodeOutput* output, const std::string& class_name);

// The record on the output pin, then GetSourceGeometry and RefreshOutputObject.
void geometry_node_refresh(EngineComponent* node, GeometryNodeOutput* output, bool exported);

// The statistics text of a record (see the format below).
std::string mesh_stats_format(const GeometryRecordBytes& bytes);
// The statistics text from the copy of the record made kFrameSlotCount frames ago,
// then a new copy recorded; empty before the first copy has come back.
std::string MeshStatsText(GpuBuffer* info, GeometryRecordReadback* readback);

// The steps of a processor's generation, run in this order by
// geometry_render_frame.
struct GeometryFrameSteps {
  // Before the passes (clearing the output record, program checks, rebuilds);
  // false ends the frame's generation.
  std::function<bool(GeometryInformation* source, GeometryInformation* output)> prepare;
  // The compute passes.
  std::function<void(GeometryInformation* source, GeometryInformation* output)> passes;
};

// The generation callback skeleton: only in the "Geometry" pass with an output and
// a source; region "{node}:Generate" around the dirty uploads and the steps; then
// the gizmo (with `gizmo` and the request's `model` as parent) and, with a
// statistics parameter, its text from MeshStatsText. Returns whether it ran.
bool geometry_render_frame(EngineComponent* node, GeometryNodeOutput* output, Camera* camera, const Matrix& model,
                           Renderer::Pass pass, const Matrix& gizmo, const GeometryFrameSteps& steps,
                           Cvar* statistics, GeometryRecordReadback* readback);
