/*
 * Runs queued tasks on a fixed set of threads: spawn puts a task at the back, a worker takes the
 * front one, and running_ together with the queue's emptiness tells waiters when nothing is left.
 */
#include "core/task_pool.hpp"

#include <exception>

#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

TaskPool::TaskPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

TaskPool::~TaskPool() {
  // All are asked before clear() joins the first, so they wind down together.
  for (auto& worker : workers_) worker.request_stop();
  ready_.notify_all();
  workers_.clear();
}

void TaskPool::spawn(std::function<void(std::stop_token)> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool TaskPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void TaskPool::work(std::stop_token stop) {
  for (;;) {
    std::function<void(std::stop_token)> task;
    {
      std::unique_lock lock(mutex_);
      // A stop does not drop what is queued: this wait still answers true while a task is left,
      // which then runs with its token already stopped.
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      task(stop);
    } catch (const std::exception& e) {
      logger("desktop")->error("tâche interrompue : {}", exception_text(e));
    } catch (...) {
      logger("desktop")->error("tâche interrompue");
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace tolvane::desktop
