// Settling a conflict: keep this computer's version, the server's, or both; or open the two
// files side by side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/sync_control.hpp"
#include "core/commands/folders.hpp"
#include "core/supervision.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

using engine::Fd;
using engine::SafeDir;

std::string io_error(int code) { return Error::system(code).render_plain(); }
std::string io_error(const Error& e) { return e.render_plain(); }

struct ConflictPaths {
  SyncFolder folder;
  std::string copy;
  std::string original;
};

// The folder and the two files inside it. Empty names, ".", empty components, "..", NUL and
// absolute paths are refused: "" would name the folder itself, and the choice "server" would
// move the whole folder away.
std::expected<ConflictPaths, std::string> resolve_paths(const CommandArgs& args) {
  auto folder = find_folder_root(args.optional_text(0).value_or(""));
  if (!folder) return std::unexpected(folder.error());
  for (const std::string* path : {&args.text(1), &args.text(2)}) {
    if (auto refusal = refuse_page_path(*path)) return std::unexpected(*refusal);
    if (!is_inner_relative_path(*path)) return refuse("« " + *path + " » ne désigne pas un fichier de ce dossier");
  }
  return ConflictPaths{*folder, args.text(1), args.text(2)};
}

// A file of the folder, reached from its root without following a link: the folder holding it,
// open, and its name there.
struct FileAt {
  SafeDir::Parent place;
  struct stat st{};
};

// A link or a file on the way to `relative`, told in words; any other failure as the system's.
std::string walk_error(const std::string& relative, const Error& e) {
  const SystemError* system = e.system_error();
  if (system && (system->code == ELOOP || system->code == ENOTDIR))
    return "« " + relative + " » passe par un lien ou un fichier : il n'est pas suivi, rien n'est changé";
  return io_error(e);
}

std::expected<FileAt, std::string> file_at(const SafeDir& root, const std::string& relative) {
  auto place = root.open_parent(relative, false);
  if (!place) return std::unexpected(walk_error(relative, place.error()));
  FileAt at{std::move(*place), {}};
  if (::fstatat(at.place.dir.get(), at.place.name.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_error(errno));
  // A folder or a link is no conflict copy: moving it would take what it holds or points to.
  if (!S_ISREG(at.st.st_mode)) return refuse("« " + relative + " » n'est pas un fichier");
  return at;
}

std::int64_t unix_seconds(WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// Copies an open folder's file into another open folder (replacing what is there), no link
// followed on either side. 0 or the errno.
int copy_file_at(const FileAt& from, const SafeDir::Parent& to) {
  Fd in(::openat(from.place.dir.get(), from.place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return errno;
  Fd out(::openat(to.dir.get(), to.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  from.st.st_mode & 07777));
  if (!out) return errno;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
  if (auto closed = out.close(); !closed) return closed.error().system_error() ? closed.error().system_error()->code : EIO;
  return 0;
}

CommandResult resolve_conflict(App& app, const Caller&, const CommandArgs& args) {
  auto paths = resolve_paths(args);
  if (!paths) return std::unexpected(paths.error());
  const std::string& choice = args.text(3);
  const std::string folder_arg = args.optional_text(0).value_or("");
  if (choice == "both") {
    // Only the engine forgets the pair: with none to take it, the conflict would come back.
    if (!send_engine_command(app, folder_arg, engine::EngineCmd{engine::EngineCmd::ConflictResolved{paths->copy}}))
      return refuse("synchro arrêtée : relancez-la puis réessayez");
    return nullptr;
  }
  if (choice != "mine" && choice != "server") return refuse("choix inconnu");
  // Every move below starts from the folder's root: a link inside it leads nowhere else.
  auto root = SafeDir::open(paths->folder.local);
  if (!root) return refuse(io_error(root.error()));
  auto copy = file_at(*root, paths->copy);
  if (!copy) return std::unexpected(copy.error());
  if (choice == "mine") {
    auto original = root->open_parent(paths->original, false);
    if (!original) return refuse(walk_error(paths->original, original.error()));
    if (::renameat(copy->place.dir.get(), copy->place.name.c_str(), original->dir.get(), original->name.c_str()) != 0)
      return refuse(io_error(errno));
  } else {
    auto config = config_dir();
    if (!config) return refuse(config.error().render_plain());
    auto trash = SafeDir::open_or_create(*config / "corbeille");
    if (!trash) return refuse(io_error(trash.error()));
    std::string inside = "conflits-" + std::to_string(unix_seconds(app.clock().wall_now())) + "/" + paths->copy;
    auto target = trash->open_parent(inside, true);
    if (!target) return refuse(io_error(target.error()));
    if (::renameat(copy->place.dir.get(), copy->place.name.c_str(), target->dir.get(), target->name.c_str()) != 0) {
      // Another volume, for instance: copy, then remove the conflict copy.
      if (int err = copy_file_at(*copy, *target); err != 0) return refuse(io_error(err));
      if (::unlinkat(copy->place.dir.get(), copy->place.name.c_str(), 0) != 0) return refuse(io_error(errno));
    }
  }
  send_engine_command(app, folder_arg, engine::EngineCmd{engine::EngineCmd::SyncNow{}});
  return nullptr;
}

CommandResult compare_conflict(App& app, const Caller&, const CommandArgs& args) {
  auto paths = resolve_paths(args);
  if (!paths) return std::unexpected(paths.error());
  // The opener only fails when it cannot start: a missing file is told here, before either
  // file is opened.
  auto root = SafeDir::open(paths->folder.local);
  if (!root) return refuse(io_error(root.error()));
  for (const std::string* relative : {&paths->original, &paths->copy}) {
    if (auto there = file_at(*root, *relative); !there) return std::unexpected(there.error());
  }
  for (const std::string* relative : {&paths->original, &paths->copy}) {
    fs::path path = paths->folder.local / fs::path(*relative);
    if (auto opened = app.platform().opener->open_path(engine::path_text(path)); !opened) {
      return refuse(opened.error().render_plain());
    }
  }
  return nullptr;
}

}  // namespace

void register_conflict_commands(CommandBodies& bodies) {
  bodies.emplace("resolve_conflict", resolve_conflict);
  bodies.emplace("compare_conflict", compare_conflict);
}

}  // namespace tolvane::desktop
