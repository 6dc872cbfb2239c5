// The explorer's mirror view: one level of a synchronised folder, this computer's side beside
// the server's, each item judged against the pair's saved state and rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include <QString>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/folders.hpp"
#include "core/view.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/paths.hpp"
#include "tolvane/util/log.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace {

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

struct LocalItem {
  bool is_dir = false;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// Opens the listed folder one component at a time without following a link: a link inside the
// pair must not show what lies outside it. Answers -1 when any step cannot be opened.
int open_listed_folder(const std::filesystem::path& root, std::string_view prefix) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 0;
  while (fd >= 0 && !prefix.empty() && at <= prefix.size()) {
    std::size_t end = prefix.find('/', at);
    if (end == std::string_view::npos) end = prefix.size();
    std::string part(prefix.substr(at, end - at));
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    at = end + 1;
  }
  return fd;
}

std::map<std::string, LocalItem> list_local(const std::filesystem::path& root, std::string_view prefix) {
  std::map<std::string, LocalItem> out;
  int fd = open_listed_folder(root, prefix);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (dirent* item = ::readdir(dir)) {
    std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = utf8_lossy(raw);
    if (is_builtin_ignored(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.insert_or_assign(std::move(name), LocalItem{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                                                    engine::unix_millis(st.st_mtim)});
  }
  ::closedir(dir);
  return out;
}

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool under_any(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& u) { return under(path, u); });
}

nlohmann::ordered_json side(std::int64_t size, std::int64_t mtime_ms) { return {{"size", size}, {"mtime_ms", mtime_ms}}; }

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(utf8_lossy(*text)) : nlohmann::ordered_json(nullptr);
}

std::string lower(std::string_view name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
}

struct Item {
  std::string name;
  std::string rel;
  bool is_dir = false;
  const LocalItem* local = nullptr;
  const Entry* remote = nullptr;
  std::string status;
  std::optional<std::string> rule;
  std::optional<std::string> rule_label;
  std::string sort_key;
};

std::string judge(const Item& item, const ExcludeRules& rules, const engine::State& state,
                  std::optional<std::string>& rule) {
  if (under_any(item.rel, rules.unsynced_paths)) return "unsynced";
  if (is_excluded(rules, item.rel)) {
    std::string_view rel = item.rel;
    std::size_t at = 0;
    while (!rule && at <= rel.size()) {
      std::size_t end = rel.find('/', at);
      if (end == std::string_view::npos) end = rel.size();
      std::string_view component = rel.substr(at, end - at);
      for (const auto& pattern : rules.patterns) {
        if (glob_match(pattern, component)) {
          rule = pattern;
          break;
        }
      }
      at = end + 1;
    }
    return "excluded";
  }
  const LocalItem* l = item.local;
  const Entry* r = item.remote;
  if (item.is_dir) {
    bool known = state.dirs.contains(item.rel);
    if (l && r) return "dir";
    if (l) return known ? "delete_local" : "upload";
    return known ? "delete_remote" : "download";
  }
  auto found = state.files.find(item.rel);
  const engine::Base* base = found == state.files.end() ? nullptr : &found->second;
  if (l && r) {
    if (!base) return "pending";
    bool local_changed = static_cast<std::uint64_t>(l->size) != base->size || l->mtime_ms != base->mtime_ms;
    bool server_changed = !(r->hash && base->hash == *r->hash);
    if (!local_changed && !server_changed) return "synced";
    if (local_changed && !server_changed) return "upload";
    if (!local_changed) return "download";
    return "conflict";
  }
  if (l) return base ? "delete_local" : "upload";
  return base ? "delete_remote" : "download";
}

CommandResult mirror_list(App&, const Caller&, const CommandArgs& args) {
  const std::string& path = args.text(0);
  auto config = load_config();
  if (!config) return refuse("ce poste n'est pas connecté");
  auto match = find_sync_folder(config->folders, path);
  if (!match) return refuse("outside");
  logger("desktop")->debug("vue miroir : /{}", path);
  auto opened = engine::open_engine(*config, match->folder);
  if (!opened) return refuse(opened.error().render_plain());
  const engine::Engine& engine = *opened;
  std::string prefix(trim_slashes(match->relative));
  if (!prefix.empty() && !is_inner_relative_path(prefix)) {
    return refuse("« " + prefix + " » ne désigne pas un dossier de ce dossier synchronisé");
  }
  ExcludeRules rules = make_exclude_rules(config->excludes, match->folder.unsynced);

  std::map<std::string, LocalItem> local = list_local(engine.local_root, prefix);
  std::map<std::string, Entry> remote;
  auto listed = fetch_tree_each(engine.client, engine::join_remote(engine.remote_root, prefix), false,
                                [&](Entry&& entry) {
                                  std::string name = entry.name;
                                  remote.insert_or_assign(std::move(name), std::move(entry));
                                });
  if (!listed) {
    const ApiError* api = listed.error().api_error();
    if (!api || api->status != 404) return refuse(listed.error().render_plain());
    remote.clear();
  }

  std::vector<Item> items;
  items.reserve(local.size() + remote.size());
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    Item item;
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      item.name = l->first;
      item.local = &l->second;
      ++l;
    } else if (l == local.end() || r->first < l->first) {
      item.name = r->first;
      item.remote = &r->second;
      ++r;
    } else {
      item.name = l->first;
      item.local = &l->second;
      item.remote = &r->second;
      ++l;
      ++r;
    }
    item.is_dir = (item.local && item.local->is_dir) || (item.remote && item.remote->is_dir);
    item.rel = prefix.empty() ? item.name : prefix + "/" + item.name;
    item.status = judge(item, rules, engine.state, item.rule);
    if (item.rule) item.rule_label = exclude_label(*item.rule);
    item.sort_key = lower(item.name);
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;
  });

  for (auto& item : items) {
    if (item.status != "unsynced") continue;
    std::string server_path = engine::join_remote(match->folder.remote, item.rel);
    for (const auto& other : config->folders) {
      if (other.id == match->folder.id) continue;
      if (trim_slashes(other.remote) == server_path) {
        item.status = "other_folder";
        item.rule_label = engine::path_text(other.local);
        break;
      }
    }
  }

  nlohmann::ordered_json out_items = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    out_items.push_back({
        {"name", utf8_lossy(item.name)},
        {"path", utf8_lossy(item.rel)},
        {"is_dir", item.is_dir},
        {"local", item.local ? side(item.local->size, item.local->mtime_ms) : nlohmann::ordered_json(nullptr)},
        {"remote", item.remote ? side(item.remote->size, item.remote->mtime) : nlohmann::ordered_json(nullptr)},
        {"status", item.status},
        {"shared_by", item.remote ? text_or_null(item.remote->shared_by) : nlohmann::ordered_json(nullptr)},
        {"rule", text_or_null(item.rule)},
        {"rule_label", text_or_null(item.rule_label)},
    });
  }
  bool unsynced = !prefix.empty() && under_any(prefix, rules.unsynced_paths);
  return nlohmann::ordered_json{{"path", utf8_lossy(prefix)},
                        {"remote_root", utf8_lossy(engine.remote_root)},
                        {"local_root", engine::path_text(engine.local_root)},
                        {"unsynced", unsynced},
                        {"items", std::move(out_items)}};
}

}  // namespace

void register_mirror_commands(CommandBodies& bodies) { bodies.emplace("mirror_list", mirror_list); }

}  // namespace tolvane::desktop
