// Adding a synchronised folder, the add-folder wizard's queries, and leaving a sub-folder of a
// synchronised folder out of this computer (or taking it back).
#include "core/commands/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/folder.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/safe_path.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The path's components with empty and "." ones dropped (the root kept as the first one), so
// that "a/b/", "a//b" and "a/./b" compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return a == b || components(a) == components(b); }

// True when `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto in = components(inner), out = components(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// Refuses what the user cannot mean to synchronise whole. `tested` is the chosen path, made
// canonical where it exists.
std::optional<std::string> refuse_local_folder(const fs::path& tested) {
  if (!tested.has_relative_path()) {
    return "la racine d'un disque ne peut pas être synchronisée : choisissez un dossier précis";
  }
  if (fs::path home = home_dir_or_dot(); home != ".") {
    for (const char* name : {"", "Desktop", "Documents", "Downloads", "Pictures"}) {
      fs::path candidate = canonical_or_same(*name ? home / name : home);
      if (same_path(candidate, tested)) {
        return engine::path_text(tested) +
               " est trop large pour être synchronisé en entier : choisissez un sous-dossier (par exemple un "
               "dossier de projets ou de clients)";
      }
    }
  }
  const std::string system = "ce dossier fait partie du système ou d'une application : il ne peut pas être synchronisé";
  std::string text = engine::path_text(tested);
  for (std::string_view entry : {"/System", "/Library", "/Applications", "/usr", "/bin", "/etc", "/private", "/Volumes"}) {
    if (text == entry) return system;
    if (entry != "/Volumes" && text.starts_with(entry) && text.size() > entry.size() && text[entry.size()] == '/')
      return system;
  }
  for (std::string_view fragment : {"\\Windows", "\\Program Files", "\\ProgramData", "\\AppData"}) {
    if (text.find(fragment) != std::string::npos) return system;
  }
  if (auto config = config_dir()) {
    fs::path folder = canonical_or_same(*config);
    // Inside it, or holding it: the token, the state files and the program's trash would be
    // synchronised, and every state write would start another pass.
    if (is_within(tested, folder) || is_within(folder, tested)) return system;
  }
  return std::nullopt;
}

// The scan of one sub-folder for files not yet sent, on this thread; a thrown failure is a text.
std::expected<std::vector<std::string>, std::string> unsent_files(const ClientConfig& config, const SyncFolder& folder,
                                                                 std::string_view relative) {
  try {
    auto found = engine::scan_local_subtree(config, folder, relative);
    if (!found) return refuse(found.error().render_full());
    return std::move(*found);
  } catch (const std::exception& e) {
    return refuse("analyse interrompue : " + exception_text(e));
  }
}

