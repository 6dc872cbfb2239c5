/*
 * Opens one local file without following a link, streams it to the server and, once that has
 * succeeded, records the new base and reports the upload.
 */
#include "engine/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "tolvane/api/operations.hpp"
#include "engine/publish.hpp"

namespace tolvane::engine {

Result<void> upload_local(PassContext& ctx, const std::string& rel, const LocalFile& local, std::string_view hash,
                          std::optional<std::string_view> remote_hash) {
  Engine& e = ctx.engine;
  auto opening = [&](Error err) { return fail(std::move(err).context("ouverture " + path_text(ctx.scan.disk_path(rel)))); };
  auto parent = ctx.root.open_parent(ctx.on_disk(rel), false);
  if (!parent) return opening(std::move(parent.error()));
  // O_NONBLOCK keeps the open from hanging on a named pipe; the fstat below then refuses whatever
  // is not a regular file.
  int fd = ::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return opening(Error::system(errno));
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return opening(Error::system(errno));
  if (!S_ISREG(st.st_mode)) return opening(Error::system(EINVAL));

  TRY(upload_file(e.client, join_remote(e.remote_root, rel), hash, local.mtime_ms,
                  std::optional<std::string_view>(remote_hash.value_or(std::string_view())),
                  UploadSource{fd, static_cast<std::uint64_t>(st.st_size)}, ctx.stop));

  // Reached only after a successful upload: TRY returns earlier on an error, which leaves the
  // previous base as it was.
  ctx.state.set_base(rel, Base{HashText(hash), local.size, local.mtime_ms});
  report_done(e, ctx.stats, Done::Uploaded, rel);
  return {};
}

}  // namespace tolvane::engine
