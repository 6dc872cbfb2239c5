// The extension's cost: a reload of a 100,000-entry badge file (read and parse, diff, what the
// main loop spends taking it in), beside one stat of the folder; the reload when nothing
// changed; the badge of one item; and, with the built module loaded as Nautilus loads it and
// 100,000 items shown, the longest stretch of the main loop while a reload is taken in.
// Hostile files: a 1,000,000-entry file whose values are all distinct beside the same file
// with the four identifiers (decode time and peak memory), and the main loop while the module
// takes such a file in.
//
//   tolvane_finder_bench            the tables
//   tolvane_finder_bench steady S   the module idle for S seconds on an unchanged folder (to be
//                                   watched from outside, for instance by counting system calls)
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tolvane/finder/badge_reader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvane::finder::BadgeReader;
namespace harness = tolvane::finder::harness;

constexpr std::size_t kEntries = 100'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Relative paths as an engine writes them: folders, then files below them, sorted.
std::vector<std::string> make_paths() {
  std::vector<std::string> paths;
  for (int top = 0; paths.size() < kEntries; ++top) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "Projets %03d", top);
    paths.emplace_back(folder);
    for (int sub = 0; sub < 10 && paths.size() < kEntries; ++sub) {
      char subfolder[128];
      std::snprintf(subfolder, sizeof subfolder, "%s/Réunions %d", folder, sub);
      paths.emplace_back(subfolder);
      for (int file = 0; file < 98 && paths.size() < kEntries; ++file) {
        char name[192];
        std::snprintf(name, sizeof name, "%s/compte-rendu-été-%05d.odt", subfolder, file);
        paths.emplace_back(name);
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The badge document, every path with `badge` except those in `others`.
std::string badge_json(const std::string& root, const std::vector<std::string>& paths, const char* badge,
                       std::size_t changed = 0, const char* other = "syncing") {
  std::string out = "{\"files\":{";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += paths[i];
    out += "\":\"";
    out += i < changed ? other : badge;
    out += '"';
  }
  out += "},\"root\":\"" + root + "\",\"updated_at\":1700000000}";
  return out;
}

void write_badges(const fs::path& file, const std::string& text) {
  auto temporary = file;
  temporary.replace_extension("json.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temporary, file);
}

struct Stats {
  std::vector<double> runs;
  void add(double v) { runs.push_back(v); }
  double median() {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }
  double min() { return *std::min_element(runs.begin(), runs.end()); }
  double max() { return *std::max_element(runs.begin(), runs.end()); }
};

void row(const char* what, Stats stats, const char* unit = "ms") {
  std::printf("| %-62s | %9.3f | %9.3f | %9.3f | %s |\n", what, stats.median(), stats.min(), stats.max(), unit);
}

void header(const char* title) {
  std::printf("\n%s\n\n| %-62s | %9s | %9s | %9s | unit |\n|%s|%s|%s|%s|------|\n", title, "", "median", "min", "max",
              std::string(64, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
}

struct Dirs {
  fs::path base, home, state, root;
  Dirs() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-finder-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    home = base / "home";
    state = home / ".config/tolvane";
    root = base / "Tolvane";
    fs::create_directories(state);
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void core_tables(const Dirs& dirs, const std::vector<std::string>& paths) {
  const std::string state = dirs.state.string();
  const fs::path file = dirs.state / "badges.json";
  const std::string all_synced = badge_json(dirs.root.string(), paths, "synced");
  const std::string one_changed = badge_json(dirs.root.string(), paths, "synced", 1, "conflict");
  const std::string all_changed = badge_json(dirs.root.string(), paths, "syncing");
  std::printf("badge file: %zu entries, %.1f MiB\n", paths.size(), all_synced.size() / 1048576.0);

  Stats first, first_apply, one, one_apply, every, every_apply, steady, stat_folder, lookup;
  for (int run = 0; run < 7; ++run) {
    BadgeReader reader;
    write_badges(file, all_synced);
    auto start = Clock::now();
    auto plan = reader.prepare(state);
    first.add(ms_since(start));
    start = Clock::now();
    auto result = reader.apply(std::move(plan));
    first_apply.add(ms_since(start));

    write_badges(file, one_changed);
    start = Clock::now();
    plan = reader.prepare(state);
    one.add(ms_since(start));
    start = Clock::now();
    result = reader.apply(std::move(plan));
    one_apply.add(ms_since(start));
    if (result.changes.size() != 1) std::abort();

    write_badges(file, all_changed);
    start = Clock::now();
    plan = reader.prepare(state);
    every.add(ms_since(start));
    start = Clock::now();
    result = reader.apply(std::move(plan));
    every_apply.add(ms_since(start));

    start = Clock::now();
    for (int i = 0; i < 1000; ++i) reader.apply(reader.prepare(state));
    steady.add(ms_since(start) * 1000.0 / 1000);  // µs per reload
    start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      struct stat st{};
      ::stat(state.c_str(), &st);
    }
    stat_folder.add(ms_since(start));  // µs per stat
    start = Clock::now();
    std::size_t found = 0;
    std::string item;
    for (std::size_t i = 0; i < paths.size(); i += 7) {
      item = dirs.root.string() + "/" + paths[i];
      found += reader.badge(item).has_value();
    }
    lookup.add(ms_since(start) * 1000.0 / ((paths.size() + 6) / 7));
    if (!found) std::abort();
  }
  header("Core (worker thread: prepare; main loop: apply)");
  row("first read: list, read, parse, diff against nothing", first);
  row("first read: apply", first_apply);
  row("one entry changed: list, read, parse, diff", one);
  row("one entry changed: apply", one_apply);
  row("every entry changed: list, read, parse, diff", every);
  row("every entry changed: apply", every_apply);
  row("nothing changed: one reload (one listing, one stat)", steady, "µs");
  row("one stat of the state folder", stat_folder, "µs");
  row("badge of one item (normalise, lookup, search)", lookup, "µs");
}

// Relative paths of a large folder: the 100,000 of make_paths, then more below a folder of
// their own, up to `count`.
std::vector<std::string> make_large_paths(const std::vector<std::string>& base, std::size_t count) {
  std::vector<std::string> paths = base;
  for (std::size_t i = 0; paths.size() < count; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "Archives/%03zu/document-%07zu.pdf", i / 1000, i);
    paths.emplace_back(name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The document with every value distinct ("v000001", ...: as long as the four identifiers are
// on average, so that the two files are of one size) or cycling through the four identifiers.
std::string hostile_json(const std::string& root, const std::vector<std::string>& paths, bool distinct) {
  static const char* const kFour[] = {"synced", "syncing", "conflict", "error"};
  std::string out = "{\"files\":{";
  char value[32];
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += paths[i];
    out += "\":\"";
    if (distinct) {
      std::snprintf(value, sizeof value, "v%06zu", i);
      out += value;
    } else {
      out += kFour[i % 4];
    }
    out += '"';
  }
  out += "},\"root\":\"" + root + "\",\"updated_at\":1700000000}";
  return out;
}

// The process's resident memory, in bytes: now, and the most since the last reset.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
  return 0;
}
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void hostile_core_table(const Dirs& dirs, const std::vector<std::string>& paths) {
  const std::string state = dirs.state.string();
  const fs::path file = dirs.state / "badges.json";
  struct Variant {
    const char* what;
    bool distinct;
    Stats time, peak;
    double size_mib = 0;
  } variants[] = {{"1,000,000 entries, four values", false, {}, {}}, {"1,000,000 entries, every value distinct", true, {}, {}}};
  for (int run = 0; run < 5; ++run) {
    for (Variant& v : variants) {
      {
        std::string text = hostile_json(dirs.root.string(), paths, v.distinct);
        v.size_mib = text.size() / 1048576.0;
        write_badges(file, text);
      }
      BadgeReader reader;
      reset_peak();
      std::size_t before = status_bytes("VmRSS:");
      auto start = Clock::now();
      auto plan = reader.prepare(state);
      v.time.add(ms_since(start));
      v.peak.add((status_bytes("VmHWM:") - std::min(before, status_bytes("VmHWM:"))) / 1048576.0);
      if (plan.read.size() != 1 || plan.read[0].folder.statuses.size() != paths.size()) std::abort();
      reader.apply(std::move(plan));
    }
  }
  std::printf("\nhostile files: %.1f MiB (four values), %.1f MiB (distinct values)\n", variants[0].size_mib,
              variants[1].size_mib);
  header("Hostile badge files (worker thread: prepare; the reload's peak of resident memory)");
  for (Variant& v : variants) {
    row((std::string(v.what) + ": list, read, decode, diff").c_str(), v.time);
    row((std::string(v.what) + ": peak memory of the reload").c_str(), v.peak, "MiB");
  }
  std::printf("distinct / four values: time %.2fx, memory %.2fx (target: at most 1.5x)\n",
              variants[1].time.median() / variants[0].time.median(), variants[1].peak.median() / variants[0].peak.median());
}

// One run of the main loop until `done`, with the longest single iteration and the sum of all.
struct LoopTime {
  double longest = 0, total = 0;
};
LoopTime run_loop_until(const std::function<bool()>& done) {
  LoopTime time;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < end) {
    auto start = Clock::now();
    bool dispatched = g_main_context_iteration(nullptr, FALSE);
    double spent = ms_since(start);
    if (dispatched) {
      time.longest = std::max(time.longest, spent);
      time.total += spent;
    } else {
      g_usleep(200);
    }
  }
  return time;
}

std::size_t loaded_lines() {
  std::size_t n = 0;
  for (const auto& record : harness::log_records()) n += record.message.starts_with("état chargé");
  return n;
}

void module_tables(const Dirs& dirs, const std::vector<std::string>& paths, const std::vector<std::string>& large) {
  const fs::path file = dirs.state / "badges.json";
  fs::remove(file);
  harness::record_log();
  harness::Module module;
  if (!module.use()) std::abort();
  auto types = module.types();
  harness::Provider provider(types.at(0));

  // Every entry shown by Nautilus, as if every folder had been opened.
  std::vector<std::unique_ptr<harness::Item>> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back(std::make_unique<harness::Item>((dirs.root / p).string()));
  auto start = Clock::now();
  for (auto& item : items) provider.update(*item);
  double first_updates = ms_since(start);

  // Writes the badge file and runs the main loop until the module has read it and invalidated
  // every item.
  int expected = 0;
  auto reload = [&](const char* badge) {
    std::size_t before = loaded_lines();
    write_badges(file, badge_json(dirs.root.string(), paths, badge));
    ++expected;
    return run_loop_until([&] {
      return loaded_lines() > before && items.back()->invalidations() >= expected &&
             items.front()->invalidations() >= expected;
    });
  };
  Stats longest_first, total_first, longest_every, total_every, updates;
  for (int run = 1; run <= 5; ++run) {
    auto time = reload("synced");
    longest_first.add(time.longest);
    total_first.add(time.total);
    start = Clock::now();
    for (auto& item : items) provider.update(*item);
    updates.add(ms_since(start) * 1000.0 / items.size());

    time = reload("syncing");
    longest_every.add(time.longest);
    total_every.add(time.total);
    for (auto& item : items) provider.update(*item);
  }
  // A hostile file of 1,000,000 entries, the shown items among them, every value distinct, beside
  // the same file with four values: what the main loop spends while the module takes it in.
  Stats longest_hostile, total_hostile, longest_four, total_four;
  auto reload_large = [&](bool distinct) {
    std::size_t before = loaded_lines();
    write_badges(file, hostile_json(dirs.root.string(), large, distinct));
    ++expected;
    return run_loop_until([&] {
      return loaded_lines() > before && items.back()->invalidations() >= expected &&
             items.front()->invalidations() >= expected;
    });
  };
  for (int run = 1; run <= 3; ++run) {
    auto time = reload_large(true);
    longest_hostile.add(time.longest);
    total_hostile.add(time.total);
    for (auto& item : items) provider.update(*item);
    time = reload_large(false);
    longest_four.add(time.longest);
    total_four.add(time.total);
    for (auto& item : items) provider.update(*item);
  }

  std::printf("\nfirst emblem requests of the 100,000 items: %.1f ms in all\n", first_updates);
  header("Module on the main loop, 100,000 items shown");
  row("every badge changed to synced: longest main-loop iteration", longest_first);
  row("every badge changed to synced: main-loop time in all", total_first);
  row("every badge changed to syncing: longest main-loop iteration", longest_every);
  row("every badge changed to syncing: main-loop time in all", total_every);
  row("emblem request of one item (update_file_info)", updates, "µs");
  row("1,000,000 distinct values: longest main-loop iteration (target 16)", longest_hostile);
  row("1,000,000 distinct values: main-loop time in all", total_hostile);
  row("1,000,000 entries, four values: longest main-loop iteration", longest_four);
  row("1,000,000 entries, four values: main-loop time in all", total_four);
  items.clear();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Dirs dirs;
  ::setenv("XDG_DATA_DIRS", TOLVANE_EMBLEM_DATA_DIR ":/usr/share", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  harness::set_user_home(dirs.home.string());
  // The module finds the program's folder as the program does: from $HOME.
  ::setenv("HOME", dirs.home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto paths = make_paths();

  if (argc == 3 && std::string(argv[1]) == "steady") {
    write_badges(dirs.state / "badges.json", badge_json(dirs.root.string(), paths, "synced"));
    write_badges(dirs.state / "badges-0123456789ab.json", badge_json((dirs.base / "Autre").string(), {"a"}, "synced"));
    harness::Module module;
    if (!module.use()) return 1;
    harness::Provider provider(module.types().at(0));
    std::printf("steady: %d s with two badge files in %s\n", std::atoi(argv[2]), dirs.state.c_str());
    std::fflush(stdout);
    harness::run_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }

  core_tables(dirs, paths);
  auto large = make_large_paths(paths, 1'000'000);
  hostile_core_table(dirs, large);
  module_tables(dirs, paths, large);
  return 0;
}