// Whether something stands at `relative` inside `root`, reached from the root without
// following a link (a link on the way counts as nothing there: nothing of it is moved).
bool exists_within(const fs::path& root, std::string_view relative) {
  auto folder = engine::SafeDir::open(root);
  if (!folder) return false;
  auto parent = folder->open_parent(relative, false);
  if (!parent) return false;
  struct stat st{};
  return ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

struct Containing {
  std::string folder_id;
  std::string relative;
  fs::path local_root;
};

// The refusal of an addition when a containing folder still has files to send there.
std::optional<std::string> check_containing(const ClientConfig& config, const std::vector<Containing>& pairs) {
  for (const auto& pair : pairs) {
    const SyncFolder* folder = find_folder(config.folders, pair.folder_id);
    if (!folder) return "dossier synchronisé introuvable";
    auto unsent = unsent_files(config, *folder, pair.relative);
    // A scan that failed says nothing about what waits to be sent: the addition would move
    // those files to the Trash unseen.
    if (!unsent) return unsent.error();
    if (!unsent->empty()) {
      return "« " + pair.relative + " » contient dans " + engine::path_text(folder->local) + " " +
             std::to_string(unsent->size()) +
             " fichier(s) pas encore envoyé(s) au serveur. Attendez la fin de la synchronisation, puis réessayez.";
    }
  }
  return std::nullopt;
}

CommandResult add_sync_folder(App& app, const std::string& local, bool make_tolvane, const std::string& remote,
                              bool create_remote) {
  std::string trimmed(trim_unicode_space(local));
  if (trimmed.empty()) return refuse("choisissez un dossier sur cet ordinateur");
  fs::path chosen = make_tolvane ? default_folder_path(trimmed) : fs::path(trimmed);
  fs::path tested = canonical_or_same(chosen);
  if (auto refusal = refuse_local_folder(tested)) return refuse(*refusal);

  std::error_code ec;
  fs::create_directories(chosen, ec);
  if (ec) return refuse("création de " + engine::path_text(chosen) + " : " + Error::system(ec.value()).render_plain());
  fs::path new_root = canonical_or_same(chosen);
  auto new_remote = engine::normalize_remote_path(remote);
  if (!new_remote) return refuse("dossier du serveur invalide");

  // What the configuration says of the addition: refused, or the pairs that cover the new
  // folder. Local work only, under the configuration lock.
  struct Plan {
    ClientConfig config;
    std::vector<Containing> containing;
  };
  auto plan = [&]() -> std::expected<Plan, std::string> {
    auto loaded = load_config();
    if (!loaded) return refuse(loaded.error().render_plain());
    Plan p{std::move(*loaded), {}};
    if (auto clash = check_folder_overlap(p.config.folders, new_root, *new_remote)) return refuse("Impossible : " + *clash + ".");
    for (auto& pair : folders_containing(p.config.folders, *new_remote)) {
      const SyncFolder* folder = find_folder(p.config.folders, pair.folder_id);
      if (!folder) return refuse("dossier synchronisé introuvable");
      p.containing.push_back({pair.folder_id, pair.path, folder->local});
    }
    if (auto refusal = check_containing(p.config, p.containing)) return refuse(*refusal);
    return p;
  };

  // Configuration changes run one after the other, from the load to the restart; the server's
  // folder is made between two holds of the lock, so that a server that takes its time holds
  // no restart, pause or Quit.
  std::unique_lock changes(app.config_changes());
  auto planned = plan();
  if (!planned) return std::unexpected(planned.error());
  if (create_remote && !new_remote->empty()) {
    const ClientConfig before = planned->config;
    changes.unlock();
    auto client = new_api_client(before.server, before.token);
    if (!client) return refuse(client.error().render_plain());
    if (auto made = create_remote_dir(*client, *new_remote, app.stopping()); !made) {
      return refuse("création du dossier « " + *new_remote + " » sur le serveur : " + made.error().render_plain());
    }
    changes.lock();
    // Whatever changed meanwhile stands: the addition is checked again against it, and goes
    // only to the account the server's folder was made for.
    planned = plan();
    if (!planned) return std::unexpected(planned.error());
    const ClientConfig& now = planned->config;
    if (now.server != before.server || now.login != before.login || now.token != before.token) {
      return refuse("la session a changé pendant la création du dossier sur le serveur : réessayez");
    }
  }
  ClientConfig config = std::move(planned->config);
  std::vector<Containing> containing = std::move(planned->containing);
  std::vector<const Containing*> displaced;
  for (const auto& pair : containing) {
    fs::path copy = pair.local_root / pair.relative;
    if (exists_within(pair.local_root, pair.relative) && !same_path(copy, new_root)) displaced.push_back(&pair);
  }

  stop_sync(app);
  // A file saved into a displaced sub-folder after the first check and before its engine
  // stopped would go to the Trash unsent: the engines are stopped now, check once more.
  if (auto refusal = check_containing(config, containing)) {
    start_sync(app);
    return refuse(*refusal);
  }
  for (const auto& pair : containing) {
    if (SyncFolder* folder = find_folder(config.folders, pair.folder_id)) {
      if (std::find(folder->unsynced.begin(), folder->unsynced.end(), pair.relative) == folder->unsynced.end())
        folder->unsynced.push_back(pair.relative);
    }
  }
  config.folders.push_back(SyncFolder{folder_id(new_root), new_root, *new_remote, {}});
  if (auto saved = save_config(config); !saved) return refuse(saved.error().render_plain());
  for (const Containing* pair : displaced) {
    if (auto moved = app.platform().trash->move_to_trash(pair->local_root, pair->relative); !moved) {
      logger("desktop")->warn("{} : copie non mise à la corbeille ({})",
                              engine::path_text(pair->local_root / pair->relative), moved.error().render_plain());
    }
  }
  start_sync(app);
  changes.unlock();
  if (make_tolvane) {
    // GIO keeps the icon through the desktop's metadata service, a D-Bus call that waits for its
    // answer: on a worker, never the main thread.
    app.spawn([&app, root = fs::path(engine::path_text(new_root))](std::stop_token) { apply_folder_icon(app, root); });
  }
  return view_answer(app);
}

CommandResult add_folder(App& app, const Caller&, const CommandArgs& args) {
  return add_sync_folder(app, args.text(0), args.boolean(1), args.text(2), args.boolean(3));
}

CommandResult setup_folder(App& app, const Caller&, const CommandArgs& args) {
  const auto& parent = args.optional_text(0);
  std::string local = parent ? *parent : engine::path_text(home_dir_or_dot());
  return add_sync_folder(app, local, true, "", false);
}

CommandResult pick_folder(App& app, const Caller&, const CommandArgs&) {
  auto chosen = app.platform().folder_dialog->choose_folder("Choisir un dossier");
  if (!chosen || chosen->empty()) return nullptr;
  return engine::path_text(*chosen);
}

std::expected<std::pair<ClientConfig, ApiClient>, std::string> signed_in_client() {
  auto config = load_config();
  if (!config) return refuse("ce poste n'est pas connecté");
  auto client = new_api_client(config->server, config->token);
  if (!client) return refuse(client.error().render_plain());
  return std::pair{std::move(*config), std::move(*client)};
}

CommandResult server_dirs(App&, const Caller&, const CommandArgs& args) {
  auto session = signed_in_client();
  if (!session) return std::unexpected(session.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto listed = fetch_tree_each(session->second, args.optional_text(0).value_or(""), false, [&](Entry&& entry) {
    if (entry.is_dir) out.push_back(nlohmann::ordered_json::parse(write_entry(entry)));
  });
  if (!listed) return refuse(listed.error().render_plain());
  return out;
}

CommandResult server_stats(App&, const Caller&, const CommandArgs& args) {
  auto session = signed_in_client();
  if (!session) return std::unexpected(session.error());
  std::uint64_t files = 0, bytes = 0;
  auto listed = fetch_tree_each(session->second, args.text(0), true, [&](Entry&& entry) {
    if (entry.is_dir) return;
    ++files;
    if (entry.size > 0) bytes += static_cast<std::uint64_t>(entry.size);
  });
  if (!listed) return refuse(listed.error().render_plain());
  return nlohmann::ordered_json::array({files, bytes});
}

CommandResult local_stats(App&, const Caller&, const CommandArgs& args) {
  try {
    auto [files, bytes] = count_local_files(args.text(0));
    return nlohmann::ordered_json::array({files, bytes});
  } catch (const std::exception&) {
    return nlohmann::ordered_json::array({0, 0});
  }
}

// The counting walk: one directory stream per folder, the file type from the listing where the
// system gives it, one metadata read per file (never following links).
struct LocalCount {
  std::uint64_t limit;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool full() const { return files >= limit; }

  void add(std::string_view name, std::uint64_t size) {
    if (is_builtin_ignored(name)) return;
    ++files;
    bytes += size;
  }

  void walk(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      ::close(dir_fd);
      return;
    }
    while (!full()) {
      dirent* item = ::readdir(dir);
      if (!item) break;
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = item->d_type;
      struct stat st{};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        int child = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child);
      } else if (type == DT_REG) {
        if (!have_stat && ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_size = 0;
        std::string text = utf8_lossy(name);
        add(text, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
      }
    }
    ::closedir(dir);
  }
};

std::string last_component_text(const fs::path& path) {
  fs::path name = path.filename();
  return engine::path_text(name.empty() ? path : name);
}

CommandResult set_synced(App& app, const Caller&, const CommandArgs& args) {
  const std::string& path = args.text(0);
  bool synced = args.boolean(1);
  if (auto refusal = refuse_page_path(path)) return refuse(*refusal);
  std::unique_lock changes(app.config_changes());
  auto loaded = load_config();
  if (!loaded) return refuse("ce poste n'est pas connecté");
  ClientConfig config = std::move(*loaded);
  auto match = find_sync_folder(config.folders, path);
  if (!match) return refuse("ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  const std::string& relative = match->relative;
  if (relative.empty()) {
    return refuse("pour ne plus synchroniser ce dossier, retirez-le dans les réglages (Dossiers synchronisés)");
  }
  if (!is_inner_relative_path(relative)) {
    return refuse("« " + relative + " » ne désigne pas un sous-dossier de ce dossier synchronisé");
  }

  if (synced) {
    if (SyncFolder* folder = find_folder(config.folders, match->folder.id)) {
      drop_path_and_children(folder->unsynced, relative);
    }
    if (auto saved = save_config(config); !saved) return refuse(saved.error().render_plain());
    // The restart outside the lock: one asked meanwhile by another request is folded into it.
    changes.unlock();
    start_sync(app);
    return "« " + relative + " » sera de nouveau synchronisé sur cet ordinateur.";
  }

  auto check = [&]() -> std::optional<std::string> {
    auto unsent = unsent_files(config, match->folder, relative);
    if (!unsent) return unsent.error();
    if (unsent->empty()) return std::nullopt;
    std::string named;
    for (std::size_t i = 0; i < unsent->size() && i < 5; ++i) {
      if (i) named += ", ";
      named += "« " + (*unsent)[i] + " »";
    }
    return std::to_string(unsent->size()) + " fichier(s) pas encore envoyé(s) au serveur, dont " + named +
           ". Synchronisez d'abord, puis réessayez.";
  };
  if (auto refusal = check()) return refuse(*refusal);
  stop_sync(app);
  // The engines are stopped: what was saved since the first check is seen now, before anything
  // moves to the Trash.
  if (auto refusal = check()) {
    start_sync(app);
    return refuse(*refusal);
  }
  if (SyncFolder* folder = find_folder(config.folders, match->folder.id)) {
    if (std::find(folder->unsynced.begin(), folder->unsynced.end(), relative) == folder->unsynced.end())
      folder->unsynced.push_back(relative);
  }
  auto saved = save_config(config);
  std::optional<std::string> move_error;
  if (saved && exists_within(match->folder.local, relative)) {
    if (auto moved = app.platform().trash->move_to_trash(match->folder.local, relative); !moved)
      move_error = moved.error().render_plain();
  }
  // The copy is in the Trash: the engines may start again, with or without this request.
  changes.unlock();
  start_sync(app);
  if (!saved) return refuse(saved.error().render_plain());
  if (move_error) {
    return "« " + relative + " » n'est plus synchronisé, mais le dossier local n'a pas pu être mis à la corbeille (" +
           *move_error + ") : vous pouvez le supprimer vous-même.";
  }
  return "« " + relative + " » est retiré de cet ordinateur (il reste sur le serveur, et dans la corbeille du système).";
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_local_files(const fs::path& root, std::uint64_t limit) {
  LocalCount count{limit};
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return {0, 0};
  if (S_ISREG(st.st_mode)) {
    count.add(last_component_text(root), st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) count.walk(fd);
  }
  return {count.files, count.bytes};
}

void drop_path_and_children(std::vector<std::string>& list, std::string_view path) {
  std::erase_if(list, [&](const std::string& entry) {
    return entry == path || (entry.size() > path.size() && entry.starts_with(path) && entry[path.size()] == '/');
  });
}

std::optional<std::string> refuse_page_path(std::string_view path) {
  // Cut at the system call, "a\0b" would act on "a".
  if (path.find('\0') != std::string_view::npos) return "chemin refusé : il contient un caractère nul";
  return std::nullopt;
}

bool is_inner_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

void register_folder_setup_commands(CommandBodies& bodies) {
  bodies.emplace("add_folder", add_folder);
  bodies.emplace("setup_folder", setup_folder);
  bodies.emplace("pick_folder", pick_folder);
  bodies.emplace("server_dirs", server_dirs);
  bodies.emplace("server_stats", server_stats);
  bodies.emplace("local_stats", local_stats);
  bodies.emplace("set_synced", set_synced);
}

void register_folder_commands(CommandBodies& bodies) {
  register_folder_setup_commands(bodies);
  register_exclusion_commands(bodies);
  register_conflict_commands(bodies);
  register_mirror_commands(bodies);
  register_opening_commands(bodies);
}

}  // namespace tolvane::desktop
