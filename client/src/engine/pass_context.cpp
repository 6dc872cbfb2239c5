#include "engine/pass_context.hpp"

#include <algorithm>

#include "engine/download.hpp"
#include "engine/state_writer.hpp"

namespace tolvane::engine {

Result<void> PassContext::check_root() const {
  const FolderId& opened = engine.root_identity;
  if (!(root.id() == opened))
    return fail(Error::message("le dossier " + path_text(engine.local_root) +
                               " a été remplacé par un autre (déplacé ou disque démonté) : rien n'est supprimé du serveur"));
  return check_root_unchanged(engine.local_root, opened);
}

std::string PassContext::on_disk(const std::string& rel) const { return scan.on_disk(rel); }

PassContext::PassContext(Engine& e, PassStats& s, SafeDir r, std::stop_token st)
    : engine(e), stats(s), stop(std::move(st)), root(std::move(r)), state(e) {}

PassContext::~PassContext() {
  installs_.reset();
  (void)take_checkpoint(true);
}

PendingInstalls& PassContext::installs() {
  if (!installs_) installs_ = std::make_unique<PendingInstalls>();
  return *installs_;
}

Result<void> PassContext::save() {
  // What was installed so far is part of the state saved.
  take_installed(*this, true);
  TRY(take_checkpoint(true));
  return state.save();
}

Result<void> PassContext::save_if_changed() {
  take_installed(*this, true);
  TRY(take_checkpoint(true));
  return state.save_if_changed();
}

Result<void> PassContext::checkpoint() {
  checkpoint_due_ = true;
  return continue_checkpoint();
}

Result<void> PassContext::continue_checkpoint() {
  if (checkpoints_ && checkpoints_->running()) return {};
  TRY(take_checkpoint(false));
  if (!checkpoint_due_) return {};
  const SteadyTime start = SteadyClock::now();
  if (start < next_copy_at_) return {};
  checkpoint_due_ = false;
  if (!state.unsaved() && state.file_current()) return {};
  State copy = state.copy_for_write();
  const SteadyTime copied = SteadyClock::now();
  next_copy_at_ = copied + 9 * (copied - start);
  copy_started_ = start;
  if (!checkpoints_) checkpoints_ = std::make_unique<BackgroundStateWriter>(engine.state_path);
  checkpoints_->start(std::move(copy));
  return {};
}

Result<void> PassContext::take_checkpoint(bool wait) {
  if (!checkpoints_) return {};
  auto written = checkpoints_->take(wait);
  if (!written) return {};
  // The write flushes a state that grows with the tree; meanwhile every download's flush waits
  // for the same journal. The next checkpoint waits nine times as long as this one took, copy and
  // write together, from the write's end (not from now: a long transfer since then counts as
  // waiting), so that checkpoints hold the disk a tenth of a long pass at most.
  next_copy_at_ = std::max(next_copy_at_, written->ended + 9 * (written->ended - copy_started_));
  if (!written->outcome) {
    state.write_failed();
    return fail(std::move(written->outcome.error()));
  }
  state.written(written->stamp);
  return {};
}

}  // namespace tolvane::engine
