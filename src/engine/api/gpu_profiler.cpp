#include "engine/api/gpu_profiler.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "engine/api/device_state_tie.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

const std::string kOpeningSuffix = "_opening";

// The name of a scope's opening timestamp, built in one buffer kept for the run:
// scopes open every pass of every frame, and their names are known after the
// first frame, so looking them up allocates nothing.
const std::string& opening_name(std::string_view scope_name) {
  static std::string buffer;
  buffer.assign(scope_name).append(kOpeningSuffix);
  return buffer;
}

// The profiler's query pools on one device. They go with the device (while it still
// exists) or at the next release of the process state, whichever comes first; the
// next scope then makes new ones.
struct ProfilerPools : DeviceState {
  ~ProfilerPools() override {
    if (GpuProfiler* profiler = process_state_find<GpuProfiler>()) {
      profiler_pools_destroy(*profiler);
    }
  }
};

// Marks the device whose frame advance reads the profiler back: a hook cannot be
// taken off a device, so it is installed once per device and reads back only while
// the profiler has pools there.
struct ProfilerReadBack : DeviceState {};

void read_back_after_reset() {
  GpuProfiler* profiler = process_state_find<GpuProfiler>();
  if (profiler && device_state_find<ProfilerPools>()) {
    profiler_results_read(*profiler);
  }
}

bool pools_usable(const GpuProfiler& profiler) {
  return profiler.timestamps_supported && profiler.count > 0 &&
         profiler.pool_device == GFXAPI::GetDeviceContext().vk_device() && profiler.pool_device != VK_NULL_HANDLE;
}

void reset_pool(GpuProfiler& profiler, uint32_t index) {
  if (index < profiler.pools.size() && profiler.pools[index] != VK_NULL_HANDLE) {
    vkResetQueryPool(profiler.pool_device, profiler.pools[index], 0, kProfilerMaxQueries);
  }
}

// Runs `f` with a short plain context of its own (or with none when the GPU side is
// off), so a timestamp lands in the frame's root command buffer when one exists.
template <typename F>
void with_own_context(F&& f) {
  if (!gpu_profiler_active()) {
    f(nullptr);
    return;
  }
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    f(nullptr);
    return;
  }
  f(&ctx);
  render_context_end(&ctx);
}

}  // namespace

GpuProfiler& gpu_profiler() { return process_state<GpuProfiler>(); }

bool gpu_profiler_active() { return pools_usable(gpu_profiler()); }

void gpu_profiler_setup() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  if (device == VK_NULL_HANDLE || ctx.command_ring.count == 0 || device_state_find<ProfilerPools>()) {
    return;
  }
  // The profiler is made before the pools' state, so that a release lets the pools
  // go while the profiler that names them is still there.
  GpuProfiler& profiler = gpu_profiler();
  if (!device_state_find<ProfilerReadBack>()) {
    if (!device_state<ProfilerReadBack>()) {
      return;
    }
    ctx.advance_hooks_after_reset.emplace_back(read_back_after_reset);
  }
  // Pools of a device that went away without its state being destroyed cannot be
  // destroyed any more; they are forgotten.
  profiler.pools.clear();
  profiler.count = 0;
  if (!device_state_tied<ProfilerPools>()) {
    return;
  }
  profiler_pools_create(profiler, ctx.command_ring.count);
}

