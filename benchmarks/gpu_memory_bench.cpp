// Allocation and free of small buffers (256 B to 64 KiB) through the GPU memory
// allocator: 100,000 allocate+free pairs per run, each freeing a random member of a
// working set of 1,024 live allocations and allocating a new one of random size, so
// the blocks fragment as they do in use. The time per iteration is one pair.
//
// - BM_AllocatorPairs: the allocator alone (memory requirements of a real storage
//   buffer, sizes varied).
// - BM_BufferPairs: the same with VkBuffer creation, binding and destruction, what
//   every GPU buffer of the program pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_context.h"
#include "system/log.h"
#include "engine/api/vk_setup.h"

namespace {

constexpr int kPairs = 100000;
constexpr std::size_t kWorkingSet = 1024;

bool device_ready() {
  static const bool ready = [] {
    log_set_console_echo(false);
    VulkanSetupOptions options;
    options.presentation = false;
    options.validation = false;
    VulkanSetupResult r = vulkan_setup_init(options);
    if (!r.ok) {
      std::fprintf(stderr, "No Vulkan device: %s\n", r.message.c_str());
      return false;
    }
    std::atexit(vulkan_setup_shutdown);
    return true;
  }();
  return ready;
}

GpuAllocator* make_allocator() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  GpuAllocatorDesc desc;
  desc.physical_device = ctx.physical_device;
  desc.device = ctx.vk_device();
  desc.device_address = ctx.buffer_device_address != 0;
  return gpu_allocator_create(desc);
}

VkDeviceSize random_size(std::mt19937& rng) { return 256 + rng() % ((64 << 10) - 256 + 1); }

void BM_AllocatorPairs(benchmark::State& state) {
  if (!device_ready()) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  GpuAllocator* allocator = make_allocator();
  // The requirements of a real storage buffer, with varied sizes.
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = 256;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer probe = VK_NULL_HANDLE;
  vkCreateBuffer(ctx.vk_device(), &info, nullptr, &probe);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(ctx.vk_device(), probe, &req);
  vkDestroyBuffer(ctx.vk_device(), probe, nullptr);

  std::mt19937 rng(42);
  std::vector<GpuAllocation> live(kWorkingSet);
  for (auto& a : live) {
    req.size = random_size(rng);
    gpu_memory_alloc(allocator, req, GpuMemoryUsage::kDeviceLocal, true, false, VK_NULL_HANDLE, VK_NULL_HANDLE, &a);
  }
  for (auto _ : state) {
    GpuAllocation& slot = live[rng() % kWorkingSet];
    gpu_memory_free(allocator, slot);
    req.size = random_size(rng);
    if (gpu_memory_alloc(allocator, req, GpuMemoryUsage::kDeviceLocal, true, false, VK_NULL_HANDLE, VK_NULL_HANDLE,
                         &slot) != VK_SUCCESS) {
      state.SkipWithError("allocation failed");
      break;
    }
  }
  GpuHeapStats stats = gpu_memory_heap_stats(allocator, 0);
  state.counters["blocks"] = stats.block_count;
  state.counters["used_fraction"] =
      stats.block_bytes ? static_cast<double>(stats.allocation_bytes) / static_cast<double>(stats.block_bytes) : 0.0;
  for (auto& a : live) gpu_memory_free(allocator, a);
  gpu_allocator_destroy(allocator);
}
BENCHMARK(BM_AllocatorPairs)->Iterations(kPairs)->Unit(benchmark::kNanosecond);

void BM_BufferPairs(benchmark::State& state) {
  if (!device_ready()) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  GpuAllocator* allocator = make_allocator();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  std::mt19937 rng(42);
  struct Live {
    VkBuffer buffer = VK_NULL_HANDLE;
    GpuAllocation alloc;
  };
  std::vector<Live> live(kWorkingSet);
  for (auto& l : live) {
    info.size = random_size(rng);
    gpu_memory_create_buffer(allocator, info, GpuMemoryUsage::kDeviceLocal, &l.buffer, &l.alloc);
  }
  for (auto _ : state) {
    Live& slot = live[rng() % kWorkingSet];
    gpu_memory_destroy_buffer(allocator, slot.buffer, slot.alloc);
    info.size = random_size(rng);
    if (gpu_memory_create_buffer(allocator, info, GpuMemoryUsage::kDeviceLocal, &slot.buffer, &slot.alloc) !=
        VK_SUCCESS) {
      state.SkipWithError("buffer creation failed");
      break;
    }
  }
  for (auto& l : live) gpu_memory_destroy_buffer(allocator, l.buffer, l.alloc);
  gpu_allocator_destroy(allocator);
}
BENCHMARK(BM_BufferPairs)->Iterations(kPairs)->Unit(benchmark::kNanosecond);

}  // namespace
