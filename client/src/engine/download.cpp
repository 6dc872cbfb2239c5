#include "engine/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>

#include "tolvane/api/operations.hpp"
#include "engine/hash_file.hpp"
#include "engine/publish.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

std::string part_file_name(std::string_view name) {
  std::string usual = std::string(".").append(utf8_lossy(name)).append(".tolvane-part");
  if (usual.size() <= NAME_MAX) return usual;
  // A name near the limit has no room for the usual one: a short name drawn from it, still
  // hidden and still left out by the ignore rules.
  return std::string(".").append(blake3_hex(name), 0, 16).append(".tolvane-part");
}

Result<PartFile> PartFile::create(const SafeDir& root, std::string_view rel) {
  PartFile p;
  TRY_ASSIGN(p.parent_, root.open_parent(rel, true));
  p.part_name_ = part_file_name(p.parent_.name);
  const int dir = p.parent_.dir.get();
  // Whatever stands at the name (a leftover, a hard link into another folder, a link) is removed,
  // and the file is made anew: the server's bytes never go into a file that exists elsewhere.
  // Usually nothing stands there: the removal is tried only once the name proves taken.
  for (int attempt = 0;; ++attempt) {
    // Readable too: a file cut short behind the download's back is hashed by reading it back.
    // Appending: whatever cuts it short, its size then no longer matches what was written.
    int fd = ::openat(dir, p.part_name_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd >= 0) {
      p.file_ = Fd(fd);
      return p;
    }
    if (errno != EEXIST || attempt == 3) return fail_errno();
    if (::unlinkat(dir, p.part_name_.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
  }
}

// The blocks of a large download: filled from the chunks as they come, written whole, then hashed
// in order on a thread of its own while the next ones fill. The chunks are copied once, into the
// blocks, rather than read back from the file afterwards.
class PartFile::Blocks {
 public:
  explicit Blocks(Blake3 hasher)
      : memory_(std::make_unique<char[]>(kCount * kSize)),
        hasher_(std::move(hasher)),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Blocks() = default;  // the thread is stopped and joined

  // Copies what fits of `bytes` into the block being filled: the count taken.
  std::size_t fill(std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), kSize - filled_);
    std::memcpy(block(next_) + filled_, bytes.data(), n);
    filled_ += n;
    return n;
  }
  bool full() const { return filled_ == kSize; }
  std::string_view filled() const { return {block(next_), filled_}; }

  // Hands the block just written over to the thread and makes the next one ready to fill, once
  // the thread has hashed what was in it.
  void hand_over() {
    lengths_[next_ % kCount] = filled_;
    filled_ = 0;
    std::unique_lock l(mutex_);
    given_ = ++next_;
    given_cv_.notify_one();
    hashed_cv_.wait(l, [&] { return given_ - hashed_ < kCount; });
  }

  // The digest, once every block handed over is hashed.
  std::string finish() {
    std::unique_lock l(mutex_);
    hashed_cv_.wait(l, [&] { return hashed_ == given_; });
    return hasher_.hex();
  }

 private:
  // Written at once and hashed while still in the processor's cache; sixteen of them let
  // receiving run ahead of hashing for a moment.
  static constexpr std::size_t kSize = 256u << 10;
  static constexpr std::size_t kCount = 16;

  char* block(std::uint64_t n) const { return memory_.get() + (n % kCount) * kSize; }

  void run(std::stop_token stop) {
    std::unique_lock l(mutex_);
    for (;;) {
      given_cv_.wait(l, stop, [&] { return given_ > hashed_; });
      if (stop.stop_requested()) return;
      const std::uint64_t n = hashed_;
      l.unlock();
      hasher_.update(block(n), lengths_[n % kCount]);
      l.lock();
      ++hashed_;
      hashed_cv_.notify_one();
    }
  }

  std::unique_ptr<char[]> memory_;
  std::size_t lengths_[kCount] = {};
  std::uint64_t next_ = 0;    // the writer's: the block being filled
  std::size_t filled_ = 0;    // the writer's: bytes in it
  std::mutex mutex_;
  std::condition_variable_any given_cv_;
  std::condition_variable hashed_cv_;
  std::uint64_t given_ = 0;   // blocks handed over
  std::uint64_t hashed_ = 0;  // blocks hashed
  Blake3 hasher_;             // the thread's while blocks are waiting
  std::jthread thread_;       // last: started once the rest is in place
};

