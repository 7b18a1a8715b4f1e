#include "system/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "system/log.h"

namespace {

// Tasks wait on the gate until the test opens it; the test can wait until a
// number of tasks are inside.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_until_inside(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Records the order in which tasks ran.
class Order {
 public:
  void add(int id) {
    std::lock_guard<std::mutex> guard(mutex_);
    ids_.push_back(id);
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

void wait_for_blocked_producer(TaskScheduler* s) {
  while (task_scheduler_waiting_producers(s) == 0) std::this_thread::yield();
}

// The log goes to a private folder with echo off, so tests can read it.
class TaskSchedulerTest : public testenv::LogFolderTest {};

TEST_F(TaskSchedulerTest, EveryTaskRunsOnceBeforeWaitForAllReturns) {
  const struct {
    uint32_t workers;
    size_t capacity;
  } configs[] = {{0, 0}, {1, 0}, {4, 0}, {4, 2}, {0, 3}, {1, 1}, {8, 1}};
  for (const auto& config : configs) {
    SCOPED_TRACE("workers " + std::to_string(config.workers) + ", capacity " + std::to_string(config.capacity));
    TaskScheduler* s = task_scheduler_create({config.workers, config.capacity});
    ASSERT_EQ(task_scheduler_worker_count(s), config.workers);
    constexpr int kTasks = 500;
    std::vector<std::atomic<int>> runs(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(task_submit(s, [&runs, i] {
        // A little work, so tasks overlap on several workers.
        volatile int sink = 0;
        for (int k = 0; k < 200; ++k) sink = sink + k;
        runs[i].fetch_add(1);
      }));
    }
    task_wait_all(s);
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_EQ(task_scheduler_queued(s), 0u);
    task_scheduler_shutdown(s);
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(TaskSchedulerTest, TaskSetsRunEveryItemOnceAndReturnWhenDone) {
  for (uint32_t workers : {0u, 1u, 3u, 8u}) {
    TaskScheduler* s = task_scheduler_create({workers, 0});
    for (uint32_t count : {1u, 6u, 1000u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", items " + std::to_string(count));
      std::vector<std::atomic<int>> runs(count);
      std::atomic<uint32_t> bad_thread_index{0};
      ASSERT_TRUE(task_set_run(s, count, [&](uint32_t item, uint32_t thread) {
        if (thread > workers) bad_thread_index.fetch_add(1);
        runs[item].fetch_add(1);
      }));
      for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
      EXPECT_EQ(bad_thread_index.load(), 0u);
    }
    EXPECT_TRUE(task_set_run(s, 0, [](uint32_t, uint32_t) { FAIL() << "no item to run"; }));
    task_scheduler_shutdown(s);
  }
}

TEST_F(TaskSchedulerTest, TaskSetItemsRunOnAllWorkersAndTheCallerTogether) {
  // Every item waits for all four to be inside at once: that can only finish
  // when the three workers and the calling thread each run one.
  TaskScheduler* s = task_scheduler_create({3, 0});
  std::latch all_inside(4);
  std::vector<std::atomic<int>> by_thread(4);
  ASSERT_TRUE(task_set_run(s, 4, [&](uint32_t, uint32_t thread) {
    by_thread[thread].fetch_add(1);
    all_inside.arrive_and_wait();
  }));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(by_thread[t].load(), 1) << "thread index " << t;
  task_scheduler_shutdown(s);
}

TEST_F(TaskSchedulerTest, BoundedSubmitBlocksUntilAPlaceIsFreeThenProceeds) {
  TaskScheduler* s = task_scheduler_create({1, 1});
  Gate gate;
  Order order;
  ASSERT_TRUE(task_submit(s, [&] {
    gate.pass();
    order.add(1);
  }));
  gate.wait_until_inside(1);  // the only worker is busy
  ASSERT_TRUE(task_submit(s, [&] { order.add(2); }));
  EXPECT_EQ(task_scheduler_queued(s), 1u);  // the queue is full

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(task_submit(s, [&] { order.add(3); }));
    returned = true;
  });
  wait_for_blocked_producer(s);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(task_scheduler_queued(s), 1u);  // the blocked task is not queued yet
  EXPECT_EQ(order.ids(), std::vector<int>{});

  gate.open();
  producer.join();
  EXPECT_TRUE(returned.load());
  task_wait_all(s);
  // The held task ended first; 2 and 3 may then finish in either order, since
  // the waiting thread helps with the queue.
  std::vector<int> ids = order.ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], 1);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(task_scheduler_waiting_producers(s), 0u);
  task_scheduler_shutdown(s);
}

TEST_F(TaskSchedulerTest, TrySubmitGivesUpOnAFullQueue) {
  TaskScheduler* s = task_scheduler_create({1, 2});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(task_submit(s, [&] {
    gate.pass();
    ++ran;
  }));
  gate.wait_until_inside(1);
  EXPECT_TRUE(task_try_submit(s, [&] { ++ran; }));
  EXPECT_TRUE(task_try_submit(s, [&] { ++ran; }));
  EXPECT_FALSE(task_try_submit(s, [&] { ++ran; }));
  EXPECT_EQ(task_scheduler_queued(s), 2u);
  gate.open();
  task_wait_all(s);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(task_try_submit(s, [&] { ++ran; }));
  task_wait_all(s);
  EXPECT_EQ(ran.load(), 4);
  task_scheduler_shutdown(s);
  EXPECT_EQ(log_text(), "");  // a full queue is not an error
}

TEST_F(TaskSchedulerTest, ShutdownRunsEveryQueuedTaskAndRefusesNewOnes) {
  TaskScheduler* s = task_scheduler_create({2, 0});
  Gate gate;
  std::atomic<int> ran{0};
  for (int w = 0; w < 2; ++w) ASSERT_TRUE(task_submit(s, [&] { gate.pass(); }));
  gate.wait_until_inside(2);  // both workers are held
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(task_submit(s, [&] { ++ran; }));
  EXPECT_EQ(task_scheduler_queued(s), 100u);

  // The shutdown cannot finish while the workers are held, so the scheduler
  // stays alive for the submits below.
  std::thread closer([s] { task_scheduler_shutdown(s); });
  // Submit until the scheduler refuses: from then on it is shutting down.
  int accepted = 0;
  while (task_try_submit(s, [&] { ++ran; })) ++accepted;
  gate.open();
  closer.join();
  EXPECT_EQ(ran.load(), 100 + accepted);
  EXPECT_NE(log_text().find("Task refused: the task scheduler is shutting down"), std::string::npos);
}

TEST_F(TaskSchedulerTest, ShutdownWithoutWorkersRunsTheQueueItself) {
  TaskScheduler* s = task_scheduler_create({0, 0});
  Order order;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(task_submit(s, [&order, i] { order.add(i); }));
  ASSERT_TRUE(task_set_run(s, 3, [&](uint32_t item, uint32_t) { order.add(100 + static_cast<int>(item)); }));
  EXPECT_EQ(order.ids().size(), 3u);  // the set ran at once, on this thread
  task_scheduler_shutdown(s);
  std::vector<int> expected = {100, 101, 102};
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order.ids(), expected);
}

