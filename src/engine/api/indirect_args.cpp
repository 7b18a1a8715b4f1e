/*
 * Runs one-workgroup compute passes that turn counts held in GPU buffers into Vulkan indirect draw
 * and dispatch commands. Each builder packs its parameters into a small inline block, puts that
 * block and the caller's buffers in a map under the names the shader declares, and hands the map
 * to run_builder, which sets up the programs, dispatches one group and issues the barrier. When
 * the pass cannot run, zero_commands fills the same command range instead. The programs sit in one
 * process-wide state that is rebuilt after the shader pipeline has been reset.
 */
#include "engine/api/indirect_args.h"

#include <algorithm>
#include <array>

#include "engine/api/binding.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/barriers.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr const char* kIndirectShaderPath = "shaders/materials/commons_indirect.glsl";

// Indexed by the value of IndirectProgram, so the order here has to follow that enum;
// indirect_args_setup defines entry i as "main" when it builds program i, which picks the entry
// point out of the shared shader file.
constexpr std::array<const char*, kIndirectProgramCount> kEntries = {
    "MAIN_BUILD_DRAW_ELEMENTS_INDIRECT_FROM_BUFFER",
    "MAIN_BUILD_DRAW_TRIANGLES_ELEMENTS_INDIRECT_FROM_GEOMETRY",
    "MAIN_BUILD_DRAW_POINTS_ARRAYS_INDIRECT_FROM_GEOMETRY",
    "MAIN_BUILD_DISPATCH_INDIRECT_FROM_BUFFER",
    "MAIN_BUILD_DISPATCH_INDIRECT_FROM_TRANSFORMED_GEOMETRY",
};

// Most surfaces a geometry record describes.
constexpr uint32_t kMaxSurfaces = 64;

struct IndirectState {
  bool built = false;
  std::array<Program*, kIndirectProgramCount> programs{};
  uint64_t programs_generation = 0;  // of the shader pipeline they were built in
};

IndirectState& state() { return process_state<IndirectState>(); }

// Forgets programs that went with a reset of the shader pipeline; the next set-up
// builds them again.
void forget_freed_programs() {
  IndirectState& s = state();
  if (s.built && s.programs_generation != shader_pipeline_generation()) {
    s.built = false;
    s.programs = {};
  }
}

// Zeros [first command, first command + count) of the output range, on the context
// when it is active, else on a plain context of its own. Commands past the range's end
// are left out (the shaders do not write them either).
void zero_commands(RenderContext* active, const BufferBinding& output, uint32_t command_bytes, uint32_t first,
                   uint32_t count) {
  if (output.kind != 1 || !output.buffer || output.buffer->id == 0) {
    return;
  }
  // Offsets are relative to the output range and computed in 64 bits, so a large index cannot
  // wrap. Command 2 of 20-byte draws covers bytes 40 to 60; in a range of 50 bytes the end is cut
  // to 50, and in one of 40 bytes or less nothing is left to fill.
  const uint64_t begin = static_cast<uint64_t>(first) * command_bytes;
  const uint64_t end = std::min<uint64_t>(begin + static_cast<uint64_t>(count) * command_bytes, output.size);
  if (begin >= end) {
    return;
  }
  // A Vulkan buffer fill works on whole 4-byte words, so the size is rounded down: the 10 bytes
  // left in the example above become 8.
  const uint64_t size = (end - begin) & ~3ull;
  if (size == 0) {
    return;
  }
  // Without an active context the fill gets one of its own, opened here and ended below; a context
  // passed in by the caller stays open, since run_builder ends it itself.
  RenderContext own;
  RenderContext* ctx = active;
  if (!ctx || !ctx->active) {
    if (!render_context_begin(&own)) {
      return;
    }
    ctx = &own;
  }
  GpuRecording rec = render_context_recording(ctx);
  buffer_fill_barrier(rec, output.buffer, static_cast<uint32_t>(output.offset + begin), static_cast<uint32_t>(size), 0);
  if (ctx == &own) {
    render_context_end(&own);
  }
}

// Runs one builder: the compute pass when it can run, else zeros in its commands.
void run_builder(IndirectProgram which, const BindingMap& map, const BufferBinding& output, uint32_t command_bytes,
                 uint32_t first_command, uint32_t command_count) {
  if (output.kind != 1 || !output.buffer || output.buffer->id == 0) {
    LOG_ERROR("Indirect arguments <%s>: no output range (is the indirect ring full?)", indirect_args_entry(which));
    return;
  }
  indirect_args_setup();
  Program* program = indirect_args_program(which);
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    // A program that failed to compile writes zero draws, never stale arguments.
    zero_commands(nullptr, output, command_bytes, first_command, command_count);
    return;
  }
  BindBuffers(&ctx, &map);
  // The check has to pass before the dispatch; when a binding is refused the context is already
  // active, so the zeros are recorded into it rather than into a second one.
  if (render_context_check_bound(&ctx)) {
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
  } else {
    zero_commands(&ctx, output, command_bytes, first_command, command_count);
  }
  render_context_end(&ctx);
}

BufferBinding whole(GpuBuffer* buffer) {
  if (!buffer) {
    return BufferBinding{};
  }
  return buffer_binding_whole(buffer);
}

// A negative index becomes 0; a plain cast would turn -1 into 4294967295.
uint32_t non_negative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

}  // namespace