PartFile::PartFile() = default;
PartFile::PartFile(PartFile&&) noexcept = default;
PartFile& PartFile::operator=(PartFile&&) noexcept = default;
PartFile::~PartFile() = default;

Result<void> PartFile::write(std::string_view chunk) {
  if (!blocks_ && written_ + chunk.size() <= kHashWrittenFrom) {
    hasher_.update(chunk);
    return write_out(chunk);
  }
  if (!blocks_) blocks_ = std::make_unique<Blocks>(std::exchange(hasher_, Blake3()));
  while (!chunk.empty()) {
    chunk.remove_prefix(blocks_->fill(chunk));
    if (blocks_->full()) TRY(write_block());
  }
  return {};
}

Result<void> PartFile::write_block() {
  TRY(write_out(blocks_->filled()));
  blocks_->hand_over();
  return {};
}

Result<void> PartFile::write_out(std::string_view bytes) {
  TRY(write_all(file_.get(), bytes));
  written_ += bytes.size();
  // The disk starts writing what came so far while the rest arrives, so that the full
  // synchronisation at the end has little left to wait for. Only a hint: its failure is ignored.
  constexpr std::uint64_t kWriteBackStep = 8u << 20;
  if (written_ - flushing_ >= kWriteBackStep) {
    ::sync_file_range(file_.get(), static_cast<off_t>(flushing_), static_cast<off_t>(written_ - flushing_),
                      SYNC_FILE_RANGE_WRITE);
    flushing_ = written_;
  }
  return {};
}

std::optional<std::string> PartFile::written_digest() const {
  if (blocks_) return std::nullopt;
  return hasher_.hex();
}

Result<void> PartFile::sync() {
  if (::fsync(file_.get()) != 0) return fail_errno();
  return {};
}

Result<std::string> PartFile::finish() {
  if (blocks_) TRY(write_block());
  TRY(sync());
  auto digest = blocks_ ? std::exchange(blocks_, nullptr)->finish() : hasher_.hex();
  // What was written is what gets installed. The file is appended to: a size that is not what
  // was written means that it changed behind the download's back. What it now holds is then
  // read back from the start, on several cores, for its digest.
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return fail_errno();
  if (static_cast<std::uint64_t>(st.st_size) == written_) return digest;
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return fail_errno();
  return hash_open_file(file_.get());
}

void PartFile::discard() {
  blocks_.reset();
  file_.reset();
  if (!done_ && parent_.dir) ::unlinkat(parent_.dir.get(), part_name_.c_str(), 0);
  done_ = true;
}

