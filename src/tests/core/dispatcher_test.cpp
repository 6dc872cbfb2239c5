// The bridge's road as a page sees it: permissions by window and parsed page address, exact
// names, argument kinds with the bridge's texts, immediate and task commands answered once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/command_support.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/commands/permissions.hpp"

namespace tolvane::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;
using testing::kOwnPage;

// Pages under test sit on the test server, so `path` brings its own leading slash. The explorer's
// grant is absent until a test calls grant_explorer(), which lets a test check the refusal first.
struct Dispatcher : CommandTest {
  std::string server_page(const std::string& path = "/files/") { return server.base_url() + path; }
  void grant_explorer() { ASSERT_TRUE(app->permissions().add_capability(explorer_capability(server.base_url() + "//"))); }
};

TEST_F(Dispatcher, ArgumentsThatCannotBeTakenAnswerTheBridgesTextAndTheBodyDoesNotRun) {
  save();
  struct Case {
    const char* name;
    Payload args;
    const char* error;
  };
  // Extraction stops at the first argument it can't take. An empty object for `mass_delete`
  // complains of `confirm`, not of `folder`, which is optional; an optional argument that is
  // present must still have the right kind, as `theme` = 1.5 shows. Null is refused for a required
  // argument. A null or array payload counts as one without keys, so `login` misses its first
  // argument, `server`; a bytes payload gets a text of its own.
  const Case cases[] = {
      {"mass_delete", json::object(),
       "invalid args `confirm` for command `mass_delete`: command mass_delete missing required key confirm"},
      {"mass_delete", json::parse(R"({"folder":5,"confirm":true})"),
       "invalid args `folder` for command `mass_delete`: invalid type: integer `5`, expected a string"},
      {"set_app_prefs", json::parse(R"({"showInDock":"true","notifications":true,"autoUpdate":true})"),
       "invalid args `showInDock` for command `set_app_prefs`: invalid type: string \"true\", expected a boolean"},
      {"set_app_prefs", json::parse(R"({"showInDock":true,"notifications":true,"autoUpdate":true,"theme":1.5})"),
       "invalid args `theme` for command `set_app_prefs`: invalid type: floating point `1.5`, expected a string"},
      {"remove_folder", json::object(),
       "invalid args `id` for command `remove_folder`: command remove_folder missing required key id"},
      {"login", json(nullptr), "invalid args `server` for command `login`: command login missing required key server"},
      {"login", json::parse(R"(["a"])"),
       "invalid args `server` for command `login`: command login missing required key server"},
      {"login", json::parse(R"({"server":"a","login":"b","password":"c","device":"d","remember":1})"),
       "invalid args `remember` for command `login`: invalid type: integer `1`, expected a boolean"},
      {"set_theme", json::parse(R"({"theme":null})"),
       "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
      {"set_theme", json::parse(R"({"theme":{"a":1}})"),
       "invalid args `theme` for command `set_theme`: invalid type: map, expected a string"},
      {"set_theme", RawBytes{"\x01\x02"},
       "invalid args `theme` for command `set_theme`: command set_theme expected a value for key theme but the IPC "
       "call used a bytes payload"},
      {"answer_device", json::parse(R"({"answer":[]})"),
       "invalid args `answer` for command `answer_device`: invalid type: sequence, expected a string"},
      {"set_autostart", json::parse(R"({"enabled":null})"),
       "invalid args `enabled` for command `set_autostart`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    // call() waits for the app's tasks to go idle before it returns, so a second answer would show
    // in `answers`. If the command succeeded, error() gives a placeholder text and the comparison
    // fails cleanly.
    auto answer = call(c.name, c.args);
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(answer.answers, 1) << c.name;
  }
  // Nothing ran: no engine addressed, no preference written, the folder list untouched.
  EXPECT_FALSE(std::filesystem::exists(home.config() / "app.json"));
  EXPECT_EQ(load_config()->folders.size(), config.folders.size());
}

TEST_F(Dispatcher, ListArgumentsTakeAnArrayOfTextsOrNothing) {
  const CommandSpec* spec = find_command("set_excludes");
  ASSERT_TRUE(spec);
  // A null `error` means extraction must succeed and yield `value`; otherwise `value` is not
  // looked at.
  struct Case {
    const char* args;
    std::optional<std::vector<std::string>> value;
    const char* error;
  };
  const Case cases[] = {
      {R"({"excludes":["a","*.b"]})", std::vector<std::string>{"a", "*.b"}, nullptr},
      {R"({"excludes":null})", std::nullopt, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({"excludes":"a"})", std::nullopt,
       "invalid args `excludes` for command `set_excludes`: invalid type: string \"a\", expected a sequence"},
      {R"({"excludes":["a",true]})", std::nullopt,
       "invalid args `excludes` for command `set_excludes`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    // Extraction is called directly, without permissions or a body, so the parsed list itself can
    // be compared. An absent key and a null both give no list rather than an empty one, and one
    // wrong element refuses the whole list, with the message naming that element's kind.
    auto args = extract_args(*spec, json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(args) << c.args;
      EXPECT_EQ(args.error(), c.error);
    } else {
      ASSERT_TRUE(args) << c.args << ": " << args.error();
      EXPECT_EQ(args->texts(0), c.value) << c.args;
    }
  }
  // An absent or null optional text is none; the table's order is the extraction order.
  auto mass = extract_args(*find_command("mass_delete"), json::parse(R"({"confirm":false,"folder":null})"));
  ASSERT_TRUE(mass);
  // Values are read by position in the table: the JSON names `confirm` first, yet `folder` is 0
  // and `confirm` is 1. A body that reads by index depends on that order.
  EXPECT_EQ(mass->optional_text(0), std::nullopt);
  EXPECT_FALSE(mass->boolean(1));
}

TEST_F(Dispatcher, OnlyTheExactNamesOfTheTableAreCommands) {
  std::set<std::string> bodies;
  for (const auto& spec : command_table()) {
    // A set, so a name listed twice would count once and bring the total below 46. The one entry
    // of the 47 left out is the one whose mode is None.
    if (spec.mode != Mode::None) bodies.insert(std::string(spec.name));
    EXPECT_GE(spec.name.size(), 5u);
    EXPECT_LE(spec.name.size(), 16u);
  }
  EXPECT_EQ(command_table().size(), 47u);
  EXPECT_EQ(bodies.size(), 46u);
  for (const char* name : {"Sync_now", "sync_now ", " sync_now", "sync-now", "sync", "set_folder", "sync_nowx"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_NE(find_command("sync_now"), nullptr);
  // A table name whose body is not there is left to the bridge, unanswered.
  int answered = 0;
  // False tells the caller that nobody took the request, and the responder must then stay
  // uncalled, or the page could be answered twice.
  EXPECT_FALSE(invoke_handler(*app, CommandBodies{},
                              Request{"get_view", json::object(), {"main", kOwnPage}, [&](CommandResult) { ++answered; }}));
  EXPECT_EQ(answered, 0);
}

TEST_F(Dispatcher, ImmediateCommandsAnswerBeforeTheHandlerReturnsAndTasksAnswerOnceLater) {
  CommandBodies bodies;
  std::atomic<int> ran = 0;
  bodies.emplace("get_view", [&](App&, const Caller& caller, const CommandArgs&) -> CommandResult {
    ++ran;
    return nlohmann::ordered_json(caller.window);
  });
  bodies.emplace("pause", [&](App&, const Caller&, const CommandArgs&) -> CommandResult {
    ++ran;
    return std::unexpected(std::string("refusé"));
  });
  std::vector<CommandResult> answers;
  std::mutex m;
  auto respond = [&](CommandResult r) {
    std::lock_guard lock(m);
    answers.push_back(std::move(r));
  };
  ASSERT_TRUE(invoke_handler(*app, bodies, Request{"get_view", json::object(), {"main", kOwnPage}, respond}));
  {
    // The lock is confined to this block: `respond` takes the same mutex, so holding it through
    // the wait below would keep the task of `pause` from ever finishing.
    std::lock_guard lock(m);
    ASSERT_EQ(answers.size(), 1u);  // before the handler returned
    EXPECT_EQ(*answers[0], "main");
  }
  // True means the request was taken, not that it succeeded: the body's error travels through
  // `respond`.
  ASSERT_TRUE(invoke_handler(*app, bodies, Request{"pause", json::object(), {"main", kOwnPage}, respond}));
  app->wait_tasks_idle();
  std::lock_guard lock(m);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].error(), "refusé");
  EXPECT_EQ(ran, 2);
}

TEST_F(Dispatcher, TheSettingsWindowIsGrantedItsCommandsAndTheShellsQueriesOnly) {
  auto granted = app->permissions().granted_commands();
  EXPECT_EQ(granted.size(), 139u);  // 46 commands and 93 built-in operations
  save();
  struct Case {
    const char* name;
    const char* window;
    const char* page;
    bool allowed;
  };
  // Name, window label and page must all match. The three groups vary one at a time: names without
  // a grant on the right window and page, then other labels for a granted name, then a foreign
  // page in the right window.
  const Case cases[] = {
      {"get_view", "main", "tolvane-app://localhost/index.html", true},
      {"get_view", "main", "tolvane-app://localhost/", true},
      {"plugin:event|listen", "main", "tolvane-app://localhost/index.html", true},
      {"plugin:window|internal_toggle_maximize", "main", "tolvane-app://localhost/", true},
      {"plugin:window|close", "main", "tolvane-app://localhost/", false},
      {"plugin:dialog|open", "main", "tolvane-app://localhost/", false},
      {"plugin:opener|open_url", "main", "tolvane-app://localhost/", false},
      {"plugin:updater|check", "main", "tolvane-app://localhost/", false},
      {"set_folder", "main", "tolvane-app://localhost/", false},
      {"Sync_now", "main", "tolvane-app://localhost/", false},
      {"sync_now ", "main", "tolvane-app://localhost/", false},
      {"get_view", "mainx", "tolvane-app://localhost/", false},  // the pattern "main" is that label only
      {"get_view", "web", "tolvane-app://localhost/", false},
      {"get_view", "main", "http://127.0.0.1:1/", false},  // the settings page's grants are for its own pages
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->permissions().allowed(c.name, c.window, c.page), c.allowed) << c.name << " " << c.window;
  }
  // The defaults of call() are the settings window and its page, so the name alone causes the
  // refusal. Permissions come before the lookup: even a name that isn't a command gets the refusal
  // text, not "not found".
  for (const char* name : {"set_folder", "Sync_now", "sync_now ", "plugin:window|close"}) {
    EXPECT_EQ(call(name).error(), std::string("Command ") + name + " not allowed by ACL");
  }
  // Granted, but no operation of the shell handles it here: the bridge's own text.
  EXPECT_EQ(call("plugin:path|join").error(), "Command plugin:path|join not found");
}

TEST_F(Dispatcher, ServerPagesInTheExplorerGetEightCommandsOnlyUnderTheServersAddress) {
  save();
  EXPECT_EQ(call("sync_now", json::object(), "web", server_page()).error(), "Command sync_now not allowed by ACL");
  grant_explorer();
  auto capability = explorer_capability(server.base_url() + "///");
  EXPECT_EQ(capability.identifier, "web-remote-" + server.base_url());
  EXPECT_EQ(capability.remote, server.base_url() + "/*");

  EXPECT_TRUE(call("sync_now", json::object(), "web", server_page()).ok());
  EXPECT_EQ(call("get_view", json::object(), "web", server_page()).error(), "Command get_view not allowed by ACL");
  EXPECT_EQ(call("plugin:event|listen", json::object(), "web", server_page()).error(),
            "Command plugin:event|listen not allowed by ACL");
  // A neighbouring port, so only the port differs from the granted address; 65535 has no successor
  // and falls back to 1.
  std::string other_port = "http://127.0.0.1:" + std::to_string(server.port() == 65535 ? 1 : server.port() + 1) + "/";
  EXPECT_EQ(call("sync_now", json::object(), "web", other_port).error(), "Command sync_now not allowed by ACL");
  // The grant is tied to the explorer's window too: the same page in `main` gets nothing.
  EXPECT_EQ(call("sync_now", json::object(), "main", server_page()).error(), "Command sync_now not allowed by ACL");
  EXPECT_EQ(call("sync_folders", json::object(), "web", server_page()).value(), nlohmann::ordered_json::array());
}

// The server's interface may serve a user's file inline: no page there gets a command. And the
// grant, added at each opening of a new explorer (a failed hand-off included), is held once.
TEST_F(Dispatcher, TheExplorersGrantLeavesTheServersInterfaceOutAndIsHeldOnce) {
  save();
  // Counted first because `sync_now` already has grants of its own. The same figure serves for
  // `set_synced`, so both must start with as many grants. Three openings may add one, not three.
  std::size_t before = app->permissions().grants_of("sync_now");
  for (int opening = 0; opening < 3; ++opening) grant_explorer();
  EXPECT_EQ(app->permissions().grants_of("sync_now"), before + 1);
  EXPECT_EQ(app->permissions().grants_of("set_synced"), before + 1);
  EXPECT_EQ(explorer_capability(server.base_url() + "/").remote_except,
            (std::vector<std::string>{server.base_url() + "/api/*"}));
  struct Case {
    std::string path;
    bool granted;
  };
  // The exclusion applies to the resolved path and only at its start. `/files/../api/files/x.html`
  // becomes `/api/files/x.html`, and `%61` is an encoded `a`, so both are refused;
  // `/files/api/x.html` has `api` further down and `/apis/x` only shares its first letters, so
  // both are granted.
  const Case cases[] = {
      {"/files/", true},
      {"/files/api/x.html", true},
      {"/apis/x", true},
      {"/api/files/rapport.html", false},
      {"/api/", false},
      {"/api", true},  // not under "/api/": no file can be served there
      {"/files/../api/files/x.html", false},
      {"/%61pi/files/x.html", false},
  };
  for (const auto& c : cases) {
    auto answer = call("sync_folders", json::object(), "web", server_page(c.path));
    EXPECT_EQ(answer.ok(), c.granted) << c.path << " " << answer.error();
    // The text is checked as well, so that a failure of the command itself can't pass for a
    // refusal.
    if (!c.granted) {
      EXPECT_EQ(answer.error(), "Command sync_folders not allowed by ACL") << c.path;
    }
  }
}

TEST_F(Dispatcher, PageAddressesAreComparedParsedNeverAsTextPrefixes) {
  struct Case {
    const char* url;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"https://h.example/files/", "https://h.example/*", true},
      {"https://H.EXAMPLE:443/", "https://h.example/*", true},  // case of the host, default port
      {"https://h.example", "https://h.example/*", true},
      {"https://h.example.evil/", "https://h.example/*", false},
      {"https://h.example@evil/", "https://h.example/*", false},
      {"https://user@h.example/", "https://h.example/*", false},
      {"http://h.example/", "https://h.example/*", false},
      {"https://h.example:8443/", "https://h.example/*", false},
      {"http://127.0.0.1:5000/a", "http://127.0.0.1:5000/*", true},
      {"http://127.0.0.1:50001/a", "http://127.0.0.1:5000/*", false},
      {"https://h.example/tolvane/files", "https://h.example/tolvane/*", true},
      {"https://h.example/tolvane", "https://h.example/tolvane/*", false},
      {"https://h.example/tolvane-evil/", "https://h.example/tolvane/*", false},
      {"https://h.example/tolvane/../admin", "https://h.example/tolvane/*", false},
      {"not a url", "https://h.example/*", false},
      {"https://h.example/", "https://h.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches(c.url, c.pattern), c.matches) << c.url << " ~ " << c.pattern;
  EXPECT_TRUE(is_own_page("tolvane-app://localhost/index.html"));
  // The host and path are those of the settings page; the scheme alone makes the difference.
  EXPECT_FALSE(is_own_page("https://localhost/index.html"));
  EXPECT_FALSE(is_own_page("tolvane://share?path=/a"));
}

}  // namespace
}  // namespace tolvane::desktop
