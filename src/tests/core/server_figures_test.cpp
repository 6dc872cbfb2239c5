// The account and server figures, and the answer to the server's question about this computer.
#include <gtest/gtest.h>

#include "core/command_support.hpp"

namespace tolvane::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;
using tolvane::testing::Fault;

using ServerFigures = CommandTest;

// Signed out, the command fails before any request is made. The expected texts fix the key order,
// whatever order the server used: the second row is served with trash_bytes first and answered
// with it near the end, and what is missing becomes null at both levels.
TEST_F(ServerFigures, TheFiguresComeInTheirKeyOrderWithNullForWhatTheServerLeftOut) {
  EXPECT_EQ(call("get_server_info").error(), "ce poste n'est pas connecté");
  EXPECT_TRUE(server.requests("GET", "/api/server/info").empty());
  save();
  struct Case {
    const char* served;  // none: the test server's own answer
    const char* answered;
  };
  const Case cases[] = {
      {nullptr,
       R"({"login":"marie","display_name":null,"role":"user","version":"1.8.2","used_bytes":0,"quota_bytes":null,)"
       R"("trash_bytes":0,"server":null})"},
      {R"({"trash_bytes":3,"version":"2","role":"user","used_bytes":1,"login":"marie"})",
       R"({"login":"marie","display_name":null,"role":"user","version":"2","used_bytes":1,"quota_bytes":null,)"
       R"("trash_bytes":3,"server":null})"},
      {R"({"login":"a","display_name":"Anne","role":"admin","version":"2","used_bytes":1,"quota_bytes":10,)"
       R"("trash_bytes":3,"server":{"devices":2,"uptime_secs":9,"users_active":1,"users_total":4,)"
       R"("devices_alert":0,"used_bytes":5,"trash_bytes":6}})",
       R"({"login":"a","display_name":"Anne","role":"admin","version":"2","used_bytes":1,"quota_bytes":10,)"
       R"("trash_bytes":3,"server":{"uptime_secs":9,"disk_total_bytes":null,"disk_free_bytes":null,"users_active":1,)"
       R"("users_total":4,"devices":2,"devices_alert":0,"used_bytes":5,"trash_bytes":6}})"},
  };
  for (const auto& c : cases) {
    // A row without a served text injects nothing, so the test server answers from its own data.
    if (c.served) server.inject(Fault::on("GET", "/api/server/info").respond_raw(200, c.served, "application/json"));
    auto answer = call("get_server_info");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value().dump(), c.answered);
  }
  server.inject(Fault::on("GET", "/api/server/info").respond(503, "maintenance", "serveur en maintenance"));
  // A server error is shown as the server's message, followed by its code and the HTTP status in
  // brackets.
  EXPECT_EQ(call("get_server_info").error(), "serveur en maintenance (maintenance, HTTP 503)");
}

TEST_F(ServerFigures, AnAdministratorSeesTheServersOwnFigures) {
  ASSERT_TRUE(server.add_user({.login = "root", .password = "r", .role = "admin", .quota_bytes = 1000,
                               .display_name = std::string("Administratrice")}));
  auto session = server.issue_token("root", "Poste");
  ASSERT_TRUE(session);
  // Login and token must change together and then be saved, because the commands work from the
  // configuration on disk and not from this object.
  config.login = "root";
  config.token = session->token;
  save();
  auto figures = call("get_server_info").value();
  EXPECT_EQ(figures["display_name"], "Administratrice");
  EXPECT_EQ(figures["quota_bytes"], 1000);
  ASSERT_TRUE(figures["server"].is_object());
  // The two users are the fixture's "marie" and the "root" added above.
  EXPECT_EQ(figures["server"]["users_total"], 2);
}

// Follows one question through its states: none pending, pending while signed out, pending after a
// failed send, and cleared by a successful one.
TEST_F(ServerFigures, TheDeviceAnswerIsSentOnceAQuestionIsPendingAndThenCleared) {
  // Nothing pending: the view, nothing sent, even while signed out.
  EXPECT_EQ(call("answer_device", args(R"({"answer":"later"})")).value()["connected"], false);
  // The question is set twice, here in the application and below on the test server, because the
  // command looks at the first and the server checks its own.
  app->host().device_question.set(DeviceQuestion{*config.device_id, 1700000000});
  EXPECT_EQ(call("answer_device", args(R"({"answer":"later"})")).error(), "ce poste n'est pas connecté");
  save();
  ASSERT_TRUE(server.ask_device(*config.device_id, "ask", 1700000000));

  server.inject(Fault::on("POST", "/api/devices/*/answer").respond(404, "not_found", "appareil inconnu"));
  EXPECT_EQ(call("answer_device", args(R"({"answer":"later"})")).error(), "appareil inconnu (not_found, HTTP 404)");
  // A failed send keeps the question with its original time, so the user can still answer it.
  EXPECT_EQ(call("get_view").value()["device_question_at"], 1700000000);

  auto answer = call("answer_device", args(R"({"answer":"later"})"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value()["device_question_at"].is_null());
  EXPECT_FALSE(app->host().device_question.get());
  auto sent = server.requests("POST", "/api/devices/*/answer");
  // The two requests are the one met by the 404 and the accepted one; the call made while signed
  // out sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().body, R"({"answer":"later"})");
  EXPECT_EQ(sent.back().header("authorization"), "Bearer " + config.token);
  EXPECT_EQ(server.device_answers(*config.device_id), std::vector<std::string>{"later"});
  // Besides the returned view, the page is sent a "view" event, and the latest one must already be
  // without the question.
  auto views = shell.events_named("view");
  ASSERT_FALSE(views.empty());
  EXPECT_TRUE(json::parse(views.back().payload)["device_question_at"].is_null());
}

// An id is data, so its special characters are encoded: / becomes %2F, ? becomes %3F and = becomes
// %3D. Put in raw, "/api/devices/a/../../auth/logout" would resolve to "/api/auth/logout" and the
// answer would reach another route, which the last check rules out.
TEST_F(ServerFigures, TheDeviceIdIsOnePathSegmentOfTheAddress) {
  save();
  app->host().device_question.set(DeviceQuestion{"a/../../auth/logout?x=1", 0});
  (void)call("answer_device", args(R"({"answer":"intended"})"));
  auto sent = server.requests("POST", "/api/devices/*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/devices/a%2F..%2F..%2Fauth%2Flogout%3Fx%3D1/answer");
  EXPECT_TRUE(server.requests("POST", "/api/auth/logout").empty());
}

}  // namespace
}  // namespace tolvane::desktop
