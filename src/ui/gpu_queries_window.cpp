/*
 * Builds and draws the "GPUQueries" window. Helpers turn engine data (a timer node, the transient
 * texture cache, the raytracer partition's read-back, profiler entries) into strings and rows, and
 * the window function hands those to ImGui, so the formatting can run without a window. The state
 * it changes is the filter record, through two checkboxes, and the caller's open flag. ImGui's
 * Begin/End, ID and style pushes have to stay paired.
 */
#include "ui/gpu_queries_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/transformed_geometry.h"
#include "engine/shaders/shader_compile.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "ui/ui_text.h"

namespace {

// Decimal megabytes, cut by integer division: 67,108,864 bytes show as 67 and 999,999 bytes as 0.
constexpr uint64_t kBytesPerMegabyte = 1000000;
constexpr uint64_t kFilterMicroseconds = 100;

std::string box_text(const TransformedDataLocation& e) {
  return fmt::format("[{0},{1},{2}]:[{3},{4},{5}]", e.grid_min[0], e.grid_min[1], e.grid_min[2], e.grid_max[0],
                     e.grid_max[1], e.grid_max[2]);
}

}  // namespace

GpuQueriesFilters& gpu_queries_filters() { return process_state<GpuQueriesFilters>(); }

// 1 / time is printed as a frame rate, so the node's times are taken as seconds: 0.020 prints as
// 50.0fps. A time of zero prints as infinity.
std::string gpu_queries_timer_line(const System::Timer::TimerNode* node) {
  if (!node) {
    return "Timer not found";
  }
  char text[256];
  const double last = node->last;
  const double average = node->average;
  // A very long timer name is cut at 255 characters, and the figures after it are then lost.
  std::snprintf(text, sizeof(text), "<%s>: %6.3f(%6.1ffps),AVG:%6.3f(%6.1ffps),TOT:%.3f", node->name.c_str(), last,
                1.0 / last, average, 1.0 / average, node->total);
  return text;
}

std::string gpu_queries_volatile_line(std::span<const TransientTextureUse> textures) {
  uint64_t total = 0;
  uint64_t in_use = 0;
  for (const TransientTextureUse& t : textures) {
    // The factors are widened before they are multiplied: 16384 x 16384 texels of 8 bytes make
    // 2^31, which a signed 32-bit product cannot hold. A negative size counts as zero bytes.
    const uint64_t bytes = static_cast<uint64_t>(GFXAPI::imgBytesForImageType(t.image_type)) *
                           static_cast<uint64_t>(std::max(t.width, 0)) * static_cast<uint64_t>(std::max(t.height, 0));
    total += bytes;
    if (t.in_use) in_use += bytes;
  }
  return fmt::format("Volatile Textures: {0}/{1}MB {2} Textures", in_use / kBytesPerMegabyte, total / kBytesPerMegabyte,
                     textures.size());
}

std::vector<TransientTextureUse> gpu_queries_transient_textures() {
  std::vector<TransientTextureUse> list;
  const std::size_t count = cached_texture_count();
  for (std::size_t i = 0; i < count; ++i) {
    bool in_use = false;
    const Texture* t = cached_texture_entry(i, &in_use);
    // Entries without a texture are skipped, so the list, and the texture count printed from it,
    // can be shorter than the cache's own count.
    if (t) list.push_back({t->width, t->height, t->image_type, in_use});
  }
  return list;
}

std::vector<SurfaceTableRow> gpu_queries_surface_rows(std::span<const std::string> names,
                                                      std::span<const TransformedDataLocation> locations) {
  std::vector<SurfaceTableRow> rows;
  // Names and locations are paired by index; what one list has beyond the other gets no row.
  const std::size_t n = std::min(names.size(), locations.size());
  // No slots means no "Total" row either, and the window then leaves out the table. The total
  // below reads slot n - 1, so n must not be zero there.
  if (n == 0) {
    return rows;
  }
  // Slot i owns the faces after the previous slot's last face up to its own last
  // face, and the vertices from the previous slot's end to its own end.
  int64_t previous_last_face = -1;
  int64_t previous_vertex_end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TransformedDataLocation& e = locations[i];
    // Read as signed, a last face with all bits set is -1, so a first slot without faces gives -1
    // - (-1) = 0.
    const int64_t last_face = static_cast<int32_t>(e.last_face);
    const int64_t vertex_end = e.vertex_end;
    SurfaceTableRow row;
    row.cells[0] = names[i];
    // The stored values are running ends: last faces 11 and 31 give 12 and then 20 faces.
    row.cells[1] = fmt::format("{0}", last_face - previous_last_face);
    row.cells[2] = fmt::format("{0}", vertex_end - previous_vertex_end);
    row.cells[3] = box_text(e);
    row.cells[4] = e.raytraced ? "Y" : "N";
    row.cells[5] = e.voxelized ? "Y" : "N";
    rows.push_back(std::move(row));
    previous_last_face = last_face;
    previous_vertex_end = vertex_end;
  }
  // As the ends are cumulative, the last slot alone gives the sums: last face 31 means 32 faces.
  // The "RT" and "VX" cells of this row stay empty.
  const TransformedDataLocation& last = locations[n - 1];
  const int64_t faces = static_cast<int64_t>(static_cast<int32_t>(last.last_face)) + 1;
  const int64_t vertices = last.vertex_end;
  SurfaceTableRow total;
  total.cells[0] = "Total";
  total.cells[1] = fmt::format("{0} ({1:.3f}M)", faces, static_cast<double>(faces) / 1000000.0);
  total.cells[2] = fmt::format("{0} ({1:.3f}M)", vertices, static_cast<double>(vertices) / 1000000.0);
  total.cells[3] = box_text(last);
  rows.push_back(std::move(total));
  return rows;
}

