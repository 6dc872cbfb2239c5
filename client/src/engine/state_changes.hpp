#pragma once
// The one way a pass and the engine's commands change the saved state: every change of a base, a
// conflict or a known folder goes through here, which notes that the state file no longer holds
// it; a save (or a checkpoint's copy) clears that note again. The note lives in the engine, so
// that what an interrupted pass left unwritten is written by the next one.
//
// The engine's thread only, like the engine it changes.
#include <string>
#include <string_view>

#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

class StateChanges {
 public:
  explicit StateChanges(Engine& engine) : engine_(engine) {}

  const State& state() const { return engine_.state; }

  void set_base(const std::string& rel, Base base);
  void drop_base(const std::string& rel);
  // Drops the base of every path that lies under `dir`.
  void drop_bases_under(std::string_view dir);
  // Drops the bases whose path `drop` picks, asked in byte order of the paths.
  template <class Pick>
  void drop_bases_if(Pick drop) {
    erase_if(engine_.state.files, [&](const auto& entry) { return drop(entry.first); });
  }

  // `copy` is a conflict copy of `original`.
  void record_conflict(const std::string& copy, const std::string& original);
  void forget_conflict(const std::string& copy);
  // Forgets the conflicts whose copy `forget` picks.
  template <class Pick>
  void forget_conflicts_if(Pick forget) {
    erase_if(engine_.state.conflicts, [&](const auto& entry) { return forget(entry.first); });
  }

  // `dir` is a folder both sides hold.
  void record_folder(const std::string& dir);
  void forget_folder(const std::string& dir);
  // Forgets the folders that `forget` picks.
  template <class Pick>
  void forget_folders_if(Pick forget) {
    erase_if(engine_.state.dirs, [&](const std::string& dir) { return forget(dir); });
  }

  // The state holds changes its file does not.
  bool unsaved() const { return engine_.state_unsaved; }
  // The state file is, as far as can be seen, what this engine last wrote or read.
  bool file_current() const;

  // Writes the whole state to its file now (replaced whole) and remembers how the file looks.
  Result<void> save();
  // The same when the state holds changes or its file no longer looks as it was left: otherwise
  // the file already holds these bytes.
  Result<void> save_if_changed();

  // For a write made elsewhere (the background checkpoint): a copy of the state, counted as saved
  // from now on, while the file is no longer known to be current until the write has ended.
  State copy_for_write();
  // That write ended: the file looks so now.
  void written(const std::optional<FileStamp>& stamp) { engine_.state_stamp = stamp; }
  // That write failed: what it held is not known to be on disk, and the next save writes it.
  void write_failed() { engine_.state_unsaved = true; }

 private:
  template <class Container, class Pick>
  void erase_if(Container& container, Pick pick) {
    for (auto it = container.begin(); it != container.end();) {
      if (pick(*it)) {
        it = container.erase(it);
        engine_.state_unsaved = true;
      } else {
        ++it;
      }
    }
  }

  Engine& engine_;
};

}  // namespace tolvane::engine
