#include "tolvane/finder/badge_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "tolvane/finder/badge_file.hpp"
#include "tolvane/finder/paths.hpp"

namespace tolvane::finder {
namespace {

std::string describe_errno(int error) {
  char buffer[256];
  // GNU strerror_r: the text may or may not be written into the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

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

// The whole content of a badge file, with the stamp of the version read; the French
// description of the failure otherwise.
std::expected<std::pair<std::string, FileStamp>, std::string> read_badge_file(int dir_fd, const std::string& name) {
  // Without O_NONBLOCK a named pipe put in the folder would hold the reload for ever.
  Fd file{::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(describe_errno(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("ce n'est pas un fichier ordinaire");
  auto too_large = [] {
    return std::unexpected("fichier trop volumineux (plus de " + std::to_string(kMaxBadgeFileBytes >> 20) + " Mio)");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBadgeFileBytes) return too_large();
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) {
      // The file grew while it was read: a writer that does not rename.
      if (text.size() > kMaxBadgeFileBytes) return too_large();
      text.resize(std::min(text.size() * 2, kMaxBadgeFileBytes + 1));
    }
    ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return std::pair{std::move(text), stamp_of(st)};
}

// Every path whose identifier differs between `before` and `after` (a path on one side only
// differs from anything), with its identifier in `after` ("" when absent there).
void diff(const StatusMap& before, const StatusMap& after, std::string_view root, ChangeList& out) {
  std::size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].path < after[j].path)) {
      out.add(root, before[i++].path, "");
    } else if (i == before.size() || after[j].path < before[i].path) {
      out.add(root, after[j].path, after[j].identifier);
      ++j;
    } else {
      if (before[i].identifier != after[j].identifier) out.add(root, after[j].path, after[j].identifier);
      ++i;
      ++j;
    }
  }
}

}  // namespace

void ChangeList::add(std::string_view root, std::string_view relative, std::string_view identifier) {
  std::size_t offset = text_.size();
  text_ += root;
  if (!root.ends_with('/')) text_ += '/';
  text_ += relative;
  std::size_t path_length = text_.size() - offset;
  text_ += identifier;
  items_.push_back({offset, static_cast<std::uint32_t>(path_length), static_cast<std::uint32_t>(identifier.size())});
}

ReloadPlan BadgeReader::prepare(const std::string& state_dir) const {
  ReloadPlan plan;
  Dir dir{::opendir(state_dir.c_str())};
  if (!dir.dir) {
    int error = errno;
    plan.listing_failure = ReloadPlan::ListingFailure{
        "opendir « " + state_dir + " » : errno " + std::to_string(error), describe_errno(error) + " : " + state_dir};
    return plan;
  }
  std::vector<std::string> names;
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

  std::set<std::string_view> listed(names.begin(), names.end());
  for (const auto& [name, folder] : folders_) {
    if (listed.contains(name)) continue;
    plan.removed.push_back(name);
    diff(folder.statuses, StatusMap(), folder.root, plan.changes);
  }

  int dir_fd = ::dirfd(dir.dir);
  for (const std::string& name : names) {
    struct stat st{};
    // Gone since the listing, or unreadable attributes: left for a later reload.
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
    auto current = folders_.find(name);
    if (current != folders_.end() && current->second.modified == stamp_of(st)) continue;

    auto content = read_badge_file(dir_fd, name);
    auto decoded = content ? decode_badge_file(content->first) : std::unexpected(content.error());
    if (!decoded) {
      // The entry stays as it was, stamp included, so that the next reload tries again.
      plan.lines.push_back({LogLine::Level::Error, "état illisible (" + name + ") : " + decoded.error()});
      continue;
    }

    Folder folder{normalize_path(decoded->root), std::move(decoded->root), std::move(decoded->files), content->second};
    if (current != folders_.end() && current->second.root == folder.root) {
      diff(current->second.statuses, folder.statuses, folder.root, plan.changes);
    } else {
      // A file that now names another root leaves no badge behind under the old one.
      if (current != folders_.end()) diff(current->second.statuses, StatusMap(), current->second.root, plan.changes);
      diff(StatusMap(), folder.statuses, folder.root, plan.changes);
    }
    plan.lines.push_back({LogLine::Level::Default, "état chargé : " + std::to_string(folder.statuses.size()) +
                                                       " élément(s) sous " + folder.root_text});
    plan.read.push_back({name, std::move(folder)});
  }
  return plan;
}

ReloadResult BadgeReader::apply(ReloadPlan plan) {
  ReloadResult result;
  if (plan.listing_failure) {
    // Logged once per distinct failure, also across successful listings in between.
    if (plan.listing_failure->full != last_error_) {
      last_error_ = std::move(plan.listing_failure->full);
      result.log.push_back({LogLine::Level::Error, "lecture impossible : " + plan.listing_failure->description});
    }
    return result;
  }
  for (const std::string& name : plan.removed) folders_.erase(name);
  for (ReloadPlan::Read& read : plan.read) folders_.insert_or_assign(std::move(read.name), std::move(read.folder));
  result.log = std::move(plan.lines);
  result.changes = std::move(plan.changes);
  if (!plan.removed.empty() || !plan.read.empty()) result.roots = roots();
  return result;
}

std::optional<BadgeReader::Match> BadgeReader::lookup(std::string_view path) const {
  std::string item = normalize_path(path);
  const Folder* best = nullptr;
  for (const auto& [name, folder] : folders_) {
    const std::string& root = folder.root;
    // A root that is not an absolute path is under no item the file manager shows.
    if (!root.starts_with('/')) continue;
    bool under = item == root || (item.size() > root.size() && item.starts_with(root) && item[root.size()] == '/');
    if (under && (!best || root.size() > best->root.size())) best = &folder;
  }
  if (!best) return std::nullopt;
  std::string_view relative = std::string_view(item).substr(best->root.size());
  while (relative.starts_with('/')) relative.remove_prefix(1);
  while (relative.ends_with('/')) relative.remove_suffix(1);
  return Match{best, std::string(relative)};
}

std::optional<std::string_view> BadgeReader::badge(std::string_view path) const {
  auto match = lookup(path);
  if (!match || match->relative.empty()) return std::nullopt;
  return match->folder->statuses.find(match->relative).value_or("");
}

std::vector<std::string> BadgeReader::roots() const {
  std::vector<std::string> out;
  for (const auto& [name, folder] : folders_) out.push_back(folder.root);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tolvane::finder
