#pragma once
// What a synchronised folder leaves out, in one place: the default exclusion patterns with the
// French label shown for each, the rules of one folder (the configuration's patterns and the
// folder's unsynced paths) and how a name or a relative path is matched against them. The scan,
// the file watcher, the pass and the program's commands all judge paths through these.
//
// Everything here is pure (no file system, no shared state): any thread.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr std::array<std::string_view, 19> DEFAULT_EXCLUDES = {
    "node_modules", ".git",   ".svn",  ".hg",    ".next",  ".nuxt",        ".venv",
    "venv",         "__pycache__", ".gradle", ".idea", ".dart_tool", "Pods", "target",
    "*.tmp",        "*.swp",  "*.crdownload", "*.part", "*.textClipping",
};

// A new list holding DEFAULT_EXCLUDES in order.
std::vector<std::string> default_excludes();

// The label of a pattern ("Environnements Python", "Fichiers .log", "Règle personnelle", ...).
std::string exclude_label(std::string_view pattern);

// What the scan, the watcher and the pass of one folder leave out.
struct ExcludeRules {
  // The configuration's exclusion patterns, matched against single path components.
  std::vector<std::string> patterns;
  // Paths relative to the folder that this computer leaves out (each covers what lies below it).
  std::vector<std::string> unsynced_paths;
};

// Each entry trimmed of Unicode white space and then of "/" at both ends; empty ones dropped.
std::vector<std::string> collect_patterns(std::span<const std::string> entries);
// Rules from the configuration's patterns and a pair's unsynced list, both through collect_patterns.
ExcludeRules make_exclude_rules(std::span<const std::string> excludes, std::span<const std::string> unsynced);

// System clutter, office lock files and our own temporary downloads (case-sensitive).
bool is_builtin_ignored(std::string_view component);
// Whole-name match of one component: "*" any run, "?" one Unicode character, nothing else special.
bool glob_match(std::string_view pattern, std::string_view name);
// One component against the built-in names and every pattern.
bool is_excluded_component(const ExcludeRules& rules, std::string_view component);
// The relative path is one of the unsynced paths or lies below one.
bool is_under_unsynced(const ExcludeRules& rules, std::string_view relative_path);
// A relative path: a component is ignored or matched, or the path is (under) an unsynced path.
bool is_excluded(const ExcludeRules& rules, std::string_view relative_path);

// The same test as is_excluded_component, for walks that ask it of every name: the patterns are
// sorted by shape once, so that each name costs a few length and byte comparisons rather than a
// general match per pattern. It points into the rules, which must outlive it and not change.
class ExcludeMatcher {
 public:
  explicit ExcludeMatcher(const ExcludeRules& rules);
  bool excluded(std::string_view component) const;

 private:
  std::vector<std::string_view> exact_, suffix_, prefix_, general_;
};

}  // namespace tolvane
