#pragma once
// Files as the desktop program writes them, for the tests of the extension. TempDir and
// ScopedEnv are the client library's test helpers.
#include <filesystem>
#include <fstream>
#include <string_view>

#include "test_support.hpp"

namespace tolvane::finder {

using tolvane::ScopedEnv;
using tolvane::TempDir;

// Writes a file whole, as the desktop program does: a temporary file renamed over the old one.
inline void replace_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace tolvane::finder
