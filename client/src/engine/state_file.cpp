#include "tolvane/engine/state_file.hpp"

#include <array>
#include <charconv>

#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane::engine {

std::string state_to_json(const State& state) {
  std::string out;
  std::size_t estimate = 64;
  for (const auto& [path, base] : state.files) estimate += path.size() + base.hash.size() + 64;
  for (const auto& [copy, original] : state.conflicts) estimate += copy.size() + original.size() + 8;
  for (const auto& dir : state.dirs) estimate += dir.size() + 4;
  out.reserve(estimate);

  out += "{\"files\":{";
  bool first = true;
  for (const auto& [path, base] : state.files) {
    if (!first) out += ',';
    first = false;
    json::append_text(out, path);
    out += ":{\"hash\":";
    json::append_text(out, base.hash);
    // Numbers through to_chars: a checkpoint writes every base again, so this loop is hot.
    char digits[24];
    out += ",\"size\":";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, base.size).ptr);
    out += ",\"mtime_ms\":";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, base.mtime_ms).ptr);
    out += '}';
  }
  out += "},\"conflicts\":{";
  first = true;
  for (const auto& [copy, original] : state.conflicts) {
    if (!first) out += ',';
    first = false;
    json::append_text(out, copy);
    out += ':';
    json::append_text(out, original);
  }
  out += "},\"dirs\":[";
  first = true;
  for (const auto& dir : state.dirs) {
    if (!first) out += ',';
    first = false;
    json::append_text(out, dir);
  }
  out += "]}";
  return out;
}

namespace {

// A base as state_to_json writes it, read in one stretch; anything else (other order, spaces,
// escapes, unknown keys, a damaged value) goes the general way from where it began.
std::optional<Base> read_written_base(json::Reader& r) {
  if (!r.take_exact("{\"hash\":")) return std::nullopt;
  auto hash = r.take_plain_string();
  if (!hash || !r.take_exact(",\"size\":")) return std::nullopt;
  auto size = r.take_plain_u64();
  if (!size || !r.take_exact(",\"mtime_ms\":")) return std::nullopt;
  auto mtime = r.take_plain_i64();
  if (!mtime || !r.take_exact("}")) return std::nullopt;
  return Base{*hash, *size, *mtime};
}

Result<Base> read_base(json::Reader& r) {
  const json::Reader::Mark start = r.mark();
  if (auto base = read_written_base(r)) return std::move(*base);
  r.restore(start);
  static constexpr std::array<json::Field<Base>, 3> fields{{
      {"hash", json::Presence::Required, [](json::Reader& r, Base& b) -> Result<void> { TRY_ASSIGN(b.hash, r.string()); return {}; }},
      {"size", json::Presence::Required, [](json::Reader& r, Base& b) -> Result<void> { TRY_ASSIGN(b.size, r.u64()); return {}; }},
      {"mtime_ms", json::Presence::Required, [](json::Reader& r, Base& b) -> Result<void> { TRY_ASSIGN(b.mtime_ms, r.i64()); return {}; }},
  }};
  return json::read_object<Base>(r, fields, "struct Base");
}

// A state being read, with the paths it keeps (all of them without a filter).
struct Loading {
  State state;
  const KeepSavedPath* keep = nullptr;
  bool kept(std::string_view path) const { return !keep || (*keep)(path); }
};

Result<void> read_files(json::Reader& r, Loading& loading) {
  auto& files = loading.state.files;
  TRY(r.begin_object("a map"));
  for (;;) {
    // Keys in the written form are taken in one step; anything else goes the general way.
    std::optional<std::string_view> key_view = r.take_plain_key();
    if (!key_view) {
      TRY_ASSIGN(key_view, r.next_key_view());
      if (!key_view) return {};
    }
    // Copied before the reader moves on: the view lasts only until then.
    std::optional<std::string> key;
    if (loading.kept(*key_view)) key.emplace(*key_view);
    TRY_ASSIGN(Base base, read_base(r));
    if (!key) continue;
    // The file lists its keys in order: each goes at the end without a search.
    if (files.empty() || files.rbegin()->first < *key)
      files.emplace_hint(files.end(), std::move(*key), std::move(base));
    else
      files.insert_or_assign(std::move(*key), std::move(base));
  }
}

Result<void> read_conflicts(json::Reader& r, Loading& loading) {
  TRY(r.begin_object("a map"));
  for (;;) {
    TRY_ASSIGN(auto key, r.next_key());
    if (!key) return {};
    TRY_ASSIGN(std::string original, r.string());
    if (loading.kept(*key)) loading.state.conflicts.insert_or_assign(std::move(*key), std::move(original));
  }
}

Result<void> read_dirs(json::Reader& r, Loading& loading) {
  auto& dirs = loading.state.dirs;
  TRY(r.begin_array());
  for (;;) {
    TRY_ASSIGN(bool more, r.has_item());
    if (!more) return {};
    TRY_ASSIGN(std::string dir, r.string());
    if (!loading.kept(dir)) continue;
    dirs.insert(dirs.empty() || *dirs.rbegin() < dir ? dirs.end() : dirs.lower_bound(dir), std::move(dir));
  }
}

Result<State> read_state_text(std::string_view text, const KeepSavedPath* keep) {
  static constexpr std::array<json::Field<Loading>, 3> fields{{
      {"files", json::Presence::Required, read_files},
      {"conflicts", json::Presence::Optional, read_conflicts},
      {"dirs", json::Presence::Optional, read_dirs},
  }};
  Loading start;
  start.keep = keep;
  TRY_ASSIGN(Loading loaded, json::read_document<Loading>(text, [&](json::Reader& r) {
    return json::read_object<Loading>(r, fields, "struct State", std::move(start));
  }));
  return std::move(loaded.state);
}

}  // namespace

Result<State> state_from_json(std::string_view text) { return read_state_text(text, nullptr); }

State load_state(const std::filesystem::path& path) { return load_state_stamped(path).first; }

State load_state_where(const std::filesystem::path& path, const KeepSavedPath& keep) {
  auto text = read_file(path);
  if (!text) return {};
  auto state = read_state_text(*text, &keep);
  return state ? std::move(*state) : State{};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::pair<State, std::optional<FileStamp>> load_state_stamped(const std::filesystem::path& path) {
  // Taken before the read: a change made meanwhile shows as a different stamp later.
  auto stamp = file_stamp(path);
  auto text = read_file(path);
  if (!text) return {};
  auto state = state_from_json(*text);
  if (!state) return {};
  return {std::move(*state), stamp};
}

namespace {

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
  auto status = read_file("/proc/self/status");
  if (status) {
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      std::size_t i = at + 7;
      while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
      mode_t m = 0;
      bool any = false;
      while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') {
        m = m * 8 + static_cast<mode_t>((*status)[i++] - '0');
        any = true;
      }
      if (any) return m & 0777;
    }
  }
  return 022;
}

}  // namespace

Result<void> save_state(const State& state, const std::filesystem::path& path) {
  // 0666 less the umask, as a file created by open() would get: the writer sets the mode exactly.
  return write_file_atomic(path, tmp_sibling(path), state_to_json(state), 0666 & ~current_umask());
}

}  // namespace tolvane::engine
