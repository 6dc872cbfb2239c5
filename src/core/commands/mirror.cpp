// The explorer's mirror view: one level of a synchronised folder, this computer's side beside
// the server's, each item judged against the pair's saved state and rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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
#include "tolvane/util/json.hpp"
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

// One side's items by name: a sorted vector, as they are read once and walked once.
template <class T>
using Listing = std::vector<std::pair<std::string, T>>;

// Sorts by name (byte order); of several items of one name, the last listed is kept.
template <class T>
void sort_listing(Listing<T>& items) {
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Servers list in order, names are unique: most listings are done at the first look.
  if (std::adjacent_find(items.begin(), items.end(), [](const auto& a, const auto& b) { return !(a.first < b.first); }) ==
      items.end())
    return;
  std::stable_sort(items.begin(), items.end(), by_name);
  auto out = items.begin();
  for (auto it = items.begin(); it != items.end();) {
    auto last = it;
    while (last + 1 != items.end() && last[1].first == it->first) ++last;
    if (out != last) *out = std::move(*last);
    ++out;
    it = last + 1;
  }
  items.erase(out, items.end());
}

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

Listing<LocalItem> list_local(const std::filesystem::path& root, std::string_view prefix) {
  Listing<LocalItem> out;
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
    out.emplace_back(std::move(name), LocalItem{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                                                engine::unix_millis(st.st_mtim)});
  }
  ::closedir(dir);
  sort_listing(out);
  return out;
}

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

// What the listing keeps of a server entry.
struct RemoteItem {
  bool is_dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> hash;
  std::optional<std::string> shared_by;
};

// The answer is written as text, as the page reads it: ten thousand items make a hundred thousand
// values, which a tree would allocate one by one and then write out all the same.
class AnswerText {
 public:
  explicit AnswerText(std::size_t items) { out_.reserve(512 + items * 256); }
  AnswerText& raw(std::string_view text) {
    out_.append(text);
    return *this;
  }
  AnswerText& text(std::string_view bytes) {
    json::append_text(out_, bytes);
    return *this;
  }
  AnswerText& text_or_null(const std::optional<std::string>& bytes) { return bytes ? text(*bytes) : raw("null"); }
  AnswerText& number(std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
  }
  AnswerText& boolean(bool value) { return raw(value ? "true" : "false"); }
  // One side of an item: its size and time, or null where the item is not.
  AnswerText& side(const LocalItem* item) { return item ? sizes(item->size, item->mtime_ms) : raw("null"); }
  AnswerText& side(const RemoteItem* item) { return item ? sizes(item->size, item->mtime) : raw("null"); }
  std::string take() { return std::move(out_); }

 private:
  AnswerText& sizes(std::int64_t size, std::int64_t mtime_ms) {
    return raw("{\"size\":").number(size).raw(",\"mtime_ms\":").number(mtime_ms).raw("}");
  }

  std::string out_;
};

struct Item {
  std::string_view name;  // a key of the local or the server listing, which outlive the items
  std::string rel;
  bool is_dir = false;
  const LocalItem* local = nullptr;
  const RemoteItem* remote = nullptr;
  const engine::Base* base = nullptr;  // the saved state of a file of that path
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
  const engine::Base* base = item.base;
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
  if (auto refusal = refuse_page_path(path)) return refuse(*refusal);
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
  Listing<RemoteItem> remote;
  auto listed = fetch_tree_each(engine.client, engine::join_remote(engine.remote_root, prefix), false,
                                [&](Entry&& entry) {
                                  remote.emplace_back(std::move(entry.name),
                                                      RemoteItem{entry.is_dir, entry.size, entry.mtime,
                                                                 std::move(entry.hash), std::move(entry.shared_by)});
                                });
  // A later entry of a name replaces an earlier one.
  sort_listing(remote);
  Listing<LocalItem> local = listed_here.get();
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
  // The saved paths read are this level's: they share its prefix, so they come in the items' order.
  auto saved_file = state.files.begin();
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
    while (saved_file != state.files.end() && saved_file->first < item.rel) ++saved_file;
    if (saved_file != state.files.end() && saved_file->first == item.rel) item.base = &saved_file->second;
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

  bool unsynced = !prefix.empty() && is_under_unsynced(rules, prefix);
  AnswerText out(items.size());
  out.raw("{\"path\":").text(prefix);
  out.raw(",\"remote_root\":").text(engine.remote_root);
  out.raw(",\"local_root\":").text(engine::path_text(engine.local_root));
  out.raw(",\"unsynced\":").boolean(unsynced);
  out.raw(",\"items\":[");
  bool first = true;
  for (const Item* item : order) {
    out.raw(first ? "{\"name\":" : ",{\"name\":").text(item->name);
    first = false;
    out.raw(",\"path\":").text(item->rel);
    out.raw(",\"is_dir\":").boolean(item->is_dir);
    out.raw(",\"local\":").side(item->local);
    out.raw(",\"remote\":").side(item->remote);
    out.raw(",\"status\":").text(item->status);
    out.raw(",\"shared_by\":");
    if (item->remote)
      out.text_or_null(item->remote->shared_by);
    else
      out.raw("null");
    out.raw(",\"rule\":").text_or_null(item->rule);
    out.raw(",\"rule_label\":").text_or_null(item->rule_label);
    out.raw("}");
  }
  out.raw("]}");
  return Answer::written(out.take());
}

}  // namespace

void register_mirror_commands(CommandBodies& bodies) { bodies.emplace("mirror_list", mirror_list); }

}  // namespace tolvane::desktop
