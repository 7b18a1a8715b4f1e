// The GPU-side memory allocator ("GPUOnlyMemoryAllocator"): one large storage buffer
// from which compute passes that generate geometry take space every frame, driven
// from the CPU by single-workgroup dispatches of "shaders/memory_allocation.comp".
//
// Not to be confused with the device-memory allocator of gpu_memory.h
// (gpu_allocator_create / gpu_allocator_destroy, which hands out Vulkan memory): the
// functions of this module carry the prefix gpu_heap_.
//
// - Data: "GPUOnlyMemoryAllocator::Data", 512,000,000 bytes asked for. Above the
//   device's storage buffer range it is made at that range (logged once by the buffer
//   module); the allocation shader sees the real size and treats it like any full
//   buffer.
// - Info: "GPUOnlyMemoryAllocator::Info", 16 bytes with a CPU shadow: words handed
//   out, allocations placed, the data capacity in words and allocations refused in
//   this frame (layout in the shader file). The frame advance resets it.
// - Exhaustion is never silent: with every reset the frame's Info is copied into a
//   host-visible buffer of the frame slot; when that slot comes round again (its work
//   has finished by then) the CPU reads it, counts the refused allocations and logs
//   them.
//
// GPU-allocated geometry takes its shared data buffer from gpu_heap_data_buffer().
//
// Main thread only.
#pragma once

#include <cstdint>

#include "engine/api/grd_buffer.h"

struct Program;

inline constexpr uint64_t kGpuHeapDataSize = 512000000;
inline constexpr uint64_t kGpuHeapInfoSize = 16;

// Info words.
inline constexpr uint32_t kGpuHeapInfoUsedWords = 0;
inline constexpr uint32_t kGpuHeapInfoPlaced = 1;
inline constexpr uint32_t kGpuHeapInfoCapacityWords = 2;
inline constexpr uint32_t kGpuHeapInfoRefused = 3;

// Words of a geometry record that the allocation shader writes (beside the slot
// offsets at word 12 + 4 x slot).
inline constexpr uint32_t kGpuHeapRecordIndexOffsetWord = 4;
inline constexpr uint32_t kGpuHeapRecordStatusWord = 5;
inline constexpr uint32_t kGpuHeapStatusPlaced = 1;
inline constexpr uint32_t kGpuHeapStatusRefused = 2;

struct GpuOnlyAllocatorStats {
  uint32_t allocations_this_frame = 0;  // allocation dispatches since the last advance
  uint64_t frames_checked = 0;          // frames whose Info was read back
  uint64_t refused_total = 0;           // refused allocations over the run
  uint32_t refused_last = 0;            // refused allocations of the frame read back last
  uint32_t placed_last = 0;             // placed allocations of that frame
  uint32_t used_words_last = 0;         // words handed out in that frame
};

// Makes the program, Data and Info when they do not exist (each on its own), the
// read-back buffers and, once per device, the frame hook. The buffers are a device
// state tied to the process state: they go with the device or at the next release,
// whichever comes first. Nothing without a device.
void gpu_heap_setup();
// One allocation: binds the geometry record (GeometryInformationBuffer) and Info,
// dispatches one workgroup and puts a barrier on what it wrote. Returns the number of
// allocations made before it in this frame (0 for the first) and counts it, whether or
// not the dispatch could run (a program that failed to compile dispatches nothing).
uint32_t gpu_heap_allocate(const BufferBinding& geometry_record);
// "GPUOnlyMemoryAllocatorInfoBuffer" = {1, Info, 16, 0}, for passes that read the
// allocator state themselves.
BufferBinding gpu_heap_info_binding();
// The shared data buffer (made on first use); null without a device.
GpuBuffer* gpu_heap_data_buffer();
GpuBuffer* gpu_heap_info_buffer();
Program* gpu_heap_program();

// The per-frame reset of grdAdvanceFrame, installed as a frame-advance hook by setup:
// reads the Info copy of the frame slot being entered (reporting refused
// allocations), copies the finished frame's Info into it, writes Info = {0, 0,
// capacity, 0} and sets the allocation counter to 0. Nothing while the allocator does
// not exist.
void gpu_heap_frame_reset();

const GpuOnlyAllocatorStats& gpu_heap_stats();

// Releases the allocator's buffers, forgets its program and statistics and sets the
// Data size the next setup asks for (tests that need a small heap; the release of
// the process state does the same with the design's size).
void gpu_heap_test_clear(uint64_t data_size = kGpuHeapDataSize);
