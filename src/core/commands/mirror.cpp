// The explorer's mirror view: one level of a synchronised folder, this computer's side beside
// the server's, each item judged against the pair's saved state and rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <system_error>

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
#include "tolvane/engine/state_file.hpp"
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

using Ordered = nlohmann::ordered_json;

// An object filled key by key in its documented order: each key is new, so none is searched for
// (ten thousand items make a hundred thousand keys).
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t keys) : value_(Ordered::value_t::object) {
    value_.get_ref<Ordered::object_t&>().reserve(keys);
  }
  ObjectBuilder& add(std::string key, Ordered value) {
    value_.get_ref<Ordered::object_t&>().emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Ordered take() { return std::move(value_); }

 private:
  Ordered value_;
};

Ordered side(std::int64_t size, std::int64_t mtime_ms) { return ObjectBuilder(2).add("size", size).add("mtime_ms", mtime_ms).take(); }

Ordered text_or_null(const std::optional<std::string>& text) { return text ? Ordered(utf8_lossy(*text)) : Ordered(nullptr); }

// The saved paths one level lists: those directly inside `prefix` ("" for the pair's root).
bool directly_inside(std::string_view path, std::string_view prefix) {
  if (!prefix.empty()) {
    if (path.size() <= prefix.size() + 1 || !path.starts_with(prefix) || path[prefix.size()] != '/') return false;
    path.remove_prefix(prefix.size() + 1);
  }
  return !path.empty() && path.find('/') == std::string_view::npos;
}

// Runs `work` on a thread of its own when one can be had, else when its result is asked for.
template <class F>
auto beside(F work) {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// The name lowered, when lowering changes it (most names are sorted as they are, without a copy).
std::optional<std::string> lowered(std::string_view name) {
  // Plain ASCII lowers byte by byte, as Unicode lowers it; other names go through Unicode's rules.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
  if (out == name) return std::nullopt;
  return out;
}

// A text for the answer: moved when it is valid UTF-8 already (names read from the disk were
// made so, the server's were checked by the reader), else with U+FFFD in place of bad bytes.
Ordered text_value(std::string&& text) {
  if (is_valid_utf8(text)) return Ordered(std::move(text));
  return Ordered(utf8_lossy(text));
}

// What the listing keeps of a server entry.
struct RemoteItem {
  bool is_dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> hash;
  std::optional<std::string> shared_by;
};

struct Item {
  std::string_view name;  // a key of the local or the server listing, which outlive the items
  std::string rel;
  bool is_dir = false;
  const LocalItem* local = nullptr;
  const RemoteItem* remote = nullptr;
  std::string_view status;
  std::optional<std::string> rule;
  std::optional<std::string> rule_label;
  std::optional<std::string> lowered;  // only when lowering changes the name
  std::string_view sort_key() const { return lowered ? std::string_view(*lowered) : name; }
};

// The exclusion test of one listing: the patterns are sorted by shape once, and the listed
// folder's own components are judged once, since every item shares them.
class LevelExcludes {
 public:
  LevelExcludes(const ExcludeRules& rules, std::string_view prefix)
      : rules_(rules), matcher_(rules), prefix_excluded_(!prefix.empty() && components_excluded(prefix)) {}

  // is_excluded of the item's path, once the unsynced paths have been ruled out.
  bool excluded(std::string_view name, std::string_view rel) const {
    if (prefix_excluded_) return true;
    if (name.find('/') != std::string_view::npos) return is_excluded(rules_, rel);
    return matcher_.excluded(name);
  }

 private:
  bool components_excluded(std::string_view path) const {
    std::size_t at = 0;
    for (;;) {
      std::size_t slash = path.find('/', at);
      if (matcher_.excluded(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at)))
        return true;
      if (slash == std::string_view::npos) return false;
      at = slash + 1;
    }
  }

  const ExcludeRules& rules_;
  ExcludeMatcher matcher_;
  bool prefix_excluded_;
};

