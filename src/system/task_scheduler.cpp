#include "system/task_scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "system/log.h"

namespace {

// A queued piece of work: `count` items of one function. A single task is a
// job of one item. Items are handed out in order; the job leaves the queue when
// its last item has been taken.
struct TaskJob {
  TaskSetFunction function;
  uint32_t count = 0;
  uint32_t next = 0;      // next item to hand out; guarded by the scheduler's mutex
  uint32_t finished = 0;  // items done; guarded by the scheduler's mutex
};

using JobPtr = std::shared_ptr<TaskJob>;

// The scheduler whose worker the current thread is (null for other threads) and
// that worker's thread index.
thread_local const TaskScheduler* tls_worker_of = nullptr;
thread_local uint32_t tls_thread_index = 0;

}  // namespace

struct TaskScheduler {
  mutable std::mutex mutex;
  std::condition_variable work_ready;  // workers: a job was queued, or shutdown
  std::condition_variable space_free;  // producers: a job left the queue, or shutdown
  std::condition_variable progress;    // waiters: an item finished
  std::deque<JobPtr> queue;
  std::size_t capacity = 0;
  uint32_t running = 0;  // items being run right now
  uint32_t waiting_producers = 0;  // callers blocked on a full queue
  bool stopping = false;
  std::vector<std::thread> workers;
  std::atomic<uint64_t> failed{0};
};

namespace {

uint32_t current_thread_index(const TaskScheduler* s) { return tls_worker_of == s ? tls_thread_index : 0; }

// Takes the next item of `job` (which must have one left); removes the job from
// the queue when that was its last item. Called with the mutex held.
uint32_t claim_item(TaskScheduler* s, const JobPtr& job) {
  const uint32_t item = job->next++;
  if (job->next == job->count) {
    auto it = std::find(s->queue.begin(), s->queue.end(), job);
    if (it != s->queue.end()) {
      s->queue.erase(it);
      s->space_free.notify_all();
    }
  }
  ++s->running;
  return item;
}

// Runs one item with the mutex released, then records that it finished.
void run_item(TaskScheduler* s, std::unique_lock<std::mutex>& lock, const JobPtr& job, uint32_t item) {
  lock.unlock();
  try {
    job->function(item, current_thread_index(s));
  } catch (const std::exception& e) {
    s->failed.fetch_add(1);
    LOG_ERROR("Task %u of %u failed with an exception: %s", item, job->count, e.what());
  } catch (...) {
    s->failed.fetch_add(1);
    LOG_ERROR("Task %u of %u failed with an unknown exception", item, job->count);
  }
  lock.lock();
  ++job->finished;
  --s->running;
  s->progress.notify_all();
}

// Runs the next item of the oldest queued job on the calling thread.
void run_front_item(TaskScheduler* s, std::unique_lock<std::mutex>& lock) {
  JobPtr job = s->queue.front();
  const uint32_t item = claim_item(s, job);
  run_item(s, lock, job, item);
}

void worker_main(TaskScheduler* s, uint32_t index) {
  tls_worker_of = s;
  tls_thread_index = index;
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work_ready.wait(lock, [s] { return !s->queue.empty() || s->stopping; });
    if (s->queue.empty()) {
      return;  // stopping, and everything queued has been taken
    }
    run_front_item(s, lock);
  }
}

// Puts a job into the queue, waiting for a free place in a bounded queue.
// Called with the mutex held. `block` false gives up at once when full.
bool enqueue(TaskScheduler* s, std::unique_lock<std::mutex>& lock, JobPtr job, bool block) {
  for (;;) {
    if (s->stopping) {
      LOG_ERROR("Task refused: the task scheduler is shutting down");
      return false;
    }
    if (s->capacity == 0 || s->queue.size() < s->capacity) {
      break;
    }
    if (!block) {
      return false;
    }
    // Nobody else may free a place: a worker that waited here could hold up
    // every worker, and without workers nothing ever runs. Make room ourselves.
    if (tls_worker_of == s || s->workers.empty()) {
      run_front_item(s, lock);
      continue;
    }
    ++s->waiting_producers;
    s->space_free.wait(lock);
    --s->waiting_producers;
  }
  const bool several = job->count > 1;
  s->queue.push_back(std::move(job));
  if (several) {
    s->work_ready.notify_all();
  } else {
    s->work_ready.notify_one();
  }
  return true;
}

