/*
 * Checks how app.json and login.json are parsed, saved and loaded, and how a remembered password
 * is stored and found again. The table tests hand text straight to the parsers; the file tests
 * first create a TestHome, whose config folder the load and save functions then use. Reading never
 * reports an error: a damaged file simply gives the defaults. The two parsers differ on a missing
 * key, which costs app.json one default but makes the whole of login.json count as absent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/core_support.hpp"
#include "core/prefs.hpp"
#include "platform/fake.hpp"

namespace tolvane::desktop {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

TEST(AppPrefs, AWrongFileGivesAllDefaultsAndAMissingKeyOnlyItsOwn) {
  struct Case {
    const char* text;
    AppPrefs expected;
  };
  const AppPrefs defaults;
  // Unknown keys are ignored and a theme such as "pastel" is taken as it stands, since the parser
  // checks only the type; the choice among known themes is made by the commands. A wrong type, a
  // repeated key or text after the object discards even the valid keys, so "dark" is lost beside a
  // bad show_in_dock.
  const Case cases[] = {
      {"", defaults},
      {"{}", defaults},
      {R"({"theme": "dark", "inconnu": [1, 2]})", {true, true, true, "dark"}},
      {R"({"notifications": false})", {true, false, true, "system"}},
      {R"({"show_in_dock": false, "notifications": false, "auto_update": false, "theme": "pastel"})",
       {false, false, false, "pastel"}},
      {R"({"show_in_dock": "non", "theme": "dark"})", defaults},   // a wrong type spoils the file
      {R"({"theme": 3})", defaults},
      {R"({"theme": "dark", "theme": "light"})", defaults},         // a key given twice
      {R"({"notifications": false} {"notifications": false})", defaults},  // two objects
      {R"({"notifications": false} x)", defaults},
      {R"([{"notifications": false}])", defaults},
      {R"({"notifications": false)", defaults},
      {"  {\"auto_update\": false}\n\n", {true, true, false, "system"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_app_prefs(c.text), c.expected) << c.text;
}

TEST(Prefs, AnIncompleteOrDamagedFileIsNoRememberedLogin) {
  struct Case {
    const char* text;
    Prefs expected;
  };
  // The fallback has remember set to true, whereas the damaged rows that carry a valid remember
  // say false. A parser that kept part of such a file would therefore show up in the comparison.
  const Prefs none{"", "", "", true};
  const Case cases[] = {
      {R"({"server": "https://s", "login": "l", "device": "d", "remember": false})", {"https://s", "l", "d", false}},
      {R"({"remember": true, "device": "d", "login": "l", "server": "s", "autre": null})", {"s", "l", "d", true}},
      {R"({"server": "s", "login": "l", "remember": false})", none},  // no device
      {R"({"server": "s", "login": "l", "device": "d", "remember": "oui"})", none},
      {R"({"server": "s", "login": "l", "device": null, "remember": false})", none},
      {R"({"server": "s", "server": "s", "login": "l", "device": "d", "remember": false})", none},
      {"", none},
      {"null", none},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prefs(c.text), c.expected) << c.text;
}

TEST(Prefs, FilesAreSixPrettyLinesWrittenInPlaceAndReadBackUnchanged) {
  TestHome home;
  Prefs saved{"https://s.example", "l\"é", "d", false};
  save_prefs(saved);
  EXPECT_EQ(load_prefs(), saved);
  std::string text = read_text(home.config() / "login.json");
  EXPECT_EQ(text,
            "{\n  \"server\": \"https://s.example\",\n  \"login\": \"l\\\"é\",\n  \"device\": \"d\",\n"
            "  \"remember\": false\n}");
  // Five line breaks make six lines, because nothing follows the closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);

  AppPrefs prefs{false, true, false, "dark"};
  save_app_prefs(prefs);
  EXPECT_EQ(load_app_prefs(), prefs);
  EXPECT_EQ(read_text(home.config() / "app.json"),
            "{\n  \"show_in_dock\": false,\n  \"notifications\": true,\n  \"auto_update\": false,\n"
            "  \"theme\": \"dark\"\n}");
  // A save must leave no temporary file beside the real one.
  EXPECT_FALSE(std::filesystem::exists(home.config() / "app.json.tmp"));
}

TEST(Prefs, ReadingMissingFilesGivesDefaultsAndCreatesNothing) {
  TestHome home;
  EXPECT_EQ(load_app_prefs(), AppPrefs{});
  EXPECT_EQ(load_prefs(), (Prefs{"", "", "", true}));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "app.json"));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "login.json"));
}

TEST(Prefs, ADamagedFileReadsAsDefaultsUntilTheNextSave) {
  TestHome home;
  // The number 0 is not a boolean, so the whole file is dropped and show_in_dock reads as true
  // although its own value is valid.
  write_text(home.config() / "app.json", R"({"show_in_dock": false, "notifications": 0})");
  EXPECT_EQ(load_app_prefs(), AppPrefs{});
  save_app_prefs(AppPrefs{false, true, true, "light"});
  EXPECT_EQ(load_app_prefs(), (AppPrefs{false, true, true, "light"}));
}

// Whatever the reason a password can't be used, the caller sees the same nullopt. The lookup is
// exact in both login and server, so a password saved under one spelling is not found under
// another.
TEST(RememberedPassword, OnlyANonEmptyValidTextCounts) {
  fake::CredentialStore store;
  EXPECT_EQ(get_password(store, "https://s", "l"), std::nullopt);  // no item
  save_password(store, "https://s", "l", "");
  EXPECT_EQ(get_password(store, "https://s", "l"), std::nullopt);  // an empty password is none
  // The bytes 0xff 0xfe can't occur in UTF-8, so the stored item is there but reads as no
  // password.
  save_password(store, "https://s", "l", "\xff\xfe");
  EXPECT_EQ(get_password(store, "https://s", "l"), std::nullopt);  // not text
  save_password(store, "https://s", "l", "mot de passe");
  EXPECT_EQ(get_password(store, "https://s", "l"), "mot de passe");
  EXPECT_EQ(get_password(store, "https://s", "L"), std::nullopt);  // another login
  EXPECT_EQ(get_password(store, "https://s/", "l"), std::nullopt);  // another spelling of the server
  delete_password(store, "https://s", "l");
  EXPECT_EQ(get_password(store, "https://s", "l"), std::nullopt);
  delete_password(store, "https://s", "l");  // nothing left: no effect
}

// The account string is the lookup key of stored passwords, built without trimming or changing
// case. Changing its format or the service name would leave passwords already saved out of reach.
TEST(RememberedPassword, TheAccountIsTheLoginThenTheServerAsGiven) {
  EXPECT_EQ(keychain_account("https://s.example", "Marie"), "Marie@https://s.example");
  EXPECT_EQ(keychain_account(" https://S ", "m"), "m@ https://S ");
  EXPECT_EQ(kKeychainService, "io.haldor.tolvane");
}

}  // namespace
}  // namespace tolvane::desktop
