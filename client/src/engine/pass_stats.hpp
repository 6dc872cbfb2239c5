#pragma once
// The counters of one synchronisation pass.
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::engine {

struct PassStats {
  std::optional<std::string> last_error;  // "{path} : {message}" of the last failed item
  std::uint64_t up = 0;          // files uploaded, server folders created
  std::uint64_t down = 0;        // files downloaded
  std::uint64_t del_remote = 0;  // files and folders deleted on the server
  std::uint64_t del_local = 0;   // files moved to the trash, local folders removed
  std::uint64_t conflicts = 0;   // conflict copies made
  std::uint64_t failures = 0;    // items that failed
  bool more_work = false;        // another pass should follow soon
  bool operator==(const PassStats&) const = default;
};

}  // namespace tolvane::engine