JobPtr make_single_job(TaskFunction task) {
  auto job = std::make_shared<TaskJob>();
  job->count = 1;
  job->function = [task = std::move(task)](uint32_t, uint32_t) { task(); };
  return job;
}

}  // namespace

TaskScheduler* task_scheduler_create(const TaskSchedulerDesc& desc) {
  auto* s = new TaskScheduler;
  s->capacity = desc.queue_capacity;
  s->workers.reserve(desc.worker_count);
  for (uint32_t i = 0; i < desc.worker_count; ++i) {
    try {
      s->workers.emplace_back(worker_main, s, i + 1);
    } catch (const std::system_error& e) {
      LOG_ERROR("Task scheduler: could start only %u of %u worker threads: %s", i, desc.worker_count, e.what());
      break;
    }
  }
  return s;
}

void task_scheduler_shutdown(TaskScheduler* s) {
  if (s == nullptr) {
    return;
  }
  if (tls_worker_of == s) {
    LOG_ERROR("Task scheduler: shutdown called from one of its own tasks; ignored");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(s->mutex);
    s->stopping = true;
  }
  s->work_ready.notify_all();
  s->space_free.notify_all();
  for (std::thread& worker : s->workers) {
    worker.join();
  }
  {
    // Without workers the queue is still full of work: run it here.
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->queue.empty()) {
      run_front_item(s, lock);
    }
    s->progress.wait(lock, [s] { return s->running == 0; });
  }
  delete s;
}

bool task_submit(TaskScheduler* s, TaskFunction task) {
  if (s == nullptr || !task) {
    LOG_ERROR("Task refused: %s", s == nullptr ? "no scheduler" : "empty task");
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  return enqueue(s, lock, make_single_job(std::move(task)), true);
}

bool task_try_submit(TaskScheduler* s, TaskFunction task) {
  if (s == nullptr || !task) {
    LOG_ERROR("Task refused: %s", s == nullptr ? "no scheduler" : "empty task");
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  return enqueue(s, lock, make_single_job(std::move(task)), false);
}

bool task_set_run(TaskScheduler* s, uint32_t count, TaskSetFunction item) {
  if (s == nullptr || !item) {
    LOG_ERROR("Task set refused: %s", s == nullptr ? "no scheduler" : "empty function");
    return false;
  }
  if (count == 0) {
    return true;
  }
  auto job = std::make_shared<TaskJob>();
  job->function = std::move(item);
  job->count = count;

  std::unique_lock<std::mutex> lock(s->mutex);
  if (!enqueue(s, lock, job, true)) {
    return false;
  }
  // Help with our own items rather than with whatever else is queued, so the
  // call returns as soon as its set is done.
  for (;;) {
    if (job->next < job->count) {
      const uint32_t index = claim_item(s, job);
      run_item(s, lock, job, index);
      continue;
    }
    if (job->finished == job->count) {
      return true;
    }
    s->progress.wait(lock);
  }
}

void task_wait_all(TaskScheduler* s) {
  if (s == nullptr) {
    return;
  }
  if (tls_worker_of == s) {
    LOG_ERROR("Task scheduler: wait-for-all called from one of its own tasks; ignored");
    return;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  while (!s->queue.empty() || s->running > 0) {
    if (!s->queue.empty()) {
      run_front_item(s, lock);
    } else {
      s->progress.wait(lock);
    }
  }
}

uint32_t task_scheduler_worker_count(const TaskScheduler* s) {
  return s == nullptr ? 0 : static_cast<uint32_t>(s->workers.size());
}

std::size_t task_scheduler_queued(const TaskScheduler* s) {
  if (s == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->queue.size();
}

uint32_t task_scheduler_waiting_producers(const TaskScheduler* s) {
  if (s == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->waiting_producers;
}

uint64_t task_scheduler_failed_tasks(const TaskScheduler* s) { return s == nullptr ? 0 : s->failed.load(); }
