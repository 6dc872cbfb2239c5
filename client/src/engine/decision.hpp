#pragma once
// What the pass does with one path, decided from the three hashes alone. Pure: no file, no
// server, so every row of the table is tested directly.
#include <optional>
#include <string_view>

namespace tolvane::engine {

enum class Action {
  // Both sides hold the same content (or neither holds the file): the base follows the local file.
  InSync,
  // Not looked at in this pass: the server listed the file without a hash, or the local folder
  // holding it could not be read. Nothing changes, the base stays.
  LeaveAsIs,
  // A local change inside a read-only share: refused, recorded as a failure.
  RefuseReadOnly,
  // Changed on both sides: the local version moves aside, the server's comes in.
  ConflictThenDownload,
  // Changed here only (or new here, or deleted on the server while changed here).
  Upload,
  // Deleted here while changed on the server: the server's version comes back.
  DownloadDeletedHere,
  // Deleted here inside a read-only share: the deletion is undone.
  RestoreReadOnly,
  // Deleted here, unchanged on the server.
  DeleteOnServer,
  // Same, but the mass-deletion guard holds server deletions back: the base stays.
  HoldDeletion,
  // Unchanged on both sides but not in sync (cannot happen with consistent hashes; kept for the table).
  Nothing,
  // Changed on the server, unchanged here: the server's version replaces the local one.
  Download,
  // Deleted on the server, unchanged here: the local file goes to the trash folder.
  TrashLocal,
};

struct DecisionInput {
  std::optional<std::string_view> local;   // L: absent without a local file
  std::optional<std::string_view> remote;  // R: absent without an entry or when it has no hash
  std::optional<std::string_view> base;    // B: absent without a base record
  bool remote_entry = false;               // the server lists a file at this path (with or without hash)
  bool local_unreadable = false;           // the path lies under a local folder the scan could not read
  bool under_read_only = false;            // P equals or lies under a read-only share root
  bool inside_read_only = false;           // ... and is not itself the shared item
  bool deletions_held = false;             // the mass-deletion guard holds this pass's server deletions
};

Action decide(const DecisionInput& in);

// Short stable name, for logs and test output.
std::string_view action_name(Action a);

}  // namespace tolvane::engine
