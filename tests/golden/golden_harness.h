// Golden-image harness: renders projects the way a recording run does (start-up
// with the record switch, the prewarm, frame-number time at 60 frames per
// second, the shown layer read back through the frame recorder) at a small render
// size on the software device, and compares the pictures with reviewed
// reference PNGs under tests/golden/reference/.
//
// Each render runs in a child process of its own, so every run starts from a
// fresh program state (nothing needs releasing between two runs, and two runs
// of the same frames can be compared byte for byte), with the software driver on
// one thread, so that GPU work ordered by atomics (particle emission) is the same
// from run to run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace golden {

// The reference pictures' size: small enough for the test suite's time.
inline constexpr int kWidth = 160;
inline constexpr int kHeight = 90;

// One picture to keep: the shown layer after rendering record-mode frame `frame`.
struct Shot {
  std::string name;  // file name without ".png"
  uint32_t frame = 0;
};

struct Run {
  // Folders of the source tree copied into the run's asset folder besides the
  // shaders and the built-in assets (for example "projects", "models").
  std::vector<std::string> source_assets;
  // Project folders from outside assets/ (a fixture), copied to projects/<name>.
  std::vector<std::filesystem::path> extra_projects;
  // "-project" names in order; empty: the default list.
  std::vector<std::string> projects;
  // Record-mode frame numbers rendered, in order (a frame may jump ahead; the
  // timeline follows frame-number time, so frame n shows time n / 60 s).
  std::vector<uint32_t> frames;
  std::vector<Shot> shots;  // each shot's frame must be in `frames`
  // Called in the child after each frame has been submitted and its slot advanced,
  // with the frame's index in `frames`. A non-empty text stops the run: it goes
  // to out_dir/"failure.txt" and render() returns it.
  std::function<std::string(std::size_t index)> after_frame;
};

// Renders the run in a child process into `out_dir` (one "<shot>.png" each).
// Empty on success, else what went wrong (the child's log is in out_dir/app_log.txt).
std::string render(const Run& run, const std::filesystem::path& out_dir);

// Pixels of a PNG file as RGBA8 rows from the top; empty when unreadable.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};
Picture load_png(const std::filesystem::path& path);

// How far a picture is from its reference, over the RGB channels.
struct Difference {
  bool same_size = false;
  double mean = 0.0;           // mean absolute difference per channel, 0..255
  double pixels_over = 0.0;    // share of pixels with a channel differing by more than the tolerance
  int max_channel = 0;         // largest channel difference
};
Difference compare(const Picture& picture, const Picture& reference, int pixel_tolerance);

// The stated tolerance: a pixel differs when one of its channels is more than
// kPixelTolerance away; a picture matches when at most kMaxPixelsOver of its
// pixels differ and the mean channel difference is at most kMaxMean.
inline constexpr int kPixelTolerance = 24;
inline constexpr double kMaxPixelsOver = 0.01;
inline constexpr double kMaxMean = 1.5;

// tests/golden/reference/ of the source tree.
std::filesystem::path reference_folder();
// Set (KESTRUNE_GOLDEN_UPDATE=1): the tests write their pictures as the new
// references instead of comparing (scripts/golden.sh --update).
bool update_mode();

}  // namespace golden
