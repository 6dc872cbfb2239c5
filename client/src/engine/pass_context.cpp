#include "engine/pass_context.hpp"

namespace tolvane::engine {

bool equals_or_under(std::string_view path, std::string_view dir) {
  return path == dir || lies_under(path, dir);
}

bool lies_under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

}  // namespace tolvane::engine
