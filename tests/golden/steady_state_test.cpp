// A played production holds still: a section recorded for two seconds as a
// recording run renders it, with the counts of live programs, compiled stages and
// pipeline records and the resident memory taken after a warm-up and again at the
// end. "drift" has a shared material node whose emissive factor is keyed on every
// bar, 25 pearls drawn by mesh renderers that link to it, keyed lights and
// cameras: a keyed value that makes the renderers rebuild their programs every
// frame shows as a growth of all of them. "prism" voxelizes its blocks and
// crystals every frame (the voxelizer's geometry pass lit by the section's three
// spot lights) under fog and raytraced reflections: a pass whose driver-side work
// leaks shows as resident memory growing frame by frame.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "engine/api/pipeline.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "golden_harness.h"
#include "music_gen/song.h"
#include "support/peak_memory.h"
#include "support/test_env.h"

namespace {

struct Counts {
  std::size_t programs = 0;
  std::size_t stages = 0;
  std::size_t pipelines = 0;
  uint64_t resident_kb = 0;
};

Counts counts_now() {
  return {program_live_count(), shader_stage_count(), pso_cache_size(), testenv::proc_status_kb("VmRSS:")};
}

// Renders 120 frames of the project from its section's start; empty when the
// counts stayed flat after the warm-up and the resident size grew by at most
// `resident_slack_kb`, else what grew. The resident size may move a little
// (allocator pools, driver caches); a rebuild per frame, or a pass that leaks,
// adds megabytes per frame, hundreds over the 100 counted frames.
std::string steady_state_failures(const std::string& project, uint64_t resident_slack_kb) {
  constexpr std::size_t kWarmUp = 20;   // frames before the first count (first uses build pipelines)
  constexpr std::size_t kFrames = 120;  // then 100 more
  testenv::TempDir dir;
  golden::Run run;
  run.source_assets = {"projects", "models"};
  run.projects = {project};
  std::size_t section = 0;
  while (section < song::kSections.size() && std::string(song::kSections[section].project) != project) ++section;
  if (section == song::kSections.size()) return "no section plays " + project;
  const auto first = static_cast<uint32_t>(song::section_frames(section).start / 100.0 * 60.0 + 0.5);
  for (uint32_t k = 0; k < kFrames; ++k) run.frames.push_back(first + k);
  Counts warm;
  run.after_frame = [&warm, resident_slack_kb](std::size_t index) -> std::string {
    if (index == kWarmUp) warm = counts_now();
    if (index + 1 != kFrames) return {};
    const Counts end = counts_now();
    std::string failure;
    auto check = [&failure](const char* what, std::size_t before, std::size_t after) {
      if (after != before) failure += fmt::format("{0}: {1} after the warm-up, {2} at the end\n", what, before, after);
    };
    check("live programs", warm.programs, end.programs);
    check("compiled stages", warm.stages, end.stages);
    check("pipeline records", warm.pipelines, end.pipelines);
    if (end.resident_kb > warm.resident_kb + resident_slack_kb) {
      failure += fmt::format("resident memory: {0} kB after the warm-up, {1} kB at the end\n", warm.resident_kb,
                             end.resident_kb);
    }
    return failure;
  };
  return golden::render(run, dir.path() / project);
}

TEST(SteadyState, DriftKeepsItsProgramsStagesPipelinesAndMemoryFlat) {
  EXPECT_EQ(steady_state_failures("drift", 24 * 1024), "");
}

// Prism's resident size holds flat but for a step of 15 to 35 MB at some frame
// (the software driver's pools); a leaking voxelization grew it by about 4 MB a
// frame (over 400 MB here).
TEST(SteadyState, PrismWithItsVoxelizerKeepsItsProgramsStagesPipelinesAndMemoryFlat) {
  EXPECT_EQ(steady_state_failures("prism", 64 * 1024), "");
}

}  // namespace
