#include "core/app.hpp"

#include <algorithm>

namespace tolvane::desktop {

App::App(Shell& shell, Platform platform, LaunchArgs launch, Clock& clock, std::size_t workers)
    : shell_(shell), platform_(std::move(platform)), launch_(std::move(launch)), clock_(clock), quick_(kQuickWorkers), tasks_(workers) {}

App::~App() {
  stopping_.request_stop();
  std::vector<std::thread> adopted;
  {
    std::lock_guard lock(loops_mutex_);
    for (auto& loop : loops_) loop.request_stop();
    adopted.swap(adopted_);
  }
  for (auto& thread : adopted) thread.join();
}

void App::adopt(std::thread thread) {
  std::lock_guard lock(loops_mutex_);
  adopted_.push_back(std::move(thread));
}

void App::spawn_loop(std::function<void(std::stop_token)> loop) {
  std::lock_guard lock(loops_mutex_);
  loops_.emplace_back([this, loop = std::move(loop)](std::stop_token own) {
    // Either the App ending or the thread's own stop ends the loop.
    std::stop_source both;
    std::stop_callback app_stop(stopping_.get_token(), [&] { both.request_stop(); });
    std::stop_callback thread_stop(own, [&] { both.request_stop(); });
    loop(both.get_token());
  });
}

void App::spawn_ending(std::function<void(std::stop_token)> task) {
  if (ending_asked_.exchange(true)) return;
  ending_.spawn([this, task = std::move(task)](std::stop_token stop) {
    task(stop);
    ending_asked_ = false;  // the program normally ends inside the task
  });
}

bool App::take_explorer_task() {
  std::size_t now = explorer_tasks_.load();
  do {
    if (now >= kExplorerTasks) return false;
  } while (!explorer_tasks_.compare_exchange_weak(now, now + 1));
  return true;
}

void App::release_explorer_task() { explorer_tasks_.fetch_sub(1); }

void App::wait_tasks_idle() {
  // A task of one lane may queue work on another: idle means all three found idle in a row.
  for (;;) {
    tasks_.wait_idle();
    quick_.wait_idle();
    ending_.wait_idle();
    if (tasks_.idle() && quick_.idle() && ending_.idle()) return;
  }
}

bool has_background_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--background") != args.end();
}

}  // namespace tolvane::desktop
