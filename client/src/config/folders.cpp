/*
 * Manages pairs of a local folder and a server folder: it names them, finds them, refuses a new
 * pair that overlaps an old one, and turns server paths into paths relative to a pair. Comparisons
 * respect name boundaries, so "a/bc" does not count as inside "a/b". A server folder that is empty
 * once its outer slashes are trimmed stands for the whole space.
 */
#include "tolvane/config/folders.hpp"

#include "tolvane/blake3.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane {

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Resolves symbolic links, so two routes to one existing folder compare equal. A path that cannot
// be resolved, such as one that does not exist yet, is compared as given.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

// The components of a path that carry meaning: repeated and trailing separators and "." in the
// middle say nothing, so "/a/b/" and "/a/./b" name the same components as "/a/b".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

// True when `inner` is `outer` or lies below it, comparing whole components.
bool lies_in(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

}  // namespace

// The id keeps 12 hexadecimal digits, or 48 bits, of the hash. It depends on the path as spelled,
// since links are not resolved here.
std::string folder_id(const std::filesystem::path& local) {
  return blake3_hex(utf8_lossy(local.native())).substr(0, 12);
}

// The pointer leads into the caller's vector and dangles once that vector reallocates. An unknown
// id gives null.
const SyncFolder* find_folder(const std::vector<SyncFolder>& folders, std::string_view id) {
  for (const auto& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

SyncFolder* find_folder(std::vector<SyncFolder>& folders, std::string_view id) {
  for (auto& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

std::optional<std::string> check_folder_overlap(const std::vector<SyncFolder>& folders,
                                                const std::filesystem::path& local, std::string_view remote) {
  const auto new_local = components(canonical_or_same(local));
  const std::string_view s = trim_slashes(remote);
  for (const auto& p : folders) {
    const auto old_local = components(canonical_or_same(p.local));
    if (lies_in(new_local, old_local) || lies_in(old_local, new_local))
      return "ce dossier chevauche « " + utf8_lossy(p.local.native()) + " », déjà synchronisé";

    const std::string_view r = trim_slashes(p.remote);
    // Strictly inside a configured server folder: the front end leaves that part out of the
    // configured pair instead.
    if (!r.empty() && s != r && s.starts_with(r) && s.size() > r.size() && s[r.size()] == '/') continue;
    // Inside a pair that covers the whole space.
    if (r.empty() && !s.empty()) continue;
    // With a configured "Docs/Work", a new "Docs" is refused because "/" follows the shared
    // prefix; a new "Doc" is not, because "s" follows. The opposite nesting was let through above.
    const bool contains_old = r.starts_with(s) && r.size() > s.size() && r[s.size()] == '/';
    if (s == r || s.empty() || contains_old) {
      const std::string what = s.empty() && r.empty() ? "tout votre espace" : "« " + std::string(r) + " »";
      return "sur le serveur, ce dossier chevauche " + what + ", déjà synchronisé sur cet ordinateur";
    }
  }
  return std::nullopt;
}

// Expects server_path without outer slashes, as folders_containing passes it. For the remote
// "/Docs/", "Docs/a/b.txt" gives "a/b.txt", while "Docs" itself gives nothing.
std::optional<FolderRelativePath> folder_relative_path(const SyncFolder& folder, std::string_view server_path) {
  const std::string_view r = trim_slashes(folder.remote);
  std::string_view rel;
  if (r.empty()) {
    rel = server_path;
  } else if (server_path.size() > r.size() && server_path.starts_with(r) && server_path[r.size()] == '/') {
    rel = server_path.substr(r.size() + 1);
  } else {
    return std::nullopt;
  }
  if (rel.empty()) return std::nullopt;
  return FolderRelativePath{folder.id, std::string(rel)};
}

// Server folders may nest, so one path can yield several results: with "Docs" and "Docs/Work"
// configured, "Docs/Work/x" gives "Work/x" and "x", in the order of folders.
std::vector<FolderRelativePath> folders_containing(const std::vector<SyncFolder>& folders,
                                                   std::string_view server_path) {
  const std::string_view t = trim_slashes(server_path);
  std::vector<FolderRelativePath> out;
  for (const auto& f : folders)
    if (auto rel = folder_relative_path(f, t)) out.push_back(std::move(*rel));
  return out;
}

}  // namespace tolvane
