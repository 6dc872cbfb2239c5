#include "engine/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <semaphore>
#include <thread>

#include "tolvane/blake3.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::engine {

namespace {

// Files at least this large are read by a helper thread while this one hashes: copying the
// content out of the page cache costs about half as much as hashing it, and both then overlap.
constexpr std::uint64_t kPipelineFrom = 8u << 20;
constexpr int kRing = 8;

// Large files are hashed on several threads, each reading pieces of this size (whole subtrees of
// the hash tree) with pread. 128 KiB to 1 MiB pieces gave the same 1 GiB figures; the smaller
// ones keep more threads busy on files of a few MiB.
constexpr std::size_t kParallelPiece = 256u << 10;
constexpr unsigned kMaxThreads = 8;

unsigned hash_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

// Up to `into.size()` bytes at `offset`, fewer only at the end of the file: the count, or -errno.
std::int64_t pread_full(int fd, std::uint64_t offset, std::span<std::byte> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

// One read of up to `len` bytes, retried when a signal interrupts it: bytes read, or -errno.
ssize_t read_block(int fd, char* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

Result<void> hash_inline(int fd, Blake3& hasher, const std::stop_token& stop) {
  alignas(64) static thread_local char block[kHashBlock];
  while (true) {
    if (stop.stop_requested()) return fail(Error::system(ECANCELED));
    ssize_t n = read_block(fd, block, sizeof block);
    if (n < 0) return fail(Error::system(static_cast<int>(-n)));
    if (n == 0) return {};
    hasher.update(block, static_cast<std::size_t>(n));
  }
}

Result<void> hash_pipelined(int fd, Blake3& hasher, const std::stop_token& stop) {
  struct Ring {
    alignas(64) char block[kRing][kHashBlock];
    ssize_t len[kRing] = {};
    std::counting_semaphore<kRing> free{kRing};
    std::counting_semaphore<kRing> full{0};
  };
  auto ring = std::make_unique<Ring>();
  // The reader ends after handing over a block of length 0 (end of file) or an error.
  std::jthread reader([&] {
    for (int i = 0;; i = (i + 1) % kRing) {
      ring->free.acquire();
      ssize_t n = stop.stop_requested() ? -ECANCELED : read_block(fd, ring->block[i], kHashBlock);
      ring->len[i] = n;
      ring->full.release();
      if (n <= 0) return;
    }
  });
  for (int i = 0;; i = (i + 1) % kRing) {
    ring->full.acquire();
    ssize_t n = ring->len[i];
    if (n < 0) return fail(Error::system(static_cast<int>(-n)));
    if (n == 0) return {};
    hasher.update(ring->block[i], static_cast<std::size_t>(n));
    ring->free.release();
  }
}

}  // namespace

Result<std::string> hash_open_file(int fd, const Blake3ReadAt& read_at, std::stop_token stop) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const unsigned threads = hash_threads();
  if (S_ISREG(st.st_mode) && size >= kParallelHashFrom && threads > 1) {
    auto tree = blake3_tree_hex(size, read_at, {.threads = threads, .piece = kParallelPiece, .stop = stop});
    switch (tree.status) {
      case Blake3TreeResult::Status::done: return std::move(tree.hex);
      case Blake3TreeResult::Status::read_failed: return fail(Error::system(tree.error));
      case Blake3TreeResult::Status::stopped: return fail(Error::system(ECANCELED));
      // The file changed size under the reads: its pieces may come from different contents. The
      // reads below give what reading it in order gives (pread left the file offset at 0).
      case Blake3TreeResult::Status::size_changed: break;
    }
  }
  Blake3 hasher;
  if (S_ISREG(st.st_mode) && size >= kPipelineFrom) {
    TRY(hash_pipelined(fd, hasher, stop));
  } else {
    TRY(hash_inline(fd, hasher, stop));
  }
  return hasher.hex();
}

Result<std::string> hash_open_file(int fd, std::stop_token stop) {
  return hash_open_file(
      fd, [fd](std::uint64_t offset, std::span<std::byte> into) { return pread_full(fd, offset, into); },
      std::move(stop));
}

Result<std::string> hash_file_task(const std::filesystem::path& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd file(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = hash_open_file(fd, std::move(stop));
  if (!digest) return digest;
  TRY(file.close());
  return digest;
}

}  // namespace tolvane::engine
