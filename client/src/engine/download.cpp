#include "engine/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
  for (int attempt = 0;; ++attempt) {
    if (::unlinkat(dir, p.part_name_.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
    // Readable too: a large download is hashed by reading back what was written.
    int fd = ::openat(dir, p.part_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      p.file_ = Fd(fd);
      return p;
    }
    if (errno != EEXIST || attempt == 2) return fail_errno();
  }
}

PartFile::~PartFile() = default;

Result<void> PartFile::write(std::string_view chunk) {
  if (written_ + chunk.size() <= kHashWrittenFrom) hasher_.update(chunk);
  TRY(write_all(file_.get(), chunk));
  written_ += chunk.size();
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
  if (written_ > kHashWrittenFrom) return std::nullopt;
  return hasher_.hex();
}

Result<void> PartFile::sync() {
  if (::fsync(file_.get()) != 0) return fail_errno();
  return {};
}

Result<std::string> PartFile::finish() {
  TRY(sync());
  if (written_ <= kHashWrittenFrom) return hasher_.hex();
  // Read back from the start, on several cores: what was written is what gets installed.
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return fail_errno();
  return hash_open_file(file_.get());
}

void PartFile::discard() {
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
  sink.large = true;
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
