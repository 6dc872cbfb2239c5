#include "tolvane/blake3.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <vector>

#include "blake3_tree.h"

namespace tolvane {

namespace {

std::string to_hex(const unsigned char (&out)[BLAKE3_OUT_LEN]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    text[2 * i] = kDigits[out[i] >> 4];
    text[2 * i + 1] = kDigits[out[i] & 0xF];
  }
  return text;
}

}  // namespace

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
  return to_hex(out);
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

Blake3TreeResult blake3_tree_hex(std::uint64_t size, const Blake3ReadAt& read_at, const Blake3TreeOptions& options) {
  using Status = Blake3TreeResult::Status;
  using Cv = std::array<std::uint8_t, BLAKE3_OUT_LEN>;
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN);

  // The first failure wins; the others stop at their next piece.
  std::mutex failure_lock;
  Blake3TreeResult failure;
  std::atomic<bool> failed{false};
  auto fail = [&](Status status, int error = 0) {
    std::lock_guard lock(failure_lock);
    if (failed.load()) return;
    failure.status = status;
    failure.error = error;
    failed.store(true);
  };
  // Exactly `into.size()` bytes at `offset`, or a failure recorded.
  auto read_exactly = [&](std::uint64_t offset, std::span<std::byte> into) {
    std::int64_t got = read_at(offset, into);
    if (got < 0) fail(Status::read_failed, static_cast<int>(-got));
    else if (static_cast<std::uint64_t>(got) != into.size()) fail(Status::size_changed);
    return got >= 0 && static_cast<std::uint64_t>(got) == into.size();
  };
  // A byte where the input should end means it grew while being read.
  auto check_end = [&] {
    std::byte beyond{};
    std::int64_t got = read_at(size, {&beyond, 1});
    if (got < 0) fail(Status::read_failed, static_cast<int>(-got));
    else if (got > 0) fail(Status::size_changed);
  };

  if (chunks == 1) {  // the only chunk is the root: nothing to share out
    std::byte data[BLAKE3_CHUNK_LEN];
    if (options.stop.stop_requested()) return {Status::stopped, 0, {}};
    if (size > 0) read_exactly(0, {data, static_cast<std::size_t>(size)});
    if (!failed) check_end();
    if (failed) return failure;
    Blake3 h;
    h.update(data, static_cast<std::size_t>(size));
    return {Status::done, 0, h.hex()};
  }

  // Pieces are whole subtrees below the root: a power of two of chunks, fewer than all of them.
  const std::uint64_t piece_chunks = std::min<std::uint64_t>(
      std::bit_floor(std::max<std::uint64_t>(1, options.piece / BLAKE3_CHUNK_LEN)), std::bit_floor(chunks - 1));
  const std::uint64_t piece_bytes = piece_chunks * BLAKE3_CHUNK_LEN;
  const std::uint64_t pieces = (size + piece_bytes - 1) / piece_bytes;
  std::vector<Cv> cvs(pieces);
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    std::unique_ptr<std::byte[]> buffer(new std::byte[piece_bytes]);
    while (!failed.load(std::memory_order_relaxed)) {
      if (options.stop.stop_requested()) return fail(Status::stopped);
      std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= pieces) return;
      std::uint64_t offset = i * piece_bytes;
      auto len = static_cast<std::size_t>(std::min(piece_bytes, size - offset));
      if (!read_exactly(offset, {buffer.get(), len})) return;
      tolvane_blake3_subtree_cv(reinterpret_cast<const std::uint8_t*>(buffer.get()), len, i * piece_chunks,
                                cvs[i].data());
    }
  };
  {
    std::vector<std::jthread> helpers;
    unsigned threads = static_cast<unsigned>(std::clamp<std::uint64_t>(options.threads, 1, pieces));
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running share the rest
      }
    }
    work();
  }
  if (!failed) check_end();
  if (failed) return failure;

  // Parents from the pieces up, split as the tree is: the left side the largest power of two of
  // chunks below the node's count, so every side of more than a piece is a multiple of pieces.
  auto node = [&](auto& self, std::uint64_t first, std::uint64_t count, bool root, std::uint8_t* out) -> void {
    if (count <= piece_chunks) {
      std::copy(cvs[first / piece_chunks].begin(), cvs[first / piece_chunks].end(), out);
      return;
    }
    std::uint64_t left = std::bit_floor(count - 1);
    std::uint8_t children[2 * BLAKE3_OUT_LEN];
    self(self, first, left, false, children);
    self(self, first + left, count - left, false, children + BLAKE3_OUT_LEN);
    tolvane_blake3_parent_cv(children, root, out);
  };
  unsigned char digest[BLAKE3_OUT_LEN];
  node(node, 0, chunks, true, digest);
  return {Status::done, 0, to_hex(digest)};
}

}  // namespace tolvane
