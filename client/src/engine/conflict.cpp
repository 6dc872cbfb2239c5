/*
 * Names a conflict copy from the file's name, the device, the local time and an attempt number,
 * then renames the local item to it. A full conflict goes on in order: the base is dropped, the
 * pair recorded and the server's version downloaded under the freed name. A failed rename ends it
 * before any of that.
 */
#include <array>

#include "engine/conflict.hpp"
#include "engine/download.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "engine/publish.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

std::string conflict_time_text(const std::tm& local) {
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %Hh%M", &local);
  return std::string(buf.data(), n);
}

std::string conflict_copy_name(std::string_view name, std::string_view device, const std::tm& local, int n) {
  auto [stem, ext] = split_stem_ext(name);
  std::string out(stem);
  out += " (conflit \u2013 ";
  // The device name is the user's free text: a "/" (or a NUL) in it would make the copy's name a
  // path that cannot be created.
  for (char c : device) out += (c == '/' || c == '\0') ? '-' : c;
  out += " \u2013 ";
  out += conflict_time_text(local);
  out += ")";
  if (n > 1) out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

std::string conflict_copy_path(std::string_view rel, std::string_view device, const std::tm& local, int n) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return conflict_copy_name(rel, device, local, n);
  return std::string(rel.substr(0, slash + 1)) + conflict_copy_name(rel.substr(slash + 1), device, local, n);
}

Result<std::string> move_aside_as_conflict(PassContext& ctx, const std::string& rel) {
  Engine& e = ctx.engine;
  const std::tm now = local_calendar_time(e.clock->wall_now());
  TRY_ASSIGN(auto parent, ctx.root.open_parent(ctx.on_disk(rel), false));
  std::size_t slash = rel.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  // The time is read once, so attempts differ only in their number. The name is built from the
  // on-disk bytes; the reported path is made valid UTF-8.
  TRY_ASSIGN(std::string used, rename_no_replace(parent.dir.get(), parent.name, parent.dir.get(), [&](int n) {
               return conflict_copy_name(parent.name, e.device_name, now, n);
             }));
  std::string copy = folder + utf8_lossy(used);
  report_conflict(e, ctx.stats, rel, copy);
  ctx.stats.more_work = true;
  return copy;
}

Result<void> make_conflict_copy(PassContext& ctx, const std::string& rel, const RemoteFile& remote) {
  TRY_ASSIGN(std::string copy, move_aside_as_conflict(ctx, rel));
  // With the base kept, a failed download would leave the path looking deleted here, and a later
  // pass could delete it on the server.
  ctx.state.drop_base(rel);
  ctx.state.record_conflict(copy, rel);
  // No local file is expected: one that appears meanwhile is kept and the download given up.
  return download_file(ctx, rel, std::nullopt, remote);
}

}  // namespace tolvane::engine
