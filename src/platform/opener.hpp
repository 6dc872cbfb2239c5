#pragma once
// Opening addresses and folders with the desktop's own programs, and showing an item in the
// file manager.
#include <filesystem>
#include <functional>
#include <string_view>

#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // open_url and open_path start a program and wait until it has started: from a worker, never
  // the main thread.
  // http(s) addresses in the browser; anything else is refused.
  virtual Result<void> open_url(std::string_view url) = 0;
  // A local folder or file with its default program.
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows the item selected in the file manager, without waiting for it: the file manager may
  // have to be started first. `done` gets the outcome once, on any thread.
  virtual void reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) = 0;
};

}  // namespace tolvane::desktop
