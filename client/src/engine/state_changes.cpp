#include "engine/state_changes.hpp"

namespace tolvane::engine {

void StateChanges::set_base(const std::string& rel, Base base) {
  auto [it, inserted] = engine_.state.files.try_emplace(rel, base);
  if (inserted) {
    engine_.state_unsaved = true;
  } else if (!(it->second == base)) {
    it->second = std::move(base);
    engine_.state_unsaved = true;
  }
}

void StateChanges::drop_base(const std::string& rel) {
  if (engine_.state.files.erase(rel) > 0) engine_.state_unsaved = true;
}

void StateChanges::drop_bases_under(std::string_view dir) {
  std::string prefix(dir);
  prefix += '/';
  auto& files = engine_.state.files;
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
    it = files.erase(it);
    engine_.state_unsaved = true;
  }
}

void StateChanges::record_conflict(const std::string& copy, const std::string& original) {
  engine_.state.conflicts.insert_or_assign(copy, original);
  engine_.state_unsaved = true;
}

void StateChanges::forget_conflict(const std::string& copy) {
  if (engine_.state.conflicts.erase(copy) > 0) engine_.state_unsaved = true;
}

void StateChanges::record_folder(const std::string& dir) {
  if (engine_.state.dirs.insert(dir).second) engine_.state_unsaved = true;
}

void StateChanges::forget_folder(const std::string& dir) {
  if (engine_.state.dirs.erase(dir) > 0) engine_.state_unsaved = true;
}

bool StateChanges::file_current() const {
  return engine_.state_stamp && file_stamp(engine_.state_path) == engine_.state_stamp;
}

Result<void> StateChanges::save() {
  engine_.state_stamp.reset();
  TRY(save_state(engine_.state, engine_.state_path));
  engine_.state_stamp = file_stamp(engine_.state_path);
  engine_.state_unsaved = false;
  return {};
}

Result<void> StateChanges::save_if_changed() {
  // Unchanged, and the file still holds it: the same bytes need not be written again. A file
  // removed or changed from outside is written anew.
  if (!unsaved() && file_current()) return {};
  return save();
}

State StateChanges::copy_for_write() {
  State copy = engine_.state;
  // The file changes from now on: until the write is known to have ended, it is not "current".
  engine_.state_stamp.reset();
  engine_.state_unsaved = false;
  return copy;
}

}  // namespace tolvane::engine
