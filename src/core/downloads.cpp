#include "core/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/percent_encode.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Anything at the path, a dangling link included, takes the name.
bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string percent_decode_name(std::string_view raw) {
  return utf8_lossy(percent_decode_bytes(raw, false));
}

std::string download_file_name(const fs::path& proposed, std::string_view url_path) {
  std::string raw;
  if (std::string last = proposed.filename().string(); plain_name(last)) {
    raw = utf8_lossy(last);
  } else if (!url_path.empty() && url_path.front() == '/') {
    raw = std::string(url_path.substr(url_path.rfind('/') + 1));
  }
  if (raw.empty()) raw = kDefaultDownloadName;
  std::string name = percent_decode_name(raw);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return plain_name(name) ? name : kDefaultDownloadName;
}

fs::path reserve_download_path(const fs::path& dir, const std::string& name) {
  std::size_t dot = name.rfind('.');
  bool split = dot != std::string::npos && dot != 0;
  std::string stem = split ? name.substr(0, dot) : name;
  std::string ext = split ? name.substr(dot) : std::string();
  fs::path candidate = dir / name;
  for (unsigned counter = 2;; ++counter) {
    if (!name_taken(candidate)) {
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        return candidate;
      }
      // Taken meanwhile: the next candidate. Any other failure (a folder we cannot write) is
      // the download's own to report.
      if (errno != EEXIST) return candidate;
    }
    candidate = dir / (stem + " (" + std::to_string(counter) + ")" + ext);
  }
}

void release_download_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace tolvane::desktop
