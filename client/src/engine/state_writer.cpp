/*
 * Runs save_state on a thread that fills written_ and then sets done_; take() joins that thread
 * before moving the result out.
 */
#include "engine/state_writer.hpp"

namespace tolvane::engine {

BackgroundStateWriter::~BackgroundStateWriter() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundStateWriter::start(State state) {
  // Assigning over a joinable std::thread would call std::terminate; an outcome not yet taken is
  // overwritten.
  if (thread_.joinable()) thread_.join();
  done_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this, state = std::move(state)] {
    written_.outcome = save_state(state, path_);
    written_.stamp = written_.outcome ? file_stamp(path_) : std::nullopt;
    written_.ended = SteadyClock::now();
    done_.store(true, std::memory_order_release);
  });
}

std::optional<BackgroundStateWriter::Written> BackgroundStateWriter::take(bool wait) {
  if (!thread_.joinable() || (!wait && !done_.load(std::memory_order_acquire))) return std::nullopt;
  // After the join the thread is no longer joinable, so a second take() returns nothing.
  thread_.join();
  return std::move(written_);
}

}  // namespace tolvane::engine
