#include "engine/renderer/component_picking.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/api/device_state_tie.h"
#include "engine/renderer/frame_renderer.h"
#include "system/render_size.h"

namespace {

// One query in flight: the read-back buffer of a frame slot and the owners of the
// draw indices of the frame that asked.
struct PickingQuery {
  GpuBuffer* readback = nullptr;
  bool pending = false;
  uint32_t tag = 0;              // the caller's tag of the query in flight
  std::vector<uint64_t> owners;  // by draw index
};

// The buffers of one device: they go with its device state (at the device's
// shutdown, by component_picking_release or with the process state), and the next
// device makes its own.
struct PickingState : DeviceState {
  GpuBuffer* params = nullptr;
  std::array<PickingQuery, kFrameSlotCount> queries;

  ~PickingState() override {
    if (params) gpu_buffer_release(params);
    for (PickingQuery& q : queries) {
      if (q.readback) gpu_buffer_release(q.readback);
    }
  }
};

}  // namespace

bool component_picking_ready() {
  // Made before its buffers: it then goes before the modules they come from.
  PickingState* s = device_state_tied<PickingState>();
  if (!s) {
    return false;
  }
  if (!s->params) {
    s->params = gpu_buffer_create_shadowed("FetchMaterialForPositionParams", sizeof(FetchMaterialParams));
  }
  return true;
}

ComponentPick component_picking_run(const DeferredFrame& frame, Program* program, int32_t x, int32_t y, uint32_t tag) {
  ComponentPick pick;
  PickingState* state = device_state_find<PickingState>();
  if (!state || !state->params) return pick;
  PickingState& s = *state;

  // The query of this frame slot's previous round: its fence has passed, so the
  // read-back is complete; it is resolved against the draw owners of its own frame.
  const uint64_t frame_number = GFXAPI::GetDeviceContext().frames_advanced;
  PickingQuery& query = s.queries[frame_number % kFrameSlotCount];
  if (!query.readback) {
    query.readback = gpu_buffer_create_staging("FetchMaterialForPositionParamsReadback", sizeof(FetchMaterialParams));
    if (const GpuBufferRecord* r = gpu_buffer_record(query.readback->id); r && r->mapped) {
      const FetchMaterialParams none;
      std::memcpy(r->mapped, &none, sizeof(none));
    }
  }
  if (query.pending) {
    FetchMaterialParams result;
    if (const GpuBufferRecord* r = gpu_buffer_record(query.readback->id); r && r->mapped) {
      std::memcpy(&result, r->mapped, sizeof(result));
    }
    pick.read = true;
    pick.tag = query.tag;
    pick.draw = result.result;
    const uint32_t draw = static_cast<uint32_t>(result.result);
    if (draw < query.owners.size()) pick.component_uuid = query.owners[draw];
    query.pending = false;
  }

  const FetchMaterialParams params{x, y, -1, 0};
  gpu_buffer_write(s.params, 0, sizeof(params), &params);

  Texture* tags = frame.context ? frame.context->material_tags : nullptr;
  const RenderSize& size = render_size();
  const bool inside = params.x >= 0 && params.x < size.width && params.y >= 0 && params.y < size.height;
  RenderContext ctx;
  if (program && tags && BeginRenderCompute(&ctx, program)) {
    debug_marker_begin(&ctx, "FetchMaterialForPosition");
    BindingMap buffers;
    buffers["FetchMaterialParamsBuffer"] = buffer_binding_whole(s.params);
    TextureBindingMap textures;
    binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], tags, 0);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    if (inside) {
      render_context_dispatch(&ctx, 1, 1, 1);
      render_context_buffer_barriers(&ctx, {buffers["FetchMaterialParamsBuffer"]});
      pick.dispatched = true;
    }
    GpuRecording rec = render_context_recording(&ctx);
    buffer_copy_region(rec, s.params, sizeof(FetchMaterialParams), query.readback);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
    query.pending = true;
    query.tag = tag;
    const int32_t count = std::clamp(frame_draw_count(), 0, kDrawMaterialRecords);
    query.owners.assign(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < count; ++i)
      query.owners[static_cast<size_t>(i)] = draw_material_records()[i].component_uuid;
  }
  render_context_destroy(&ctx);
  return pick;
}

void component_picking_release() { device_state_drop<PickingState>(); }
