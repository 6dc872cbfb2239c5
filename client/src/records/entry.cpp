#include "tolvane/records/entry.hpp"

#include "records/fields.hpp"

namespace tolvane {

namespace {

using json::Presence;
using F = json::Field<Entry>;

constexpr F kEntryFields[] = {
    {"id", Presence::Required, fields::text<Entry, &Entry::id>},
    {"path", Presence::Required, fields::text<Entry, &Entry::path>},
    {"name", Presence::Required, fields::text<Entry, &Entry::name>},
    {"is_dir", Presence::Required, fields::flag<Entry, &Entry::is_dir>},
    {"size", Presence::Required, fields::i64<Entry, &Entry::size>},
    {"hash", Presence::Optional, fields::opt_text<Entry, &Entry::hash>},
    {"mtime", Presence::Required, fields::i64<Entry, &Entry::mtime>},
    {"version", Presence::Required, fields::i64<Entry, &Entry::version>},
    {"perms", Presence::Optional, fields::opt_i64<Entry, &Entry::perms>},
    {"shared_by", Presence::Optional, fields::opt_text<Entry, &Entry::shared_by>},
    // Default 0 when missing; null is refused.
    {"share_count", Presence::Optional, fields::i64<Entry, &Entry::share_count>},
    {"modified_by", Presence::Optional, fields::opt_text<Entry, &Entry::modified_by>},
    {"origin_via", Presence::Optional, fields::opt_text<Entry, &Entry::origin_via>},
    {"origin_device", Presence::Optional, fields::opt_text<Entry, &Entry::origin_device>},
};

using N = json::Field<Notification>;
constexpr N kNotificationFields[] = {
    {"id", Presence::Required, fields::i64<Notification, &Notification::id>},
    {"kind", Presence::Required, fields::text<Notification, &Notification::kind>},
    {"title", Presence::Required, fields::text<Notification, &Notification::title>},
    {"body", Presence::Required, fields::text<Notification, &Notification::body>},
    {"link", Presence::Optional, fields::opt_text<Notification, &Notification::link>},
    {"created_at", Presence::Required, fields::i64<Notification, &Notification::created_at>},
    {"read", Presence::Required, fields::flag<Notification, &Notification::read>},
};

Result<void> read_event_notification(json::Reader& r, ChangeEvent& e) {
  TRY_ASSIGN(bool is_null, r.take_null());
  if (is_null) {
    e.notification.reset();
    return {};
  }
  TRY_ASSIGN(e.notification, read_notification(r));
  return {};
}

using C = json::Field<ChangeEvent>;
constexpr C kChangeEventFields[] = {
    {"path", Presence::Required, fields::text<ChangeEvent, &ChangeEvent::path>},
    {"device_id", Presence::Optional, fields::opt_text<ChangeEvent, &ChangeEvent::device_id>},
    {"notification", Presence::Optional, read_event_notification},
};

}  // namespace

Result<Entry> read_entry(json::Reader& r) { return json::read_object<Entry>(r, kEntryFields, "struct Entry"); }

Result<Notification> read_notification(json::Reader& r) {
  return json::read_object<Notification>(r, kNotificationFields, "struct Notification");
}

Result<ChangeEvent> read_change_event(json::Reader& r) {
  return json::read_object<ChangeEvent>(r, kChangeEventFields, "struct ChangeEvent");
}

Result<Entry> read_entry(std::string_view text) {
  return json::read_document<Entry>(text, [](json::Reader& r) { return read_entry(r); });
}

Result<std::vector<Entry>> read_entry_list(std::string_view text) {
  return json::read_document<std::vector<Entry>>(
      text, [](json::Reader& r) { return json::read_list<Entry>(r, [](json::Reader& rr) { return read_entry(rr); }); });
}

EntryListStream::EntryListStream(std::function<void(Entry&&)> on_entry) : on_entry_(std::move(on_entry)) {}

// Elements are read as soon as their bytes may have arrived. One cut short by the end of what
// has arrived fails within a few bytes of that end (an unfinished string, number or word): it is
// read again once more has come, when what is held has at least doubled (a huge element is thus
// read a few times, not once per chunk). A failure further back is the text's own: the same
// message as reading the whole text, at once.
constexpr std::size_t kCutShortReach = 8;

Result<void> EntryListStream::feed(std::string_view chunk) {
  buffer_.append(chunk);
  if (!started_) {
    auto first = buffer_.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // Anything but a list is read whole at the end, for the reader's own type message.
    if (buffer_[first] != '[') {
      whole_ = true;
      started_ = true;
      return {};
    }
    started_ = true;
    reader_.rebase(buffer_, 0);
    TRY(reader_.begin_array());
  }
  if (whole_ || finished_ || buffer_.size() < read_again_at_) return {};
  reader_.rebase(buffer_, 0);  // the buffer may have moved
  bool cut_short = false;
  while (!finished_ && !cut_short) {
    const json::Reader::Mark before = reader_.mark();
    if (auto one = read_one(); !one) {
      if (reader_.position() + kCutShortReach < buffer_.size()) return one;
      reader_.restore(before);
      cut_short = true;
    }
  }
  drop_read();
  read_again_at_ = cut_short ? 2 * buffer_.size() : 0;
  return {};
}

Result<void> EntryListStream::finish() {
  if (!started_ || whole_) {
    TRY_ASSIGN(auto entries, read_entry_list(buffer_));
    for (Entry& e : entries) on_entry_(std::move(e));
    return {};
  }
  reader_.rebase(buffer_, 0);
  while (!finished_) TRY(read_one());
  return reader_.finish();
}

Result<void> EntryListStream::read_one() {
  TRY_ASSIGN(bool more, reader_.has_item());
  if (!more) {
    finished_ = true;
    return {};
  }
  TRY_ASSIGN(Entry entry, read_entry(reader_));
  on_entry_(std::move(entry));
  return {};
}

// The bytes read are dropped; the reader goes on where it was.
void EntryListStream::drop_read() {
  const std::size_t used = reader_.position();
  buffer_.erase(0, used);
  reader_.rebase(buffer_, used);
}

Result<Notification> read_notification(std::string_view text) {
  return json::read_document<Notification>(text, [](json::Reader& r) { return read_notification(r); });
}

Result<std::vector<Notification>> read_notification_list(std::string_view text) {
  return json::read_document<std::vector<Notification>>(text, [](json::Reader& r) {
    return json::read_list<Notification>(r, [](json::Reader& rr) { return read_notification(rr); });
  });
}

Result<ChangeEvent> read_change_event(std::string_view text) {
  return json::read_document<ChangeEvent>(text, [](json::Reader& r) { return read_change_event(r); });
}

json::Ordered entry_json(const Entry& e) {
  json::Ordered o = json::Ordered::object();
  o["id"] = e.id;
  o["path"] = e.path;
  o["name"] = e.name;
  o["is_dir"] = e.is_dir;
  o["size"] = e.size;
  o["hash"] = fields::or_null(e.hash);
  o["mtime"] = e.mtime;
  o["version"] = e.version;
  o["perms"] = fields::or_null(e.perms);
  o["shared_by"] = fields::or_null(e.shared_by);
  o["share_count"] = e.share_count;
  o["modified_by"] = fields::or_null(e.modified_by);
  o["origin_via"] = fields::or_null(e.origin_via);
  o["origin_device"] = fields::or_null(e.origin_device);
  return o;
}

std::string write_entry(const Entry& e) { return json::dump_compact(entry_json(e)); }

}  // namespace tolvane
