#pragma once
// Incremental BLAKE3 hashing with the 32-byte digest as lower-case hexadecimal text.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update(std::span<const std::byte> bytes) { update(bytes.data(), bytes.size()); }

  // The 64-character lower-case hex digest of everything given so far. The hasher stays usable.
  std::string hex() const;
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of one buffer, as lower-case hex.
std::string blake3_hex(std::string_view bytes);

}  // namespace tolvane
