// GPU profiler: GPU time per named scope, measured with timestamp queries, and the
// debug labels that name regions of a command buffer for capture tools (at the end).
//
// A ProfileScope writes a timestamp when it is made and another when it goes away.
// Timestamps go into one query pool per frame slot. When the frame slots advance, the
// profiler reads back the pool written two frames earlier (its slot's fence has been
// waited for by then, so nothing stalls), turns the timestamps into durations in
// microseconds with a 16-frame history per entry and keeps them in a fixed table that
// the editor shows.
//
// The table keeps one entry per timestamp position of the frame: after a read-back a
// scope's entry sits at the position of its opening timestamp and carries the scope's
// name, its duration (closing minus opening), the average and maximum over the last
// 16 read-backs and its nesting depth; the entries of closing timestamps are nameless.
// Times come from the pool of two frames ago, names and positions from the frame just
// finished: consecutive frames are assumed to write the same scopes in the same order.
//
// Bounds: at most kProfilerMaxQueries distinct timestamp names in a run (each name
// keeps its query index for the whole run) and kProfilerMaxEntries timestamps per
// frame. A timestamp past either bound is not written; the first of each kind is
// logged, and the counts are kept in `dropped_names` / `dropped_timestamps`.
//
// Without a device (or before the pools exist) scopes only do the bookkeeping, so the
// frame driver can run without a GPU.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/hash_map.h"

struct RenderContext;

inline constexpr uint32_t kProfilerMaxEntries = 4096;  // table size and timestamps per frame
inline constexpr uint32_t kProfilerMaxQueries = 4096;  // queries per pool = distinct names per run
inline constexpr uint32_t kProfilerHistory = 16;

struct ProfilerEntry {
  const char* name = nullptr;  // the scope's name; null for entries that carry no scope
  uint64_t duration = 0;       // microseconds
  uint64_t average = 0;        // mean of the 16 history values
  uint64_t maximum = 0;        // largest of the 16 history values
  std::array<uint64_t, kProfilerHistory> history{};
  uint32_t history_index = 0;  // next history slot to write
  uint32_t depth = 0;
};

inline constexpr uint32_t kProfilerNoQuery = 0xFFFFFFFFu;

struct TimestampRecord {
  uint32_t depth = 0;
  int32_t parent = -1;  // -1 opening; else the position of its opening in the frame's list
  uint64_t time = 0;    // microseconds (from the last read-back)
  std::string name;
  uint32_t query = kProfilerNoQuery;  // query index in every pool; kProfilerNoQuery when the pools were full
  // An opening's scope name (its own name without "_opening"), kept for the scopes
  // that open it so they need no copy of their own; empty for closings.
  std::string scope;
};

struct GpuProfiler {
  std::array<ProfilerEntry, kProfilerMaxEntries> entries{};
  uint32_t entry_count = 0;
  std::deque<std::string> nesting;  // one (empty) entry per open pushed scope
  // Records live for the whole run; entries point at their names.
  HashMap<std::string, std::unique_ptr<TimestampRecord>> records;
  std::vector<TimestampRecord*> written;  // timestamps written since the last read-back
  // Names written since the last read-back; views of the records' own names.
  HashSet<std::string_view> names_this_frame;
  std::vector<VkQueryPool> pools;
  uint32_t current = 0;
  uint32_t count = 0;
  uint32_t read_backs = 0;
  uint32_t next_query = 0;

  // Beyond the table: what the pools were made for and what was dropped.
  VkDevice pool_device = VK_NULL_HANDLE;
  double microseconds_per_tick = 0.0;
  uint64_t valid_bits_mask = ~0ull;
  bool timestamps_supported = false;
  uint64_t dropped_names = 0;       // timestamps not written: no query left for a new name
  uint64_t dropped_timestamps = 0;  // timestamps not written: the frame's list was full
  bool names_overflow_reported = false;
  bool frame_overflow_reported = false;
};

// The process-wide profiler, in the process state: it starts again empty after a
// release of the process state.
GpuProfiler& gpu_profiler();

