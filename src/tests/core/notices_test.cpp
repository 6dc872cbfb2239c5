/*
 * Turns the server's notifications into desktop notices and remembers how far each instance has
 * read. The first tests call the pure functions with tables of cases; the rest run a cycle, or the
 * whole loop, against a local server on a manual clock. A cycle asks for entries after the
 * recorded id, shows the unread ones and records the newest id in notices.json; it also refreshes
 * the device question. Tests of the loop wait until it sleeps on the clock before they advance
 * time, since results are settled only then.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/app.hpp"
#include "core/signed_in_core.hpp"
#include "core/notices.hpp"
#include "core/notify.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::NotificationSpec;
using tolvane::testing::TestServer;
using testing::FakeShell;
using testing::TestHome;

// The reader accepts an integer that fits 64 signed bits, under the wanted key of a complete JSON
// object. Everything else gives nullopt rather than 0: 9223372036854775807 is read, one more is
// not, and 4.0 is refused although its value is whole.
TEST(NoticesFile, TheLastSeenIdOfThisInstance) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {R"({"i":42})", 42},
      {R"({"a":1,"i":-3,"z":2})", -3},
      {R"({"i":9223372036854775807})", INT64_MAX},
      {R"({"i":9223372036854775808})", std::nullopt},  // does not fit
      {R"({"i":4.0})", std::nullopt},
      {R"({"i":"42"})", std::nullopt},
      {R"({"j":42})", std::nullopt},
      {R"([42])", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({"i":42)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_last_seen(c.text, "i"), c.expected) << c.text;
}

// Previous text that is not a JSON object is dropped; an object keeps its other keys and has the
// value under "m" replaced, here 3 by 7. Sorting by bytes puts "M" (0x4D) before "b" and "m", and
// "é", whose UTF-8 form begins with 0xC3, last.
TEST(NoticesFile, RewrittenCompactWithSortedKeysAndOtherInstancesKept) {
  struct Case {
    const char* previous;
    const char* expected;
  };
  const Case cases[] = {
      {"", R"({"m":7})"},
      {"[1,2]", R"({"m":7})"},
      {"pas du json", R"({"m":7})"},
      {R"({ "z" : 1, "a": {"x": [1, 2]}, "m": 3 })", R"({"a":{"x":[1,2]},"m":7,"z":1})"},
      {R"({"M":1,"é":2,"b":true})", R"({"M":1,"b":true,"m":7,"é":2})"},  // byte order
  };
  for (const auto& c : cases) EXPECT_EQ(write_last_seen(c.previous, "m", 7), c.expected) << c.previous;
}

// Title and body both carry the id, so an expected text shows which entry it came from.
Notification entry(std::int64_t id, bool read = false) {
  return Notification{id, "info", "titre " + std::to_string(id), "corps " + std::to_string(id), {}, 0, read};
}

// Joins title and body, so that one comparison checks the texts, their number and their order.
std::vector<std::string> titles(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.title + " / " + n.body);
  return out;
}

TEST(NoticesShown, AtMostFiveUnreadFromTheEndThenASummary) {
  std::vector<Notification> seven;
  // Eight entries less the read one leave seven unread: from the end 8, 7, 6, 5 and 3 are shown,
  // and the summary counts the two left, 2 and 1.
  for (int id = 1; id <= 8; ++id) seven.push_back(entry(id, id == 4));  // 4 is read
  EXPECT_EQ(titles(notices_to_show(seven)),
            (std::vector<std::string>{"titre 8 / corps 8", "titre 7 / corps 7", "titre 6 / corps 6",
                                      "titre 5 / corps 5", "titre 3 / corps 3",
                                      "Tolvane / 2 autres notifications : ouvrez l'explorateur pour les voir."}));

  // Exactly five unread entries fit, so no summary follows them.
  std::vector<Notification> five;
  for (int id : {9, 3, 5, 1, 2}) five.push_back(entry(id));  // the list's order, not the ids'
  EXPECT_EQ(titles(notices_to_show(five)),
            (std::vector<std::string>{"titre 2 / corps 2", "titre 1 / corps 1", "titre 5 / corps 5",
                                      "titre 3 / corps 3", "titre 9 / corps 9"}));

  // Read entries alone give neither a notice nor a summary.
  EXPECT_TRUE(notices_to_show({entry(1, true), entry(2, true)}).empty());
}

// The loop on a manual clock against the local test server, signed in as "marie".
struct Notices : testing::SignedInCore {
  // The configuration must be on disk before a cycle runs; the test that needs none removes it
  // again.
  Notices() { save(); }

  // Gives the new entry's id, or -1 when the server returns none.
  std::int64_t add(const std::string& title, bool read = false) {
    return server.add_notification("marie", NotificationSpec{.title = title, .body = "corps " + title, .read = read})
        .value_or(-1);
  }
  std::string notices_file() { return testing::read_text(home.config() / "notices.json"); }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& n : fakes.notifier->delivered.items()) out.push_back(n.title);
    return out;
  }
  // Keeps the decoded parameters and the raw query side by side, so the order of the parameters is
  // checked too; "?" marks an absent one.
  std::vector<std::string> after_queries() {
    std::vector<std::string> out;
    for (const auto& r : server.requests("GET", "/api/notifications"))
      out.push_back(r.param("after").value_or("?") + "," + r.param("limit").value_or("?") + "," + r.query);
    return out;
  }
};

TEST_F(Notices, AFirstRunOnlyRecordsThenEachCycleShowsWhatIsNewEvery20Seconds) {
  // The file knows another instance but not this one: that still counts as a first run here, and
  // the other's id must survive the rewrite.
  testing::write_text(home.config() / "notices.json", R"({"autre-instance":12})");
  add("ancienne 1");
  std::int64_t last_old = add("ancienne 2", true);
  bool delivers = notify_delivers();
  std::size_t before = fakes.notifier->delivered.size();

  spawn_notices_loop(*app);
  // Once the loop waits on the clock its first cycle is over, so the counts and the file can be
  // read.
  ASSERT_TRUE(clock.wait_for_waiters(1, kNoticesWaitTag));
  EXPECT_EQ(fakes.notifier->delivered.size(), before);  // a first run shows nothing
  EXPECT_EQ(read_last_seen(notices_file(), config.instance_id), last_old);
  EXPECT_EQ(read_last_seen(notices_file(), "autre-instance"), 12);

  for (int i = 1; i <= 7; ++i) add("n" + std::to_string(i));
  std::int64_t newest = add("lue", true);  // read entries count for the newest id too
  // 19 seconds leave the loop asleep; the next one completes the 20 and wakes it.
  clock.advance(19s);
  EXPECT_EQ(server.requests("GET", "/api/notifications").size(), 1u);  // not yet
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_waiters(1, kNoticesWaitTag));
  ASSERT_TRUE(server.wait_for_requests("GET", "/api/notifications", 2));
  // The first query starts from 0, nothing being recorded; the second starts from the id the first
  // run stored.
  EXPECT_EQ(after_queries(), (std::vector<std::string>{"0,50,after=0&limit=50",
                                                       std::to_string(last_old) + ",50,after=" +
                                                           std::to_string(last_old) + "&limit=50"}));
  EXPECT_EQ(read_last_seen(notices_file(), config.instance_id), newest);
  EXPECT_EQ(read_last_seen(notices_file(), "autre-instance"), 12);
  // Delivery depends on the platform's answer, whereas the ids checked above must be recorded
  // either way.
  if (delivers) {
    auto shown = delivered();
    // Notices delivered before the loop began are cut off; of n1 to n7, five are shown and the
    // summary stands for n2 and n1.
    shown.erase(shown.begin(), shown.begin() + static_cast<long>(before));
    EXPECT_EQ(shown, (std::vector<std::string>{"n7", "n6", "n5", "n4", "n3", "Tolvane"}));
    EXPECT_EQ(fakes.notifier->delivered.items().back().body,
              "2 autres notifications : ouvrez l'explorateur pour les voir.");
  }

  // Nothing new: the file stays as it is.
  std::string file = notices_file();
  clock.advance(20s);
  ASSERT_TRUE(server.wait_for_requests("GET", "/api/notifications", 3));
  ASSERT_TRUE(clock.wait_for_waiters(1, kNoticesWaitTag));
  EXPECT_EQ(notices_file(), file);
}

TEST_F(Notices, AFailedFetchTouchesNothingAndSwitchedOffNotificationsStillRecord) {
  // An id is already recorded for this instance, so the silence checked below is not that of a
  // first run.
  testing::write_text(home.config() / "notices.json", "{\"" + config.instance_id + "\":0}");
  server.inject(Fault::on("GET", "/api/notifications").respond(500, "internal"));
  add("a");
  EXPECT_FALSE(notices_cycle(*app));
  EXPECT_EQ(notices_file(), "{\"" + config.instance_id + "\":0}");

  // With notices switched off the cycle still succeeds and moves the id on, so "b" is already
  // behind the mark if they are switched on again.
  testing::write_text(home.config() / "app.json", R"({"notifications": false})");
  std::size_t before = fakes.notifier->delivered.size();
  std::int64_t id = add("b");
  EXPECT_TRUE(notices_cycle(*app));
  EXPECT_EQ(fakes.notifier->delivered.size(), before);
  EXPECT_EQ(read_last_seen(notices_file(), config.instance_id), id);
}

TEST_F(Notices, WithoutConfigurationNothingIsAskedAndTheLoopKeepsWaking) {
  ASSERT_TRUE(remove_config_files());
  spawn_notices_loop(*app);
  ASSERT_TRUE(clock.wait_for_waiters(1, kNoticesWaitTag));
  clock.advance(20s);
  // A second wait begun shows that the loop went round once more, and an idle waiter that it
  // finished; the empty request list then covers both rounds.
  ASSERT_TRUE(testing::eventually(
      [&] { return clock.waits_begun(kNoticesWaitTag) >= 2 && clock.idle_waiters(kNoticesWaitTag) == 1; }));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.config() / "notices.json"));
}

TEST_F(Notices, TheDeviceQuestionIsKeptAndAnnouncedOnlyWhenItChanges) {
  // Counts the "view" events since the start, so an unchanged total means that nothing was
  // announced.
  auto views = [&] { return shell.events_named("view").size(); };
  auto question = [&] { return app->host().device_question.get(); };
  ASSERT_TRUE(server.ask_device(*config.device_id, "ask", 1700000000));
  ASSERT_TRUE(notices_cycle(*app));
  EXPECT_EQ(question(), (DeviceQuestion{*config.device_id, 1700000000}));
  EXPECT_EQ(views(), 1u);
  EXPECT_NE(shell.events_named("view").back().payload.find("\"device_question_at\":1700000000"), std::string::npos);

  ASSERT_TRUE(notices_cycle(*app));  // the same question again
  EXPECT_EQ(views(), 1u);

  // The state is still "ask", but the later time makes it another question, which is announced
  // again.
  ASSERT_TRUE(server.ask_device(*config.device_id, "ask", 1700000100));  // asked again later
  ASSERT_TRUE(notices_cycle(*app));
  EXPECT_EQ(question()->question_at, 1700000100);
  EXPECT_EQ(views(), 2u);

  // The failed device list does not fail the cycle, and the question already held stays.
  server.inject(Fault::on("GET", "/api/devices").respond(503, "unavailable"));
  ASSERT_TRUE(notices_cycle(*app));  // a failed list changes nothing
  EXPECT_TRUE(question());
  EXPECT_EQ(views(), 2u);

  // The state is compared exactly, case included, so neither word counts as a question. The first
  // clears the held one and brings the events to 3; the second finds nothing to clear.
  for (const char* other : {"ASK", "asked"}) {
    ASSERT_TRUE(server.ask_device(*config.device_id, other, 1700000200));
    ASSERT_TRUE(notices_cycle(*app));
    EXPECT_EQ(question(), std::nullopt) << other;
  }
  EXPECT_EQ(views(), 3u);  // cleared once

  // Without a device id the loop never touches the question.
  set_device_question(*app, DeviceQuestion{"autre", 5});
  EXPECT_EQ(views(), 4u);
  // The held question names another device, so a cycle that touched it without a device id would
  // show in the comparison below.
  ClientConfig no_device = config;
  no_device.device_id.reset();
  ASSERT_TRUE(save_config(no_device));
  ASSERT_TRUE(notices_cycle(*app));
  EXPECT_EQ(question(), (DeviceQuestion{"autre", 5}));
  // The first call clears and announces; the second changes nothing, so the total goes from 4 to
  // 5.
  set_device_question(*app, std::nullopt);
  set_device_question(*app, std::nullopt);
  EXPECT_EQ(views(), 5u);
}

}  // namespace
}  // namespace tolvane::desktop
