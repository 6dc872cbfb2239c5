#pragma once
// What the benchmark programs share: wall-clock figures, scratch folders and files, the bare
// lstat walk they compare scans with, and (for those built on the desktop core) a scratch home
// signed in to an in-process test server, where page requests are timed to their answers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::bench {

using BenchClock = std::chrono::steady_clock;

double ms_since(BenchClock::time_point start);

// Samples of one figure, in milliseconds.
struct Figures {
  std::vector<double> samples;
  void add(double ms) { samples.push_back(ms); }
  double median();
  double worst() const;
};

// The median wall-clock time of `rounds` runs of `work`.
template <class F>
double median_of(int rounds, F work) {
  Figures figures;
  for (int i = 0; i < rounds; ++i) {
    auto start = BenchClock::now();
    work();
    figures.add(ms_since(start));
  }
  return figures.median();
}

// A new folder "{name}-XXXXXX" in the temporary folder; aborts when none can be made.
std::filesystem::path make_scratch_dir(std::string_view name);
// Creates or replaces a file holding `text`; aborts on failure.
void write_small_file(const std::filesystem::path& path, std::string_view text);

// What any listing of a tree must do at least: read every folder and lstat every entry by its
// full path.
struct WalkCount {
  std::size_t files = 0;    // entries that are not folders
  std::size_t folders = 0;  // below the root
};
WalkCount bare_lstat_walk(const std::string& dir);

}  // namespace tolvane::bench
