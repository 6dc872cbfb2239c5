#include "tolvane/util/text_blocks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {
// Blocks grow from small (a small table wastes little) to this size (a large one needs few).
constexpr std::size_t kFirstBlock = 4096, kLargestBlock = 64 * 1024;
}  // namespace

TextBlocks::TextBlocks(TextBlocks&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      room_(std::exchange(other.room_, 0)) {
  other.blocks_.clear();
}

TextBlocks& TextBlocks::operator=(TextBlocks&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    free_ = std::exchange(other.free_, nullptr);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

const char* TextBlocks::store(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("texte trop long");
  const auto size = static_cast<std::uint32_t>(text.size());
  const std::size_t need = sizeof size + text.size();
  if (need > room_) {
    const std::size_t doublings = std::min<std::size_t>(blocks_.size(), 4);
    const std::size_t block = std::max(std::min(kLargestBlock, kFirstBlock << doublings), need);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    free_ = blocks_.back().get();
    room_ = block;
  }
  std::memcpy(free_, &size, sizeof size);
  if (size != 0) std::memcpy(free_ + sizeof size, text.data(), text.size());
  const char* stored = free_ + sizeof size;
  free_ += need;
  room_ -= need;
  return stored;
}

void TextBlocks::take_over(TextBlocks& other) {
  // The free end of this store's last block is kept by address: the order of the blocks does not
  // matter.
  for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
  other.blocks_.clear();
  other.free_ = nullptr;
  other.room_ = 0;
}

}  // namespace tolvane