void indirect_args_setup() {
  forget_freed_programs();
  IndirectState& s = state();
  if (s.built) {
    return;
  }
  // Set before the builds, so a program that fails is logged once and not compiled again on each
  // call; another attempt waits for a new shader pipeline generation or indirect_args_test_clear.
  s.built = true;
  s.programs_generation = shader_pipeline_generation();
  for (int32_t i = 0; i < kIndirectProgramCount; ++i) {
    s.programs[static_cast<size_t>(i)] = program_build_compute(kIndirectShaderPath, DefineMap{{kEntries[i], "main"}});
    Program* p = s.programs[static_cast<size_t>(i)];
    if (!p || p->invalid) {
      LOG_ERROR("Indirect-argument program %s of <%s> did not build; its commands are written as zeros", kEntries[i],
                kIndirectShaderPath);
    }
  }
}

Program* indirect_args_program(IndirectProgram which) {
  forget_freed_programs();
  // A negative enum value turns into a very large size_t here, so the one upper-bound test rejects
  // it as well.
  const auto i = static_cast<size_t>(which);
  return i < kIndirectProgramCount ? state().programs[i] : nullptr;
}

const char* indirect_args_entry(IndirectProgram which) {
  const auto i = static_cast<size_t>(which);
  return i < kIndirectProgramCount ? kEntries[i] : "";
}

void build_draw_elements_indirect_from_buffer(const BufferBinding& output, int32_t command_index,
                                              const BufferBinding& instance_params, GpuBuffer* source,
                                              int32_t source_index) {
  // Lives until the map is bound below.
  const uint32_t params[4] = {non_negative(command_index), non_negative(source_index), 3, 1};
  BindingMap map;
  map["BuildDrawIndirectFromBufferParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  map["DrawElementsIndirectParamsBuffer"] = output;
  map["DrawIndirectSourceBuffer"] = whole(source);
  map["DrawIndirectInstanceParamsBuffer"] = instance_params;
  // The first command passed on is the clamped index params[0], the same one the shader gets, so
  // the zero fallback hits the command the pass would have written.
  run_builder(IndirectProgram::kElementsFromBuffer, map, output, kDrawElementsCommandBytes, params[0], 1);
}

void build_draw_triangles_indirect_from_geometry(const BufferBinding& output, const BufferBinding& instance_params,
                                                 const BufferBinding& geometry_params, int32_t last_surface,
                                                 std::span<const uint32_t> first_indices) {
  const uint32_t params[4] = {0, 0, non_negative(last_surface), 0};
  // Zero-filled first, so surfaces past the end of the span add 0 to their first index; entries
  // beyond 64 are not copied.
  std::array<uint32_t, kMaxSurfaces> firsts{};
  std::copy_n(first_indices.begin(), std::min<std::size_t>(first_indices.size(), firsts.size()), firsts.begin());
  BindingMap map;
  map["BuildDrawTrianglesIndirectFromGeometryInformationParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  map["DrawIndirectSurfaceFirstIndexBuffer"] = buffer_binding_inline(firsts.data(), sizeof(firsts));
  map["DrawElementsIndirectParamsBuffer"] = output;
  map["DrawIndirectGeometryInformationParamsBuffer"] = geometry_params;
  map["DrawIndirectInstanceParamsBuffer"] = instance_params;
  // Commands to zero if the pass cannot run: last_surface 2 gives 3, a negative one counts as
  // surface 0 and gives 1, and 100 is held to 63 and gives 64.
  const uint32_t commands = std::min(params[2], kMaxSurfaces - 1) + 1;
  run_builder(IndirectProgram::kTrianglesFromGeometry, map, output, kDrawElementsCommandBytes, 0, commands);
}

void build_draw_points_indirect_from_geometry(const BufferBinding& output, const BufferBinding& instance_params,
                                              const BufferBinding& geometry_params) {
  const uint32_t params[4] = {0, 0, 0, 0};
  BindingMap map;
  map["BuildDrawPointsIndirectFromGeometryInformationParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  map["DrawArraysIndirectParamsBuffer"] = output;
  map["DrawIndirectGeometryInformationParamsBuffer"] = geometry_params;
  map["DrawIndirectInstanceParamsBuffer"] = instance_params;
  run_builder(IndirectProgram::kPointsFromGeometry, map, output, kDrawArraysCommandBytes, 0, 1);
}

void build_dispatch_indirect_from_buffer(const BufferBinding& output, const BufferBinding& instance_params,
                                         GpuBuffer* source, int32_t source_index) {
  const uint32_t params[12] = {0, non_negative(source_index), 1, 64, 0, 0, 0, 0, 0, 0, 0, 0};
  BindingMap map;
  map["BuildDispatchIndirectFromBufferParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  map["DispatchIndirectParamsBuffer"] = output;
  map["DispatchIndirectSourceBuffer"] = whole(source);
  map["DispatchIndirectInstanceParamsBuffer"] = instance_params;
  run_builder(IndirectProgram::kDispatchFromBuffer, map, output, kDispatchCommandBytes, 0, 1);
}

void build_dispatch_indirect_from_transformed_geometry(const BufferBinding& output,
                                                       const BufferBinding& instance_params,
                                                       GpuBuffer* transformed_data, int32_t value) {
  const uint32_t params[4] = {0, non_negative(value), 1, 64};
  BindingMap map;
  map["BuildDispatchIndirectFromTransformedGeometryParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  map["DispatchIndirectParamsBuffer"] = output;
  map["TransformedDataLocationBuffer"] = whole(transformed_data);
  map["DispatchIndirectInstanceParamsBuffer"] = instance_params;
  run_builder(IndirectProgram::kDispatchFromTransformedGeometry, map, output, kDispatchCommandBytes, 0, 1);
}

// Only the stored pointers and the built flag go; the programs themselves are not freed here.
void indirect_args_test_clear() { state() = IndirectState{}; }
