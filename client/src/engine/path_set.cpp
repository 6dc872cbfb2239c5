#include "engine/path_set.hpp"

namespace tolvane::engine {

std::optional<PathSetItem> PathSetWalk::next() {
  const bool local = l_ != le_, remote = r_ != re_, base = b_ != be_;
  if (!local && !remote && !base) return std::nullopt;
  // The least of the sides' next paths, and which sides hold it: one three-way comparison per
  // side after the first (on a folder in step, all three hold the same path).
  bool take_local = local, take_remote = remote, take_base = base;
  std::string_view path = local ? l_->key() : remote ? r_->rel : b_->first;
  if (remote && local) {
    const int c = r_->rel.compare(path);
    if (c < 0) path = r_->rel, take_local = false;
    else if (c > 0) take_remote = false;
  }
  if (base && (local || remote)) {
    const int c = std::string_view(b_->first).compare(path);
    if (c < 0) path = b_->first, take_local = take_remote = false;
    else if (c > 0) take_base = false;
  }
  PathSetItem item{path};
  if (take_local) item.local = &(l_++)->file;
  if (take_remote) item.remote = &*r_++;
  if (take_base) item.base = &(b_++)->second;
  return item;
}

}  // namespace tolvane::engine
