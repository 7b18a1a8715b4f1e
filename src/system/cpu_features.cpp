#include "system/cpu_features.h"

#include <atomic>

namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  f.sse = __builtin_cpu_supports("sse");
  f.sse2 = __builtin_cpu_supports("sse2");
  f.sse3 = __builtin_cpu_supports("sse3");
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.sse42 = __builtin_cpu_supports("sse4.2");
  f.pclmulqdq = __builtin_cpu_supports("pclmul");
  f.avx2 = __builtin_cpu_supports("avx2");
#endif
  return f;
}

// The probe runs inside the initialisation of a function-local static, which the
// language guarantees to happen exactly once even when several threads arrive at
// the same time; the others block until it is complete.
const CpuFeatures& probed() {
  static const CpuFeatures features = detect();
  return features;
}

std::atomic<bool> force_scalar{false};

}  // namespace

void cpu_features_probe() { (void)probed(); }

CpuFeatures cpu_features() {
  if (force_scalar.load(std::memory_order_relaxed)) {
    return CpuFeatures{};
  }
  return probed();
}

CpuFeatures cpu_features_detected() { return probed(); }

void cpu_features_test_force_scalar(bool on) { force_scalar.store(on, std::memory_order_relaxed); }

bool cpu_features_test_scalar_forced() { return force_scalar.load(std::memory_order_relaxed); }
