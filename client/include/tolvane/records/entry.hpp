#pragma once
// Server records of the file tree and of the realtime messages.
//
// Every server record is read by the same rules: a JSON object whose keys may come in any
// order; unknown keys skipped; a known key twice, or a required key missing, is invalid; an
// optional key missing or null is absent; a key with a default takes it when missing (null is
// accepted only for optional keys); integers are signed 64-bit JSON integers (no fraction, no
// exponent); a list fails whole when one element is invalid; only white space may follow.
//
// Threads: plain values; the readers are pure functions of the text; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/util/error.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane {

// One file or folder of the server tree.
struct Entry {
  std::string id;
  std::string path;  // "/" as separator, no leading "/"
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<std::string> hash;  // lower-case hexadecimal BLAKE3 of the content
  std::int64_t mtime = 0;           // milliseconds since the Unix epoch
  std::int64_t version = 0;
  std::optional<std::int64_t> perms;  // bit 2 grants writing; absent = no restriction
  std::optional<std::string> shared_by;
  std::int64_t share_count = 0;
  std::optional<std::string> modified_by;
  std::optional<std::string> origin_via;
  std::optional<std::string> origin_device;
  bool operator==(const Entry&) const = default;
};

// One server notification.
struct Notification {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::int64_t created_at = 0;
  bool read = false;
  bool operator==(const Notification&) const = default;
};

// One text message of the realtime WebSocket.
struct ChangeEvent {
  std::string path;
  std::optional<std::string> device_id;
  std::optional<Notification> notification;
  bool operator==(const ChangeEvent&) const = default;
};

// Readers from a whole document (nothing but white space may follow).
Result<Entry> read_entry(std::string_view text);
Result<std::vector<Entry>> read_entry_list(std::string_view text);
Result<Notification> read_notification(std::string_view text);
Result<std::vector<Notification>> read_notification_list(std::string_view text);
Result<ChangeEvent> read_change_event(std::string_view text);

// Reads a list of entries as its bytes arrive, so that the tree of a large folder is never held
// as text and is read while it is still coming. Only whole elements are read: a light scan of
// the new bytes (strings and nesting) tells where the last complete element of the list ends.
// The reader keeps its place and its line count across chunks, so the entries and every message
// are those of read_entry_list over the whole text. After an error, the entries handed over so
// far are to be dropped.
class EntryListStream {
 public:
  explicit EntryListStream(std::function<void(Entry&&)> on_entry);
  Result<void> feed(std::string_view chunk);
  // After the last chunk: what remains is read to its end.
  Result<void> finish();

 private:
  Result<void> read_one();
  void drop_read();

  std::function<void(Entry&&)> on_entry_;
  std::string buffer_;
  json::Reader reader_{std::string_view()};
  bool started_ = false, whole_ = false, finished_ = false;
  std::size_t read_again_at_ = 0;  // the buffer size at which an element cut short is read again
};

// Readers of one value at the reader's position, for records nested in others.
Result<Entry> read_entry(json::Reader& r);
Result<Notification> read_notification(json::Reader& r);
Result<ChangeEvent> read_change_event(json::Reader& r);

// The fourteen keys in field order; absent values as null.
json::Ordered entry_json(const Entry& e);
// Compact: no spaces, no line breaks.
std::string write_entry(const Entry& e);

}  // namespace tolvane