void profiler_pools_create(GpuProfiler& profiler, uint32_t count) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  profiler.pools.assign(count, VK_NULL_HANDLE);
  profiler.count = count;
  profiler.current = count > 0 ? ctx.command_ring.current % count : 0;
  profiler.read_backs = 0;
  profiler.pool_device = device;
  profiler.timestamps_supported = false;
  if (device == VK_NULL_HANDLE || ctx.physical_device == VK_NULL_HANDLE) {
    return;
  }

  // The tick length as the device gives it (a fraction of a nanosecond on some GPUs),
  // and the bits a timestamp really has.
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
  profiler.microseconds_per_tick = static_cast<double>(props.limits.timestampPeriod) * 0.001;
  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &family_count, families.data());
  uint32_t valid_bits = 0;
  if (ctx.graphics_queue_family < family_count) {
    valid_bits = families[ctx.graphics_queue_family].timestampValidBits;
  }
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  features.pNext = &v12;
  vkGetPhysicalDeviceFeatures2(ctx.physical_device, &features);
  if (valid_bits == 0) {
    LOG_WARN("The graphics queue writes no timestamps; GPU timings stay at zero");
    return;
  }
  if (!v12.hostQueryReset) {
    LOG_WARN("The device cannot reset queries from the host; GPU timings stay at zero");
    return;
  }
  profiler.valid_bits_mask = valid_bits >= 64 ? ~0ull : ((1ull << valid_bits) - 1);

  for (uint32_t i = 0; i < count; ++i) {
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kProfilerMaxQueries;
    if (!VK_CHECK_RESULT(vkCreateQueryPool(device, &info, nullptr, &profiler.pools[i]))) {
      profiler.pools[i] = VK_NULL_HANDLE;
      continue;
    }
    vkResetQueryPool(device, profiler.pools[i], 0, kProfilerMaxQueries);
    grdSetDebugName(VK_OBJECT_TYPE_QUERY_POOL, profiler.pools[i], fmt::format("TimestampQueryPool:{0}", i));
  }
  profiler.timestamps_supported = std::all_of(profiler.pools.begin(), profiler.pools.end(),
                                              [](VkQueryPool pool) { return pool != VK_NULL_HANDLE; });
  if (!profiler.timestamps_supported) {
    LOG_ERROR("Timestamp query pools could not be made; GPU timings stay at zero");
  }
}

void profiler_pools_destroy(GpuProfiler& profiler) {
  VkDevice device = GFXAPI::GetDeviceContext().vk_device();
  if (device != VK_NULL_HANDLE && device == profiler.pool_device) {
    // Only at shutdown and in test resets: the GPU must be done with every timestamp.
    if (grdWaitQueueDone("the profiler's end") != VK_SUCCESS) {
      LOG_ERROR("The timestamp query pools are left to the device, which still works");
      return;
    }
    for (VkQueryPool pool : profiler.pools) {
      if (pool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(device, pool, nullptr);
      }
    }
  }
  profiler.pools.clear();
  profiler.count = 0;
  profiler.current = 0;
  profiler.pool_device = VK_NULL_HANDLE;
  profiler.timestamps_supported = false;
}

int32_t profiler_timestamp(GpuProfiler& profiler, RenderContext* ctx, const std::string& name, int32_t parent) {
  auto& slot = profiler.records[name];
  if (!slot) {
    slot = std::make_unique<TimestampRecord>();
    slot->name = name;
    if (profiler.next_query < kProfilerMaxQueries) {
      slot->query = profiler.next_query++;
    }
  }
  TimestampRecord* record = slot.get();
  if (record->query == kProfilerNoQuery) {
    ++profiler.dropped_names;
    if (!profiler.names_overflow_reported) {
      LOG_ERROR("GPU profiler: more than %u timestamp names; <%s> and later new names are not timed",
                kProfilerMaxQueries, name.c_str());
      profiler.names_overflow_reported = true;
    }
    return parent;
  }
  if (profiler.written.size() >= kProfilerMaxEntries) {
    ++profiler.dropped_timestamps;
    if (!profiler.frame_overflow_reported) {
      LOG_ERROR("GPU profiler: more than %u timestamps in one frame; <%s> and later ones are not timed",
                kProfilerMaxEntries, name.c_str());
      profiler.frame_overflow_reported = true;
    }
    return parent;
  }
  if (profiler.names_this_frame.contains(name)) {
    // Its query is already written in this frame's pool; a second write would need a
    // reset in between. Only a scope whose name ends like another's opening gets here.
    ++profiler.dropped_timestamps;
    LOG_WARN("GPU profiler: timestamp <%s> written twice in one frame; the second is not timed", name.c_str());
    return parent;
  }

  record->depth = static_cast<uint32_t>(profiler.nesting.size());
  record->parent = parent;
  if (ctx && pools_usable(profiler)) {
    VkCommandBuffer cmd = render_context_command_buffer(ctx);
    VkQueryPool pool = profiler.pools[profiler.current];
    if (cmd != VK_NULL_HANDLE && pool != VK_NULL_HANDLE) {
      vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, record->query);
    }
  }
  profiler.written.push_back(record);
  profiler.names_this_frame.insert(record->name);
  if (parent != -1) {
    return parent;
  }
  return static_cast<int32_t>(profiler.written.size() - 1);
}

