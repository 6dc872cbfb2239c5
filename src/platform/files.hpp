#pragma once
// What the program asks of the desktop about local folders: the Trash, the folder chooser and the
// synchronised folder's icon.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/util/error.hpp"

namespace tolvane::desktop {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves `relative` (a "/"-separated path inside the folder `root`) to the user's Trash,
  // reaching it from `root` without following any link on the way.
  virtual Result<void> move_to_trash(const std::filesystem::path& root, std::string_view relative) = 0;
};

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Blocks the calling thread (never the main one) until the user chose a folder or cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
};

class FolderIcon {
 public:
  virtual ~FolderIcon() = default;
  // Gives the folder the program's icon in the file manager.
  virtual Result<void> set_icon(const std::filesystem::path& folder) = 0;
};

}  // namespace tolvane::desktop
