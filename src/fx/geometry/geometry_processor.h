// What every GPU geometry processor node has in common beyond the frame functions
// of geometry_frame.h: the parameter branch with "Export" and "Object" (and the
// "Geometry" statistics text for the nodes that show one), the output and input
// pins "obj", the output record, the refresh on every input or "Object" change,
// the per-frame request and the binding helpers of their compute passes.
//
// A node class derives from GeometryProcessor, declares its parameters in its own
// order between geometry_parameters_begin and geometry_parameters_end, then calls
// geometry_processor_finish; it implements render_frame (and node_matrix when it
// has a transform).
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/api/binding.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/renderer/render_pass.h"
#include "fx/geometry/geometry_frame.h"
#include "fx/scene/geometry_readback.h"

struct Program;
struct Surface;

// Invocations of a dispatch of `groups` work groups of 64.
inline constexpr uint32_t geometry_threads(uint32_t groups) { return groups * 64u; }

class GeometryProcessor : public EngineComponent {
 public:
  GeometryProcessor(int32_t type_index, const std::string& node_name, const char* class_name);
  ~GeometryProcessor() override;

  CvarTreeNode* GetCvarTree() override { return tree.get(); }
  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void ConfigurationLoaded() override { refresh(); }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int) override { refresh(); }
  void RepublishOutputs() override { geometry_output_republish(this, &output, class_name); }
  bool SkipFrameUpdate() override { return !(exported.value[0] > 0.5f); }

  // The request's matrix and the gizmo's (the identity unless overridden).
  virtual Matrix node_matrix() const;
  // The per-frame generation; acts only in the "Geometry" pass.
  virtual void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) = 0;

  // Source look-up, output replaced or withdrawn, record on the pin.
  void refresh();

  const char* class_name;
  Cvar exported;        // "Export"
  Cvar object;          // "Object"
  Cvar geometry_stats;  // "Geometry", display only (statistics nodes)
  bool has_statistics = false;
  OutputPin* obj_output = nullptr;
  InputPin* obj_input = nullptr;
  GeometryNodeOutput output;
  GeometryRecordReadback readback{};
  std::unique_ptr<CvarTreeNode> tree;

 protected:
  // Makes the node's branch current; parameters registered until _end go into it.
  void geometry_parameters_begin();
  void geometry_parameters_end();
  void register_export() { CvarTreeRegisterBool(&exported, "Export", 0.0f); }
  void register_object() { CvarTreeRegisterResource(&object, "Object", "", ResourceType::Object); }
  // "Geometry": a read-only text the node rewrites every frame; the node gets the
  // statistics read-back.
  void register_statistics();
  // Pins ("obj" out, then "obj" in) and the output record.
  void geometry_processor_finish();

 private:
  CvarTreeNode* previous_branch_ = nullptr;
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
