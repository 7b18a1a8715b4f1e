#include "system/memory_give_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1u << 20;

// What the steps of a load say they freed, in order, and how many give-backs
// that makes: one each time the total since the last reaches the step, so that
// a large step gives back at its end and small ones only once they add up.
struct FreedCase {
  const char* what;
  std::vector<uint64_t> freed;  // 0: an explicit give-back (the end of a file)
  uint64_t give_backs;          // explicit ones included
};

std::vector<uint64_t> repeated(uint64_t bytes, std::size_t times) { return std::vector<uint64_t>(times, bytes); }

TEST(MemoryGiveBack, StepsGiveBackOnceWhatTheyFreedAddsUpToTheStep) {
  const uint64_t step = kMemoryGiveBackStep;
  std::vector<uint64_t> small_then_end = repeated(10 * 1024, 2000);  // 20 MB of small meshes, then the file's end
  small_then_end.push_back(0);
  const FreedCase cases[] = {
      {"nothing", {}, 0},
      {"a step less than the step", {step - 1}, 0},
      {"a step of the step", {step}, 1},
      {"one large step", {10 * step}, 1},
      {"two large steps", {10 * step, 10 * step}, 2},
      {"small steps short of the step", repeated(kMiB, step / kMiB - 1), 0},
      {"small steps up to the step", repeated(kMiB, step / kMiB), 1},
      {"small steps up to three steps", repeated(kMiB, 3 * step / kMiB), 3},
      {"many small meshes, then the end of the file", small_then_end, 1},
      {"an explicit give-back starts the count again", {step - kMiB, 0, step - kMiB}, 1},
  };
  for (const FreedCase& c : cases) {
    SCOPED_TRACE(c.what);
    memory_give_back();  // the count of what was freed starts from nothing
    const uint64_t before = memory_give_back_count();
    for (uint64_t bytes : c.freed) {
      if (bytes == 0) {
        memory_give_back();
      } else {
        memory_give_back_freed(bytes);
      }
    }
    EXPECT_EQ(memory_give_back_count() - before, c.give_backs);
  }
}

}  // namespace
