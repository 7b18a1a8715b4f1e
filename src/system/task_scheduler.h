// A small task scheduler: worker threads take work from one queue.
//
// Work comes in jobs. A job is either one task (task_submit) or a set of
// `count` items (task_set_run) that several threads share, one item at a time.
// The queue can be bounded: it then holds at most `queue_capacity` jobs, and a
// submit into a full queue blocks the producer until a worker takes a job, so
// memory stays bounded when the workers fall behind. Shutdown runs every job
// already queued before the workers stop, so nothing queued is lost.
//
// Thread indices handed to set items: 0 for a thread that helps while it waits
// (the caller of task_set_run or task_wait_all), 1..worker_count for workers, so
// per-thread scratch arrays need worker_count + 1 entries. Index 0 is shared by
// every thread that is not a worker, so only one such thread at a time should
// run items that use per-thread scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct TaskScheduler;

struct TaskSchedulerDesc {
  uint32_t worker_count = 1;    // may be 0: waiting threads then run everything
  std::size_t queue_capacity = 0;  // jobs queued at most; 0 = unbounded
};

using TaskFunction = std::function<void()>;
// One item of a task set: (item index in [0, count), thread index).
using TaskSetFunction = std::function<void(uint32_t item, uint32_t thread)>;

// Starts the workers. Never returns null.
TaskScheduler* task_scheduler_create(const TaskSchedulerDesc& desc);

// Stops accepting work, runs every queued job to its end, joins the workers and
// frees the scheduler. Null does nothing. Must not be called from a task.
void task_scheduler_shutdown(TaskScheduler* scheduler);

// Queues one task. In a bounded queue that is full the caller blocks until a
// worker frees a place; a caller that cannot count on a worker to do so (a
// task of this scheduler, or any caller when there are no workers) runs the
// oldest queued job itself instead of waiting. Returns false, with a logged
// error, when the scheduler is shutting down (the task is not run).
bool task_submit(TaskScheduler* scheduler, TaskFunction task);

// Like task_submit, but returns false at once when the bounded queue is full
// (nothing is logged for that case).
bool task_try_submit(TaskScheduler* scheduler, TaskFunction task);

// Runs `count` items of a set, spread over the workers, and returns when all of
// them have finished. The calling thread runs items of the set too. The set is
// one job of the queue. Returns false, with a logged error, when the scheduler
// is shutting down.
bool task_set_run(TaskScheduler* scheduler, uint32_t count, TaskSetFunction item);

// Returns when the queue is empty and no task is running. The calling thread
// runs queued jobs while it waits. Must not be called from a task.
void task_wait_all(TaskScheduler* scheduler);

uint32_t task_scheduler_worker_count(const TaskScheduler* scheduler);
// Jobs in the queue (not yet finished being taken by threads).
std::size_t task_scheduler_queued(const TaskScheduler* scheduler);

// Producers blocked right now in task_submit or task_set_run on a full queue
// (lets the frame recorder report that the writers fall behind).
uint32_t task_scheduler_waiting_producers(const TaskScheduler* scheduler);

// Exceptions escaping a task are caught, logged and counted here; the task
// counts as finished.
uint64_t task_scheduler_failed_tasks(const TaskScheduler* scheduler);
