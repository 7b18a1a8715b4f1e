// Transient buffer and texture pools: scratch GPU objects that passes borrow for a
// short time instead of creating and destroying their own.
//
// A pool entry is in use or free; a request takes the first free entry that fits (in
// pool order) or grows the pool by one new object. Pool objects are kept for the whole
// run (they go away with the device, or with a release of the process state).
// Textures are given back all at once at the start of every frame (the frame driver
// calls cached_texture_release_all); buffers are given back by their users.
//
// - A texture taken from the pool belongs to its taker until the next frame begins;
//   its contents are undefined when it is taken.
// - A buffer taken from the pool belongs to its taker until it is given back; its
//   contents are whatever the previous user left (only a new buffer starts zeroed).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct GpuBuffer;
struct Texture;

// Every pool buffer is a storage buffer of 16 MiB + 16 bytes.
inline constexpr uint64_t kCachedBufferSize = 16777232;

// The first free buffer of the pool, or a new zero-filled one named "CachedBuffer {0}"
// (the number of entries before it). Null (logged) only when no buffer can be made.
GpuBuffer* cached_buffer_acquire();
// Marks the buffer's entry free. A buffer the pool does not hold, or one already free,
// is logged and ignored.
void cached_buffer_release(GpuBuffer* buffer);

// The first free texture of the pool with that width, height and image type (2D, one
// mip), or a new one named "CachedTexture {0}" (the number of entries before it). Null
// (logged) when no such texture can be made.
Texture* cached_texture_acquire(int32_t width, int32_t height, int32_t image_type);
// Marks the first in-use entry holding the texture free, so later users of the same
// frame can take it; false when no in-use entry holds it.
bool cached_texture_release(const Texture* texture);
// Marks every texture entry free (once per frame, before any project is processed).
void cached_texture_release_all();

// Pool sizes and use (statistics, tests).
std::size_t cached_buffer_count();
std::size_t cached_buffers_in_use();
std::size_t cached_texture_count();
std::size_t cached_textures_in_use();
// The texture of entry i with its in-use flag (the editor's statistics list them).
Texture* cached_texture_entry(std::size_t i, bool* in_use);

// Releases every pool object and empties both pools now (a test that changes the
// render size mid-test; the release of the process state does the same).
void transient_pools_test_clear();
