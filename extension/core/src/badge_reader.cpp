/*
 * Keeps the decoded badge files of a state folder and tells which badge a path carries. A reload
 * has two steps: prepare() is const and gathers in a plan the removed files, the newly decoded
 * ones and the differences between old and new badges, then apply() installs that plan. The
 * differences are computed against the folders held at that moment, so a plan must be applied
 * before another one changes them. Look-ups choose the folder with the longest root above the
 * path, then search its map by relative path.
 */
#include "tolvane/finder/badge_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <set>

#include "tolvane/finder/badge_file.hpp"
#include "tolvane/finder/paths.hpp"
#include "tolvane/util/system_text.hpp"

namespace tolvane::finder {
namespace {

std::string describe_errno(int error) { return tolvane::system_text(error); }

// Modification time in nanoseconds plus inode: a new file renamed over the old one is noticed even
// when both carry the same time.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_ino)};
}

// Closes what it holds when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
struct Dir {
  DIR* dir = nullptr;
  ~Dir() {
    if (dir) ::closedir(dir);
  }
};

// The decoded content of a badge file, with the stamp of the version read; the French
// description of the failure otherwise.
std::expected<std::pair<BadgeFile, FileStamp>, std::string> load_badge_file(int dir_fd, const std::string& name,
                                                                            const DecodeOptions& options) {
  // Without O_NONBLOCK a named pipe put in the folder would hold the reload for ever.
  Fd file{::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(describe_errno(errno));
  struct stat st{};
  // Asks the open descriptor, not the name, so type, size and stamp belong to the file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("ce n'est pas un fichier ordinaire");
  // Refuses a large file before reading it; the chunk reader checks again on the bytes it really
  // gets.
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return std::unexpected(too_large_text(options.max_bytes));
  auto decoded = read_badge_file(file.fd, options);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The stamp dates from before the read, so a write that comes later and moves the time makes the
  // next reload decode the file again.
  return std::pair{std::move(*decoded), stamp_of(st)};
}

// Every path whose identifier differs between `before` and `after` (a path on one side only
// differs from anything), with its identifier in `after` ("" when absent there).
bool diff(const Folder& folder, const StatusMap& before, const StatusMap& after, ChangeList& out,
          const std::stop_token& stop) {
  // A map is kept by the list only when a change points into it: an old map with nothing
  // cleared is freed with its folder.
  std::optional<std::uint32_t> cleared, added;
  // The source is marked as cleared, so its entries are reported with an empty identifier instead
  // of their old one.
  auto clear = [&](std::size_t index) {
    if (!cleared) cleared = out.add_source(folder, before, true);
    out.add(*cleared, index);
  };
  auto add = [&](std::size_t index) {
    if (!added) added = out.add_source(folder, after, false);
    out.add(*added, index);
  };
  std::size_t i = 0, j = 0, steps = 0;
  // Merges two maps sorted by path, in one pass. From {a: x, b: y} to {b: z, c: x} it clears a,
  // reports b with z, then adds c.
  while (i < before.size() || j < after.size()) {
    // Once per 65536 steps. False means that the list is incomplete and must not be used.
    if ((++steps & 0xffff) == 0 && stop.stop_requested()) return false;
    // When `after` is used up, the loop condition guarantees that `before` still has an entry;
    // testing this first avoids reading past either end.
    if (j == after.size() || (i < before.size() && before[i].path < after[j].path)) {
      clear(i++);
    } else if (i == before.size() || after[j].path < before[i].path) {
      add(j++);
    } else {
      if (before[i].identifier != after[j].identifier) add(j);
      ++i;
      ++j;
    }
  }
  return true;
}

// Adds a slash just where the root lacks one: "/srv" and "a" give "/srv/a", "/" and "a" give "/a".
std::string join_path(std::string_view root, std::string_view relative) {
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out += root;
  if (!root.ends_with('/')) out += '/';
  out += relative;
  return out;
}

// Whatever the plan already holds, apply() ignores it once it is marked.
ReloadPlan stopped(ReloadPlan plan) {
  plan.stopped = true;
  return plan;
}

}  // namespace

// A relative path is returned as it is, since realpath() would resolve it from the process's
// current folder. A path that cannot be resolved, such as a missing one, also comes back
// unchanged.
std::string resolve_links(const std::string& path) {
  if (!path.starts_with('/')) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Changes refer to the returned index and to an entry's index in the map, so no full path is built
// until one is asked for.
std::uint32_t ChangeList::add_source(const Folder& folder, const StatusMap& map, bool cleared) {
  sources_.push_back({folder.root, folder.resolved_root, map, cleared});
  return static_cast<std::uint32_t>(sources_.size() - 1);
}

ChangeList::Change ChangeList::operator[](std::size_t i) const {
  const Item& item = items_[i];
  const Source& source = sources_[item.source];
  auto entry = source.map[item.index];
  return {join_path(source.root, entry.path), source.cleared ? std::string_view() : entry.identifier};
}

// Writes into the caller's string, so a loop over many changes can reuse its memory.
void ChangeList::resolved_path(std::size_t i, std::string& out) const {
  const Item& item = items_[i];
  const Source& source = sources_[item.source];
  std::string_view relative = source.map[item.index].path;
  out.assign(source.resolved_root);
  if (!out.ends_with('/')) out += '/';
  out += relative;
}

ReloadPlan BadgeReader::prepare(const std::string& state_dir, std::stop_token stop) const {
  ReloadPlan plan;
  Dir dir{::opendir(state_dir.c_str())};
  if (!dir.dir) {
    // Saved at once: building the texts below may change errno.
    int error = errno;
    plan.listing_failure = ReloadPlan::ListingFailure{
        "opendir « " + state_dir + " » : errno " + std::to_string(error), describe_errno(error) + " : " + state_dir};
    // Returned without removals, so a folder that cannot be listed leaves the known badges in
    // place.
    return plan;
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure; errno tells which, provided it is zero
  // before the call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.dir)) {
    if (is_badge_file_name(entry->d_name)) names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) {
    int error = errno;
    plan.listing_failure = ReloadPlan::ListingFailure{
        "readdir « " + state_dir + " » : errno " + std::to_string(error), describe_errno(error) + " : " + state_dir};
    return plan;
  }

  // Holds views into `names`, which must not change from here on.
  std::set<std::string_view> listed(names.begin(), names.end());
  for (const auto& [name, folder] : folders_) {
    if (listed.contains(name)) continue;
    plan.removed.push_back(name);
    // Compared with an empty map, so each path of the removed file is cleared.
    if (!diff(folder, folder.statuses, StatusMap(), plan.changes, stop)) return stopped(std::move(plan));
  }

  // Belongs to `dir` and is closed with it.
  int dir_fd = ::dirfd(dir.dir);
  std::size_t decoded_bytes = 0;
  for (const std::string& name : names) {
    if (stop.stop_requested()) return stopped(std::move(plan));
    struct stat st{};
    // Gone since the listing, or unreadable attributes: left for a later reload.
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
    auto current = folders_.find(name);
    // Same time and inode as the version held: nothing to decode.
    if (current != folders_.end() && current->second.modified == stamp_of(st)) continue;

    DecodeOptions options;
    options.max_bytes = limits_.file_bytes;
    // The files decoded in one reload share the budget: with a limit of 100 and 30 already taken,
    // the next may take 70. The minimum keeps the unsigned subtraction from wrapping.
    options.map_budget = limits_.decoded_bytes - std::min(decoded_bytes, limits_.decoded_bytes);
    options.stop = stop;
    auto decoded = load_badge_file(dir_fd, name, options);
    // Comes before the error test, because an interrupted decode also returns an error and would
    // be logged as an unreadable file.
    if (stop.stop_requested()) return stopped(std::move(plan));
    if (!decoded) {
      // The entry stays as it was, stamp included, so that the next reload tries again.
      plan.lines.push_back({LogLine::Level::Error, "état illisible (" + name + ") : " + decoded.error()});
      continue;
    }
    BadgeFile& file = decoded->first;
    decoded_bytes += file.files.bytes();

    std::string root = normalize_path(file.root);
    // Must come before `root` is moved into the folder.
    std::string resolved = resolve_links(root);
    Folder folder{std::move(root), std::move(resolved), std::move(file.root), std::move(file.files), decoded->second};
    bool complete = true;
    // With the same root, the differences are enough; with another one the old paths are cleared
    // first, then the new ones added.
    if (current != folders_.end() && current->second.root == folder.root) {
      complete = diff(folder, current->second.statuses, folder.statuses, plan.changes, stop);
    } else {
      // A file that now names another root leaves no badge behind under the old one.
      if (current != folders_.end()) complete = diff(current->second, current->second.statuses, StatusMap(), plan.changes, stop);
      complete = complete && diff(folder, StatusMap(), folder.statuses, plan.changes, stop);
    }
    if (!complete) return stopped(std::move(plan));
    plan.lines.push_back({LogLine::Level::Default, "état chargé : " + std::to_string(folder.statuses.size()) +
                                                       " élément(s) sous " + folder.root_text});
    plan.read.push_back({name, std::move(folder)});
  }
  return plan;
}

ReloadResult BadgeReader::apply(ReloadPlan plan) {
  ReloadResult result;
  // Nothing is touched, not even the remembered error, so a later reload starts from the same
  // state.
  if (plan.stopped) return result;
  if (plan.listing_failure) {
    // Logged once per distinct failure, also across successful listings in between.
    if (plan.listing_failure->full != last_error_) {
      last_error_ = std::move(plan.listing_failure->full);
      result.log.push_back({LogLine::Level::Error, "lecture impossible : " + plan.listing_failure->description});
    }
    return result;
  }
  // Removed names were not in the listing and read ones were, so the two steps cannot undo each
  // other.
  for (const std::string& name : plan.removed) folders_.erase(name);
  for (ReloadPlan::Read& read : plan.read) folders_.insert_or_assign(std::move(read.name), std::move(read.folder));
  result.log = std::move(plan.lines);
  result.changes = std::move(plan.changes);
  // Roots are given just when the set of folders was touched.
  if (!plan.removed.empty() || !plan.read.empty()) result.roots = roots();
  return result;
}

std::optional<BadgeReader::Match> BadgeReader::lookup(std::string_view path, std::string_view resolved) const {
  // The resolved path is tried if the path as given lies under no folder.
  for (std::string_view candidate : {path, resolved}) {
    if (candidate.empty()) continue;
    std::string item = normalize_path(candidate);
    const Folder* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [name, folder] : folders_) {
      for (const std::string* root : {&folder.root, &folder.resolved_root}) {
        // A root that is not an absolute path is under no item the file manager shows.
        if (!root->starts_with('/')) continue;
        // The slash after the root is required: "/srv/a" covers "/srv/a/b" but not "/srv/ab".
        bool under = item == *root || (item.size() > root->size() && item.starts_with(*root) && item[root->size()] == '/');
        // The deepest root wins: with "/srv" and "/srv/a", the item "/srv/a/x" belongs to the
        // second and its relative path is "x". At equal length the first folder met stays.
        if (under && (!best || root->size() > best_length)) {
          best = &folder;
          best_length = root->size();
        }
      }
    }
    if (!best) continue;
    std::string_view relative = std::string_view(item).substr(best_length);
    while (relative.starts_with('/')) relative.remove_prefix(1);
    while (relative.ends_with('/')) relative.remove_suffix(1);
    // The match points into folders_, so it must be used before the next apply().
    return Match{best, std::string(relative)};
  }
  return std::nullopt;
}

// Nothing means outside the known folders or a root itself; an empty text means inside a folder
// but without a badge. The text is a view into the folder's map.
std::optional<std::string_view> BadgeReader::badge(std::string_view path, std::string_view resolved) const {
  auto match = lookup(path, resolved);
  if (!match || match->relative.empty()) return std::nullopt;
  return match->folder->statuses.find(match->relative).value_or("");
}

std::vector<std::string> BadgeReader::roots() const {
  std::vector<std::string> out;
  for (const auto& [name, folder] : folders_) out.push_back(folder.root);
  // Two badge files may name the same root; unique() drops neighbours only, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tolvane::finder
