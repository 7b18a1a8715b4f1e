// Processor capabilities, probed once per process.
//
// The record is filled on first use (or by an explicit cpu_features_probe() call)
// and never changes afterwards, so any thread may read it without a lock. Code with
// vector paths asks cpu_features() which instruction sets it may use; on builds for
// processors other than x86 every flag stays false and only scalar paths run.
#pragma once

struct CpuFeatures {
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool pclmulqdq = false;
  bool avx2 = false;
};

// Fills the process-wide record. Only the first call probes; later calls (and
// calls racing with the first from other threads) wait for it and return.
void cpu_features_probe();

// The capabilities code may use: the probed record, or all flags off while the
// test hook below forces the scalar paths. Probes on first use.
CpuFeatures cpu_features();

// What the processor offers, ignoring the test hook.
CpuFeatures cpu_features_detected();

// Test hook: while on, cpu_features() reports no vector extensions, so callers
// take their scalar fallbacks. Off by default; tests switch it back off.
void cpu_features_test_force_scalar(bool on);
bool cpu_features_test_scalar_forced();
