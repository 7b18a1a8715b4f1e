// Timing services: the production's frame clock, named timer nodes with running
// averages, and ScopedTimer for logging how long a block took.
//
// Every clock reading comes from one source: std::chrono::steady_clock, or a
// function installed by tests through timerSetClockSource. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace System::Timer {

// The process-wide frame clock. All times are seconds of the clock source.
// The timeline re-bases the clock by writing base_time, clock_last, frame_base and
// base_set directly through frame_clock().
struct FrameClock {
  double base_time = 0.0;          // clock value that counts as time 0
  bool base_set = false;           // base_time holds a value
  double clock_last = 0.0;         // clock value returned last while not paused
  bool paused = false;             // set by timerPause, cleared by timerResume
  double pause_start = 0.0;        // clock value when the pause began (also set by timerReset)
  bool frame_number_mode = false;  // time = frames / frames_per_second (recording)
  float frames_per_second = 60.0f;
  int32_t frame_number = 0;        // advanced after every rendered frame in frame-number mode
  int32_t frame_base = 0;          // frame_number that counts as time 0
};

FrameClock& frame_clock();

// Growth step of a timer node's sample array.
inline constexpr int32_t kTimerNodeGrowth = 10000;
// Samples that do not count towards average and total (start-up frames).
inline constexpr int32_t kTimerNodeWarmup = 200;
// Buckets of the node table.
inline constexpr uint32_t kTimerNodeBuckets = 8192;

// A named accumulator of durations.
struct TimerNode {
  std::vector<float> values;  // all samples in order; values.size() == count
  int32_t count = 0;          // number of samples
  int32_t capacity = 0;       // reserved samples; grows by kTimerNodeGrowth when full
  std::string name;
  double start = 0.0;    // set by the node's user before the measured work
  double average = 0.0;  // mean of samples 201 and later; 0 until then
  double total = 0.0;    // sum of samples 201 and later
  float last = 0.0f;     // newest sample
};

// Current clock value in seconds.
double timerGetTime();

// Time 0 is now (and the current frame in frame-number mode).
void timerReset();

// Production time in seconds times scale: frames since the base frame over the
// frame rate in frame-number mode, else clock time since the base, frozen while
// paused. An unset clock is based on the first call.
float timerGetFrameTime(float scale);

// Switches to frame-number time at 60 frames per second for the rest of the run.
void timerIndependentTiming();

// Pause stops the production time; resume continues it from where it stopped.
// Pausing while paused and resuming while running do nothing.
void timerPause();
void timerResume();

// Called once after every rendered frame: advances frame_number while
// frame-number mode is on.
void timerAdvanceFrame();

// Creates the node under the name; null (and an error in the log) when a node of
// that name exists already.
TimerNode* timerCreateNode(std::string_view name);

// The node of that exact name, or null.
TimerNode* timerFindNode(std::string_view name);

// Appends a sample; nothing for a null node.
void timernodeAddValue(TimerNode* node, float value);

// Bucket of a name in the node table: djb2 with xor, modulo kTimerNodeBuckets.
uint32_t timerNodeBucket(std::string_view name);

// Replaces the clock source (seconds); nullptr restores std::chrono::steady_clock.
void timerSetClockSource(double (*now_seconds)());

}  // namespace System::Timer

// Logs "<name> : <ms>ms : <s>s" when it goes out of scope, with the elapsed whole
// milliseconds (truncated) and the same value in seconds.
class ScopedTimer {
 public:
  explicit ScopedTimer(std::string name);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string name_;
  int64_t start_;
};
