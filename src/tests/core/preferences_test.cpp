// The permissions card and the preferences: the extension probe and the notification service's
// answer, the panes, the theme, the preferences file and start at login.
#include <gtest/gtest.h>

#include "core/command_support.hpp"
#include "core/commands/preferences.hpp"
#include "core/prefs.hpp"

namespace tolvane::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;

using Preferences = CommandTest;

// The extension probe's optional is passed on as it is, so no answer becomes null. The
// notification side has to translate: Authorized gives true, Denied gives false, and NotDetermined
// gives null, which keeps "not asked yet" apart from "refused". The comparison is on the dumped
// text, so key names and spacing count too.
TEST_F(Preferences, PermissionsAreTheProbesAnswersTrueFalseOrNull) {
  struct Case {
    std::optional<bool> extension;
    NotifyAuthorization authorization;
    const char* answer;
  };
  const Case cases[] = {
      {true, NotifyAuthorization::Authorized, R"({"finder":true,"notifications":true})"},
      {std::nullopt, NotifyAuthorization::Denied, R"({"finder":null,"notifications":false})"},
      {std::nullopt, NotifyAuthorization::NotDetermined, R"({"finder":null,"notifications":null})"},
  };
  for (const auto& c : cases) {
    fakes.extension->answer = c.extension;
    fakes.notifier->answer = c.authorization;
    EXPECT_EQ(call("get_permissions").value().dump(), c.answer);
  }
}

// While the notification choice is undetermined the command returns the permissions and opens no
// pane. That call comes first because the opener's list only grows; the five later calls then have
// to match it entry for entry, in order.
TEST_F(Preferences, OpenPermissionOpensThePaneOfWhatWasAskedUnlessNotificationsAreUndetermined) {
  fakes.notifier->answer = NotifyAuthorization::NotDetermined;
  EXPECT_EQ(call("open_permission", args(R"({"what":"notifications"})")).value().dump(),
            R"({"finder":null,"notifications":null})");
  EXPECT_EQ(fakes.opener->urls.size(), 0u);

  fakes.notifier->answer = NotifyAuthorization::Authorized;
  // Names are matched exactly: "Finder" with a capital and the empty string both end at the login
  // items pane, which serves as the fallback, hence three equal addresses at the end of the list.
  for (const char* what : {"notifications", "finder", "login", "", "Finder"}) {
    EXPECT_EQ(call("open_permission", json{{"what", what}}).value()["notifications"], true);
  }
  EXPECT_EQ(fakes.opener->urls.items(),
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=io.haldor.tolvane.desktop",
                "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=com.apple.FinderSync",
                "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
                "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
                "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
}

// An unknown theme is neither an error nor a write: the command answers null, just as it does on
// success, and app.json is not even created.
TEST_F(Preferences, SetThemeStoresOnlyTheThreeThemesAndWritesNothingWhenUnchanged) {
  const auto file = home.config() / "app.json";
  for (const char* ignored : {"Dark", "blue", ""}) {
    EXPECT_TRUE(call("set_theme", json{{"theme", ignored}}).value().is_null());
    EXPECT_FALSE(std::filesystem::exists(file)) << ignored;
  }
  EXPECT_TRUE(call("set_theme", args(R"({"theme":"dark"})")).value().is_null());
  EXPECT_EQ(load_app_prefs().theme, "dark");
  std::filesystem::remove(file);
  save_app_prefs(AppPrefs{true, true, true, "dark"});
  // Trailing white space is still valid JSON, so the theme still reads as "dark" and the next call
  // counts as no change. Anything that damaged the file would make it read as defaults and defeat
  // the check.
  testing::write_text(file, testing::read_text(file) + " ");  // a rewrite would drop the space
  auto before = testing::read_text(file);
  EXPECT_TRUE(call("set_theme", args(R"({"theme":"dark"})")).value().is_null());
  EXPECT_EQ(testing::read_text(file), before);
}

// The switches and the theme are judged apart: an unknown "Rose" or a null theme leaves "light" in
// place, while the three switches of the same call are saved.
TEST_F(Preferences, SetAppPrefsSavesTheThreeSwitchesAndKeepsTheThemeUnlessOneOfTheThree) {
  save_app_prefs(AppPrefs{true, true, true, "light"});
  // The request uses camelCase keys, while the view that comes back and the file use snake_case.
  auto view = call("set_app_prefs", args(R"({"showInDock":false,"notifications":false,"autoUpdate":true,"theme":"Rose"})"));
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(load_app_prefs(), (AppPrefs{false, false, true, "light"}));
  EXPECT_EQ(view.value()["show_in_dock"], false);
  EXPECT_EQ(view.value()["notifications"], false);
  EXPECT_EQ(shell.main_window_shown(), 0);

  ASSERT_TRUE(call("set_app_prefs", args(R"({"showInDock":true,"notifications":true,"autoUpdate":false,"theme":null})")).ok());
  EXPECT_EQ(load_app_prefs(), (AppPrefs{true, true, false, "light"}));
  // Going from hidden to shown in the Dock brings up the main window once; the earlier call that
  // hid it showed nothing.
  EXPECT_EQ(shell.main_window_shown(), 1);
  ASSERT_TRUE(call("set_app_prefs", args(R"({"showInDock":true,"notifications":true,"autoUpdate":false,"theme":"system"})")).ok());
  EXPECT_EQ(load_app_prefs().theme, "system");
}

// Both sides are checked after each call: the view's "autostart" and the state of the login item
// itself, so a view that merely echoed the request would not pass.
TEST_F(Preferences, SetAutostartTurnsTheLoginItemOnAndOff) {
  auto on = call("set_autostart", args(R"({"enabled":true})"));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(on.value()["autostart"], true);
  EXPECT_TRUE(*fakes.login_item->is_enabled());
  EXPECT_EQ(call("set_autostart", args(R"({"enabled":false})")).value()["autostart"], false);
  EXPECT_FALSE(*fakes.login_item->is_enabled());
}

}  // namespace
}  // namespace tolvane::desktop
