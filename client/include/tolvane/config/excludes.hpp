#pragma once
// The default exclusion patterns and the French label shown for each pattern.
#include <array>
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

}  // namespace tolvane
