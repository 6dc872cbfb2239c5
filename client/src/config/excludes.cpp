/*
 * Decides which names and paths are left out of syncing. make_exclude_rules cleans raw entries
 * into two lists: patterns for single names, and paths matched from the start of a relative path.
 * is_excluded splits a path at "/", puts each name through the built-in names and the patterns,
 * then checks the whole path against the second list. ExcludeMatcher answers the single-name
 * question from patterns sorted by shape beforehand, which keeps the general wildcard search for
 * the patterns that need it.
 */
#include "tolvane/config/excludes.hpp"

#include <algorithm>
#include <cstring>

#include "tolvane/util/utf8.hpp"

namespace tolvane {

std::vector<std::string> default_excludes() { return {DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end()}; }

// Compares the trimmed text with the table literally, without expanding wildcards. A pattern
// outside the table that starts with "*." keeps its dot: "*.log" gives "Fichiers .log".
std::string exclude_label(std::string_view pattern) {
  struct Label {
    std::string_view pattern;
    std::string_view label;
  };
  static constexpr Label kLabels[] = {
      {".git", "Historique de code des développeurs"},
      {".svn", "Historique de code des développeurs"},
      {".hg", "Historique de code des développeurs"},
      {"venv", "Environnements Python"},
      {".venv", "Environnements Python"},
      {"__pycache__", "Environnements Python"},
      {"Pods", "Fichiers de compilation des développeurs"},
      {".idea", "Fichiers de compilation des développeurs"},
      {"target", "Fichiers de compilation des développeurs"},
      {".gradle", "Fichiers de compilation des développeurs"},
      {".dart_tool", "Fichiers de compilation des développeurs"},
      {".next", "Fichiers générés de sites web"},
      {".nuxt", "Fichiers générés de sites web"},
      {"node_modules", "Dépendances de sites web"},
      {"*.tmp", "Fichiers temporaires"},
      {"*.swp", "Fichiers temporaires d'éditeur"},
      {"*.part", "Téléchargements en cours"},
      {"*.crdownload", "Téléchargements en cours"},
      // A Mac's clippings reach other computers through the server; the label names no program.
      {"*.textClipping", "Extraits de texte glissés-déposés"},
  };
  std::string_view p = trim_unicode_space(pattern);
  for (const auto& l : kLabels)
    if (l.pattern == p) return std::string(l.label);
  if (p.size() >= 2 && p.starts_with("*.")) return "Fichiers " + std::string(p.substr(1));
  return "Règle personnelle";
}

// ---- One folder's rules --------------------------------------------------------------------

std::vector<std::string> collect_patterns(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    // White space goes before the slashes, so " /build/ " becomes "build". Inner slashes stay, as
    // paths need them. An entry with nothing left is dropped, since an empty pattern would match
    // an empty name.
    std::string_view t = trim_unicode_space(entry);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

ExcludeRules make_exclude_rules(std::span<const std::string> excludes, std::span<const std::string> unsynced) {
  return ExcludeRules{collect_patterns(excludes), collect_patterns(unsynced)};
}

// Takes one name, not a path, and is case-sensitive. Both matchers ask it first, so user rules can
// add to these names but not bring one back.
bool is_builtin_ignored(std::string_view c) {
  return c == "Icon\r" || c == ".DS_Store" || c == "Thumbs.db" || c == ".localized" || c == "desktop.ini" ||
         c.starts_with("~$") || c.starts_with(".~lock.") || c.ends_with(".tolvane-part") || c.ends_with(".tmp");
}

namespace {

// Length of the character starting at s[i]: its UTF-8 sequence, or one byte when it is not one
// (callers pass valid text; a stray byte then counts as one character, as U+FFFD would).
inline std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text counts only the bytes left, which keeps
  // comparisons inside s.
  return std::min(n, s.size() - i);
}

}  // namespace

// Matches greedily and remembers only the latest "*", at first letting it absorb nothing. With
// "*.txt" and "a.b.txt", the first dot matches but "b" fails against "t"; the star then takes more
// characters until ".txt" fits at the end. "?" takes one whole UTF-8 character, and "*" also
// crosses "/".
bool glob_match(std::string_view p, std::string_view s) {
  // Plain names are the common case of user patterns ("node_modules", ".git").
  // The pass tests every saved path against every pattern: one plain loop, not a search per
  // character.
  if (std::none_of(p.begin(), p.end(), [](char c) { return c == '*' || c == '?'; })) return p == s;
  std::size_t pi = 0, si = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star = pi++;
        mark = si;
        continue;
      }
      std::size_t sl = char_len(s, si);
      if (pc == '?') {
        pi += char_len(p, pi);
        si += sl;
        continue;
      }
      std::size_t pl = char_len(p, pi);
      if (pl == sl && std::memcmp(p.data() + pi, s.data() + si, pl) == 0) {
        pi += pl;
        si += sl;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Let the last "*" absorb one more character and try again after it.
    pi = star + 1;
    mark += char_len(s, mark);
    si = mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, and trailing stars may stand for nothing. Other pattern left over means
  // failure: "a?" does not match "a".
  return pi == p.size();
}

bool is_excluded_component(const ExcludeRules& rules, std::string_view component) {
  if (is_builtin_ignored(component)) return true;
  for (const auto& pattern : rules.patterns)
    if (glob_match(pattern, component)) return true;
  return false;
}

// Sorts patterns by where their wildcards stand: "*.log" is kept as the suffix ".log", "build*" as
// the prefix "build", and "*a*" as a general pattern. A lone "*" becomes an empty suffix, which
// fits every name. The lists hold views into rules.patterns, so those strings must outlive the
// matcher unchanged.
ExcludeMatcher::ExcludeMatcher(const ExcludeRules& rules) {
  for (const auto& p : rules.patterns) {
    std::string_view v = p;
    auto wild = [](std::string_view t) { return t.find_first_of("*?") != std::string_view::npos; };
    if (!wild(v)) exact_.push_back(v);
    else if (v.front() == '*' && !wild(v.substr(1))) suffix_.push_back(v.substr(1));
    else if (v.back() == '*' && !wild(v.substr(0, v.size() - 1))) prefix_.push_back(v.substr(0, v.size() - 1));
    else general_.push_back(v);
  }
}

bool ExcludeMatcher::excluded(std::string_view c) const {
  if (is_builtin_ignored(c)) return true;
  for (auto e : exact_)
    if (e.size() == c.size() && e == c) return true;
  for (auto x : suffix_)
    if (c.ends_with(x)) return true;
  for (auto x : prefix_)
    if (c.starts_with(x)) return true;
  for (auto g : general_)
    if (glob_match(g, c)) return true;
  return false;
}

// The character after the prefix must be "/" or the end: "Photos" covers "Photos/a.jpg" but not
// "Photos2". The stored paths have no leading slash, so rel must not have one either.
bool is_under_unsynced(const ExcludeRules& rules, std::string_view rel) {
  for (const auto& u : rules.unsynced_paths)
    if (rel.starts_with(u) && (rel.size() == u.size() || rel[u.size()] == '/')) return true;
  return false;
}

bool is_excluded(const ExcludeRules& rules, std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view component = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_excluded_component(rules, component)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return is_under_unsynced(rules, rel);
}

}  // namespace tolvane