namespace {

bool scope_name_taken(const GpuProfiler& profiler, std::string_view candidate) {
  return profiler.names_this_frame.contains(candidate) || profiler.names_this_frame.contains(opening_name(candidate));
}

}  // namespace

std::string profiler_scope_name(const GpuProfiler& profiler, const std::string& name) {
  if (!scope_name_taken(profiler, name)) {
    return name;
  }
  for (uint64_t n = 1;; ++n) {
    std::string candidate = name + "_" + std::to_string(n);
    if (!scope_name_taken(profiler, candidate)) {
      return candidate;
    }
  }
}

const std::string& profile_scope_open(GpuProfiler& profiler, RenderContext* ctx, std::string_view name, bool push,
                                      int32_t* opening) {
  // Scopes open around every pass of every frame: a free name goes straight to its
  // opening's record, and only a repeated one builds its numbered name.
  std::string numbered;
  if (scope_name_taken(profiler, name)) {
    numbered = profiler_scope_name(profiler, std::string(name));
    name = numbered;
  }
  const std::string& key = opening_name(name);
  const int32_t position = profiler_timestamp(profiler, ctx, key, -1);
  TimestampRecord& record = *profiler.records.find(key)->second;  // made by the timestamp
  if (record.scope.empty()) {
    record.scope.assign(name);  // once per name and run: the opening's name fixes it
  }
  if (opening) {
    *opening = position;
  }
  if (push) {
    profiler.nesting.emplace_back();
  }
  return record.scope;
}

void profile_scope_close(GpuProfiler& profiler, RenderContext* ctx, const std::string& scope_name, bool pushed,
                         int32_t opening) {
  if (pushed && !profiler.nesting.empty()) {
    profiler.nesting.pop_back();
  }
  if (opening < 0) {
    return;
  }
  profiler_timestamp(profiler, ctx, scope_name, opening);
}

void profiler_results_apply(GpuProfiler& profiler, const std::vector<uint64_t>& query_values,
                            double microseconds_per_tick) {
  const std::size_t size = std::min<std::size_t>(profiler.written.size(), kProfilerMaxEntries);
  for (std::size_t i = 0; i < size; ++i) {
    TimestampRecord* record = profiler.written[i];
    const uint64_t ticks = record->query < query_values.size() ? query_values[record->query] : 0;
    record->time = static_cast<uint64_t>(static_cast<double>(ticks) * microseconds_per_tick);
    ProfilerEntry& entry = profiler.entries[i];
    entry.name = record->parent != -1 ? record->name.c_str() : nullptr;
    entry.depth = record->depth;
  }
  for (std::size_t j = 1; j < size; ++j) {
    TimestampRecord* record = profiler.written[j];
    const bool closing = record->parent != -1 && static_cast<std::size_t>(record->parent) < j;
    const std::size_t d = closing ? static_cast<std::size_t>(record->parent) : j - 1;
    const uint64_t end = record->time;
    const uint64_t start = profiler.written[d]->time;
    // A value that was not available (0) or came out of order gives no duration.
    const uint64_t duration = (end != 0 && start != 0 && end >= start) ? end - start : 0;
    ProfilerEntry& entry = profiler.entries[j];
    entry.duration = duration;
    entry.history[entry.history_index] = duration;
    entry.history_index = (entry.history_index + 1) % kProfilerHistory;
    uint64_t sum = 0;
    uint64_t maximum = 0;
    for (uint64_t value : entry.history) {
      sum += value;
      maximum = std::max(maximum, value);
    }
    entry.average = sum >> 4;
    entry.maximum = maximum;
    if (closing) {
      ProfilerEntry& opening = profiler.entries[d];
      opening.name = entry.name;
      opening.duration = entry.duration;
      opening.average = entry.average;
      opening.maximum = entry.maximum;
      opening.depth = entry.depth;
      entry.name = nullptr;
    }
  }
  profiler.entry_count = static_cast<uint32_t>(size);
  profiler.written.clear();
  profiler.names_this_frame.clear();
  profiler.frame_overflow_reported = false;
}