// Makes the query pools (one per frame slot) when a device exists and the pools were
// not made for it yet, and hooks the read-back into that device's frame advance once.
// The pools are a device state tied to the process state: they are destroyed with the
// device or at the next release, whichever comes first. Cheap when there is nothing
// to do. Scopes call it; start-up calls it once.
void gpu_profiler_setup();
// True when timestamps are written on the GPU (pools exist for the current device).
bool gpu_profiler_active();

// Sizes the pool vector to `count` (current index = the device's current frame slot);
// each pool holds kProfilerMaxQueries timestamp queries, is reset from the host and is
// named "TimestampQueryPool:{0}" (slot).
void profiler_pools_create(GpuProfiler& profiler, uint32_t count);
// Destroys the pools (when their device state goes).
void profiler_pools_destroy(GpuProfiler& profiler);

// Writes one timestamp named `name` with the given parent (bookkeeping always; the GPU
// write when `ctx` records and the pools exist). Returns the parent when it is not
// -1, else the new position in the frame's list; -1 when the timestamp was dropped.
int32_t profiler_timestamp(GpuProfiler& profiler, RenderContext* ctx, const std::string& name, int32_t parent);

// The scope name for `name` this frame: the name itself when neither it nor its
// opening was written this frame, else name + "_" + n for the first n = 1, 2, ...
// that is free.
std::string profiler_scope_name(const GpuProfiler& profiler, const std::string& name);

// Steps 3-5 of the read-back, pure over the given query values (indexed by query;
// a missing or zero value counts as "not available" and gives 0): record times,
// entry names and depths, durations with history, average and maximum, the entry
// count; then the frame's list and name set are emptied. A negative difference (a
// value not available) gives a duration of 0.
void profiler_results_apply(GpuProfiler& profiler, const std::vector<uint64_t>& query_values,
                            double microseconds_per_tick);
// The read-back of grdAdvanceFrame: fetches the pool written two frames earlier
// (without waiting; unavailable queries read as 0) once every pool has been written,
// applies it, advances the current pool and resets it from the host.
void profiler_results_read(GpuProfiler& profiler);


// A GPU timing scope on the process-wide profiler.
class ProfileScope {
 public:
  // Opening and closing timestamps each through a short plain context of their own
  // (into the frame's root command buffer when one exists). `push`: the scope counts
  // in the nesting depth of the scopes inside it.
  explicit ProfileScope(std::string_view name, bool push = false);
  // Both timestamps on the given context; not pushed.
  ProfileScope(RenderContext* ctx, std::string_view name);
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  // The scope's name, kept by the profiler (profile_scope_open): a scope does not
  // outlive a profiler reset.
  const std::string& name() const { return *name_; }
  int32_t opening() const { return opening_; }

 private:
  RenderContext* context_ = nullptr;
  bool owns_context_ = false;
  const std::string* name_ = nullptr;
  int32_t opening_ = -1;
  bool pushed_ = false;
};

// Opens a scope: chooses its name (profiler_scope_name), writes the opening timestamp
// (name + "_opening", parent -1) and pushes the nesting stack when asked (after the
// opening, so opening and closing carry the same depth). Returns the scope name,
// kept in the opening's record: valid until the profiler is reset. A name that is
// free this frame and was opened before costs no allocation.
const std::string& profile_scope_open(GpuProfiler& profiler, RenderContext* ctx, std::string_view name, bool push,
                                      int32_t* opening);
// Closes it: pops the nesting stack when it was pushed, then writes the closing
// timestamp (the scope name, parent = the opening's position). Nothing is written
// when the opening was dropped.
void profile_scope_close(GpuProfiler& profiler, RenderContext* ctx, const std::string& scope_name, bool pushed,
                         int32_t opening);

// ----- debug labels

// A named label region (colour 1, 1, 1, 1) on the context's command buffer through
// VK_EXT_debug_utils; nothing without it or on an inactive context. Regions nest;
// end closes the innermost.
void debug_marker_begin(RenderContext* ctx, const std::string& name);
void debug_marker_end(RenderContext* ctx);
// One-shot forms: a region begun and ended this way spans whatever the root command
// buffer records between them.
void debug_marker_begin_now(const std::string& name);
void debug_marker_end_now();
