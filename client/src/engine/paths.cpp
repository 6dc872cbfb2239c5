/*
 * Turns disk paths into "/"-separated keys relative to the local root, cleans and joins server
 * paths, and reduces file times to whole milliseconds.
 */
#include "tolvane/engine/paths.hpp"

#include <chrono>
#include <iterator>
#include <limits>

#include "tolvane/util/utf8.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

// ---- Local keys -------------------------------------------------------------------------

std::optional<std::string> relative_key(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), re = root.end();
  // A trailing separator ("/a/b/") yields an empty last component; it carries no meaning.
  if (r != re) {
    auto last = std::prev(re);
    if (last->empty()) re = last;
  }
  auto p = path.begin(), pe = path.end();
  // Whole components are compared, so "/a/bc" is not below "/a/b"; the root itself gives an empty
  // key, not a refusal.
  for (; r != re; ++r, ++p) {
    if (p == pe || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != pe; ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

bool equals_or_under(std::string_view path, std::string_view dir) {
  return path == dir || lies_under(path, dir);
}

bool lies_under(std::string_view path, std::string_view dir) {
  // The size test comes first and keeps the index in range. "a/b" lies under "a"; "a" and "ab" do
  // not.
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

// ---- Server paths -----------------------------------------------------------------------

std::optional<std::string> normalize_remote_path(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Both slashes separate, and empty or "." segments vanish: "/a//b\c/" gives "a/b/c". After the
  // last segment, start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view seg = text.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // One bad segment refuses the whole path; 255 bytes is the longest accepted.
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.size() >= 256) return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string join_remote(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out += a;
  out += '/';
  out += b;
  return out;
}

// ---- File times -------------------------------------------------------------------------

std::int64_t unix_millis(const struct timespec& t) {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return 0;
  // Stopping one second short of the limit leaves room for the milliseconds added below, so the
  // sum cannot overflow. Unusable times and those before 1970 give 0.
  if (t.tv_sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t unix_millis(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return 0;
  return ns / 1'000'000;
}

}  // namespace tolvane::engine