std::string_view judge(const Item& item, const ExcludeRules& rules, const LevelExcludes& excludes,
                  const engine::State& state, std::optional<std::string>& rule) {
  if (is_under_unsynced(rules, item.rel)) return "unsynced";
  if (excludes.excluded(item.name, item.rel)) {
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
  const RemoteItem* r = item.remote;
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
  // The state file is read below, beside the two listings: it is the longest of the three.
  engine::EngineOptions options;
  options.read_state = false;
  auto opened = engine::open_engine(*config, match->folder, std::move(options));
  if (!opened) return refuse(opened.error().render_plain());
  const engine::Engine& engine = *opened;
  std::string prefix(trim_slashes(match->relative));
  if (!prefix.empty() && !is_inner_relative_path(prefix)) {
    return refuse("« " + prefix + " » ne désigne pas un dossier de ce dossier synchronisé");
  }
  ExcludeRules rules = make_exclude_rules(config->excludes, match->folder.unsynced);
  const LevelExcludes excludes(rules, prefix);

  // Only this level's saved paths are looked up: the others are read and checked, not kept.
  auto saved = beside([&] {
    return engine::load_state_where(engine.state_path, [&](std::string_view path) { return directly_inside(path, prefix); });
  });
  auto listed_here = beside([&] { return list_local(engine.local_root, prefix); });
  std::map<std::string, RemoteItem> remote;
  auto listed = fetch_tree_each(engine.client, engine::join_remote(engine.remote_root, prefix), false,
                                [&](Entry&& entry) {
                                  RemoteItem item{entry.is_dir, entry.size, entry.mtime, std::move(entry.hash),
                                                  std::move(entry.shared_by)};
                                  // Names listed in order go at the end without a search; a later
                                  // entry of the same name replaces the earlier one.
                                  if (remote.empty() || remote.rbegin()->first < entry.name)
                                    remote.emplace_hint(remote.end(), std::move(entry.name), std::move(item));
                                  else
                                    remote.insert_or_assign(std::move(entry.name), std::move(item));
                                });
  std::map<std::string, LocalItem> local = listed_here.get();
  const engine::State state = saved.get();
  if (!listed) {
    const ApiError* api = listed.error().api_error();
    if (!api || api->status != 404) return refuse(listed.error().render_plain());
    remote.clear();
  }

  // Each item is made in place: its views of its own texts stay valid.
  std::vector<Item> items;
  items.reserve(local.size() + remote.size());
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    Item& item = items.emplace_back();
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
    if (prefix.empty()) {
      item.rel = item.name;
    } else {
      item.rel.reserve(prefix.size() + 1 + item.name.size());
      item.rel.append(prefix).append(1, '/').append(item.name);
    }
    item.status = judge(item, rules, excludes, state, item.rule);
    if (item.rule) item.rule_label = exclude_label(*item.rule);
    item.lowered = lowered(item.name);
  }
  // The items stay where they are: their order is sorted by pointer.
  std::vector<Item*> order;
  order.reserve(items.size());
  for (auto& item : items) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) {
    if (a->is_dir != b->is_dir) return a->is_dir;
    return a->sort_key() < b->sort_key();
  });

  for (Item* sorted : order) {
    Item& item = *sorted;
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

  Ordered out_items = Ordered::array();
  out_items.get_ref<Ordered::array_t&>().reserve(items.size());
  for (Item* sorted : order) {
    Item& item = *sorted;
    out_items.push_back(
        ObjectBuilder(9)
            .add("name", text_value(std::string(item.name)))
            .add("path", text_value(std::move(item.rel)))
            .add("is_dir", item.is_dir)
            .add("local", item.local ? side(item.local->size, item.local->mtime_ms) : Ordered(nullptr))
            .add("remote", item.remote ? side(item.remote->size, item.remote->mtime) : Ordered(nullptr))
            .add("status", std::string(item.status))
            .add("shared_by", item.remote ? text_or_null(item.remote->shared_by) : Ordered(nullptr))
            .add("rule", text_or_null(item.rule))
            .add("rule_label", text_or_null(item.rule_label))
            .take());
  }
  bool unsynced = !prefix.empty() && is_under_unsynced(rules, prefix);
  return ObjectBuilder(5)
      .add("path", utf8_lossy(prefix))
      .add("remote_root", utf8_lossy(engine.remote_root))
      .add("local_root", engine::path_text(engine.local_root))
      .add("unsynced", unsynced)
      .add("items", std::move(out_items))
      .take();
}

}  // namespace

void register_mirror_commands(CommandBodies& bodies) { bodies.emplace("mirror_list", mirror_list); }

}  // namespace tolvane::desktop
