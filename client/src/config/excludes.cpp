#include "tolvane/config/excludes.hpp"

#include "tolvane/util/utf8.hpp"

namespace tolvane {

std::vector<std::string> default_excludes() { return {DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end()}; }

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
      {"*.textClipping", "Extraits de texte du Finder"},
  };
  std::string_view p = trim_unicode_space(pattern);
  for (const auto& l : kLabels)
    if (l.pattern == p) return std::string(l.label);
  if (p.size() >= 2 && p.starts_with("*.")) return "Fichiers " + std::string(p.substr(1));
  return "Règle personnelle";
}

}  // namespace tolvane
