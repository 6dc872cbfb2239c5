#pragma once
// Texts kept end to end in a few large blocks rather than in one allocation each, for tables of
// tens of thousands of short paths. A stored text never moves until the store is dropped, so
// views of it stay valid as long as the store (or the one that took its blocks over) lives.
//
// Threads: one owner; not guarded. Once nothing more is stored, the texts may be read from any
// thread while the store lives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvane {

class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&& other) noexcept;
  TextBlocks& operator=(TextBlocks&& other) noexcept;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  // Copies `text` in, after its length, and gives where it starts.
  const char* store(std::string_view text);
  // A text given by `store`.
  static std::string_view text_at(const char* stored) {
    std::uint32_t size;
    std::memcpy(&size, stored - sizeof size, sizeof size);
    return {stored, size};
  }
  std::string_view store_view(std::string_view text) { return text_at(store(text)); }

  // Takes `other`'s blocks: its texts stay where they are, now owned here; `other` is left empty.
  void take_over(TextBlocks& other);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  std::size_t room_ = 0;
};

}  // namespace tolvane
