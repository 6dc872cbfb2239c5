/*
 * Times work and prepares scratch files for the benchmark programs. A failed set-up step aborts
 * the run, but the walk skips what it cannot read and returns a lower count, so a caller that
 * needs the whole tree must check the count.
 */
#include "bench_support.hpp"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::bench {

namespace fs = std::filesystem;

double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

// Sorts the samples in place; an even count gives the upper middle one: 3 for 1, 2, 3, 4.
double Figures::median() {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

double Figures::worst() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }

fs::path make_scratch_dir(std::string_view name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void write_small_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

WalkCount bare_lstat_walk(const std::string& dir) {
  WalkCount count;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return count;
  while (struct dirent* e = ::readdir(d)) {
    // Following "." or ".." would recurse without end; other dot names count.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // lstat does not follow links, so a link to a folder counts as a file.
    if (S_ISDIR(st.st_mode)) {
      WalkCount below = bare_lstat_walk(path);
      count.files += below.files;
      count.folders += below.folders + 1;
    } else {
      ++count.files;
    }
  }
  ::closedir(d);
  return count;
}

}  // namespace tolvane::bench
