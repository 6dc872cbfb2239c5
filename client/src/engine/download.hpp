#pragma once
// Downloads: the content goes into a hidden ".{name}.tolvane-part" file beside the target, is
// checked against the hash the server listed, gets the server's time and permissions, and only
// then replaces the target with one rename. Anything that moved meanwhile gives the download up.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvane/blake3.hpp"
#include "engine/pass_context.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

// ".{name}.tolvane-part"
std::string part_file_name(std::string_view name);

// What the scan saw at the target; absent when no local file is expected.
struct ExpectedLocal {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// The file as it stands after the rename.
struct Installed {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

enum class GiveUp {
  None,
  HashMismatch,   // the content is not what the server listed (or it listed no hash)
  TargetChanged,  // the target was edited, appeared or vanished since the scan
  NotAFile,       // a folder (or something else than a file) stands at the target
};

// The hidden temporary file of one download.
// Past this size a download is hashed on a thread of its own, from blocks gathered from the chunks
// and written whole, so that hashing neither holds up receiving nor waits for the last byte.
inline constexpr std::uint64_t kHashWrittenFrom = 8u << 20;

class PartFile {
 public:
  // Creates the target's folders (refusing links) and the temporary file, truncated.
  static Result<PartFile> create(const SafeDir& root, std::string_view rel);
  PartFile(PartFile&&) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  ~PartFile();

  // Hashes the chunk and writes it whole (for a large download, once its block is full).
  Result<void> write(std::string_view chunk);
  // Writes what is left, flushes to stable storage and gives the digest. A file whose size is not
  // what was written (cut short behind the download's back) gives the digest of what it holds,
  // read back.
  Result<std::string> finish();
  // The digest of what was written, for a download of a few MiB at most; nothing for a large one
  // (finish() gives it).
  std::optional<std::string> written_digest() const;
  // Flushes to stable storage.
  Result<void> sync();
  // Deletes the temporary file (failure ignored).
  void discard();

  // Stamps the modification time (negative as 0) and the permissions (the replaced file's bits,
  // the owner's write bit when it had none, no write bit when `perms` lacks the bit of value 2),
  // checks the target against the scan right before the rename and renames. `given_up` tells why
  // nothing was installed; the temporary file is then deleted. On an error it stays in place.
  struct Outcome {
    GiveUp given_up = GiveUp::None;
    Installed installed;
  };
  Result<Outcome> install(const std::optional<ExpectedLocal>& expected, std::int64_t mtime_ms,
                          std::optional<std::int64_t> perms);

  const std::string& part_name() const { return part_name_; }

 private:
  class Blocks;
  PartFile();
  Result<void> write_out(std::string_view bytes);
  Result<void> write_block();

  SafeDir::Parent parent_;
  std::string part_name_;
  Fd file_;
  Blake3 hasher_;                // until the download is large
  std::uint64_t written_ = 0;    // bytes written to the file so far
  std::uint64_t flushing_ = 0;   // bytes whose write-back has been started
  bool done_ = false;  // renamed or discarded
  // A large download's blocks and the thread that hashes them, carrying on from hasher_'s state.
  std::unique_ptr<Blocks> blocks_;
};

// Downloads whose content has arrived and matches the listed hash, waiting for their flush to
// stable storage and their rename (PartFile::sync, then install): done on threads of their own,
// so that the pass sends its next request meanwhile. Still one request at a time on the server;
// the bases change only once the pass takes the finished ones. Destroying it waits for them all.
class PendingInstalls {
 public:
  struct Job {
    std::string rel;
    PartFile part;
    std::optional<ExpectedLocal> expected;
    std::int64_t mtime_ms = 0;
    std::optional<std::int64_t> perms;
    std::string digest;
  };
  struct Finished {
    std::string rel;
    std::string digest;
    Result<PartFile::Outcome> outcome;
  };

  PendingInstalls() = default;
  ~PendingInstalls();
  PendingInstalls(const PendingInstalls&) = delete;
  PendingInstalls& operator=(const PendingInstalls&) = delete;

  // Queues one; waits first while kInFlight are already under way.
  void add(Job job);
  // The installations finished so far, or, with `all`, once every queued one has finished.
  std::vector<Finished> take(bool all);

 private:
  // Many flushes at once: the file system commits concurrent flushes of small files together
  // (on ext4 about 1 ms per 64-byte file with 4 threads, 0.25 ms with 32).
  static constexpr std::size_t kThreads = 32;
  static constexpr std::size_t kInFlight = 4 * kThreads;
  void work();

  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  std::deque<Job> queue_;
  std::vector<Finished> finished_list_;
  std::size_t in_flight_ = 0;  // queued or running, not yet finished
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Takes the bookkeeping of the finished installations (base, counter, recent activity, log, or a
// give-up or failed item); with `all`, waits for every one still under way first.
void take_installed(PassContext& ctx, bool all);

// Consecutive passes that may give up the same download before it counts as a failed item.
inline constexpr int kGiveUpsBeforeFailure = 3;

// Downloads the server's version of `rel` (its file in this pass's tree). A download given up
// (content not as listed, target moved since the scan) is no error: it asks for another pass,
// and after three consecutive passes that gave it up it is recorded as a failed item instead.
Result<void> download_file(PassContext& ctx, const std::string& rel, const std::optional<ExpectedLocal>& expected,
                           const RemoteFile& remote);

}  // namespace tolvane::engine
