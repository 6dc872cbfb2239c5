/*
 * Builds and searches the sorted file list. Builders gather items and their key bytes, merge joins
 * the sorted builders into one list, and find does a binary search on it. An item holds only a
 * pointer to its key, so items and the blocks behind them have to travel together.
 */
#include "engine/local/local_files.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>

namespace tolvane::engine {

namespace {

bool key_less(const LocalFiles::Item& a, const LocalFiles::Item& b) { return a.key() < b.key(); }

}  // namespace

void LocalFiles::Builder::add(std::string_view key, const LocalFile& file) {
  items_.push_back(Item(keys_.store(key), file));
}

void LocalFiles::Builder::sort() { std::sort(items_.begin(), items_.end(), key_less); }

LocalFiles::LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> files) {
  std::map<std::string_view, LocalFile> sorted;
  for (const auto& [key, file] : files) sorted.insert_or_assign(key, file);
  // The map already iterates in key order, so the builder meets merge's precondition without a
  // call to sort().
  Builder b;
  for (const auto& [key, file] : sorted) b.add(key, file);
  *this = merge(std::span<Builder>(&b, 1));
}

// Stores each key again in new blocks: copying the items alone would leave their pointers aimed at
// the other list's blocks.
LocalFiles::LocalFiles(const LocalFiles& other) {
  Builder b;
  b.items_.reserve(other.size());
  for (const Item& item : other) b.add(item.key(), item.file);
  items_ = std::move(b.items_);
  keys_ = std::move(b.keys_);
}

LocalFiles& LocalFiles::operator=(const LocalFiles& other) {
  if (this != &other) *this = LocalFiles(other);
  return *this;
}

LocalFiles LocalFiles::merge(std::span<Builder> parts) {
  LocalFiles out;
  std::size_t total = 0;
  for (const Builder& b : parts) total += b.items_.size();
  out.items_.reserve(total);
  // Runs laid end to end, then merged two by two (the keys stay where they are).
  std::vector<std::size_t> ends;
  for (Builder& b : parts) {
    if (b.items_.empty()) continue;
    out.items_.insert(out.items_.end(), b.items_.begin(), b.items_.end());
    ends.push_back(out.items_.size());
    b.items_ = {};
    out.keys_.take_over(b.keys_);
  }
  // Each round halves the number of runs, rounding up. With ends {3, 5, 9}, the first merges [0,3)
  // with [3,5) and carries the last run over, giving {5, 9}; the second merges [0,5) with [5,9),
  // leaving {9}.
  while (ends.size() > 1) {
    std::vector<std::size_t> merged;
    for (std::size_t i = 0; i < ends.size(); i += 2) {
      if (i + 1 == ends.size()) {
        merged.push_back(ends[i]);
        break;
      }
      const std::size_t first = i == 0 ? 0 : ends[i - 1];
      std::inplace_merge(out.items_.begin() + static_cast<std::ptrdiff_t>(first),
                         out.items_.begin() + static_cast<std::ptrdiff_t>(ends[i]),
                         out.items_.begin() + static_cast<std::ptrdiff_t>(ends[i + 1]), key_less);
      merged.push_back(ends[i + 1]);
    }
    ends = std::move(merged);
  }
  return out;
}

const LocalFile* LocalFiles::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Item& item, std::string_view k) { return item.key() < k; });
  // lower_bound gives the first key not less than the one asked, which may be a different key.
  if (it == items_.end() || it->key() != key) return nullptr;
  return &it->file;
}

const LocalFile& LocalFiles::at(std::string_view key) const {
  const LocalFile* file = find(key);
  if (!file) throw std::out_of_range("fichier absent de l'analyse");
  return *file;
}

}  // namespace tolvane::engine
