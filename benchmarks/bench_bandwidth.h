// The machine's memcpy bandwidth, measured in the run that reports against it:
// the floor a full-screen pass is compared with.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

// Bytes read plus written per second by four 512 MiB copies, one thread, after a
// copy that pages both buffers in.
inline double memcpy_bandwidth() {
  using Clock = std::chrono::steady_clock;
  const std::size_t size = 512u << 20;
  std::vector<uint8_t> a(size, 1), b(size, 0);
  std::memcpy(b.data(), a.data(), size);  // pages in
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) std::memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), size);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return 2.0 * 4.0 * static_cast<double>(size) / seconds;  // read + write
}
