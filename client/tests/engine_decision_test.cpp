// The decision of the pass for one path, from one table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/decision.hpp"

namespace tolvane::engine {
namespace {

using O = std::optional<std::string_view>;
// Checks the decision for one path as a pure function: hashes and flags go in, one action comes
// out, and no file or server is touched. Each row of the table is a full input with the action it
// must give, and a single test copies the row into a DecisionInput and compares. An empty hash
// means there is none on that side; whether the server still has an entry is told by a separate
// flag.
constexpr O none = std::nullopt;

// Rows are filled by position, so the order of these fields is the order of the columns. A flag
// inserted in the middle shifts the ones after it, and since they are all bool the compiler would
// not notice.
struct Case {
  const char* name;
  O local, remote, base;
  // Tells a file deleted on the server from an entry that has no hash. With local and base "x" and
  // no remote hash, false gives TrashLocal and true gives LeaveAsIs.
  bool remote_entry;
  // The two read-only flags differ for the shared item itself, which is under the share but not
  // inside it: deleted here, it gives DeleteOnServer, while a file inside gives RestoreReadOnly.
  // Held deletions stop only those going to the server: a file deleted there still gives
  // TrashLocal.
  bool under_ro, inside_ro, held, unreadable;
  Action expected;
};

// local / remote / base hashes; "x" and "y" are two different contents.
const Case kCases[] = {
    // In sync: same content on both sides, or the file exists on neither side.
    {"same content, same base", "x", "x", "x", true, false, false, false, false, Action::InSync},
    {"same new content on both sides, no base", "x", "x", none, true, false, false, false, false, Action::InSync},
    {"touched file, content unchanged", "x", "x", "y", true, false, false, false, false, Action::InSync},
    {"deleted on both sides", none, none, "x", false, false, false, false, false, Action::InSync},
    // Changed here with a local hash.
    {"changed here, read-only share", "y", "x", "x", true, true, true, false, false, Action::RefuseReadOnly},
    {"new here, read-only share root itself", "y", none, none, false, true, false, false, false, Action::RefuseReadOnly},
    {"changed on both sides", "y", "z", "x", true, false, false, false, false, Action::ConflictThenDownload},
    {"new on both sides, different content", "y", "z", none, true, false, false, false, false, Action::ConflictThenDownload},
    {"changed here only", "y", "x", "x", true, false, false, false, false, Action::Upload},
    {"new here", "y", none, none, false, false, false, false, false, Action::Upload},
    {"changed here, deleted on the server", "y", none, "x", false, false, false, false, false, Action::Upload},
    {"changed here, writable share", "y", "x", "x", true, false, false, false, false, Action::Upload},
    // Deleted here.
    {"deleted here, changed on the server", none, "z", "x", true, false, false, false, false, Action::DownloadDeletedHere},
    {"deleted here, changed on the server, read-only", none, "z", "x", true, true, true, false, false, Action::DownloadDeletedHere},
    {"deleted here inside a read-only share", none, "x", "x", true, true, true, false, false, Action::RestoreReadOnly},
    {"read-only shared file itself deleted here", none, "x", "x", true, true, false, false, false, Action::DeleteOnServer},
    {"deleted here", none, "x", "x", true, false, false, false, false, Action::DeleteOnServer},
    {"deleted here, deletions held", none, "x", "x", true, false, false, true, false, Action::HoldDeletion},
    // Unchanged here.
    {"changed on the server", "x", "z", "x", true, false, false, false, false, Action::Download},
    {"new on the server", none, "z", none, true, false, false, false, false, Action::Download},
    {"new on the server inside a read-only share", none, "z", none, true, true, true, false, false, Action::Download},
    {"deleted on the server", "x", none, "x", false, false, false, false, false, Action::TrashLocal},
    {"deleted on the server, deletions held", "x", none, "x", false, false, false, true, false, Action::TrashLocal},
    // Left alone.
    {"server entry without hash, local file present", "x", none, "x", true, false, false, false, false, Action::LeaveAsIs},
    {"server entry without hash, no local file", none, none, "x", true, false, false, false, false, Action::LeaveAsIs},
    {"server entry without hash, new local file", "y", none, none, true, false, false, false, false, Action::LeaveAsIs},
    {"under an unreadable local folder", none, "x", "x", true, false, false, false, true, Action::LeaveAsIs},
    {"under an unreadable local folder, changed on the server", none, "z", "x", true, false, false, false, true, Action::LeaveAsIs},
};

// All rows run even when one fails, and the row's name in the message tells which one.
TEST(EngineDecision, EveryRowOfTheTable) {
  for (const Case& c : kCases) {
    DecisionInput in;
    in.local = c.local;
    in.remote = c.remote;
    in.base = c.base;
    in.remote_entry = c.remote_entry;
    in.under_read_only = c.under_ro;
    in.inside_read_only = c.inside_ro;
    in.deletions_held = c.held;
    in.local_unreadable = c.unreadable;
    // Comparing the names rather than the enum values makes a failure print the two actions as
    // words.
    EXPECT_EQ(action_name(decide(in)), action_name(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::engine
