/*
 * Checks that process_state<T>() makes one object per type on first request, hands out that same
 * object until a release or a drop destroys it, and makes a new one when asked again. Small types
 * write a name into a shared list from their destructors, so the tests can compare the order of
 * destruction as text. The states belong to the whole process, so the fixture empties both them
 * and the list before each test.
 */
#include "system/process_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string>& destroyed() {
  static std::vector<std::string> names;  // the test's own record, outside the owner
  return names;
}

struct Counter {
  int value = 0;
};
struct First {
  ~First() { destroyed().push_back("first"); }
};
struct Second {
  ~Second() { destroyed().push_back("second"); }
};
// Asks for First while it is made, so First is made (and listed) before it.
struct UsesFirst {
  UsesFirst() { process_state<First>(); }
  ~UsesFirst() {
    // Still there while this one goes.
    destroyed().push_back(process_state_find<First>() ? "uses-first (first alive)" : "uses-first (first gone)");
  }
};
// Asks, while it is destroyed, for a state already released.
struct LateAsker {
  ~LateAsker() {
    process_state<Second>();
    destroyed().push_back("late-asker");
  }
};

class ProcessStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release comes before the clear because the destructors it runs append to the list.
    process_state_release();
    destroyed().clear();
  }
  void TearDown() override { process_state_release(); }
};

TEST_F(ProcessStateTest, AStateIsMadeOnceAndValueInitialisedAgainAfterTheRelease) {
  EXPECT_EQ(process_state_find<Counter>(), nullptr);
  process_state<Counter>().value = 7;
  EXPECT_EQ(&process_state<Counter>(), process_state_find<Counter>());
  EXPECT_EQ(process_state<Counter>().value, 7);
  EXPECT_EQ(process_state_count(), 1u);

  process_state_release();
  EXPECT_EQ(process_state_find<Counter>(), nullptr);
  EXPECT_EQ(process_state_count(), 0u);
  EXPECT_EQ(process_state<Counter>().value, 0);
}

TEST_F(ProcessStateTest, TheReleaseGoesNewestFirstAndADependencyOutlivesItsUser) {
  process_state<Second>();
  process_state<UsesFirst>();  // makes First before itself
  process_state_release();
  // Construction finishes in the order Second, First, UsesFirst, and the release goes through it
  // backwards.
  EXPECT_EQ(destroyed(), (std::vector<std::string>{"uses-first (first alive)", "first", "second"}));
}

TEST_F(ProcessStateTest, AStateMadeDuringTheReleaseIsReleasedInTheSameCall) {
  process_state<LateAsker>();
  process_state<Second>();
  process_state_release();
  // Second is newest and goes first; the destructor of LateAsker then makes another Second before
  // writing its own name, hence the third entry.
  EXPECT_EQ(destroyed(), (std::vector<std::string>{"second", "late-asker", "second"}));
  EXPECT_EQ(process_state_count(), 0u);
}

TEST_F(ProcessStateTest, DropDestroysOneStateAndLeavesTheOthers) {
  process_state<First>();
  process_state<Second>();
  process_state_drop<First>();
  EXPECT_EQ(destroyed(), std::vector<std::string>{"first"});
  EXPECT_NE(process_state_find<Second>(), nullptr);
  EXPECT_EQ(process_state_count(), 1u);
  process_state_drop<First>();  // not made: nothing happens
  EXPECT_EQ(destroyed().size(), 1u);
}

TEST_F(ProcessStateTest, ThreadsAskingAtOnceShareOneState) {
  std::vector<std::thread> threads;
  std::vector<Counter*> seen(8, nullptr);
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; the
  // joins precede the reads.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &process_state<Counter>(); });
  for (auto& t : threads) t.join();
  for (Counter* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(process_state_count(), 1u);
}

}  // namespace
