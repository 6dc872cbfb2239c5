#include "tolvane/engine/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tolvane/api/operations.hpp"
#include "tolvane/engine/publish.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

// How much more must be written before the trailing hasher is told.
constexpr std::uint64_t kTrailStep = 1u << 20;

// Hashes what a download wrote, reading it back in order from its own descriptor, while the rest
// is received and written: receiving, writing and hashing overlap instead of taking turns.
class TrailingHasher {
 public:
  TrailingHasher(Fd file, Blake3 hasher, std::uint64_t hashed)
      : file_(std::move(file)), hasher_(std::move(hasher)), hashed_(hashed),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;
  ~TrailingHasher() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // The first `written` bytes are in the file.
  void advance(std::uint64_t written) {
    std::lock_guard lock(mutex_);
    available_ = written;
    changed_.notify_all();
  }

  // Waits for the hash of the first `written` bytes, all of the file.
  Result<std::string> finish(std::uint64_t written) {
    std::unique_lock lock(mutex_);
    available_ = written;
    last_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    if (error_ != 0) return fail(Error::system(error_));
    return hasher_.hex();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_ptr<char[]> block(new char[kTrailStep]);
    int error = 0;
    for (;;) {
      std::uint64_t until = 0;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return available_ > hashed_ || last_; })) return;
        until = available_;
        if (hashed_ >= until) break;  // the last bytes are hashed
      }
      while (hashed_ < until && error == 0) {
        if (stop.stop_requested()) return;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kTrailStep, until - hashed_));
        const ssize_t n = ::pread(file_.get(), block.get(), want, static_cast<off_t>(hashed_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) error = EIO;  // the file was cut short behind the download's back
        else {
          hasher_.update(block.get(), static_cast<std::size_t>(n));
          hashed_ += static_cast<std::uint64_t>(n);
        }
      }
      if (error != 0) break;
    }
    std::lock_guard lock(mutex_);
    error_ = error;
    done_ = true;
    changed_.notify_all();
  }

  Fd file_;
  Blake3 hasher_;
  std::uint64_t hashed_;  // the worker's own
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t available_ = 0;
  bool last_ = false, done_ = false;
  int error_ = 0;
  std::jthread thread_;  // last: it starts once the rest is built
};

std::string part_file_name(std::string_view name) {
  return "." + utf8_lossy(name) + ".tolvane-part";
}

Result<PartFile> PartFile::create(const SafeDir& root, std::string_view rel) {
  PartFile p;
  TRY_ASSIGN(p.parent_, root.open_parent(rel, true));
  p.part_name_ = part_file_name(p.parent_.name);
  // Readable too: a large download is hashed by reading back what was written.
  int fd = ::openat(p.parent_.dir.get(), p.part_name_.c_str(),
                    O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  p.file_ = Fd(fd);
  return p;
}

PartFile::PartFile(PartFile&&) noexcept = default;
PartFile& PartFile::operator=(PartFile&&) noexcept = default;
PartFile::~PartFile() = default;

Result<void> PartFile::write(std::string_view chunk) {
  if (!trailing_ && written_ + chunk.size() > kTrailingHashFrom) {
    int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail_errno();
    // Everything up to here is hashed; the hasher goes on from this chunk, once written.
    trailing_ = std::make_unique<TrailingHasher>(Fd(copy), std::move(hasher_), written_);
    announced_ = written_;
  }
  if (!trailing_) hasher_.update(chunk);
  TRY(write_all(file_.get(), chunk));
  written_ += chunk.size();
  if (trailing_ && written_ - announced_ >= kTrailStep) {
    trailing_->advance(written_);
    announced_ = written_;
  }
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

Result<std::string> PartFile::finish() {
  if (trailing_) trailing_->advance(written_);  // hashes the tail during the synchronisation
  if (::fsync(file_.get()) != 0) return fail_errno();
  if (!trailing_) return hasher_.hex();
  auto digest = trailing_->finish(written_);
  trailing_.reset();
  return digest;
}

void PartFile::discard() {
  trailing_.reset();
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
    if (::renameat2(dir, part_name_.c_str(), dir, target, RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EEXIST) {
        discard();
        return Outcome{GiveUp::TargetChanged, {}};
      }
      if (err != EINVAL && err != ENOSYS) return fail(Error::system(err));
      if (::linkat(dir, part_name_.c_str(), dir, target, 0) != 0) {
        if (errno == EEXIST) {
          discard();
          return Outcome{GiveUp::TargetChanged, {}};
        }
        return fail_errno();
      }
      ::unlinkat(dir, part_name_.c_str(), 0);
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

}  // namespace

Result<void> download_file(PassContext& ctx, const std::string& rel, const std::optional<ExpectedLocal>& expected,
                           const Entry& entry) {
  Engine& e = ctx.engine;
  std::optional<PartFile> part;
  BodySink sink;
  // The folders and the temporary file are made once the server has accepted the request.
  sink.on_head = [&](const Response&) -> Result<void> {
    TRY_ASSIGN(part, PartFile::create(ctx.root, rel));
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Result<void> { return part->write(chunk); };
  auto fetched = fetch_file(e.client, entry.path, sink, ctx.stop);
  if (!fetched) {
    if (part) part->discard();
    return fail(std::move(fetched.error()));
  }
  if (!part) {
    TRY_ASSIGN(part, PartFile::create(ctx.root, rel));
  }
  auto digest = part->finish();
  if (!digest) {
    part->discard();
    return fail(std::move(digest.error()));
  }
  if (!entry.hash || *digest != *entry.hash) {
    part->discard();
    give_up(ctx, rel, GiveUp::HashMismatch);
    return {};
  }
  TRY_ASSIGN(auto outcome, part->install(expected, entry.mtime, entry.perms));
  if (outcome.given_up != GiveUp::None) {
    give_up(ctx, rel, outcome.given_up);
    return {};
  }
  logger("engine")->info("↓ {}", rel);
  ctx.set_base(rel, Base{*digest, outcome.installed.size, outcome.installed.mtime_ms});
  ++ctx.stats.down;
  push_recent(e.status, "down", rel, unix_seconds(e.clock->wall_now()));
  return {};
}

}  // namespace tolvane::engine