ProfilerLines gpu_queries_profiler_lines(std::span<const ProfilerEntry> entries, bool filter_0_1ms) {
  ProfilerLines lines;
  for (const ProfilerEntry& e : entries) {
    const double ms = static_cast<double>(e.average) / 1000.0;
    // Added before the filter, so switching the filter leaves the inner total unchanged.
    if (e.depth > 2) {
      lines.inner_total_ms += ms;
    }
    if (!e.name || (filter_0_1ms && e.average <= kFilterMicroseconds)) {
      continue;
    }
    ProfilerLine line;
    line.text = fmt::format("{0} : ms:{1:.4f} [{2:.4f}]", e.name, ms, static_cast<double>(e.maximum) / 1000.0);
    line.indent = static_cast<float>(e.depth + 1) * 20.0f;
    // The colour scale ends at 10 ms: 2.5 ms gives red 0.25 and green 0.75.
    const float f = static_cast<float>(ms / 10.0);
    line.color = ImVec4(std::clamp(f, 0.0f, 1.0f), std::clamp(1.0f - f, 0.0f, 1.0f), 0.6f, 1.0f);
    lines.shown.push_back(std::move(line));
  }
  return lines;
}

void ui_gpu_queries_window(bool* open) {
  GpuQueriesFilters& filters = gpu_queries_filters();
  // Its first-use place and size come from the editor's layout.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.3f));
  // ImGui reads the background colour inside Begin, so it is pushed before. End has to follow
  // whatever Begin returns.
  ImGui::Begin("GPUQueries", open);
  ImGui::PushID("GPUQueries");

  const std::string timer = gpu_queries_timer_line(System::Timer::timerFindNode("frame"));
  // Printed unformatted, as a "%" in the timer's name must not be read as a format.
  ImGui::TextUnformatted(timer.c_str());
  const std::vector<TransientTextureUse> textures = gpu_queries_transient_textures();
  const std::string volatile_line = gpu_queries_volatile_line(textures);
  ImGui::TextUnformatted(volatile_line.c_str());
  const ShaderCompileStats& shaders = shader_compile_stats();
  ImGui::Text("Cache Hits:%u Misses:%u", shaders.cache_hits, shaders.cache_misses);
  ImGui::Text("Command Buffers:%d", static_cast<int>(GFXAPI::GetDeviceContext().command_ring.next_index));

  // The surfaces of the last read-back (a few frames old, read after its fence), with
  // the names of the frame that produced it.
  if (const RaytracerPartition* partition = frame_partition();
      partition && partition->previous_surface_count > 0 && partition->readback.valid) {
    const PartitionReadback& r = partition->readback;
    const std::vector<SurfaceTableRow> rows = gpu_queries_surface_rows(r.names, r.locations);
    if (!rows.empty() &&
        ImGui::BeginTable("split", 6, ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg)) {
      // Stretch weights are relative to their sum of 106, so "BBox" takes 40/106, about 38% of the
      // width.
      const std::pair<const char*, float> columns[6] = {{"Name", 30.0f}, {"Faces", 13.0f}, {"Vectices", 13.0f},
                                                        {"BBox", 40.0f}, {"RT", 5.0f},    {"VX", 5.0f}};
      for (const auto& [label, weight] : columns) {
        ImGui::TableSetupColumn(label, ImGuiTableColumnFlags_WidthStretch, weight);
      }
      ImGui::TableHeadersRow();
      for (const SurfaceTableRow& row : rows) {
        ImGui::TableNextRow();
        for (const std::string& cell : row.cells) {
          ImGui::TableNextColumn();
          ui_text(cell, kUiLabelShownBytes);
        }
      }
      ImGui::EndTable();
    }
  }

  // The switches come before the list, so a click already affects the lines of this frame.
  ImGui::Checkbox(">0.1ms Filter", &filters.filter_0_1ms);
  ImGui::SameLine();
  ImGui::Checkbox(">0.5ms Filter", &filters.filter_0_5ms);

  const GpuProfiler& profiler = gpu_profiler();
  // The count is limited to the array's size, which keeps the span inside the entries.
  const std::size_t count = std::min<std::size_t>(profiler.entry_count, profiler.entries.size());
  const ProfilerLines lines = gpu_queries_profiler_lines({profiler.entries.data(), count}, filters.filter_0_1ms);
  for (const ProfilerLine& line : lines.shown) {
    ImGui::PushStyleColor(ImGuiCol_Text, line.color);
    ImGui::Indent(line.indent);
    ui_text(line.text, kUiLabelShownBytes);
    ImGui::Unindent(line.indent);
    ImGui::PopStyleColor();
  }
  ImGui::Text("Total Inner: ms:%.4f", lines.inner_total_ms);

  ImGui::PopID();
  ImGui::End();
  ImGui::PopStyleColor();
}
