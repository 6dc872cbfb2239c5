#pragma once
// The state file written in the background, for the checkpoints of a long pass.
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "tolvane/engine/state_file.hpp"
#include "tolvane/util/clock.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// Writes states to one state file on a thread of its own, one write at a time, so that a long
// pass goes on while its checkpoints reach the disk. Destroying it waits for the write under way.
class BackgroundStateWriter {
 public:
  // What a finished write gives: the stamp of the file it wrote, or its error; when it ended.
  struct Written {
    Result<void> outcome;
    std::optional<FileStamp> stamp;
    SteadyTime ended{};
  };

  explicit BackgroundStateWriter(std::filesystem::path path) : path_(std::move(path)) {}
  ~BackgroundStateWriter();
  BackgroundStateWriter(const BackgroundStateWriter&) = delete;
  BackgroundStateWriter& operator=(const BackgroundStateWriter&) = delete;

  // A write was started and has not finished yet.
  bool running() const { return thread_.joinable() && !done_.load(std::memory_order_acquire); }
  // Starts writing `state` (save_state). Only once the outcome of the previous write was taken.
  void start(State state);
  // The outcome of the write last started, once only: waited for when `wait`, else nothing while
  // it still runs. Nothing either when no write is waiting to be taken.
  std::optional<Written> take(bool wait);

 private:
  std::filesystem::path path_;
  std::atomic<bool> done_{false};
  Written written_;
  std::thread thread_;
};

}  // namespace tolvane::engine
