// The "GPUQueries" window: the frame timer, the transient texture cache's
// memory, the shader compiler's memory-cache hits, the command buffers of the
// frame, the table of surfaces submitted to the raytracing partition in the last
// frame, and the GPU profiler's scopes as an indented tree coloured from green
// (0 ms) to red (10 ms and more). It only reads, except for its two filter
// switches.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ProfilerEntry;
struct TransformedDataLocation;
namespace System::Timer {
struct TimerNode;
}

// Draws the window; `open` is its open flag. The editor frame calls it while its
// GPU queries flag is set.
void ui_gpu_queries_window(bool* open);

// ">0.1ms Filter" (scopes averaging 100 microseconds or less are hidden) and
// ">0.5ms Filter" (shown and toggled; nothing depends on it yet). Both on at
// start, not saved.
struct GpuQueriesFilters {
  bool filter_0_1ms = true;
  bool filter_0_5ms = true;
};
GpuQueriesFilters& gpu_queries_filters();

// ----- the lines behind the window

// "<%s>: %6.3f(%6.1ffps),AVG:%6.3f(%6.1ffps),TOT:%.3f" of the timer node, or
// "Timer not found" for none.
std::string gpu_queries_timer_line(const System::Timer::TimerNode* node);

// One transient texture as the statistics count it.
struct TransientTextureUse {
  int32_t width = 0;
  int32_t height = 0;
  int32_t image_type = 0;
  bool in_use = false;
};
// "Volatile Textures: {in use}/{total}MB {count} Textures", bytes summed in 64 bits
// and shown in millions (integer division).
std::string gpu_queries_volatile_line(std::span<const TransientTextureUse> textures);
// The transient texture cache as it is now.
std::vector<TransientTextureUse> gpu_queries_transient_textures();

// The surface table's cells, one row per submitted slot and a last "Total" row:
// name, faces, vertices, box, "Y"/"N" raytraced, "Y"/"N" voxelized.
struct SurfaceTableRow {
  std::string cells[6];
};
std::vector<SurfaceTableRow> gpu_queries_surface_rows(std::span<const std::string> names,
                                                      std::span<const TransformedDataLocation> locations);

// One profiler scope line.
struct ProfilerLine {
  std::string text;     // "%s : ms:%.4f [%.4f]": name, average, maximum (ms)
  float indent = 0.0f;  // (depth + 1) x 20 pixels
  ImVec4 color;         // (clamp(ms / 10), clamp(1 - ms / 10), 0.6, 1) of the average
};
struct ProfilerLines {
  std::vector<ProfilerLine> shown;
  double inner_total_ms = 0.0;  // averages of every scope deeper than 2, shown or not
};
ProfilerLines gpu_queries_profiler_lines(std::span<const ProfilerEntry> entries, bool filter_0_1ms);