Result<PartFile::Outcome> PartFile::install(const std::optional<ExpectedLocal>& expected, std::int64_t mtime_ms,
                                            std::optional<std::int64_t> perms) {
  const int dir = parent_.dir.get();
  const char* target = parent_.name.c_str();

  // The server's modification time; only the modification time, the access time is left.
  std::int64_t t = mtime_ms < 0 ? 0 : mtime_ms;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(t / 1000);
  times[1].tv_nsec = static_cast<long>((t % 1000) * 1000000);
  if (::futimens(file_.get(), times) != 0) return fail_errno();

  struct stat tmp_st {};
  if (::fstat(file_.get(), &tmp_st) != 0) return fail_errno();
  mode_t mode = tmp_st.st_mode & 07777;

  // What stands at the target now. Links are not followed: a link is not the scanned file.
  auto examine = [&](struct stat& st) -> int {
    return ::fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  };
  auto matches = [&](GiveUp& why) -> Result<bool> {
    struct stat st {};
    int err = examine(st);
    if (!expected) {
      if (err == ENOENT) return true;
      if (err != 0) return fail(Error::system(err));
      why = S_ISREG(st.st_mode) ? GiveUp::TargetChanged : GiveUp::NotAFile;
      return false;
    }
    if (err == ENOENT) {
      why = GiveUp::TargetChanged;
      return false;
    }
    if (err != 0) return fail(Error::system(err));
    if (!S_ISREG(st.st_mode)) {
      why = GiveUp::NotAFile;
      return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) != expected->size || stat_mtime_ms(st) != expected->mtime_ms) {
      why = GiveUp::TargetChanged;
      return false;
    }
    // The replaced file keeps its permission bits; one without any write bit gets the owner's.
    // Set-user-id, set-group-id and sticky bits are not carried over to the server's content (a
    // write into the file would clear them too).
    mode = st.st_mode & 0777;
    if ((mode & 0222) == 0) mode |= 0200;
    return true;
  };

  GiveUp why = GiveUp::None;
  TRY_ASSIGN(bool ok, matches(why));
  if (!ok) {
    discard();
    return Outcome{why, {}};
  }
  if (perms && (*perms & 2) == 0) mode &= ~static_cast<mode_t>(0222);
  if (::fchmod(file_.get(), mode) != 0) return fail_errno();
  TRY(file_.close());

  // Checked again right before the rename: a save in between must win, not be overwritten.
  TRY_ASSIGN(ok, matches(why));
  if (!ok) {
    discard();
    return Outcome{why, {}};
  }
  if (!expected) {
    // Nothing may stand there: a file that appears at the last moment is never replaced.
    if (int err = rename_no_replace_once(dir, part_name_.c_str(), dir, target); err != 0) {
      if (err == EEXIST) {
        discard();
        return Outcome{GiveUp::TargetChanged, {}};
      }
      return fail(Error::system(err));
    }
  } else if (::renameat(dir, part_name_.c_str(), dir, target) != 0) {
    return fail_errno();
  }
  done_ = true;

  struct stat st {};
  if (int err = examine(st); err != 0) return fail(Error::system(err));
  return Outcome{GiveUp::None, Installed{static_cast<std::uint64_t>(st.st_size), stat_mtime_ms(st)}};
}

namespace {

std::string_view give_up_message(GiveUp why) {
  switch (why) {
    case GiveUp::HashMismatch:
      return "téléchargement abandonné à chaque passage : le contenu reçu ne correspond pas à l'empreinte "
             "annoncée par le serveur";
    case GiveUp::NotAFile:
      return "téléchargement impossible : un dossier (ou un élément qui n'est pas un fichier) porte ce nom "
             "sur cet ordinateur";
    case GiveUp::TargetChanged:
    case GiveUp::None:
      break;
  }
  return "téléchargement abandonné à chaque passage : le fichier local change pendant le téléchargement";
}

// A download given up: another pass takes it up, unless the same path keeps being given up.
void give_up(PassContext& ctx, const std::string& rel, GiveUp why) {
  auto old = ctx.engine.download_give_ups.find(rel);
  int count = (old == ctx.engine.download_give_ups.end() ? 0 : old->second) + 1;
  ctx.give_ups[rel] = count;
  if (count >= kGiveUpsBeforeFailure) {
    record_error(ctx.engine, ctx.stats, rel, give_up_message(why));
    return;
  }
  ctx.stats.more_work = true;
}

void record_installed(PassContext& ctx, const std::string& rel, const std::string& digest, const Installed& installed) {
  Engine& e = ctx.engine;
  ctx.state.set_base(rel, Base{digest, installed.size, installed.mtime_ms});
  report_done(e, ctx.stats, Done::Downloaded, rel);
}

}  // namespace

