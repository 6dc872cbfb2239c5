#include "tolvane/finder/status_map.hpp"

#include <algorithm>

namespace tolvane::finder {

void StatusMap::Builder::add(std::string_view path, std::string_view identifier) {
  std::uint32_t id = 0;
  while (id < identifiers_.size() && identifiers_[id] != identifier) ++id;
  if (id == identifiers_.size()) identifiers_.emplace_back(identifier);
  Item item{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(path.size()), id};
  if (sorted_ && !items_.empty()) {
    const Item& last = items_.back();
    sorted_ = std::string_view(text_).substr(last.offset, last.length) < path;
  }
  text_.append(path);
  items_.push_back(item);
}

StatusMap StatusMap::Builder::finish() && {
  StatusMap map;
  map.text_ = std::move(text_);
  map.identifiers_ = std::move(identifiers_);
  map.items_ = std::move(items_);
  if (!sorted_) {
    // The engine writes its keys sorted; anything else is sorted here, the last of equal paths
    // winning as it does in a JSON object read member by member.
    auto less = [&map](const Item& a, const Item& b) { return map.key(a) < map.key(b); };
    std::stable_sort(map.items_.begin(), map.items_.end(), less);
    std::vector<Item> unique;
    unique.reserve(map.items_.size());
    for (const Item& item : map.items_) {
      if (!unique.empty() && map.key(unique.back()) == map.key(item)) unique.back() = item;
      else unique.push_back(item);
    }
    map.items_ = std::move(unique);
  }
  map.items_.shrink_to_fit();
  return map;
}

std::optional<std::string_view> StatusMap::find(std::string_view path) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), path,
                             [this](const Item& item, std::string_view p) { return key(item) < p; });
  if (it == items_.end() || key(*it) != path) return std::nullopt;
  return identifiers_[it->identifier];
}

}  // namespace tolvane::finder
