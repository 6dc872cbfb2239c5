#include "tolvane/engine/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> hash_file_task(const std::filesystem::path& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd file(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  Blake3 hasher;
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kPipelineFrom) {
    TRY(hash_pipelined(fd, hasher, stop));
  } else {
    TRY(hash_inline(fd, hasher, stop));
  }
  TRY(file.close());
  return hasher.hex();
}

}  // namespace tolvane::engine
