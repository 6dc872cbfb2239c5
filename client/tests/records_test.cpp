#include <algorithm>

#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "tolvane/api/api_client.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/records/account.hpp"
#include "tolvane/records/entry.hpp"

namespace tolvane {
namespace {

// A complete Entry with `extra` spliced in after the first key, and `drop` removed.
std::string entry_text(std::string_view replace_key = {}, std::string_view replacement = {}) {
  std::vector<std::pair<std::string, std::string>> kv = {
      {"id", R"("e1")"},   {"path", R"("docs/a.txt")"}, {"name", R"("a.txt")"}, {"is_dir", "false"},
      {"size", "12"},      {"hash", R"("abc")"},        {"mtime", "1700000000123"}, {"version", "3"},
      {"perms", "6"},      {"shared_by", R"("alice")"}, {"share_count", "2"},   {"modified_by", R"("bob")"},
      {"origin_via", R"("web")"}, {"origin_device", R"("d9")"},
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : kv) {
    std::string piece;
    if (k == replace_key) {
      if (replacement.empty()) continue;  // key removed
      piece = std::string(replacement);
    } else {
      piece = "\"" + k + "\":" + v;
    }
    if (!first) out += ",";
    out += piece;
    first = false;
  }
  return out + "}";
}

TEST(Records, EntryReadsEveryField) {
  auto e = read_entry(entry_text());
  ASSERT_TRUE(e) << e.error().render_full();
  EXPECT_EQ(e->id, "e1");
  EXPECT_EQ(e->path, "docs/a.txt");
  EXPECT_EQ(e->name, "a.txt");
  EXPECT_FALSE(e->is_dir);
  EXPECT_EQ(e->size, 12);
  EXPECT_EQ(e->hash, "abc");
  EXPECT_EQ(e->mtime, 1700000000123);
  EXPECT_EQ(e->version, 3);
  EXPECT_EQ(e->perms, 6);
  EXPECT_EQ(e->shared_by, "alice");
  EXPECT_EQ(e->share_count, 2);
  EXPECT_EQ(e->modified_by, "bob");
  EXPECT_EQ(e->origin_via, "web");
  EXPECT_EQ(e->origin_device, "d9");
}

TEST(Records, EntryRulesTable) {
  struct Case {
    std::string key, replacement;  // empty replacement: key removed
    bool ok;
    std::string error;  // start of the message when it fails
  } cases[] = {
      {"share_count", "", true, ""},
      {"share_count", R"("share_count":null)", false, "invalid type: null, expected i64"},
      {"hash", "", true, ""},
      {"hash", R"("hash":null)", true, ""},
      {"perms", R"("perms":null)", true, ""},
      {"size", R"("size":1.0)", false, "invalid type: floating point `1.0`, expected i64"},
      {"size", R"("size":9223372036854775808)", false, "invalid value: integer `9223372036854775808`"},
      {"size", R"("size":"1")", false, "invalid type: string \"1\", expected i64"},
      {"size", R"("size":1e3)", false, "invalid type: floating point `1e3`"},
      {"size", R"("size":true)", false, "invalid type: boolean `true`"},
      {"size", R"("size":-1)", true, ""},
      {"size", R"("size":null)", false, "invalid type: null, expected i64"},
      {"mtime", R"("mtime":-5)", true, ""},
      {"version", "", false, "missing field `version`"},
      {"id", "", false, "missing field `id`"},
      // A key written with an escape is the same key, and counts as given twice with the other.
      {"id", R"("i\u0064":"e1")", true, ""},
      {"path", R"("path":"docs/a.txt","p\u0061th":"b")", false, "duplicate field `path`"},
      {"is_dir", R"("is_dir":1)", false, "invalid type: integer `1`, expected a boolean"},
      {"name", R"("name":"a.txt","unknown":{"x":[1,2,{"y":null}]})", true, ""},
      {"path", R"("path":"x","path":"y")", false, "duplicate field `path`"},
      {"shared_by", R"("shared_by":5)", false, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string text = entry_text(c.key, c.replacement);
    auto e = read_entry(text);
    EXPECT_EQ(bool(e), c.ok) << text;
    if (!c.ok && !e) {
      EXPECT_TRUE(e.error().render_full().starts_with(c.error)) << e.error().render_full();
    }
  }
  auto no_count = read_entry(entry_text("share_count", ""));
  ASSERT_TRUE(no_count);
  EXPECT_EQ(no_count->share_count, 0);
  auto no_hash = read_entry(entry_text("hash", R"("hash":null)"));
  ASSERT_TRUE(no_hash);
  EXPECT_FALSE(no_hash->hash);
  EXPECT_EQ(read_entry(entry_text("size", R"("size":-1)"))->size, -1);
  EXPECT_EQ(read_entry(entry_text("size", R"("size":-9223372036854775808)"))->size, INT64_MIN);
}

TEST(Records, EntryListFailsWhole) {
  std::string good = entry_text();
  auto two = read_entry_list("[" + good + ", " + good + "]\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_TRUE(read_entry_list("[]")->empty());
  auto bad = read_entry_list("[" + good + "," + entry_text("version", "") + "]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().render_full().starts_with("missing field `version`"));
  EXPECT_FALSE(read_entry_list("[" + good + "] x"));
  EXPECT_FALSE(read_entry_list(good));  // an object is not a list
  EXPECT_FALSE(read_entry_list(""));
}

// Read as it arrives, cut at every byte: the same entries, or the same message, as read whole.
TEST(Records, EntryListStreamMatchesTheWholeText) {
  const std::string good = entry_text();
  // Brackets, braces, quotes and escapes inside strings must not be taken for structure, nor a
  // multi-byte character cut in two for an invalid one.
  const std::string tricky =
      entry_text("path", R"("path":"a/{[\"]}\\ é\u00e9 \ud83d\ude00.txt")");
  const std::string texts[] = {
      "[" + good + ",\n  " + tricky + "\r\n]\n",
      "  []  ",
      "[" + good + "]",
      // Unreadable: positions must be those of the whole text, across lines.
      "[" + good + ",\n" + entry_text("version", "") + "]",
      "[" + good + "\n" + good + "]",
      "[" + good + ",]",
      "[" + good + "] x",
      "[" + good + "] [" + good + "]",
      "[" + good,
      "[1]",
      good,
      "",
      "  ",
      "[" + entry_text("size", R"("size":1.5)") + "]",
      "[" + entry_text("name", "\"name\":\"\xff\"") + "]",
  };
  for (const std::string& text : texts) {
    auto whole = read_entry_list(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t step : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
        std::vector<Entry> got;
        EntryListStream stream([&](Entry&& e) { got.push_back(std::move(e)); });
        Result<void> r;
        // The first piece ends at `cut`, the rest comes `step` bytes at a time.
        for (std::size_t at = 0; at < text.size() && r;) {
          std::size_t n = at == 0 ? cut : step;
          if (at == 0 && n == 0) n = step;
          n = std::min(n, text.size() - at);
          r = stream.feed(std::string_view(text).substr(at, n));
          at += n;
        }
        if (r) r = stream.finish();
        SCOPED_TRACE(text + " cut at " + std::to_string(cut) + " step " + std::to_string(step));
        ASSERT_EQ(bool(r), bool(whole));
        if (whole) {
          EXPECT_EQ(got, *whole);
        } else {
          EXPECT_EQ(r.error().render_full(), whole.error().render_full());
        }
      }
      if (text.size() > 200) cut += 3;  // long texts: every fourth cut is enough
    }
  }
}

// A fault is reported by the piece that brings it, not once the whole answer has come (the rest
// of a large tree is then not waited for); an element longer than many pieces is still read.
TEST(Records, EntryListStreamFailsEarlyAndReadsLongElements) {
  const std::string good = entry_text();
  std::string text = "[" + entry_text("version", R"("version":"7")");
  for (int i = 0; i < 200; ++i) text += "," + good;
  text += "]";
  EntryListStream early([](Entry&&) {});
  std::size_t fed = 0;
  Result<void> r;
  while (r && fed < text.size()) {
    r = early.feed(std::string_view(text).substr(fed, 64));
    fed += 64;
  }
  ASSERT_FALSE(r);
  EXPECT_LT(fed, good.size() * 2);
  EXPECT_EQ(r.error().render_full(), read_entry_list(text).error().render_full());

  const std::string long_path(300000, 'a');
  const std::string one = "[" + entry_text("path", "\"path\":\"" + long_path + "\"") + "]";
  std::vector<Entry> got;
  EntryListStream stream([&](Entry&& e) { got.push_back(std::move(e)); });
  for (std::size_t at = 0; at < one.size(); at += 1000) ASSERT_TRUE(stream.feed(std::string_view(one).substr(at, 1000)));
  ASSERT_TRUE(stream.finish());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, long_path);
}

TEST(Records, WriteEntryHasAllKeysInOrder) {
  Entry dir;
  dir.id = "d1";
  dir.path = "Photos/été";
  dir.name = "été";
  dir.is_dir = true;
  dir.size = 0;
  dir.mtime = -1;
  dir.version = 1;
  EXPECT_EQ(write_entry(dir),
            R"({"id":"d1","path":"Photos/été","name":"été","is_dir":true,"size":0,"hash":null,"mtime":-1,)"
            R"("version":1,"perms":null,"shared_by":null,"share_count":0,"modified_by":null,"origin_via":null,)"
            R"("origin_device":null})");
  auto round = read_entry(write_entry(*read_entry(entry_text())));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *read_entry(entry_text()));
}

using api_test::drop;

// Every reader of outside JSON refuses a value nested deeper than any record with a reader error,
// where unbounded skipping would overflow the stack; real nesting still reads.
TEST(Records, DeepNestingFailsEveryReaderCleanly) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto readers = std::vector<std::pair<std::string, std::function<Result<void>(const std::string&)>>>{
      {R"({"path":"a","x":@})", [](const std::string& t) { return drop(read_change_event(t)); }},
      {R"({"path":"a","notification":{"id":1,"kind":"k","title":"t","body":"b","created_at":1,"read":false,"x":@}})", [](const std::string& t) { return drop(read_change_event(t)); }},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","x":@})",
       [](const std::string& t) { return drop(read_client_config(t)); }},
      {R"({"files":{},"x":@})", [](const std::string& t) { return drop(engine::state_from_json(t)); }},
      {R"({"error":"e","message":"m","x":@})", [](const std::string& t) { return drop(read_api_error_body(t)); }},
      {"[" + entry_text("origin_device", R"("x":@)") + "]", [](const std::string& t) -> Result<void> {
         EntryListStream stream([](Entry&&) {});
         TRY(stream.feed(t));
         return stream.finish();
       }},
  };
  for (const auto& [shape, read] : readers) {
    const auto at = shape.find('@');
    const std::string deep = shape.substr(0, at) + nest(20000) + shape.substr(at + 1);
    auto r = read(deep);
    ASSERT_FALSE(r) << shape;
    EXPECT_NE(r.error().render_full().find("recursion limit exceeded at line 1 column"), std::string::npos)
        << r.error().render_full();
    EXPECT_TRUE(read(shape.substr(0, at) + nest(100) + shape.substr(at + 1))) << shape;
  }
}

TEST(Records, ChangeEventAndNotification) {
  auto only_path = read_change_event(R"({"path":"a/b"})");
  ASSERT_TRUE(only_path);
  EXPECT_EQ(only_path->path, "a/b");
  EXPECT_FALSE(only_path->device_id);
  EXPECT_FALSE(only_path->notification);
  EXPECT_FALSE(read_change_event(R"({"device_id":"x"})"));
  auto nulls = read_change_event(R"({"path":"p","device_id":null,"notification":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->notification);

  auto full = read_change_event(
      R"({"device_id":"dev","notification":{"id":7,"kind":"share","title":"T","body":"B","created_at":5,"read":false,"x":1},"path":"p"})");
  ASSERT_TRUE(full) << full.error().render_full();
  EXPECT_EQ(full->device_id, "dev");
  ASSERT_TRUE(full->notification);
  EXPECT_EQ(full->notification->id, 7);
  EXPECT_FALSE(full->notification->link);
  // An invalid nested notification makes the message invalid.
  EXPECT_FALSE(read_change_event(R"({"path":"p","notification":{"id":7}})"));

  auto list = read_notification_list(
      R"([{"id":1,"kind":"k","title":"t","body":"b","link":"/files/x","created_at":2,"read":true}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].link, "/files/x");
  EXPECT_TRUE((*list)[0].read);
  EXPECT_FALSE(read_notification_list(R"([{"id":1.5,"kind":"k","title":"t","body":"b","created_at":2,"read":true}])"));
}

using api_test::kUser;

TEST(Records, UserInfoDefaultsAndNulls) {
  auto u = read_user_info(kUser);
  ASSERT_TRUE(u) << u.error().render_full();
  EXPECT_FALSE(u->has_avatar);
  EXPECT_TRUE(u->notify_share);
  EXPECT_TRUE(u->notify_drop);
  EXPECT_FALSE(u->display_name);
  EXPECT_FALSE(u->quota_bytes);

  auto flags = read_user_info(
      R"({"id":"u1","login":"bob","role":"user","status":"active","auth_source":"local","created_at":10,"has_avatar":true,"notify_share":false,"notify_drop":false,"email":null,"quota_bytes":100})");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->has_avatar);
  EXPECT_FALSE(flags->notify_share);
  EXPECT_FALSE(flags->email);
  EXPECT_EQ(flags->quota_bytes, 100);

  EXPECT_FALSE(read_user_info(R"({"id":"u1","login":"bob","role":"user","status":"active","auth_source":"local"})"));
  // Defaults accept no null.
  EXPECT_FALSE(read_user_info(
      R"({"id":"u1","login":"bob","role":"user","status":"active","auth_source":"local","created_at":10,"has_avatar":null})"));
}

TEST(Records, LoginResponse) {
  std::string user(kUser);
  auto ok = read_login_response(R"({"token":"t","user":)" + user + R"(,"instance_id":"i"})");
  ASSERT_TRUE(ok) << ok.error().render_full();
  EXPECT_EQ(ok->token, "t");
  EXPECT_EQ(ok->user.login, "bob");
  EXPECT_FALSE(ok->device_id);
  auto with_device = read_login_response(R"({"token":"t","user":)" + user + R"(,"device_id":"d","instance_id":"i"})");
  ASSERT_TRUE(with_device);
  EXPECT_EQ(with_device->device_id, "d");
  auto no_instance = read_login_response(R"({"token":"t","user":)" + user + "}");
  ASSERT_FALSE(no_instance);
  EXPECT_TRUE(no_instance.error().render_full().starts_with("missing field `instance_id`"));
  EXPECT_FALSE(read_login_response(R"({"token":"t","user":null,"instance_id":"i"})"));
}

constexpr std::string_view kDetails =
    R"({"uptime_secs":5,"users_active":1,"users_total":2,"devices":3,"devices_alert":0,"used_bytes":7,"trash_bytes":8})";

TEST(Records, ServerInfoAndDetails) {
  std::string head = R"({"login":"bob","role":"admin","version":"1.2","used_bytes":1,"trash_bytes":2)";
  for (std::string tail : {std::string("}"), std::string(R"(,"server":null})")}) {
    auto info = read_server_info(head + tail);
    ASSERT_TRUE(info) << info.error().render_full();
    EXPECT_FALSE(info->server);
    EXPECT_EQ(json::dump_compact(server_info_json(*info)),
              R"({"login":"bob","display_name":null,"role":"admin","version":"1.2","used_bytes":1,"quota_bytes":null,"trash_bytes":2,"server":null})");
  }
  auto with = read_server_info(head + R"(,"server":)" + std::string(kDetails) + "}");
  ASSERT_TRUE(with) << with.error().render_full();
  ASSERT_TRUE(with->server);
  EXPECT_FALSE(with->server->disk_total_bytes);
  json::Ordered o = json::Ordered::object();
  o["before"] = 1;
  write_server_details(o, with->server);
  EXPECT_EQ(json::dump_compact(o),
            R"({"before":1,"server":{"uptime_secs":5,"disk_total_bytes":null,"disk_free_bytes":null,"users_active":1,"users_total":2,"devices":3,"devices_alert":0,"used_bytes":7,"trash_bytes":8}})");
  EXPECT_EQ(json::dump_compact(server_details_json(std::nullopt)), "null");

  std::string no_alert(kDetails);
  no_alert.replace(no_alert.find(R"("devices_alert":0,)"), std::string_view(R"("devices_alert":0,)").size(), "");
  auto bad = read_server_info(head + R"(,"server":)" + no_alert + "}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().render_full().starts_with("missing field `devices_alert`"));
}

std::string device(std::string_view status, std::string_view state = "whatever text") {
  return R"({"id":"d1","user_login":"bob","name":"Mac","state":")" + std::string(state) + R"(","status":")" +
         std::string(status) + R"(","pending_count":0,"question":"stop?","question_at":12})";
}

TEST(Records, DeviceListIsStrictAboutStatus) {
  for (std::string_view s : {"ok", "syncing", "sleeping", "stopped", "paused", "blocked", "lost", "disconnected"}) {
    auto list = read_device_list("[" + device(s) + "]");
    ASSERT_TRUE(list) << s << ": " << list.error().render_full();
    EXPECT_EQ(device_state_text((*list)[0].status), s);
  }
  auto lost = read_device_list("[" + device("lost") + "]");
  EXPECT_EQ((*lost)[0].status, DeviceState::Lost);
  EXPECT_EQ((*lost)[0].state, "whatever text");
  EXPECT_EQ((*lost)[0].question, "stop?");
  EXPECT_EQ((*lost)[0].question_at, 12);
  EXPECT_FALSE((*lost)[0].last_seen_at);

  auto unknown = read_device_list("[" + device("ok") + "," + device("Ok") + "]");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().render_full().starts_with("unknown variant `Ok`")) << unknown.error().render_full();
  EXPECT_FALSE(read_device_list(R"([{"id":"d1","user_login":"bob","name":"Mac","state":"s","status":null,"pending_count":0}])"));
  EXPECT_FALSE(read_device_list(R"([{"id":"d1","user_login":"bob","name":"Mac","state":"s","status":"ok"}])"));
}

}  // namespace
}  // namespace tolvane
