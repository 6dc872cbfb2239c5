#pragma once
// The files a scan found, by key, in a compact sorted list.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/util/text_blocks.hpp"

namespace tolvane::engine {

struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const LocalFile&) const = default;
};

// The files of a scan, by relative path, in byte order of the paths (found by binary search), and
// read-only once built. A scan holds tens of thousands of them: the paths' bytes are kept in a
// few large blocks rather than in one allocation each, next to 24 bytes per file.
class LocalFiles {
 public:
  class Item {
   public:
    std::string_view key() const { return TextBlocks::text_at(key_); }
    LocalFile file;

   private:
    friend class LocalFiles;
    Item(const char* key, const LocalFile& f) : file(f), key_(key) {}
    const char* key_;  // in the blocks
  };
  using const_iterator = std::vector<Item>::const_iterator;

  // Collects files in any order, then sorts them by key (the keys must be distinct).
  class Builder {
   public:
    void add(std::string_view key, const LocalFile& file);
    void sort();
    std::size_t size() const { return items_.size(); }

   private:
    friend class LocalFiles;
    std::vector<Item> items_;
    TextBlocks keys_;
  };

  LocalFiles() = default;
  // Where two entries have one key, the later one is kept.
  LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> files);
  LocalFiles(const LocalFiles& other);
  LocalFiles& operator=(const LocalFiles& other);
  LocalFiles(LocalFiles&&) noexcept = default;
  LocalFiles& operator=(LocalFiles&&) noexcept = default;

  // The union of sorted builders whose keys are all distinct (the builders are emptied).
  static LocalFiles merge(std::span<Builder> parts);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // The file at `key`, or null.
  const LocalFile* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The file at `key`; throws std::out_of_range when there is none.
  const LocalFile& at(std::string_view key) const;

  // Tells, for keys asked in ascending byte order, whether the files hold them: one walk over
  // the files for all the questions, no search per key.
  class InOrder {
   public:
    explicit InOrder(const LocalFiles& files) : it_(files.begin()), end_(files.end()) {}
    bool contains(std::string_view key) {
      while (it_ != end_ && it_->key() < key) ++it_;
      return it_ != end_ && it_->key() == key;
    }

   private:
    const_iterator it_, end_;
  };

 private:
  std::vector<Item> items_;
  TextBlocks keys_;
};

}  // namespace tolvane::engine
