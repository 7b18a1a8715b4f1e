/*
 * Implements the shared base of the geometry processor nodes and the helpers for their compute
 * passes. A derived class declares its parameters once, which creates pins, record and optional
 * readback; input and "Object" changes then rebuild the output, and each frame a request calls
 * back into render_frame. The binding and program helpers serve the passes run from there.
 */
#include "fx/geometry/geometry_processor.h"

#include <fmt/format.h>

#include <string>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"

GeometryProcessor::GeometryProcessor(int32_t type_index, const std::string& node_name, const char* cls)
    : NodeFrame(type_index, node_name), class_name(cls) {}

// has_statistics mirrors the choice made in geometry_declare, so the readback is released only if
// it was created.
GeometryProcessor::~GeometryProcessor() {
  geometry_output_release(&output);
  if (has_statistics) geometry_readback_release(&readback);
}

void GeometryProcessor::geometry_declare(std::span<const NodeParam> table, ParamTransform node_transform,
                                         GeometrySharedRows rows) {
  shared_rows = rows;
  has_statistics = rows.stats >= 0;
  declare(table, node_transform);
  obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  obj_input = component_add_input(this, "obj", {ResourceType::Object}, 0);
  // Needs the output pin made just above, as the output keeps a pointer to it for later
  // notifications.
  geometry_output_init(&output, obj_output, class_name, name);
  if (has_statistics) geometry_readback_create(&readback);
}

void GeometryProcessor::refresh() { geometry_node_refresh(this, &output, cvar_on(export_param())); }

void GeometryProcessor::OnCvarChanged(Cvar* cvar) {
  // The null test matters for a table without an "Object" row: object_param() is then null, and a
  // null cvar would otherwise match it and trigger a refresh.
  if (cvar && cvar == object_param()) refresh();
}

Matrix GeometryProcessor::node_matrix() const {
  Matrix m;
  matrix_identity(m);
  return m;
}

void GeometryProcessor::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep step) {
        Matrix identity;
        matrix_identity(identity);
        render_frame(camera, model ? *model : identity, pass, step);
      },
      this, node_matrix());
  render_pass_request_add(requests, request);
}

BindingMap geometry_pass_bindings(const GeometryInformation* source, const GeometryInformation* output) {
  BindingMap map = global_property_bindings();
  geometry_source_bindings_add(source, &map);
  geometry_bindings_add(output, &map, "Out");
  return map;
}

void geometry_source_bindings_add(const GeometryInformation* geometry, BindingMap* map) {
  if (!geometry || !map) return;
  geometry_bindings_add(geometry, map, "In");
  // Covers custom slots whose attribute has another name: if the layout lacks the builtin name,
  // the first attribute with that slot id and a buffer is bound under "In" plus the builtin name.
  for (const int32_t slot : {VertexSlot::Custom0, VertexSlot::Custom1}) {
    const std::string& name = vertex_attribute_builtin(slot).name;
    if (geometry_find_attribute(geometry, name)) continue;
    // Layout and buffers are parallel lists, and the loop stops at the shorter one.
    for (std::size_t i = 0; i < geometry->layout.size() && i < geometry->buffers.size(); ++i) {
      if (geometry->layout[i].id == slot && geometry->buffers[i]) {
        binding_map_add_entry(map, "In" + name, buffer_binding_whole(geometry->buffers[i]));
        break;
      }
    }
  }
  geometry_bindings_add(geometry, map, "");
}

BufferBinding surface_index_binding(const Surface* surface) {
  if (surface && surface->index_buffer) return buffer_binding_whole(surface->index_buffer);
  // A surface that never had triangles has no buffer; the shaders read nothing from
  // it (its triangle count is 0) but the name must be bound for the dispatch to run.
  GpuBuffer* dummy = geometry_dummy_attribute_buffer();
  return dummy ? buffer_binding_whole(dummy) : BufferBinding{};
}

Program* geometry_program_build(const char* path, const char* entry, uint32_t threads) {
  DefineMap defines;
  // The define turns the chosen function's name into "main", so one shader file can hold several
  // entry points.
  defines[entry] = "main";
  // Zero means no define at all, leaving the thread count to the shader file; 64 is passed as the
  // text "64".
  if (threads != 0) defines["GPU_THREADS_COUNT"] = ShaderText::shipped(std::to_string(threads));
  Program* program = program_build_compute(path, defines);
  if (program) program->name = fmt::format("{0}:{1}", path, entry);
  return program;
}

bool geometry_program_usable(const Program* program) { return program && program->invalid == 0; }
