/*
 * Pins down how the client's configuration is written, read, migrated, located and saved. The
 * first tests work on text in memory, with sample_config and kSampleText as two forms of one
 * configuration, and a table of cases covers migration alone. The later ones go through real files
 * in temporary folders, which the code under test finds by way of environment variables. Those
 * variables belong to the whole process, so each scoped setting has to stay alive until the calls
 * that depend on it are done. Expected error texts are compared in full, so rewording a message or
 * shifting a reported column fails a test.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "tolvane/config/config.hpp"
#include "tolvane/util/file_io.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The configuration folder of one test.
struct ConfigDir {
  // Declared before env because members are initialised in declaration order and env takes its
  // value from tmp.path(). On destruction env goes first, while the folder it names still exists.
  TempDir tmp;
  ScopedEnv env{"TOLVANE_CLIENT_DIR", tmp.path().c_str()};
  fs::path file(std::string_view name) const { return tmp.path() / name; }
  // A failed ASSERT returns from this helper only, not from the test that called it, which goes on
  // without the file.
  void put(std::string_view name, std::string_view text) const { ASSERT_TRUE(write_file(file(name), text)); }
};

// Sets each key that kSampleText shows and leaves the legacy sync and unsynced alone, since
// reading the text back must give an equal object. A change here needs the matching change in
// kSampleText.
ClientConfig sample_config() {
  ClientConfig c;
  c.server = "https://127.0.0.1:8443";
  c.login = "ana";
  c.token = "tok-1";
  c.device_id = "dev-7";
  c.instance_id = "inst-1";
  c.device_name = "Mac d'Ana";
  // The two pairs cover a filled and an empty unsynced list, a nested remote path, the root "/"
  // and a local path with accents.
  c.folders = {{"0123456789ab", "/Users/ana/Tolvane", "Documents", {"Archives", "Photos/2019"}},
               {"ba9876543210", "/Users/ana/Photos été", "/", {}}};
  c.full_interval_secs = 120;
  c.paused_since = 1700000000;
  c.excludes = {"node_modules", "*.log"};
  return c;
}

// Compared byte for byte: key order, two-space indentation, accents left as plain UTF-8 rather
// than escaped, and no newline after the last brace all count.
constexpr std::string_view kSampleText = R"({
  "server": "https://127.0.0.1:8443",
  "login": "ana",
  "token": "tok-1",
  "device_id": "dev-7",
  "instance_id": "inst-1",
  "device_name": "Mac d'Ana",
  "folders": [
    {
      "id": "0123456789ab",
      "local": "/Users/ana/Tolvane",
      "remote": "Documents",
      "unsynced": [
        "Archives",
        "Photos/2019"
      ]
    },
    {
      "id": "ba9876543210",
      "local": "/Users/ana/Photos été",
      "remote": "/",
      "unsynced": []
    }
  ],
  "full_interval_secs": 120,
  "paused_since": 1700000000,
  "excludes": [
    "node_modules",
    "*.log"
  ]
})";

TEST(ClientConfigFormat, WritesTheDocumentedFormByteForByte) {
  auto c = sample_config();
  // Legacy fields are never written.
  c.sync = SyncFolder{"x", "/old", "Old", {}};
  // Both legacy fields are filled here, yet the expected text is the same as without them.
  c.unsynced = {"Old/a"};
  auto text = write_client_config(c);
  ASSERT_TRUE(text) << text.error().render_full();
  EXPECT_EQ(*text, kSampleText);
}

// Two kinds of emptiness stay distinct: an unset device_id or paused_since is written as null,
// while an empty token or device_name is written as "". The interval, not set here, comes out as
// its default of 300.
TEST(ClientConfigFormat, WritesAbsentOptionalsAsNullAndEmptyListsInline) {
  ClientConfig c;
  c.server = "http://127.0.0.1:1";
  c.login = "l";
  c.token = "";
  c.instance_id = "i";
  // Emptied explicitly so that the expected "[]" does not depend on what a new ClientConfig holds.
  c.excludes = {};
  EXPECT_EQ(*write_client_config(c), R"({
  "server": "http://127.0.0.1:1",
  "login": "l",
  "token": "",
  "device_id": null,
  "instance_id": "i",
  "device_name": "",
  "folders": [],
  "full_interval_secs": 300,
  "paused_since": null,
  "excludes": []
})");
}

TEST(ClientConfigFormat, RefusesALocalPathThatIsNotUtf8) {
  auto c = sample_config();
  // The byte 0xFF cannot occur in UTF-8. It sits in the second folder, so the check has to go
  // beyond the first one.
  c.folders[1].local = "/Users/ana/bad\xFF";
  auto text = write_client_config(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render_full(), "path contains invalid UTF-8 characters");
}

// With the byte-for-byte test above, this closes the round trip: the same object and the same text
// map to each other in both directions.
TEST(ClientConfigFormat, ReadsBackWhatItWrites) {
  auto c = read_client_config(kSampleText);
  ASSERT_TRUE(c) << c.error().render_full();
  EXPECT_EQ(*c, sample_config());
}

// Only server, login, token and instance_id are required; the text holds nothing else. A missing
// excludes key gives the default patterns, whereas an explicit empty list, tested below, gives
// none.
TEST(ClientConfigFormat, AppliesTheDefaultsOfMissingKeys) {
  auto c = read_client_config(R"({"server":"s","login":"l","token":"t","instance_id":"i"})");
  ASSERT_TRUE(c) << c.error().render_full();
  EXPECT_EQ(c->device_id, std::nullopt);
  EXPECT_EQ(c->device_name, "");
  EXPECT_EQ(c->sync, std::nullopt);
  EXPECT_TRUE(c->folders.empty());
  EXPECT_EQ(c->full_interval_secs, 300u);
  EXPECT_EQ(c->paused_since, std::nullopt);
  EXPECT_EQ(c->excludes, default_excludes());
  // Fixes the length as well, because the line above compares the default list with itself and
  // would not notice an entry added or dropped.
  EXPECT_EQ(c->excludes.size(), 19u);
  EXPECT_TRUE(c->unsynced.empty());
}

TEST(ClientConfigFormat, ReadsTheRulesOfEachKey) {
  // Holds the four required keys and ends in an open comma; the rest of each case supplies the
  // keys under test and the closing brace.
  constexpr std::string_view kHead = R"({"server":"s","login":"l","token":"t","instance_id":"i",)";
  struct Case {
    std::string_view name, rest;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*check)(const ClientConfig&);
  } cases[] = {
      {"empty excludes mean no pattern", R"("excludes":[]})",
       [](const ClientConfig& c) { EXPECT_TRUE(c.excludes.empty()); }},
      {"null device id is absent", R"("device_id":null})",
       [](const ClientConfig& c) { EXPECT_EQ(c.device_id, std::nullopt); }},
      {"null pause time is absent", R"("paused_since":null})",
       [](const ClientConfig& c) { EXPECT_EQ(c.paused_since, std::nullopt); }},
      {"null legacy folder is absent", R"("sync":null})",
       [](const ClientConfig& c) { EXPECT_EQ(c.sync, std::nullopt); }},
      {"negative pause time", R"("paused_since":-5})",
       [](const ClientConfig& c) { EXPECT_EQ(c.paused_since, -5); }},
      {"largest period", R"("full_interval_secs":18446744073709551615})",
       [](const ClientConfig& c) { EXPECT_EQ(c.full_interval_secs, UINT64_MAX); }},
      {"unknown keys are skipped", R"("theme":{"a":[1,null]},"x":1,"x":2})",
       [](const ClientConfig& c) { EXPECT_EQ(c.login, "l"); }},
      {"folder defaults", R"("folders":[{"local":"/a","remote":"R"}]})",
       [](const ClientConfig& c) {
         // Must be an ASSERT: it leaves the lambda before folders[0] is read from a vector that
         // may be empty.
         ASSERT_EQ(c.folders.size(), 1u);
         EXPECT_EQ(c.folders[0], (SyncFolder{"", "/a", "R", {}}));
       }},
      {"legacy keys", R"("sync":{"id":"q","local":"/b","remote":"B","unsynced":["u"]},"unsynced":["v"]})",
       [](const ClientConfig& c) {
         EXPECT_EQ(c.sync, (SyncFolder{"q", "/b", "B", {"u"}}));
         EXPECT_EQ(c.unsynced, std::vector<std::string>{"v"});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = read_client_config(std::string(kHead) + std::string(k.rest));
    ASSERT_TRUE(c) << c.error().render_full();
    k.check(*c);
  }
}

// Columns count from 1 and depend on the kind of error. A missing field is reported at the closing
// brace: in the first case the object is 43 characters long, hence column 43. A duplicate is
// reported just after the repeated key, at its colon, and even a null repeat counts. A wrong
// scalar is reported at its last character, so null after {"server": gives 14, and a wrong
// container at its opening bracket.
TEST(ClientConfigFormat, ReportsMissingDuplicateAndMistypedKeys) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"login":"l","token":"t","instance_id":"i"})", "missing field `server` at line 1 column 43"},
      {R"({"server":"s","token":"t","instance_id":"i"})", "missing field `login` at line 1 column 44"},
      {R"({"server":"s","login":"l","instance_id":"i"})", "missing field `token` at line 1 column 44"},
      {R"({"server":"s","login":"l","token":"t"})", "missing field `instance_id` at line 1 column 38"},
      {"{\n  \"server\": \"s\",\n  \"server\": \"s\"\n}", "duplicate field `server` at line 3 column 11"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","excludes":[],"excludes":[]})",
       "duplicate field `excludes` at line 1 column 81"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","paused_since":1,"paused_since":null})",
       "duplicate field `paused_since` at line 1 column 88"},
      {R"({"server":null,"login":"l","token":"t","instance_id":"i"})",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"server":"s","login":"l","token":null,"instance_id":"i"})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","device_name":null})",
       "invalid type: null, expected a string at line 1 column 74"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":null})",
       "invalid type: null, expected a sequence at line 1 column 70"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","full_interval_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 79"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","full_interval_secs":"300"})",
       "invalid type: string \"300\", expected u64 at line 1 column 82"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","paused_since":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 74"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":[{"remote":"R"}]})",
       "missing field `local` at line 1 column 81"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":[{"local":"/a"}]})",
       "missing field `remote` at line 1 column 81"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":[{"local":"/a","remote":"R","id":"a","id":"b"}]})",
       "duplicate field `id` at line 1 column 108"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":[{"local":null,"remote":"R"}]})",
       "invalid type: null, expected a string at line 1 column 80"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","sync":{"local":"/a"}})",
       "missing field `remote` at line 1 column 77"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","folders":{}})",
       "invalid type: map, expected a sequence at line 1 column 67"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i","excludes":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 69"},
      {R"(["server"])", "invalid type: sequence, expected struct ClientConfig at line 1 column 1"},
      {R"({"server":"s","login":"l","token":"t","instance_id":"i"} {})", "trailing characters at line 1 column 58"},
  };
  for (const auto& k : cases) {
    auto c = read_client_config(k.text);
    ASSERT_FALSE(c) << k.text;
    EXPECT_EQ(c.error().render_full(), k.error) << k.text;
  }
}

// The legacy pair is used only when no pair is configured, and its own list comes before the
// top-level one. Otherwise both legacy fields are discarded. Either way they end up empty, and ids
// that are not plain are replaced by folder_id of the local path.
TEST(MigrateConfig, FoldsTheLegacyFolderAndGivesEveryFolderAnId) {
  const SyncFolder legacy{"", "/Users/ana/Ancien", "Ancien", {"a"}};
  struct Case {
    std::string_view name;
    ClientConfig in;
    std::vector<SyncFolder> folders;
  } cases[] = {
      {"legacy folder becomes the only pair, its list first",
       [&] {
         // Each input is built by a lambda called on the spot, so that a case can set a few fields
         // and leave the others at their defaults.
         ClientConfig c;
         c.sync = legacy;
         c.unsynced = {"b", "c"};
         return c;
       }(),
       {{folder_id("/Users/ana/Ancien"), "/Users/ana/Ancien", "Ancien", {"a", "b", "c"}}}},
      {"legacy folder dropped beside configured pairs",
       [&] {
         ClientConfig c;
         c.sync = legacy;
         c.unsynced = {"b"};
         c.folders = {{"keep", "/n", "N", {}}};
         return c;
       }(),
       {{"keep", "/n", "N", {}}}},
      {"top-level list lost without a legacy folder",
       [&] {
         ClientConfig c;
         c.unsynced = {"b"};
         // The pair keeps its own list {"x"}; "b" is not merged into it. The id also shows that
         // digits, underscore and hyphen are accepted.
         c.folders = {{"keep_1-A", "/n", "N", {"x"}}};
         return c;
       }(),
       {{"keep_1-A", "/n", "N", {"x"}}}},
      {"unsafe ids replaced, plain ones kept whatever they are",
       [&] {
         ClientConfig c;
         // Replaced ids are the empty one and those with a slash, a dot or a non-ASCII letter.
         // "ZZ" stays although it does not look like the hexadecimal ids of the sample: the
         // characters decide, not the form.
         c.folders = {{"", "/e", "E", {}},     {"../../x", "/d", "D", {}}, {"a/b", "/s", "S", {}},
                      {"été", "/u", "U", {}}, {"a.b", "/p", "P", {}},     {"ZZ", "/z", "Z", {}}};
         return c;
       }(),
       {{folder_id("/e"), "/e", "E", {}},
        {folder_id("/d"), "/d", "D", {}},
        {folder_id("/s"), "/s", "S", {}},
        {folder_id("/u"), "/u", "U", {}},
        {folder_id("/p"), "/p", "P", {}},
        {"ZZ", "/z", "Z", {}}}},
  };
  // Taken by non-const reference because migrate_config changes the configuration in place.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    migrate_config(k.in);
    EXPECT_EQ(k.in.sync, std::nullopt);
    EXPECT_TRUE(k.in.unsynced.empty());
    EXPECT_EQ(k.in.folders, k.folders);
  }
}

TEST(ConfigDir, HonoursTheVariableAndCreatesTheFolder) {
  TempDir tmp;
  // None of the three levels exists yet, so the missing parents have to be created too.
  auto wanted = tmp.path() / "a" / "b" / "conf";
  ScopedEnv env("TOLVANE_CLIENT_DIR", wanted.c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir) << dir.error().render_full();
  EXPECT_EQ(*dir, wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  // Every file of the configuration lives there.
  auto c = sample_config();
  ASSERT_TRUE(save_config(c));
  EXPECT_TRUE(fs::exists(wanted / "client.json"));
  EXPECT_EQ(load_config()->login, "ana");
}

// An empty value counts as set: there is no fallback to the home folder, and the empty path ends
// in an invalid-argument error.
TEST(ConfigDir, TakesAnEmptyVariableUnchanged) {
  ScopedEnv env("TOLVANE_CLIENT_DIR", "");
  auto dir = config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().render_full(), "Argument invalide (os error 22)");
}

TEST(ConfigDir, FallsBackToTheDesktopsConfigurationFolder) {
  TempDir tmp;
  // Kept in a named variable because the table stores only the raw pointer from c_str(), which
  // must stay valid through the loop.
  const fs::path xdg = tmp.path() / "xdg";
  struct Case {
    const char* xdg_config_home;
    fs::path expected;
  };
  // Absent, empty and relative values of XDG_CONFIG_HOME all lead to .config under the home
  // folder; only the absolute path is followed. The first three cases share one target, so the
  // second and third also check that an existing folder is accepted.
  for (const Case& c : {Case{nullptr, tmp.path() / ".config/tolvane"}, Case{"", tmp.path() / ".config/tolvane"},
                        Case{"relatif/conf", tmp.path() / ".config/tolvane"}, Case{xdg.c_str(), xdg / "tolvane"}}) {
    SCOPED_TRACE(c.xdg_config_home ? c.xdg_config_home : "(absent)");
    // Cleared first, since this variable takes precedence and one set in the developer's shell
    // would hide the fallback being tested.
    ScopedEnv unset("TOLVANE_CLIENT_DIR", nullptr);
    ScopedEnv home("HOME", tmp.path().c_str());
    ScopedEnv config_home("XDG_CONFIG_HOME", c.xdg_config_home);
    auto dir = config_dir();
    ASSERT_TRUE(dir) << dir.error().render_full();
    EXPECT_EQ(*dir, c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

// A home as an earlier version left it: the configuration under the macOS place.
struct LegacyHome {
  // First again, because home is initialised from its path.
  TempDir tmp;
  ScopedEnv unset{"TOLVANE_CLIENT_DIR", nullptr};
  ScopedEnv home{"HOME", tmp.path().c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", nullptr};
  fs::path legacy() const { return tmp.path() / "Library/Application Support/tolvane"; }
  fs::path current() const { return tmp.path() / ".config/tolvane"; }
  void put_legacy(std::string_view name, std::string_view text) const {
    // Creates the parent of the full name, so that a nested name such as "corbeille/a/vieux.txt"
    // works.
    fs::create_directories((legacy() / name).parent_path());
    ASSERT_TRUE(write_file(legacy() / name, text));
  }
};

// An existing but empty destination does not prevent the move. The result tells whether anything
// was moved: true the first time, false the second, and neither is an error.
TEST(ConfigDir, MovesTheFolderOfAnEarlierVersionOnce) {
  LegacyHome home;
  home.put_legacy("client.json", *write_client_config(sample_config()));
  home.put_legacy("state-abc.json", "{}");
  home.put_legacy("corbeille/a/vieux.txt", "gardé");
  ASSERT_TRUE(fs::create_directories(home.current()));  // an empty folder made by an earlier look-up
  auto moved = move_legacy_config_dir();
  ASSERT_TRUE(moved) << moved.error().render_full();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(home.current() / "state-abc.json").value_or(""), "{}");
  EXPECT_EQ(read_file(home.current() / "corbeille/a/vieux.txt").value_or(""), "gardé");
  auto moved_config = load_config();
  ASSERT_TRUE(moved_config) << moved_config.error().render_full();
  EXPECT_EQ(moved_config->login, "ana");
  // The macOS folders made for it are gone; a second start has nothing to do.
  EXPECT_FALSE(fs::exists(home.tmp.path() / "Library"));
  auto again = move_legacy_config_dir();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Two separate reasons to move nothing, both reported as success with false. The blocks keep them
// apart: the environment of the first home is undone before the second one is set up.
TEST(ConfigDir, LeavesTheOldFolderWhenTheNewOneHoldsFilesOrTheVariableDecides) {
  {
    LegacyHome home;
    home.put_legacy("client.json", "ancien");
    fs::create_directories(home.current());
    ASSERT_TRUE(write_file(home.current() / "client.json", "nouveau"));
    auto moved = move_legacy_config_dir();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
    EXPECT_EQ(read_file(home.legacy() / "client.json").value_or(""), "ancien");
    EXPECT_EQ(read_file(home.current() / "client.json").value_or(""), "nouveau");
  }
  {
    LegacyHome home;
    home.put_legacy("client.json", "ancien");
    TempDir chosen;
    // Declared after home, so it overrides the unset variable of LegacyHome and is undone before
    // it.
    ScopedEnv env("TOLVANE_CLIENT_DIR", chosen.path().c_str());
    auto moved = move_legacy_config_dir();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
    EXPECT_TRUE(fs::exists(home.legacy() / "client.json"));
    // Declining to move must not create the default folder as a side effect either.
    EXPECT_FALSE(fs::exists(home.current()));
  }
}

// A regular file stands where a parent folder is needed, which gives error 20. Loading passes that
// error on unchanged, without the "poste non connecté" text it adds when client.json itself cannot
// be read. Saving and removing fail as well.
TEST(ConfigDir, ReportsAFolderThatCannotBeCreated) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "plain", "x"));
  ScopedEnv env("TOLVANE_CLIENT_DIR", (tmp.path() / "plain" / "conf").c_str());
  auto dir = config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().render_full(), "N'est pas un dossier (os error 20)");
  auto c = load_config();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().render_full(), "N'est pas un dossier (os error 20)");
  EXPECT_FALSE(try_load_config());
  EXPECT_FALSE(save_config(sample_config()));
  EXPECT_FALSE(remove_config_files());
}

// A file that is missing or not UTF-8 gets the advice to log in, followed by the cause. A file
// that is text but does not parse gives the parser's message alone. try_load_config turns all of
// these into an absent value.
TEST(LoadConfig, ReportsAComputerThatIsNotConnected) {
  ConfigDir dir;
  struct Case {
    std::string_view name;
    std::optional<std::string_view> content;
    std::string_view error;
  } cases[] = {
      {"missing file", std::nullopt,
       "poste non connecté : lancer `tolvane-client login`: Aucun fichier ou dossier de ce nom (os error 2)"},
      {"not UTF-8", "{\"server\":\"\xFF\"}",
       "poste non connecté : lancer `tolvane-client login`: le fichier n'est pas un texte UTF-8 valide"},
      {"not JSON", "{\"server\":", "EOF while parsing a value at line 1 column 10"},
      {"missing key", R"({"server":"s","login":"l","token":"t"})", "missing field `instance_id` at line 1 column 38"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one folder, so what the previous one wrote is removed; deleting a file that
    // is not there is no error.
    fs::remove(dir.file("client.json"));
    if (k.content) dir.put("client.json", *k.content);
    auto c = load_config();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().render_full(), k.error);
    EXPECT_EQ(try_load_config(), std::nullopt);
  }
}

// Loading does more than parse. The address is trimmed and lowercased, loses port 443, which https
// implies, and its final slash. The legacy pair then becomes the only folder, with "a" from its
// own list before "b" from the top level.
TEST(LoadConfig, NormalisesTheServerAndMigrates) {
  ConfigDir dir;
  dir.put("client.json", R"({"server":"  HTTPS://LOCALHOST:443/ ","login":"l","token":"t","instance_id":"i",
    "sync":{"local":"/Users/ana/T","remote":"T","unsynced":["a"]},"folders":[],"unsynced":["b"]})");
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().render_full();
  EXPECT_EQ(c->server, "https://localhost");
  EXPECT_EQ(c->folders, (std::vector<SyncFolder>{{folder_id("/Users/ana/T"), "/Users/ana/T", "T", {"a", "b"}}}));
  EXPECT_EQ(try_load_config(), c);

  // Saving writes neither legacy key.
  ASSERT_TRUE(save_config(*c));
  auto text = read_file(dir.file("client.json"));
  EXPECT_EQ(text->find("\"sync\""), std::string::npos);
  // The newline and two spaces restrict the search to the top level. Each folder still has its own
  // "unsynced" key, indented by six spaces, and the next check expects it.
  EXPECT_EQ(text->find("\n  \"unsynced\""), std::string::npos);
  EXPECT_NE(text->find("\"unsynced\": [\n        \"a\",\n        \"b\"\n      ]"), std::string::npos) << *text;
}

// An address without a scheme is not given one. Port 8080 stays because it is not the default for
// http, and several trailing slashes go at once.
TEST(LoadConfig, ServerAddressesLoadInCanonicalForm) {
  ConfigDir dir;
  struct Case {
    std::string_view stored, loaded;
  } cases[] = {
      {"  HTTPS://Tolvane.Example.COM:443/  ", "https://tolvane.example.com"},
      {"tolvane.example.com/", "tolvane.example.com"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
  };
  for (const auto& k : cases) {
    dir.put("client.json", R"({"server":")" + std::string(k.stored) + R"(","login":"l","token":"t","instance_id":"i"})");
    auto c = load_config();
    ASSERT_TRUE(c) << c.error().render_full();
    EXPECT_EQ(c->server, k.loaded) << k.stored;
  }
}

// Both the target and a leftover temporary file start out with wider permissions. The mode passed
// when opening a file applies only if the file is created, so reusing the leftover without
// correcting it would carry 0666 over to the result.
TEST(SaveConfig, WritesOwnerOnlyEvenOverWiderFiles) {
  ConfigDir dir;
  dir.put("client.json", "{}");
  ::chmod(dir.file("client.json").c_str(), 0644);
  dir.put("client.json.tmp", "stale bytes of an earlier failure, longer than nothing");
  ::chmod(dir.file("client.json.tmp").c_str(), 0666);

  ASSERT_TRUE(save_config(sample_config()));
  EXPECT_EQ(mode_of(dir.file("client.json")), 0600u);
  EXPECT_FALSE(fs::exists(dir.file("client.json.tmp")));
  EXPECT_EQ(*read_file(dir.file("client.json")), kSampleText);

  // A fresh file too.
  fs::remove(dir.file("client.json"));
  ASSERT_TRUE(save_config(sample_config()));
  EXPECT_EQ(mode_of(dir.file("client.json")), 0600u);
}

// Serialisation has to succeed before the disk is touched. The changed login would show in the
// file if anything had been written.
TEST(SaveConfig, WritesNothingWhenTheConfigurationCannotBeSerialised) {
  ConfigDir dir;
  ASSERT_TRUE(save_config(sample_config()));
  auto bad = sample_config();
  bad.login = "autre";
  // 0xC3 starts a two-byte UTF-8 sequence, and nothing follows it.
  bad.folders[0].local = "/bad\xC3";
  auto r = save_config(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render_full(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(*read_file(dir.file("client.json")), kSampleText);
}

TEST(SaveConfig, ReportsAWriteFailureAndKeepsThePreviousFile) {
  ConfigDir dir;
  ASSERT_TRUE(save_config(sample_config()));
  // The temporary name is taken by a folder: the write fails before the rename.
  fs::create_directory(dir.file("client.json.tmp"));
  auto other = sample_config();
  other.login = "autre";
  auto r = save_config(other);
  ASSERT_FALSE(r);
  // Tells a failure reported by the system from one of serialisation, as in the test above.
  EXPECT_NE(r.error().system_error(), nullptr);
  EXPECT_EQ(*read_file(dir.file("client.json")), kSampleText);
}

// Six threads save different configurations over the same file while another keeps loading it.
// Whatever is loaded must equal one of the six, and the final bytes must be exactly one of the six
// texts.
TEST(SaveConfig, ConcurrentSavesNeverInstallAMixedFile) {
  ConfigDir dir;
  constexpr int kWriters = 6;
  // Filled completely before any thread starts and only read afterwards, so the threads need no
  // lock on it.
  std::vector<ClientConfig> configs;
  std::vector<std::string> texts;
  for (int t = 0; t < kWriters; ++t) {
    auto c = sample_config();
    c.login = "user" + std::to_string(t);
    // Different lengths, so that a mix of two would show.
    for (int i = 0; i < 200 * (t + 1); ++i) c.excludes.push_back("*.ext" + std::to_string(i));
    texts.push_back(*write_client_config(c));
    configs.push_back(std::move(c));
  }
  // Declared before the reader thread, which uses both variables by reference and so must end
  // before they do.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      // An absent result is not counted, since there is no file until the first save is done.
      // Comparing with the originals works because the sample's address is already canonical and
      // its folder ids are plain, so loading changes nothing.
      if (auto c = try_load_config(); c && std::find(configs.begin(), configs.end(), *c) == configs.end()) ++torn;
    }
  });
  {
    // The inner scope makes the destructors of the jthreads wait for all the writers. Only then is
    // done set, so the reader runs for as long as saves are going on.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) EXPECT_TRUE(save_config(configs[t]));
      });
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  auto final_text = read_file(dir.file("client.json"));
  ASSERT_TRUE(final_text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), *final_text), texts.end());
  EXPECT_EQ(mode_of(dir.file("client.json")), 0600u);
}

TEST(SetPaused, KeepsTheFirstPauseTimeAndClearsItOnResume) {
  ConfigDir dir;
  auto c = sample_config();
  // The sample is already paused; without this reset the first call would keep its old time
  // instead of taking the current one.
  c.paused_since.reset();
  ASSERT_TRUE(save_config(c));

  // Cut to whole seconds, the unit of paused_since, so a pause set within the same second still
  // passes the comparison.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto first = set_paused(true);
  ASSERT_TRUE(first) << first.error().render_full();
  ASSERT_TRUE(first->paused_since);
  EXPECT_GE(*first->paused_since, before);
  EXPECT_EQ(load_config()->paused_since, first->paused_since);

  // A second pause keeps the first time, even one far in the past.
  c.paused_since = 1234;
  ASSERT_TRUE(save_config(c));
  // The stored 1234 lies in 1970, so replacing it by the current time could not go unnoticed.
  auto second = set_paused(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->paused_since, 1234);
  EXPECT_EQ(load_config()->paused_since, 1234);

  auto resumed = set_paused(false);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->paused_since, std::nullopt);
  EXPECT_EQ(load_config()->paused_since, std::nullopt);
  EXPECT_NE(read_file(dir.file("client.json"))->find("\"paused_since\": null"), std::string::npos);

  // The rest of the configuration is saved as it was loaded.
  auto expected = sample_config();
  expected.paused_since.reset();
  EXPECT_EQ(*resumed, expected);
}

TEST(SetPaused, FailsWithoutAConfiguration) {
  ConfigDir dir;
  auto r = set_paused(true);
  ASSERT_FALSE(r);
  // The plain form gives only the outer message; the full form seen in the LoadConfig tests
  // appends the system's cause.
  EXPECT_EQ(r.error().render_plain(), "poste non connecté : lancer `tolvane-client login`");
  EXPECT_FALSE(fs::exists(dir.file("client.json")));
}

// Only client.json and status.json go. The logged-out copy and app.json stay, and a second call
// with nothing left still succeeds.
TEST(RemoveConfigFiles, DeletesTheConfigurationAndStatusOnly) {
  ConfigDir dir;
  ASSERT_TRUE(save_config(sample_config()));
  dir.put("status.json", "{}");
  dir.put("client.logged-out.json", "{}");
  dir.put("app.json", "{}");
  ASSERT_TRUE(remove_config_files());
  EXPECT_FALSE(fs::exists(dir.file("client.json")));
  EXPECT_FALSE(fs::exists(dir.file("status.json")));
  EXPECT_TRUE(fs::exists(dir.file("client.logged-out.json")));
  EXPECT_TRUE(fs::exists(dir.file("app.json")));
  // Nothing left to delete is no error.
  EXPECT_TRUE(remove_config_files());
}

// Reading the logged-out file is lenient: a file that is missing, malformed, incomplete or not
// UTF-8 gives an absent value, not an error. Empty folder ids are filled in as in a normal load,
// but the address keeps its capitals, port and slash.
TEST(LoggedOutConfig, IsReadAndMigratedButNotNormalised) {
  ConfigDir dir;
  EXPECT_EQ(load_logged_out_config(), std::nullopt);
  dir.put("client.logged-out.json", R"({"server":"HTTP://127.0.0.1:80/","login":"ana","token":"","instance_id":"i",
    "folders":[{"id":"","local":"/Users/ana/T","remote":"T"}]})");
  auto c = load_logged_out_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server, "HTTP://127.0.0.1:80/");
  EXPECT_EQ(c->token, "");
  ASSERT_EQ(c->folders.size(), 1u);
  EXPECT_EQ(c->folders[0].id, folder_id("/Users/ana/T"));

  for (std::string_view bad : {"{", R"({"server":"s"})", "\xFF"}) {
    dir.put("client.logged-out.json", bad);
    EXPECT_EQ(load_logged_out_config(), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tolvane
