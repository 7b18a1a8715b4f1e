// What every GPU geometry processor node has in common beyond the frame functions
// of geometry_frame.h: the parameter branch with "Export" and "Object" (and the
// "Geometry" statistics text for the nodes that show one), the output and input
// pins "obj", the output record, the refresh on every input or "Object" change,
// the per-frame request and the binding helpers of their compute passes.
//
// A node class derives from GeometryProcessor, declares its parameters as a table
// in its own order (the shared rows kGeometryExportRow, kGeometryObjectRow and
// kGeometryStatsRow among its own; see engine/graph/node_params.h) with an enum of
// its rows, and calls geometry_declare with the table and where the shared rows
// sit in it, which also makes the pins and the output record; it implements
// render_frame (and node_matrix when it has a transform).
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/api/binding.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "fx/geometry/geometry_frame.h"
#include "fx/scene/geometry_readback.h"

struct Program;
struct Surface;

// Invocations of a dispatch of `groups` work groups of 64.
inline constexpr uint32_t geometry_threads(uint32_t groups) { return groups * 64u; }

// The rows every processor shares: "Export", "Object" (the source's name) and
// "Geometry" (a read-only statistics text the node rewrites every frame; a node
// with this row gets the statistics read-back).
inline constexpr NodeParam kGeometryExportRow{.name = "Export", .type = ParamType::Bool};
inline constexpr NodeParam kGeometryObjectRow{
    .name = "Object", .type = ParamType::Resource, .resource_type = ResourceType::Object};
inline constexpr NodeParam kGeometryStatsRow{.name = "Geometry", .type = ParamType::Text, .display_only = true};

// Where a processor's table puts the shared rows; `stats` stays -1 for a node
// without the "Geometry" row.
struct GeometrySharedRows {
  int32_t exported = -1;
  int32_t object = -1;
  int32_t stats = -1;
};

class GeometryProcessor : public NodeFrame {
 public:
  GeometryProcessor(int32_t type_index, const std::string& node_name, const char* class_name);
  ~GeometryProcessor() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void ConfigurationLoaded() override { refresh(); }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int) override { refresh(); }
  void RepublishOutputs() override { geometry_output_republish(this, &output, class_name); }
  bool SkipFrameUpdate() override { return !cvar_on(export_param()); }

  // The request's matrix and the gizmo's (the identity unless overridden).
  virtual Matrix node_matrix() const;
  // The per-frame generation; acts only in the "Geometry" pass.
  virtual void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) = 0;

  // Source look-up, output replaced or withdrawn, record on the pin.
  void refresh();

  // The shared rows' parameters; null where the table has none.
  Cvar* export_param() const { return param(shared_rows.exported); }
  Cvar* object_param() const { return param(shared_rows.object); }
  Cvar* stats_param() const { return param(shared_rows.stats); }

  const char* class_name;
  GeometrySharedRows shared_rows;
  bool has_statistics = false;
  OutputPin* obj_output = nullptr;
  InputPin* obj_input = nullptr;
  GeometryNodeOutput output;
  GeometryRecordReadback readback{};

 protected:
  // Declares the table into the node's branch, then makes the pins ("obj" out,
  // then "obj" in), the output record and, with a "Geometry" row, the statistics
  // read-back.
  void geometry_declare(std::span<const NodeParam> table, ParamTransform transform, GeometrySharedRows rows);
};

// global_property_bindings, the source by geometry_source_bindings_add and the
// output under "Out".
BindingMap geometry_pass_bindings(const GeometryInformation* source, const GeometryInformation* output);
// The geometry a pass reads (and runs snippet chains over): under "In", where
// "InVTXCustom0" and "InVTXCustom1" are the attributes of the custom slots whatever
// their names (a separated mesh's "VTXTweenIdx" sits in slot 6), and without a
// prefix, where snippets find the record ("GeometryInformationBuffer") and the
// attributes they declare for themselves, as in the material vertex stage.
void geometry_source_bindings_add(const GeometryInformation* geometry, BindingMap* map);
// The surface's whole index buffer (the shared data buffer for a GPU-allocated one;
// the dummy attribute buffer for a surface without one).
BufferBinding surface_index_binding(const Surface* surface);
// A compute program of the file built with `entry` as "main" and, when non-zero,
// "GPU_THREADS_COUNT"; named after the file and entry.
Program* geometry_program_build(const char* path, const char* entry, uint32_t threads);
// Whether the program exists and built.
bool geometry_program_usable(const Program* program);
