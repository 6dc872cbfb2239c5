#include "engine/decision.hpp"

namespace tolvane::engine {

namespace {
bool same(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}
}  // namespace

Action decide(const DecisionInput& in) {
  // A file the server lists without a hash cannot be compared, and its absence of hash must
  // never read as a deletion on the server. A file under a folder we could not read only looks
  // missing. Either way this pass leaves the path alone.
  if (in.remote_entry && !in.remote) return Action::LeaveAsIs;
  if (in.local_unreadable) return Action::LeaveAsIs;

  if (same(in.local, in.remote)) return Action::InSync;

  const bool local_unchanged = same(in.local, in.base);
  const bool remote_unchanged = same(in.remote, in.base);

  if (!local_unchanged) {
    if (in.local) {
      if (in.under_read_only) return Action::RefuseReadOnly;
      if (!remote_unchanged && in.remote) return Action::ConflictThenDownload;
      return Action::Upload;
    }
    // Deleted here.
    if (!remote_unchanged) return Action::DownloadDeletedHere;  // R present: L and R differ
    if (in.inside_read_only) return in.remote ? Action::RestoreReadOnly : Action::Nothing;
    return in.deletions_held ? Action::HoldDeletion : Action::DeleteOnServer;
  }
  if (remote_unchanged) return Action::Nothing;
  return in.remote ? Action::Download : Action::TrashLocal;
}

std::string_view action_name(Action a) {
  switch (a) {
    case Action::InSync: return "in_sync";
    case Action::LeaveAsIs: return "leave_as_is";
    case Action::RefuseReadOnly: return "refuse_read_only";
    case Action::ConflictThenDownload: return "conflict_then_download";
    case Action::Upload: return "upload";
    case Action::DownloadDeletedHere: return "download_deleted_here";
    case Action::RestoreReadOnly: return "restore_read_only";
    case Action::DeleteOnServer: return "delete_on_server";
    case Action::HoldDeletion: return "hold_deletion";
    case Action::Nothing: return "nothing";
    case Action::Download: return "download";
    case Action::TrashLocal: return "trash_local";
  }
  return "?";
}

}  // namespace tolvane::engine
