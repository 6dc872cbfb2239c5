#pragma once
// The workers that run the program's tasks (page commands, restarts, short background jobs).
// A fixed number of threads takes tasks from one queue in order; a task that blocks (a folder
// dialog, a stop that waits for engines) holds one worker, so the pool is larger than the
// number of cores. Long-lived loops do not belong here: they have threads of their own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolvane::desktop {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();  // asks the tasks to stop, then joins every worker
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; it gets the pool's stop token (requested when the pool is destroyed).
  void spawn(std::function<void(std::stop_token)> task);

  // Blocks until the queue is empty and no task runs (tests).
  void wait_idle();
  // The queue is empty and no task runs, now.
  bool idle();

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable idle_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::size_t running_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace tolvane::desktop
