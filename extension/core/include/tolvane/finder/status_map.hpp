#pragma once
// The "files" map of one badge file: relative path -> badge identifier, sorted by path, with
// every text in one block. A badge file of a large folder holds hundreds of thousands of
// entries; one block and one array keep it small, quick to search and quick to free (the file
// manager's main loop frees the old map when a new one replaces it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::finder {

class StatusMap {
 public:
  struct Entry {
    std::string_view path;
    std::string_view identifier;
  };

  // Collects entries in any order; a path given twice keeps its last identifier.
  class Builder {
   public:
    void add(std::string_view path, std::string_view identifier);
    StatusMap finish() &&;

   private:
    std::string text_;
    std::vector<std::string> identifiers_;
    struct Item {
      std::uint32_t offset, length, identifier;
    };
    std::vector<Item> items_;
    bool sorted_ = true;
    friend class StatusMap;
  };

  StatusMap() = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Entry operator[](std::size_t i) const {
    const Item& item = items_[i];
    return {std::string_view(text_).substr(item.offset, item.length), identifiers_[item.identifier]};
  }
  std::optional<std::string_view> find(std::string_view path) const;

 private:
  using Item = Builder::Item;
  std::string_view key(const Item& item) const { return std::string_view(text_).substr(item.offset, item.length); }

  std::string text_;                      // every path, end to end
  std::vector<std::string> identifiers_;  // the distinct identifiers (four in practice)
  std::vector<Item> items_;               // sorted by path, no path twice
};

}  // namespace tolvane::finder
