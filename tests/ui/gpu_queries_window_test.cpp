// The lines of the "GPUQueries" window: the frame timer line, the transient
// texture memory in millions of bytes (summed in 64 bits), the profiler scopes
// with their filter, indentation, colour and inner total, and the surface table.
#include "ui/gpu_queries_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/api/gpu_profiler.h"
#include "engine/api/image/image_type.h"
#include "engine/renderer/transformed_geometry.h"
#include "system/timer.h"

namespace {

TEST(GpuQueriesWindow, TimerLine) {
  EXPECT_EQ(gpu_queries_timer_line(nullptr), "Timer not found");
  System::Timer::TimerNode node;
  node.name = "frame";
  node.last = 0.02f;
  node.average = 0.025;
  node.total = 12.5;
  // Both rates are reciprocals of times in seconds: 1 / 0.02 gives 50.0 and 1 / 0.025 gives 40.0.
  // The total is printed as it is stored.
  EXPECT_EQ(gpu_queries_timer_line(&node), "<frame>:  0.020(  50.0fps),AVG: 0.025(  40.0fps),TOT:12.500");
}

TEST(GpuQueriesWindow, VolatileTextures) {
  struct Case {
    const char* name;
    std::vector<TransientTextureUse> textures;
    const char* line;
  };
  // In each line the first number sums the textures in use and the second sums them all, both cut
  // down to whole millions rather than rounded. A 1920 x 1080 texture at 8 bytes a pixel takes
  // 16,588,800 bytes, shown as 16, and three take 49,766,400, shown as 49.
  const Case cases[] = {
      {"none", {}, "Volatile Textures: 0/0MB 0 Textures"},
      {"three 1080p rgba16f, one in use",
       {{1920, 1080, IMAGE_TYPE_RGBA16F, true},
        {1920, 1080, IMAGE_TYPE_RGBA16F, false},
        {1920, 1080, IMAGE_TYPE_RGBA16F, false}},
       "Volatile Textures: 16/49MB 3 Textures"},
      // 3 x 16384 x 16384 x 16 bytes: past 4 GB, where a 32-bit sum wraps.
      {"beyond 32 bits",
       {{16384, 16384, IMAGE_TYPE_RGBA32F, true},
        {16384, 16384, IMAGE_TYPE_RGBA32F, true},
        {16384, 16384, IMAGE_TYPE_RGBA32F, false}},
       "Volatile Textures: 8589/12884MB 3 Textures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_queries_volatile_line(c.textures), c.line);
  }
}

// Times are in microseconds: an average of 20000 is printed as 20.0000 ms.
ProfilerEntry entry(const char* name, uint64_t average, uint64_t maximum, uint32_t depth) {
  ProfilerEntry e;
  e.name = name;
  e.average = average;
  e.maximum = maximum;
  e.depth = depth;
  return e;
}

TEST(GpuQueriesWindow, ProfilerScopes) {
  // The averages 100 and 101 straddle the filter's limit: exactly 0.1 ms is hidden, and one
  // microsecond more is shown.
  const std::vector<ProfilerEntry> entries = {
      entry("frame", 20000, 25000, 0), entry("exactly 0.1", 100, 100, 1), entry("just above", 101, 150, 2),
      entry(nullptr, 900, 900, 0),     entry("deep hidden", 50, 60, 3),   entry("deep shown", 5000, 6000, 4),
  };
  const ProfilerLines filtered = gpu_queries_profiler_lines(entries, true);
  ASSERT_EQ(filtered.shown.size(), 3u);
  EXPECT_EQ(filtered.shown[0].text, "frame : ms:20.0000 [25.0000]");
  // The indent is 20 for each level, counted from one: depth 0 gives 20 and depth 2 gives 60.
  EXPECT_EQ(filtered.shown[0].indent, 20.0f);
  EXPECT_EQ(filtered.shown[0].color.x, 1.0f) << "red from 10 ms";
  EXPECT_EQ(filtered.shown[0].color.y, 0.0f);
  EXPECT_EQ(filtered.shown[1].text, "just above : ms:0.1010 [0.1500]");
  EXPECT_EQ(filtered.shown[1].indent, 60.0f);
  EXPECT_EQ(filtered.shown[2].text, "deep shown : ms:5.0000 [6.0000]");
  // Red grows with the average as a share of 10 ms and green falls by the same amount, so 5 ms
  // lands halfway on both.
  EXPECT_FLOAT_EQ(filtered.shown[2].color.x, 0.5f);
  EXPECT_FLOAT_EQ(filtered.shown[2].color.y, 0.5f);
  EXPECT_FLOAT_EQ(filtered.shown[2].color.z, 0.6f);
  // Scopes deeper than 2 count, hidden or not.
  EXPECT_DOUBLE_EQ(filtered.inner_total_ms, 0.05 + 5.0);

  const ProfilerLines all = gpu_queries_profiler_lines(entries, false);
  EXPECT_EQ(all.shown.size(), 5u) << "every named scope, the nameless entry never";
  EXPECT_DOUBLE_EQ(all.inner_total_ms, filtered.inner_total_ms);
}

TEST(GpuQueriesWindow, SurfaceTable) {
  EXPECT_TRUE(gpu_queries_surface_rows({}, {}).empty()) << "no submitted surface: no table";
  std::vector<std::string> names = {"torus SRF:0", "ground SRF:0"};
  // Slots hold running ends, so a row's counts are differences from the slot before it. The last
  // face is inclusive (99 + 1 = 100 faces, then 101 - 99 = 2), while the vertex end is exclusive
  // (60, then 64 - 60 = 4).
  std::vector<TransformedDataLocation> slots(2);
  slots[0].last_face = 99;  // faces 0..99
  slots[0].vertex_end = 60;
  slots[0].raytraced = 1;
  slots[0].grid_min[0] = -2;
  slots[0].grid_max[2] = 5;
  slots[1].last_face = 101;  // faces 100..101
  slots[1].vertex_end = 64;
  slots[1].voxelized = 1;
  const std::vector<SurfaceTableRow> rows = gpu_queries_surface_rows(names, slots);
  ASSERT_EQ(rows.size(), 3u);
  auto cells = [](const SurfaceTableRow& r) { return std::vector<std::string>(r.cells, r.cells + 6); };
  EXPECT_EQ(cells(rows[0]), (std::vector<std::string>{"torus SRF:0", "100", "60", "[-2,0,0]:[0,0,5]", "Y", "N"}));
  EXPECT_EQ(cells(rows[1]), (std::vector<std::string>{"ground SRF:0", "2", "4", "[0,0,0]:[0,0,0]", "N", "Y"}));
  // The total row adds up the counts, 100 + 2 faces and 60 + 4 vertices, but does not merge the
  // grid bounds: they stay zero although the first surface has its own.
  EXPECT_EQ(cells(rows[2]),
            (std::vector<std::string>{"Total", "102 (0.000M)", "64 (0.000M)", "[0,0,0]:[0,0,0]", "", ""}));
}

}  // namespace
