// Measures how far the resident memory of the test process rises while a piece
// of code runs, for the tests that feed hostile files to the loaders: a loader
// that allocates (and touches) what a tiny file claims shows up as a rise of
// hundreds of megabytes.
//
// Linux keeps the peak resident size of a process (VmHWM); writing "5" to
// /proc/<pid>/clear_refs resets it to the current size, so the rise is measured
// from the start of the scope even after earlier tests used more. Where the
// reset is not allowed, the rise is measured against the earlier peak, which
// still catches allocations larger than anything the process did before. The
// process is the test's own, or a child it runs (the program under test): a
// child's peak can be read only while it runs, so its caller reads rise_mb()
// while waiting for its end and keeps the largest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testenv {

// The /proc folder of the process: the caller's own for 0.
inline std::string proc_folder(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

// Kilobytes after `key` ("VmHWM:", "VmRSS:") in the process's /proc status; 0
// when unknown (also once a child has ended).
inline uint64_t proc_status_kb(const std::string& key, pid_t pid = 0) {
  std::ifstream status(proc_folder(pid) + "/status");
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
  explicit PeakMemory(pid_t pid = 0) : pid_(pid) {
    std::ofstream clear(proc_folder(pid) + "/clear_refs");
    clear << "5";
    clear.close();
    start_kb_ = proc_status_kb("VmHWM:", pid);
  }

  // How many megabytes the peak resident size rose by since construction (0 once
  // a child has ended).
  uint64_t rise_mb() const {
    const uint64_t now = proc_status_kb("VmHWM:", pid_);
    return now > start_kb_ ? (now - start_kb_) / 1024 : 0;
  }

  // False where /proc is missing: the rise then reads as 0 and proves nothing.
  static bool available() { return proc_status_kb("VmHWM:") > 0; }

 private:
  pid_t pid_ = 0;
  uint64_t start_kb_ = 0;
};

}  // namespace testenv
