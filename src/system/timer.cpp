/*
 * Turns one time source into a pausable production clock, named sample accumulators and logged
 * block durations. All of it rests on a single TimerState: the clock functions edit its
 * FrameClock, the node functions go through a hash table whose entries own their nodes, and every
 * reading tries clock_source first. Production time is the current reading minus a stored base; a
 * pause leaves the base alone and a resume pushes it forward. ScopedTimer reads the same source as
 * integer nanoseconds and touches neither the base nor the nodes.
 */
#include "system/timer.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "system/log.h"
#include "system/process_state.h"

namespace System::Timer {

namespace {

// Counter ticks are nanoseconds for both clock sources.
constexpr int64_t kCounterFrequency = 1000000000;

// One link of a bucket's chain, owning its node and the rest of the chain. The node has its own
// heap allocation, so pointers handed to callers stay valid when new entries are pushed in front.
struct NodeEntry {
  std::string key;
  std::unique_ptr<TimerNode> node;
  std::unique_ptr<NodeEntry> next;
};

using NodeTable = std::array<std::unique_ptr<NodeEntry>, kTimerNodeBuckets>;

// Frees the chains one entry at a time so a long chain cannot exhaust the stack
// through nested destructors.
void destroy_table(std::unique_ptr<NodeTable>& table) {
  if (!table) {
    return;
  }
  for (auto& head : *table) {
    std::unique_ptr<NodeEntry> e = std::move(head);
    while (e) {
      // The assignment detaches next before it deletes the old entry, so each deletion finds a
      // null next and frees one entry only.
      e = std::move(e->next);
    }
  }
  table.reset();
}

// The timer module's process state: the frame clock, the clock source a test may
// set, and the named nodes.
struct TimerState {
  double (*clock_source)() = nullptr;
  FrameClock clock;
  // Created empty at first use.
  std::unique_ptr<NodeTable> node_table;

