// Measures how far the resident memory of the test process rises while a piece
// of code runs, for the tests that feed hostile files to the loaders: a loader
// that allocates (and touches) what a tiny file claims shows up as a rise of
// hundreds of megabytes.
//
// Linux keeps the peak resident size of a process (VmHWM); writing "5" to
// /proc/self/clear_refs resets it to the current size, so the rise is measured
// from the start of the scope even after earlier tests used more. Where the
// reset is not allowed, the rise is measured against the earlier peak, which
// still catches allocations larger than anything the process did before.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace testenv {

// Kilobytes after `key` ("VmHWM:", "VmRSS:") in /proc/self/status; 0 when unknown.
inline uint64_t proc_status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      uint64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    start_kb_ = proc_status_kb("VmHWM:");
  }

  // How many megabytes the peak resident size rose by since construction.
  uint64_t rise_mb() const {
    const uint64_t now = proc_status_kb("VmHWM:");
    return now > start_kb_ ? (now - start_kb_) / 1024 : 0;
  }

  // False where /proc is missing: the rise then reads as 0 and proves nothing.
  static bool available() { return proc_status_kb("VmHWM:") > 0; }

 private:
  uint64_t start_kb_ = 0;
};

}  // namespace testenv