void profiler_results_read(GpuProfiler& profiler) {
  std::vector<uint64_t> values;
  const uint32_t queries = std::min(profiler.next_query, kProfilerMaxQueries);
  const bool usable = pools_usable(profiler);
  if (usable && profiler.read_backs >= profiler.count && queries > 0) {
    const uint32_t index = (profiler.current + 1) % profiler.count;
    // Value and availability per query; the fetch does not wait (the pool's frame has
    // finished by now, and a query that was not written reads as unavailable).
    std::vector<uint64_t> pairs(static_cast<std::size_t>(queries) * 2, 0);
    const VkResult r = vkGetQueryPoolResults(profiler.pool_device, profiler.pools[index], 0, queries,
                                             pairs.size() * sizeof(uint64_t), pairs.data(), 2 * sizeof(uint64_t),
                                             VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (r == VK_SUCCESS || r == VK_NOT_READY) {
      values.assign(queries, 0);
      for (uint32_t q = 0; q < queries; ++q) {
        if (pairs[2 * q + 1] != 0) {
          values[q] = pairs[2 * q] & profiler.valid_bits_mask;
        }
      }
    } else {
      VK_CHECK_RESULT(r);
    }
  }
  profiler_results_apply(profiler, values, profiler.microseconds_per_tick);
  ++profiler.read_backs;
  if (profiler.count > 0) {
    profiler.current = (profiler.current + 1) % profiler.count;
    if (usable) {
      reset_pool(profiler, profiler.current);
    }
  }
}

ProfileScope::ProfileScope(std::string_view name, bool push) : owns_context_(true), pushed_(push) {
  gpu_profiler_setup();
  with_own_context(
      [&](RenderContext* ctx) { name_ = &profile_scope_open(gpu_profiler(), ctx, name, push, &opening_); });
}

ProfileScope::ProfileScope(RenderContext* ctx, std::string_view name) : context_(ctx) {
  gpu_profiler_setup();
  name_ = &profile_scope_open(gpu_profiler(), gpu_profiler_active() ? ctx : nullptr, name, false, &opening_);
}

ProfileScope::~ProfileScope() {
  if (owns_context_) {
    // The pop comes first (inside close), so the closing has the opening's depth.
    with_own_context([&](RenderContext* ctx) { profile_scope_close(gpu_profiler(), ctx, *name_, pushed_, opening_); });
  } else {
    profile_scope_close(gpu_profiler(), gpu_profiler_active() ? context_ : nullptr, *name_, pushed_, opening_);
  }
}

void debug_marker_begin(RenderContext* ctx, const std::string& name) {
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd != VK_NULL_HANDLE) {
    grdDebugLabelBegin(cmd, name.c_str());
  }
}

void debug_marker_end(RenderContext* ctx) {
  VkCommandBuffer cmd = ctx ? render_context_command_buffer(ctx) : VK_NULL_HANDLE;
  if (cmd != VK_NULL_HANDLE) {
    grdDebugLabelEnd(cmd);
  }
}

void debug_marker_begin_now(const std::string& name) {
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    debug_marker_begin(&ctx, name);
    render_context_end(&ctx);
  }
}

void debug_marker_end_now() {
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
}