PendingInstalls::~PendingInstalls() {
  {
    std::lock_guard l(mutex_);
    closing_ = true;
  }
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

void PendingInstalls::add(Job job) {
  {
    std::unique_lock l(mutex_);
    finished_.wait(l, [&] { return in_flight_ < kInFlight; });
    queue_.push_back(std::move(job));
    ++in_flight_;
    if (threads_.size() < kThreads && threads_.size() < in_flight_) threads_.emplace_back([this] { work(); });
  }
  queued_.notify_one();
}

void PendingInstalls::work() {
  std::unique_lock l(mutex_);
  for (;;) {
    queued_.wait(l, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    auto outcome = [&]() -> Result<PartFile::Outcome> {
      // A failed flush leaves nothing worth keeping; a failure once stamped leaves the file in
      // place, as a download made in line does.
      if (auto synced = job.part.sync(); !synced) {
        job.part.discard();
        return fail(std::move(synced.error()));
      }
      return job.part.install(job.expected, job.mtime_ms, job.perms);
    }();
    Finished done{std::move(job.rel), std::move(job.digest), std::move(outcome)};
    l.lock();
    finished_list_.push_back(std::move(done));
    --in_flight_;
    finished_.notify_all();
  }
}

std::vector<PendingInstalls::Finished> PendingInstalls::take(bool all) {
  std::unique_lock l(mutex_);
  if (all) finished_.wait(l, [&] { return in_flight_ == 0; });
  return std::exchange(finished_list_, {});
}

void take_installed(PassContext& ctx, bool all) {
  if (!ctx.installing()) return;
  for (auto& done : ctx.installs().take(all)) {
    if (!done.outcome) {
      // Stopped meanwhile: the next pass decides anew.
      if (!ctx.stop.stop_requested()) record_error(ctx.engine, ctx.stats, done.rel, done.outcome.error().render_full());
    } else if (done.outcome->given_up != GiveUp::None) {
      give_up(ctx, done.rel, done.outcome->given_up);
    } else {
      record_installed(ctx, done.rel, done.digest, done.outcome->installed);
    }
  }
}

Result<void> download_file(PassContext& ctx, const std::string& rel, const std::optional<ExpectedLocal>& expected,
                           const RemoteFile& remote) {
  Engine& e = ctx.engine;
  std::optional<PartFile> part;
  BodySink sink;
  // A large receiving buffer is a mapping of its own made and unmade for every request: worth it
  // for a large body only, not for the many small files of a tree.
  constexpr std::uint64_t kLargeBodyFrom = 1u << 20;
  sink.large = remote.size >= kLargeBodyFrom;
  // The folders and the temporary file are made once the server has accepted the request.
  // A local name that is not UTF-8 is replaced under its own name, not its readable key.
  const std::string on_disk = ctx.on_disk(rel);
  sink.on_head = [&](const Response&) -> Result<void> {
    TRY_ASSIGN(part, PartFile::create(ctx.root, on_disk));
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Result<void> { return part->write(chunk); };
  auto fetched = fetch_file(e.client, join_remote(e.remote_root, remote.rel), sink, ctx.stop);
  if (!fetched) {
    if (part) part->discard();
    return fail(std::move(fetched.error()));
  }
  if (!part) {
    TRY_ASSIGN(part, PartFile::create(ctx.root, on_disk));
  }
  // Hashed as it arrived: checked now, then flushed and renamed in the background while the
  // pass sends its next request.
  if (auto digest = part->written_digest()) {
    if (!remote.hash || *digest != *remote.hash) {
      part->discard();
      give_up(ctx, rel, GiveUp::HashMismatch);
      return {};
    }
    ctx.installs().add({rel, std::move(*part), expected, remote.mtime, remote.perms, std::move(*digest)});
    return {};
  }
  auto digest = part->finish();
  if (!digest) {
    part->discard();
    return fail(std::move(digest.error()));
  }
  if (!remote.hash || *digest != *remote.hash) {
    part->discard();
    give_up(ctx, rel, GiveUp::HashMismatch);
    return {};
  }
  TRY_ASSIGN(auto outcome, part->install(expected, remote.mtime, remote.perms));
  if (outcome.given_up != GiveUp::None) {
    give_up(ctx, rel, outcome.given_up);
    return {};
  }
  record_installed(ctx, rel, *digest, outcome.installed);
  return {};
}

}  // namespace tolvane::engine
