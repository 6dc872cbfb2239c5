/*
 * Ties a folder to an identity that can be stored as JSON and compared later: device, inode and
 * birth time, plus a marker kept in an extended attribute. ensure_root_marker puts the marker on
 * the folder, and current_root_identity reads it back with the folder's id. The result goes
 * through save_root_identity and load_root_identity, and same_root compares the loaded value with
 * a fresh one. A marker is made only in ensure_root_marker, so an identity taken before that call
 * may have none.
 */
#include "engine/root_identity.hpp"

#include <sys/random.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolvane/util/file_io.hpp"

namespace tolvane::engine {

namespace fs = std::filesystem;

fs::path root_identity_path(const fs::path& state_path) {
  std::string name = state_path.filename().string();
  constexpr std::string_view kState = "state-";
  // A name without the prefix is kept whole: "other.json" gives "root-other.json", so the result
  // never equals the state file's own path.
  if (name.starts_with(kState)) name = "root-" + name.substr(kState.size());
  else name = "root-" + name;
  return state_path.parent_path() / name;
}

std::optional<SavedRootIdentity> load_root_identity(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto dev = j.find("dev");
  auto ino = j.find("ino");
  // Device and inode are required: if either is missing, negative or fractional, the whole file is
  // rejected.
  if (dev == j.end() || ino == j.end() || !dev->is_number_unsigned() || !ino->is_number_unsigned())
    return std::nullopt;
  SavedRootIdentity out;
  out.id.dev = static_cast<dev_t>(dev->get<std::uint64_t>());
  out.id.ino = static_cast<ino_t>(ino->get<std::uint64_t>());
  // The null that save_root_identity writes for an absent birth time fails this type test, so the
  // field stays empty.
  if (auto b = j.find("birth_ns"); b != j.end() && b->is_number_integer()) out.id.birth_ns = b->get<std::int64_t>();
  if (auto m = j.find("marker"); m != j.end() && m->is_string() && !m->get<std::string>().empty())
    out.marker = m->get<std::string>();
  if (auto h = j.find("emptied_hold"); h != j.end() && h->is_boolean()) out.emptied_hold = h->get<bool>();
  return out;
}

Result<void> save_root_identity(const fs::path& path, const SavedRootIdentity& identity) {
  nlohmann::ordered_json j;
  j["dev"] = static_cast<std::uint64_t>(identity.id.dev);
  j["ino"] = static_cast<std::uint64_t>(identity.id.ino);
  j["birth_ns"] = identity.id.birth_ns ? nlohmann::ordered_json(*identity.id.birth_ns) : nlohmann::ordered_json();
  j["marker"] = identity.marker ? nlohmann::ordered_json(*identity.marker) : nlohmann::ordered_json();
  if (identity.emptied_hold) j["emptied_hold"] = true;
  return write_file_atomic(path, tmp_sibling(path), j.dump(2));
}

Result<std::optional<std::string>> read_root_marker(const fs::path& root) {
  char buf[128];
  ssize_t n = ::getxattr(root.c_str(), kRootMarkerAttr, buf, sizeof buf);
  if (n >= 0) return std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
  // ENODATA means the attribute is not set, which is a success without a value; a value longer
  // than the buffer fails with ERANGE and is an error.
  if (errno == ENODATA) return std::optional<std::string>();
  return fail_errno();
}

namespace {

std::string random_marker() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // getrandom may return fewer bytes than asked, so the next call resumes after those already
    // filled.
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f gives "3f", and 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> ensure_root_marker(const fs::path& root) {
  auto held = read_root_marker(root);
  if (!held) return std::nullopt;
  if (*held) return *held;
  const std::string marker = random_marker();
  // XATTR_CREATE: a marker set meanwhile by another opener of the same folder is kept.
  if (::setxattr(root.c_str(), kRootMarkerAttr, marker.data(), marker.size(), XATTR_CREATE) != 0 && errno != EEXIST)
    return std::nullopt;
  // Read back rather than returning `marker`: after EEXIST the folder holds another opener's
  // value.
  auto now = read_root_marker(root);
  if (!now || !*now) return std::nullopt;
  return *now;
}

Result<SavedRootIdentity> current_root_identity(const fs::path& root) {
  SavedRootIdentity out;
  TRY_ASSIGN(out.id, folder_id_of(root));
  // An unreadable marker is no failure here: the identity then rests on the folder's id alone.
  if (auto marker = read_root_marker(root); marker && *marker) out.marker = **marker;
  return out;
}

bool same_root(const SavedRootIdentity& saved, const SavedRootIdentity& now) {
  // A saved marker that is now missing also counts as a different folder.
  if (saved.marker) return now.marker == saved.marker;
  return saved.id == now.id;
}

}  // namespace tolvane::engine
