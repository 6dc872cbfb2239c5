#pragma once
// A text that is nearly always a 64-character hex digest, kept inline so that a saved base costs
// no heap block of its own. Any other text is held exactly too: up to 64 bytes inline, longer
// ones on the heap (a damaged state file or an odd server may hold anything, and nothing may be
// cut). Immutable once made, apart from assignment.
//
// Threads: a value; any thread.
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolvane {

class HashText {
 public:
  static constexpr std::size_t kInline = 64;

  HashText() noexcept : size_(0) {}
  HashText(std::string_view text) : size_(text.size()) { fill(text.data()); }
  HashText(const std::string& text) : HashText(std::string_view(text)) {}
  HashText(const char* text) : HashText(std::string_view(text)) {}

  HashText(const HashText& other) : size_(other.size_) { fill(other.data()); }
  HashText(HashText&& other) noexcept : size_(other.size_) { take(other); }

  HashText& operator=(const HashText& other) {
    if (this != &other) *this = HashText(other);
    return *this;
  }
  HashText& operator=(HashText&& other) noexcept {
    if (this != &other) {
      release();
      size_ = other.size_;
      take(other);
    }
    return *this;
  }
  // From a text: the copy is made before the old one is dropped, so a view of this very
  // object's text is safe to assign.
  HashText& operator=(std::string_view text) { return *this = HashText(text); }
  HashText& operator=(const std::string& text) { return *this = HashText(text); }
  HashText& operator=(const char* text) { return *this = HashText(text); }

  ~HashText() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* data() const noexcept { return on_heap() ? heap_ : inline_; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const HashText& a, const HashText& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const HashText& a, const HashText& b) noexcept {
    return a.view() <=> b.view();
  }
  // Against any text (string, view, literal): a template, so that a literal is not ambiguous
  // between becoming a HashText and becoming a view.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, HashText> && std::convertible_to<const T&, std::string_view>)
  friend bool operator==(const HashText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, HashText> && std::convertible_to<const T&, std::string_view>)
  friend std::strong_ordering operator<=>(const HashText& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& out, const HashText& text);

 private:
  bool on_heap() const noexcept { return size_ > kInline; }

  // size_ is already set.
  void fill(const char* from) {
    if (on_heap()) {
      heap_ = new char[size_];
      std::memcpy(heap_, from, size_);
    } else if (size_ != 0) {
      std::memcpy(inline_, from, size_);
    }
  }
  // size_ is already set to other's; other is left empty.
  void take(HashText& other) noexcept {
    if (on_heap()) {
      heap_ = other.heap_;
    } else if (size_ != 0) {
      std::memcpy(inline_, other.inline_, size_);
    }
    other.size_ = 0;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
  }

  std::size_t size_;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

}  // namespace tolvane
