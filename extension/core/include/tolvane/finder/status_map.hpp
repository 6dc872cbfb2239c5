#pragma once
// The "files" map of one badge file: relative path -> badge identifier, sorted by path, with
// every text in one block. A badge file of a large folder holds hundreds of thousands of
// entries; one block and one array keep it small, quick to search and quick to free (the file
// manager's main loop frees the old map when a new one replaces it). Copies share the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvane::finder {

// A growable array of plain values kept with realloc: a large one is its own mapping, which
// the system grows and shrinks in place, so growing never holds the old and the new copy at once.
template <class T>
class PlainBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PlainBuffer() = default;
  ~PlainBuffer() { std::free(data_); }
  PlainBuffer(PlainBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PlainBuffer& operator=(PlainBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t count) {
    if (size_ + count > capacity_) grow(size_ + count);
    if (count) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }
  void resize(std::size_t count) {
    if (count > capacity_) grow(count);
    size_ = count;
  }
  void shrink_to_fit() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
      return;
    }
    if (void* smaller = std::realloc(data_, size_ * sizeof(T))) {
      data_ = static_cast<T*>(smaller);
      capacity_ = size_;
    }
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = std::max<std::size_t>({needed, capacity_ + capacity_ / 2, 16});
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

class StatusMap {
  struct Item {
    std::uint32_t offset, length, identifier;
  };
  struct Text {
    std::uint32_t offset, length;
  };
  // An identifier field with this bit set holds the length of an identifier written in the
  // text right after its path: beyond the first few distinct identifiers (four in practice),
  // each value is kept with its entry rather than looked up, so a file whose values are all
  // distinct costs its values' bytes and nothing more.
  static constexpr std::uint32_t kInline = 0x8000'0000;
  static constexpr std::size_t kMaxInterned = 256;

  struct Storage {
    PlainBuffer<char> paths;        // every path (and an inline identifier after it), end to end
    PlainBuffer<Item> items;        // sorted by path, no path twice
    PlainBuffer<char> identifier_text;
    PlainBuffer<Text> identifiers;  // the distinct identifiers (four in practice)
  };

 public:
  struct Entry {
    std::string_view path;
    std::string_view identifier;
  };

  // Collects entries in any order, in time linear in their size; a path given twice keeps its
  // last identifier. The map may take at most `budget` bytes: an entry beyond it is refused.
  class Builder {
   public:
    explicit Builder(std::size_t budget = std::numeric_limits<std::uint32_t>::max());
    // False when the entry would take the map beyond its budget; nothing is added then.
    bool add(std::string_view path, std::string_view identifier);
    // The bytes the map takes so far.
    std::size_t bytes() const;
    // Nothing when `stop` is requested before the entries are sorted.
    std::optional<StatusMap> finish(std::stop_token stop = {}) &&;

   private:
    // The identifier's index, or kInline once kMaxInterned identifiers are known.
    std::uint32_t intern(std::string_view identifier);
    std::string_view identifier_at(std::uint32_t id) const;

    std::unique_ptr<Storage> storage_ = std::make_unique<Storage>();
    struct Slot {
      std::uint32_t id;    // 1 + the identifier's index; 0 for an empty slot
      std::uint32_t hash;  // its hash, so that a probe and a growth read no text
    };
    PlainBuffer<Slot> slots_;  // open addressing over the identifiers
    std::size_t budget_;
    bool sorted_ = true;
  };

  StatusMap() = default;

  std::size_t size() const { return data_ ? data_->items.size() : 0; }
  bool empty() const { return size() == 0; }
  Entry operator[](std::size_t i) const {
    const Item& item = data_->items[i];
    return {key(item), identifier(item)};
  }
  std::optional<std::string_view> find(std::string_view path) const;
  // The bytes its texts and arrays take.
  std::size_t bytes() const;

 private:
  std::string_view key(const Item& item) const { return {data_->paths.data() + item.offset, item.length}; }
  std::string_view identifier(const Item& item) const {
    if (item.identifier & kInline) return {data_->paths.data() + item.offset + item.length, item.identifier & ~kInline};
    const Text& text = data_->identifiers[item.identifier];
    return {data_->identifier_text.data() + text.offset, text.length};
  }

  std::shared_ptr<const Storage> data_;
};

}  // namespace tolvane::finder