TEST_F(TaskSchedulerTest, ATaskFillingTheBoundedQueueDoesNotDeadlock) {
  TaskScheduler* s = task_scheduler_create({1, 1});
  std::atomic<int> ran{0};
  ASSERT_TRUE(task_submit(s, [&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(task_submit(s, [&] { ++ran; }));
  }));
  task_wait_all(s);
  EXPECT_EQ(ran.load(), 20);
  task_scheduler_shutdown(s);
}

TEST_F(TaskSchedulerTest, WithoutWorkersAFullQueueRunsItsOldestTaskFirst) {
  TaskScheduler* s = task_scheduler_create({0, 2});
  Order order;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(task_submit(s, [&order, i] { order.add(i); }));
  // Each submit beyond the two places ran the oldest queued task.
  EXPECT_EQ(order.ids(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(task_scheduler_queued(s), 2u);
  task_wait_all(s);
  EXPECT_EQ(order.ids(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  task_scheduler_shutdown(s);
}

TEST_F(TaskSchedulerTest, ExceptionsInTasksAreLoggedAndTheOthersRun) {
  TaskScheduler* s = task_scheduler_create({2, 0});
  std::atomic<int> ran{0};
  ASSERT_TRUE(task_submit(s, [] { throw std::runtime_error("disk full"); }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(task_submit(s, [&] { ++ran; }));
  task_wait_all(s);
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(task_scheduler_failed_tasks(s), 1u);
  task_scheduler_shutdown(s);
  EXPECT_NE(log_text().find("Task 0 of 1 failed with an exception: disk full"), std::string::npos) << log_text();
}

TEST_F(TaskSchedulerTest, EmptyWorkAndMissingSchedulersAreRefused) {
  TaskScheduler* s = task_scheduler_create({1, 0});
  EXPECT_FALSE(task_submit(s, TaskFunction()));
  EXPECT_FALSE(task_submit(nullptr, [] {}));
  EXPECT_FALSE(task_set_run(s, 3, TaskSetFunction()));
  task_wait_all(nullptr);
  task_scheduler_shutdown(nullptr);
  task_scheduler_shutdown(s);
  const std::string log = log_text();
  EXPECT_NE(log.find("Task refused: empty task"), std::string::npos) << log;
  EXPECT_NE(log.find("Task refused: no scheduler"), std::string::npos) << log;
  EXPECT_NE(log.find("Task set refused: empty function"), std::string::npos) << log;
}

}  // namespace
