#pragma once
// Incremental BLAKE3 hashing with the 32-byte digest as lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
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

// Copies the input's bytes [offset, offset + into.size()) into `into`: the number of bytes given
// (fewer only where the input ends), or -errno. Called from several threads at once.
using Blake3ReadAt = std::function<std::int64_t(std::uint64_t offset, std::span<std::byte> into)>;

struct Blake3TreeOptions {
  unsigned threads = 1;                       // the calling one included
  std::size_t piece = std::size_t{256} << 10;  // bytes read and hashed at once: 1 KiB times a power of two
  std::stop_token stop;                       // checked before each piece
};

struct Blake3TreeResult {
  enum class Status { done, read_failed, stopped, size_changed };
  Status status = Status::done;
  int error = 0;    // read_failed: the reader's errno
  std::string hex;  // done: the digest
};

// The same digest as Blake3 over the `size` bytes `read_at` gives, with the tree's subtrees hashed
// on `threads` threads. The input must hold exactly `size` bytes while it is read: when a read
// comes back short, or a byte is found at `size` afterwards, the status is size_changed.
Blake3TreeResult blake3_tree_hex(std::uint64_t size, const Blake3ReadAt& read_at, const Blake3TreeOptions& options);

}  // namespace tolvane
