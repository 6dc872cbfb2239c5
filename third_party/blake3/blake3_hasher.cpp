#include "tolvane/blake3.hpp"

#include <blake3.h>

namespace tolvane {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(const void* data, std::size_t len) { blake3_hasher_update(&state_->hasher, data, len); }

void Blake3::reset() { blake3_hasher_init(&state_->hasher); }

std::string Blake3::hex() const {
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    text[2 * i] = kDigits[out[i] >> 4];
    text[2 * i + 1] = kDigits[out[i] & 0xF];
  }
  return text;
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace tolvane