  TimerState() = default;
  TimerState(const TimerState&) = delete;
  TimerState& operator=(const TimerState&) = delete;
  // Runs before the members are destroyed, so no chain is left for node_table's own destructor to
  // unwind.
  ~TimerState() { destroy_table(node_table); }
};

TimerState& timer_state() { return process_state<TimerState>(); }

// Counter reading in nanoseconds, for ScopedTimer's integer arithmetic.
int64_t timer_counter_now() {
  if (double (*clock_source)() = timer_state().clock_source) {
    // Rounds instead of truncating, since a decimal fraction in a double may land just below the
    // intended nanosecond; 0.25 s gives 250000000.
    return std::llround(clock_source() * static_cast<double>(kCounterFrequency));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t timer_counter_frequency() { return kCounterFrequency; }

NodeTable& ensure_table() {
  std::unique_ptr<NodeTable>& node_table = timer_state().node_table;
  if (!node_table) {
    node_table = std::make_unique<NodeTable>();
  }
  return *node_table;
}

NodeEntry* find_entry(std::string_view name) {
  const std::unique_ptr<NodeTable>& node_table = timer_state().node_table;
  // A lookup before the first node was created finds nothing and does not allocate the table.
  if (!node_table) {
    return nullptr;
  }
  // Searching one bucket is enough because timerCreateNode files entries by the same hash; the key
  // comparison separates names that share a bucket.
  for (NodeEntry* e = (*node_table)[timerNodeBucket(name)].get(); e; e = e->next.get()) {
    if (e->key == name) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace

FrameClock& frame_clock() { return timer_state().clock; }

double timerGetTime() {
  if (double (*clock_source)() = timer_state().clock_source) {
    return clock_source();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Also works during a pause: the paused flag stays, the frozen time becomes 0 because clock_last
// equals base_time, and the later resume adds only the pause time since this reset.
void timerReset() {
  FrameClock& clock_state = timer_state().clock;
  const double now = timerGetTime();
  clock_state.frame_base = clock_state.frame_number;
  clock_state.pause_start = now;
  clock_state.clock_last = now;
  clock_state.base_time = now;
  clock_state.base_set = true;
}

float timerGetFrameTime(float scale) {
  FrameClock& clock_state = timer_state().clock;
  if (clock_state.frame_number_mode) {
    // With frame_number 90, frame_base 30 and 60 frames per second this is 60 / 60 = 1 second,
    // before scale. Pause has no effect in this mode.
    const double frames = static_cast<double>(clock_state.frame_number) - clock_state.frame_base;
    return static_cast<float>(frames / clock_state.frames_per_second) * scale;
  }
  double t;
  if (clock_state.paused) {
    t = clock_state.clock_last;
  } else {
    t = timerGetTime();
    clock_state.clock_last = t;
  }
  if (!clock_state.base_set) {
    clock_state.base_time = t;
    clock_state.base_set = true;
  }
  return static_cast<float>(t - clock_state.base_time) * scale;
}

void timerIndependentTiming() {
  FrameClock& clock_state = timer_state().clock;
  clock_state.frame_number_mode = true;
  clock_state.frames_per_second = 60.0f;
  LOG_INFO("Enabled framenumber based timers");
}

void timerPause() {
  FrameClock& clock_state = timer_state().clock;
  // A second pause would move pause_start and lose the time already paused.
  if (clock_state.paused) {
    return;
  }
  clock_state.paused = true;
  clock_state.pause_start = timerGetTime();
}

void timerResume() {
  FrameClock& clock_state = timer_state().clock;
  // Resuming a running clock would shift the base by time that was never paused.
  if (!clock_state.paused) {
    return;
  }
  // Moves the base by the length of the pause. Base 10, paused at 15, resumed at 18: the base
  // becomes 13, so the time at 18 is 5 again.
  clock_state.base_time += timerGetTime() - clock_state.pause_start;
  clock_state.paused = false;
}

void timerAdvanceFrame() {
  FrameClock& clock_state = timer_state().clock;
  if (clock_state.frame_number_mode) {
    ++clock_state.frame_number;
  }
}

// Unsigned arithmetic wraps on overflow, and the cast keeps bytes above 127 from being
// sign-extended. The name "a" gives (5381 * 33) ^ 97 = 177604, which is bucket 5572.
uint32_t timerNodeBucket(std::string_view name) {
  uint32_t h = 5381;
  for (char c : name) {
    h = (h * 33u) ^ static_cast<unsigned char>(c);
  }
  return h % kTimerNodeBuckets;
}

TimerNode* timerCreateNode(std::string_view name) {
  NodeTable& table = ensure_table();
  if (const NodeEntry* existing = find_entry(name)) {
    const std::string name_text(name);
    LOG_ERROR("Timer node already created:%s (%s)", name_text.c_str(), existing->key.c_str());
    return nullptr;
  }

  // Every entry owns its node, so a new name always gets a new entry, put at the
  // front of its bucket's chain.
  auto entry = std::make_unique<NodeEntry>();
  entry->key = std::string(name);
  entry->node = std::make_unique<TimerNode>();
  entry->node->name = entry->key;
  entry->node->start = timerGetTime();
  // Taken before entry is moved into the table, after which the local pointer is null.
  TimerNode* result = entry->node.get();

  std::unique_ptr<NodeEntry>& head = table[timerNodeBucket(name)];
  // The old chain must hang on the new entry before head is overwritten, or its nodes would be
  // destroyed.
  entry->next = std::move(head);
  head = std::move(entry);

  LOG_INFO("Created %s", result->name.c_str());
  return result;
}

TimerNode* timerFindNode(std::string_view name) {
  NodeEntry* e = find_entry(name);
  return e ? e->node.get() : nullptr;
}

void timernodeAddValue(TimerNode* node, float value) {
  if (!node) {
    return;
  }
  if (node->count >= node->capacity) {
    bool grown = false;
    // Keeps the 32-bit capacity from overflowing when the growth step is added.
    if (node->capacity <= std::numeric_limits<int32_t>::max() - kTimerNodeGrowth) {
      try {
        node->values.reserve(static_cast<size_t>(node->capacity) + kTimerNodeGrowth);
        grown = true;
      } catch (const std::bad_alloc&) {
        grown = false;
      } catch (const std::length_error&) {
        grown = false;
      }
    }
    if (!grown) {
      LOG_ERROR("Not enough memory for new entries table: %s", node->name.c_str());
      // The sample is dropped whole: count, total, average and last keep their values.
      return;
    }
    node->capacity += kTimerNodeGrowth;
  }
  node->values.push_back(value);
  node->count += 1;
  // Sample 201 is the first to count. If samples 201 and 202 are 4 and 6, total is 10 and average
  // 10 / 2 = 5.
  if (node->count > kTimerNodeWarmup) {
    node->total += value;
    node->average = node->total / (node->count - kTimerNodeWarmup);
  }
  node->last = value;
}

// The base time is not adjusted, so after a switch production time is meaningful only once
// timerReset has taken a base from the new source.
void timerSetClockSource(double (*now_seconds)()) { timer_state().clock_source = now_seconds; }

}  // namespace System::Timer

// name_ is declared before start_, so the name is moved in before the clock is read.
ScopedTimer::ScopedTimer(std::string name)
    : name_(std::move(name)), start_(System::Timer::timer_counter_now()) {}

ScopedTimer::~ScopedTimer() {
  // An elapsed 1234567890 ns gives 1 * 1000 + 234 = 1234 ms, logged as 1.2340s.
  const int64_t elapsed = System::Timer::timer_counter_now() - start_;
  const int64_t frequency = System::Timer::timer_counter_frequency();
  // elapsed * 1000 / frequency, truncated, split so the product cannot overflow.
  const int64_t ms = (elapsed / frequency) * 1000 + (elapsed % frequency) * 1000 / frequency;
  const float seconds = static_cast<float>(ms) / 1000.0f;
  LOG_INFO("%s : %dms : %.4fs", name_.c_str(), static_cast<int>(ms), static_cast<double>(seconds));
}
