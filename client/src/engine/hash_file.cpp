#include "tolvane/engine/hash_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tolvane/blake3.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::engine {

Result<std::string> hash_file_task(const std::filesystem::path& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  Fd file(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Aligned, so that the SIMD code reads whole vectors.
  alignas(64) static thread_local char block[kHashBlock];
  Blake3 hasher;
  while (true) {
    if (stop.stop_requested()) return fail(Error::system(ECANCELED));
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    hasher.update(block, static_cast<std::size_t>(n));
  }
  TRY(file.close());
  return hasher.hex();
}

}  // namespace tolvane::engine
