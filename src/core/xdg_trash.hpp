#pragma once
// The desktop's Trash in the freedesktop.org layout ("files" and "info" in
// the user's Trash folder), reached through open folders: the item is found from its
// synchronised folder's root without following a link and moved by one rename, so that a link
// planted on the way can never send something outside that folder to the Trash. An item of
// another disk goes to that disk's Trash through Qt's mover, given the open folder's own path.
#include <filesystem>
#include <string_view>

#include "platform/files.hpp"

namespace tolvane::desktop {

class XdgTrash final : public Trash {
 public:
  // The Trash folder of the user's data folder ($XDG_DATA_HOME, else ~/.local/share), as it is
  // at each move.
  XdgTrash() = default;
  // A Trash folder of the caller's choice (tests).
  explicit XdgTrash(std::filesystem::path trash_dir) : fixed_dir_(std::move(trash_dir)) {}

  Result<void> move_to_trash(const std::filesystem::path& root, std::string_view relative) override;

 private:
  std::filesystem::path trash_dir() const;
  std::filesystem::path fixed_dir_;
};

}  // namespace tolvane::desktop
