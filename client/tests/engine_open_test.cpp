/*
 * Checks how an engine is opened for one pair of local folder and remote path, and the path,
 * permission and listing helpers around it. The fixture points the configuration folder at a
 * temporary directory, so the state file path a test computes is the one the engine will use. Many
 * tests place a state file there first, or open once, remove the folder and open again, then
 * compare the engine's fields or the exact error text. That order matters: whether a missing
 * folder is created or refused depends on the state files present at the opening. No test server
 * is started here.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "sync_harness.hpp"
#include "test_support.hpp"
#include "tolvane/blake3.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::set_mtime;
using testing_support::write_text;

// Builds the refusal text expected for a missing folder. The path to pass is the one written in
// the configuration, not its canonical form.
std::string vanished(const std::string& local) {
  return "le dossier " + local +
         " est introuvable (supprimé, déplacé ou disque débranché). Rien n'a été supprimé du serveur. Remettez-le "
         "en place, ou retirez-le des dossiers synchronisés";
}

// A configuration folder of its own and a configuration with one pair.
struct OpenFixture : ::testing::Test {
  // The declaration order counts: conf_dir is built from tmp, and env from conf_dir. The folder
  // conf_dir is not created here, which lets a test check that an opening left it alone.
  TempDir tmp;
  fs::path conf_dir = tmp.path() / "conf";
  ScopedEnv env{"TOLVANE_CLIENT_DIR", conf_dir.c_str()};
  ClientConfig config;

  OpenFixture() {
    config.server = "http://127.0.0.1:9";
    config.login = "alice";
    config.token = "tok";
    config.instance_id = "inst-1";
    config.device_id = "dev-7";
    // The spaces, the slashes and the empty entry are deliberate: opening must reduce this list to
    // the two patterns node_modules and build.
    config.excludes = {" node_modules ", "/build/", ""};
  }

  // Also adds the pair to config, which has an effect of its own: a missing folder with a state
  // file is refused only when its pair is configured. Each call appends, so a test may hold
  // several pairs.
  SyncFolder pair(const fs::path& local, std::string remote = "Docs", std::vector<std::string> unsynced = {}) {
    SyncFolder f{folder_id(local), local, std::move(remote), std::move(unsynced)};
    config.folders.push_back(f);
    return f;
  }
  // The state file the engine of `local` (canonical text) and `remote_root` uses.
  fs::path state_file(const std::string& local_text, const std::string& remote_root = "Docs") {
    return conf_dir / state_file_name(config.instance_id, local_text, remote_root);
  }
};

TEST(StateFileName, IsSixteenHexOfTheDigestOfInstanceRootAndRemote) {
  // The expected name comes from the b3sum command, not from the code under test. The digest
  // covers the instance, the root and the remote path separated by newlines, and its first 16 hex
  // digits are kept.
  std::string expected = run_command("printf 'inst-1\\n/home/a/Sync\\nDocs/x' | b3sum --no-names").substr(0, 16);
  // A shorter result means that the command did not run properly, and stops the test before a
  // misleading comparison.
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(state_file_name("inst-1", "/home/a/Sync", "Docs/x"), "state-" + expected + ".json");
  EXPECT_NE(state_file_name("inst-1", "/home/a/Sync", "Docs"), state_file_name("inst-1", "/home/a/Sync", "Docs/x"));
  EXPECT_NE(state_file_name("inst-2", "/home/a/Sync", "Docs"), state_file_name("inst-1", "/home/a/Sync", "Docs"));
}

// What the opener gives stays with the engine: its files go to the given configuration folder
// whatever the environment says, before and after the opening.
TEST_F(OpenFixture, OptionsAreKeptForTheEngineLife) {
  fs::path given = tmp.path() / "given/conf";
  fs::path local = tmp.path() / "Sync";
  fs::create_directories(local);
  fs::create_directories(given);
  SyncFolder f = pair(local);
  State saved;
  saved.files["a.txt"] = Base{"h", 1, 2};
  // The state is saved only under the given folder, so finding it in the engine proves that the
  // option won over the environment variable.
  ASSERT_TRUE(save_state(saved, given / state_file_name(config.instance_id, fs::canonical(local).string(), "Docs")));
  auto map = std::make_shared<StatusMap>();
  // The engine keeps just a pointer to this clock, so the clock is declared first and outlives it.
  // Its time shows up below as status.updated_at, in seconds.
  ManualClock clock{WallClock::time_point(std::chrono::seconds(1'700'000'000))};
  EngineOptions options;
  options.config_dir = given;
  options.status_map = map;
  options.badge_path = given / "badges.json";
  options.clock = &clock;
  auto e = open_engine(config, f, std::move(options));
  ASSERT_TRUE(e.has_value()) << e.error().render_full();
  EXPECT_EQ(e->config_dir, given);
  EXPECT_EQ(e->trash_dir, given / "corbeille");
  EXPECT_EQ(e->state, saved);
  EXPECT_EQ(e->status_map, map);
  EXPECT_EQ(e->badge_path, given / "badges.json");
  EXPECT_EQ(e->clock, &clock);
  EXPECT_EQ(e->status.updated_at, 1'700'000'000);
  EXPECT_FALSE(fs::exists(conf_dir)) << "the folder of the environment stays untouched";
}

TEST_F(OpenFixture, NewFolderIsCreatedAndTheEngineFilled) {
  // The parent folder home is missing too, so opening has to create the whole chain.
  fs::path local = tmp.path() / "home/Sync";
  // Both kinds of path are cleaned: the remote one becomes Docs/Projets, the unsynchronised one
  // loses its spaces and outer slashes to become Photos/2023, and the blank one is dropped.
  SyncFolder f = pair(local, "/Docs//Projets/", {" /Photos/2023/ ", "  "});
  auto e = open_engine(config, f);
  ASSERT_TRUE(e.has_value()) << e.error().render_full();
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_EQ(e->local_root, fs::canonical(local));
  EXPECT_EQ(e->remote_root, "Docs/Projets");
  EXPECT_EQ(e->id, f.id);
  // The fixture sets no device name, so this is the fallback value.
  EXPECT_EQ(e->device_name, "poste");
  EXPECT_EQ(e->device_id, "dev-7");
  EXPECT_EQ(e->state_path, state_file(fs::canonical(local).string(), "Docs/Projets"));
  EXPECT_TRUE(e->state.empty());
  EXPECT_EQ(e->trash_dir, conf_dir / "corbeille");
  // Opening works out the path of the trash but does not create the folder.
  EXPECT_FALSE(fs::exists(conf_dir / "corbeille"));
  EXPECT_EQ(e->rules.patterns, (std::vector<std::string>{"node_modules", "build"}));
  EXPECT_EQ(e->rules.unsynced_paths, std::vector<std::string>{"Photos/2023"});
  EXPECT_EQ(e->client.base(), "http://127.0.0.1:9");
  EXPECT_EQ(e->client.token(), "tok");
  EXPECT_FALSE(e->status_map);
  EXPECT_FALSE(e->badge_path);
  EXPECT_FALSE(e->last_badge_write);
  EXPECT_TRUE(e->in_progress.empty() && e->error_issues.empty() && e->held_deletions.empty());
  EXPECT_FALSE(e->mass_delete_confirmed || e->screen_locked);

  const Status& s = e->status;
  // No pass has run yet, so the status starts as syncing with no date of a last success.
  EXPECT_EQ(s.state, SyncState::Syncing);
  EXPECT_EQ(s.pending, 0);
  EXPECT_FALSE(s.last_sync_ok_at || s.last_error || s.realtime || s.needs_login);
  EXPECT_EQ(s.server, "http://127.0.0.1:9");
  EXPECT_EQ(s.login, "alice");
  EXPECT_EQ(s.local, fs::canonical(local).string());
  EXPECT_EQ(s.remote, "Docs/Projets");
  EXPECT_TRUE(s.recent.empty() && s.issues.empty());
  // No clock was given here, so the time is the real one and only a lower bound can be checked.
  EXPECT_GT(s.updated_at, 1'600'000'000);
  EXPECT_EQ(s.folder, f.id);
  // Opening reads the state file but writes nothing.
  EXPECT_FALSE(fs::exists(e->state_path));
}

TEST_F(OpenFixture, DeviceNameIsKeptUnlessEmpty) {
  // A single space is not empty. Unlike the excluded patterns, the device name is not trimmed, so
  // the fallback does not apply.
  config.device_name = " ";
  auto e = open_engine(config, pair(tmp.path() / "S"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->device_name, " ");
}

TEST_F(OpenFixture, ReadsTheSavedStateAndStartsEmptyFromADamagedOne) {
  fs::path local = tmp.path() / "S";
  fs::create_directories(local);
  fs::create_directories(conf_dir);
  State saved;
  saved.files["a.txt"] = Base{"h", 1, 2};
  ASSERT_TRUE(save_state(saved, state_file(fs::canonical(local).string())).has_value());
  SyncFolder f = pair(local);
  auto opened = open_engine(config, f);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->state, saved);
  // The stamp is set when a state file was read, and stays unset in the opening below that skips
  // the reading.
  EXPECT_TRUE(opened->state_stamp.has_value());
  // Left to the caller: same engine, nothing read.
  EngineOptions unread;
  unread.read_state = false;
  auto bare = open_engine(config, f, std::move(unread));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->state_path, opened->state_path);
  EXPECT_TRUE(bare->state.empty());
  EXPECT_FALSE(bare->state_stamp.has_value());
  // JSON cut off in the middle. Opening must still succeed, with an empty state rather than an
  // error.
  write_text(state_file(fs::canonical(local).string()), "{\"files\":");
  EXPECT_TRUE(open_engine(config, f)->state.empty());
}

TEST_F(OpenFixture, VanishedFolderWithHistoryIsRefusedAndNotRecreated) {
  fs::path local = tmp.path() / "S";
  SyncFolder f = pair(local);
  auto first = open_engine(config, f);
  ASSERT_TRUE(first.has_value());
  // An empty state is enough: the existence of the file counts as history, not what it lists.
  ASSERT_TRUE(save_state(State{}, first->state_path).has_value());
  // If opening recreated this folder empty, every file known to the state would look deleted on
  // this computer, and the deletions could be carried to the server.
  fs::remove_all(local);
  auto again = open_engine(config, f);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().render_full(), vanished(local.string()));
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(OpenFixture, VanishedFolderIsRefusedWhenOnlyThePrefixedCandidateExists) {
  fs::path local = tmp.path() / "S";
  SyncFolder f = pair(local);
  fs::create_directories(conf_dir);
  write_text(state_file("\\\\?\\" + local.string()), "{}");
  auto e = open_engine(config, f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().render_plain(), vanished(local.string()));
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(OpenFixture, MissingFolderIsCreatedWhenNothingKnowsIt) {
  fs::create_directories(conf_dir);
  // No "state-" file at all.
  SyncFolder f = pair(tmp.path() / "A");
  // Creating the folder is right in these three cases because nothing links a configured pair to
  // an earlier synchronisation.
  EXPECT_TRUE(open_engine(config, f).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "A"));

  // Other folders' state files, but none for this pair.
  write_text(state_file("/elsewhere"), "{}");
  SyncFolder g = pair(tmp.path() / "B");
  EXPECT_TRUE(open_engine(config, g).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "B"));

  // The pair's own state file, but the pair is not in the configuration.
  fs::path c = tmp.path() / "C";
  write_text(state_file(c.string()), "{}");
  // Built by hand and not through pair(), which would have added it to the configuration.
  SyncFolder not_configured{"ffffffffffff", c, "Docs", {}};
  EXPECT_TRUE(open_engine(config, not_configured).has_value());
  EXPECT_TRUE(fs::is_directory(c));
}

// The state file is named after the canonical root; a folder configured under another spelling
// of its path must still be recognised once it has vanished.
TEST_F(OpenFixture, VanishedFolderIsRecognisedUnderNonCanonicalSpellings) {
  fs::create_directories(tmp.path() / "real/parent");
  fs::create_directories(tmp.path() / "sub");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // Each row gives a spelling from the configuration and the folder it leads to: a trailing slash,
  // a step through .., a step through . and a parent reached by a symbolic link.
  struct Case {
    std::string configured;
    fs::path actual;
  } cases[] = {
      {(tmp.path() / "one").string() + "/", tmp.path() / "one"},
      {(tmp.path() / "sub/../two").string(), tmp.path() / "two"},
      {(tmp.path() / "./three").string(), tmp.path() / "three"},
      {(tmp.path() / "link/parent/four").string(), tmp.path() / "real/parent/four"},
  };
  for (const auto& c : cases) {
    SyncFolder f = pair(c.configured);
    auto first = open_engine(config, f);
    ASSERT_TRUE(first.has_value()) << c.configured;
    EXPECT_EQ(first->local_root, fs::canonical(c.actual));
    ASSERT_TRUE(save_state(State{}, first->state_path).has_value());
    // Only the last folder is removed. The parents and the link remain, so the path can still be
    // resolved up to the missing part.
    fs::remove_all(c.actual);
    auto again = open_engine(config, f);
    ASSERT_FALSE(again.has_value()) << c.configured;
    // The message repeats the configured spelling, which is the one the user knows, not the
    // canonical path.
    EXPECT_EQ(again.error().render_plain(), vanished(c.configured));
    EXPECT_FALSE(fs::exists(c.actual)) << c.configured;
  }
}

TEST_F(OpenFixture, StateFileDependsOnRootAndRemoteNotOnTheSpellingOfThePath) {
  fs::path local = tmp.path() / "S";
  fs::create_directories(local);
  fs::create_directory_symlink(local, tmp.path() / "via-link");
  auto docs = open_engine(config, pair(local, "Docs"));
  auto photos = open_engine(config, pair(local, "Photos"));
  // Two differences at once, a link to the same folder and slashes around Docs. Both are resolved
  // before the name is computed, so this pair shares its state file with the first one, while
  // Photos gets its own.
  auto linked = open_engine(config, pair(tmp.path() / "via-link", "/Docs/"));
  ASSERT_TRUE(docs && photos && linked);
  EXPECT_NE(docs->state_path, photos->state_path);
  EXPECT_EQ(docs->state_path, linked->state_path);
  EXPECT_EQ(linked->local_root, fs::canonical(local));
}

TEST_F(OpenFixture, Failures) {
  // A .. segment is refused outright, not resolved to b.
  EXPECT_EQ(open_engine(config, pair(tmp.path() / "R", "a/../b")).error().render_full(), "dossier distant invalide");
  write_text(tmp.path() / "file", "x");
  auto not_dir = open_engine(config, pair(tmp.path() / "file"));
  ASSERT_FALSE(not_dir.has_value());
  // The operating system's error must stay reachable through the result, not just a text.
  ASSERT_NE(not_dir.error().system_error(), nullptr);
  // The folder cannot be created because its parent is a regular file.
  auto under_file = open_engine(config, pair(tmp.path() / "file/sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_NE(under_file.error().system_error(), nullptr);
}

TEST_F(OpenFixture, RootIdentityTellsAReplacedRoot) {
  fs::path local = tmp.path() / "S";
  auto e = open_engine(config, pair(local));
  ASSERT_TRUE(e.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // On this platform a root is identified by its device and inode numbers; the third field stays
  // empty.
  EXPECT_EQ(e->root_identity, (RootIdentity{st.st_dev, st.st_ino, std::nullopt}));
  EXPECT_TRUE(root_unchanged(*e));
  // The folder is moved, not deleted, so its inode stays in use. After a deletion, the new folder
  // created below could be given the same number and pass for the old one.
  fs::rename(local, tmp.path() / "moved");
  EXPECT_FALSE(root_unchanged(*e));
  fs::create_directories(local);
  EXPECT_FALSE(root_unchanged(*e));
}

TEST(NormalizeRemotePath, EdgeCases) {
  // The limit is 255 bytes for each segment, not for the whole path, so these two lengths sit on
  // either side of it.
  std::string seg255(255, 'x'), seg256(256, 'x');
  // An empty out means that the path is refused. Empty and . segments are dropped, a backslash
  // separates like a slash, and .. is refused only as a whole segment, so ..a passes. The NUL case
  // gives its length explicitly, because a plain literal would end at the NUL.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a/./b", "a/b"},
      {"a/../b", std::nullopt},
      {"a//b/", "a/b"},
      {"", ""},
      {"/", ""},
      {"/././/", ""},
      {"..", std::nullopt},
      {"/Docs/", "Docs"},
      {"a\\b\\\\c", "a/b/c"},
      {"..a/b..", "..a/b.."},
      {"a/" + seg255, "a/" + seg255},
      {"a/" + seg256, std::nullopt},
      {std::string("a/b\0c", 5), std::nullopt},
      {"\u00e9t\u00e9/x", "\u00e9t\u00e9/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_remote_path(c.in), c.out) << ::testing::PrintToString(c.in);
  // 256 bytes of UTF-8 in fewer characters is still too long.
  std::string wide;
  // Each é takes two bytes in UTF-8, so 128 of them make 256 bytes, one over the limit.
  for (int i = 0; i < 128; ++i) wide += "\u00e9";
  EXPECT_EQ(normalize_remote_path(wide), std::nullopt);
}

TEST(JoinRemote, JoinsNonEmptyParts) {
  // An empty part adds no slash, so a pair whose remote path is the top of the space gives x and
  // not /x.
  EXPECT_EQ(join_remote("", "x"), "x");
  EXPECT_EQ(join_remote("Docs", ""), "Docs");
  EXPECT_EQ(join_remote("Docs", "x/y"), "Docs/x/y");
  EXPECT_EQ(join_remote("", ""), "");
}

TEST(MakeOwnerWritable, AddsOwnerWriteOnlyWhenNoWriteBitIsSet) {
  TempDir tmp;
  // The owner's write bit is added only when nobody may write. 0444 becomes 0644, but 0464 is left
  // alone because the group can already write. The other bits survive, as the set-user-ID bit does
  // in 04555.
  struct Case {
    mode_t before, after;
  } cases[] = {{0444, 0644}, {0440, 0640}, {0400, 0600}, {0640, 0640}, {0464, 0464}, {0000, 0200}, {04555, 04755}};
  for (const auto& c : cases) {
    // The mode is printed in decimal, so 0444 gives the name f292; each row gets a file of its
    // own.
    fs::path p = tmp.path() / ("f" + std::to_string(c.before));
    write_text(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    make_owner_writable(p);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
  make_owner_writable(tmp.path() / "missing");  // nothing happens
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST_F(OpenFixture, SubtreeListsNewAndChangedFilesOfASubFolder) {
  fs::path local = tmp.path() / "S";
  SyncFolder f = pair(local, "Docs", {"Projets/ignored"});
  write_text(local / "Projets/same.txt", "same");
  write_text(local / "Projets/changed.txt", "changed");
  write_text(local / "Projets/new/n.txt", "n");
  write_text(local / "Projets/ignored/i.txt", "unsynced paths do not apply here");
  write_text(local / "Projets/node_modules/m.js", "excluded");
  // On Linux a backslash is an ordinary character in a file name. The listing must return it
  // unchanged, not turn it into a slash as remote paths do.
  write_text(local / "Projets/a\\b.txt", "backslash");
  write_text(local / "Other/o.txt", "outside");
  set_mtime(local / "Projets/same.txt", 1'600'000'000);
  set_mtime(local / "Projets/changed.txt", 1'600'000'000);
  fs::create_directories(conf_dir);
  State saved;
  // The size and the time in milliseconds match the file on disk, so it is not listed although the
  // hash is plainly wrong: the contents are not compared. The next entry has the right size, 7,
  // but a time one millisecond off, and that is enough to list the file.
  saved.files["Projets/same.txt"] = Base{"whatever", 4, 1'600'000'000'000};
  saved.files["Projets/changed.txt"] = Base{"whatever", 7, 1'600'000'000'001};
  ASSERT_TRUE(save_state(saved, state_file(fs::canonical(local).string())).has_value());
  // Outer slashes in the sub-folder are accepted. The results are sorted and relative to the
  // synchronised root, so they keep the Projets/ prefix.
  auto listed = scan_local_subtree(config, f, "/Projets/");
  ASSERT_TRUE(listed.has_value()) << listed.error().render_full();
  EXPECT_EQ(*listed, (std::vector<std::string>{"Projets/a\\b.txt", "Projets/changed.txt", "Projets/ignored/i.txt",
                                               "Projets/new/n.txt"}));
}

// What cannot be told to be sent is never "nothing unsent": a part that could not be read, a
// file or a link where the sub-folder should be. Each is reached from the root, no link followed.
TEST_F(OpenFixture, SubtreeRefusesWhatItCannotReadOrWhatIsNoFolder) {
  fs::path local = tmp.path() / "S";
  fs::path outside = tmp.path() / "ailleurs";
  write_text(outside / "pas-envoye.txt", "hors du dossier");
  SyncFolder f = pair(local);
  write_text(local / "Projets/lisible.txt", "l");
  write_text(local / "Projets/prive/secret.txt", "s");
  write_text(local / "fichier.txt", "f");
  fs::create_directory_symlink(outside, local / "lien");
  fs::create_directories(local / "Vide");
  fs::create_directories(conf_dir);
  // One unreadable folder inside fails the whole listing, since a partial list would pass for a
  // complete one. A missing or empty sub-folder is a success with no files, because there is
  // nothing there to send.
  struct Case {
    std::string sub;
    std::string error;  // empty: the listed files
    std::vector<std::string> listed;
  } cases[] = {
      {"Projets", "« Projets/prive » n'a pas pu être lu : ce qu'il contient n'est pas connu", {}},
      {"Projets/prive", "« Projets/prive » n'a pas pu être ouvert: Permission refusée (os error 13)", {}},
      {"fichier.txt", "« fichier.txt » n'est pas un dossier (c'est un fichier ou un lien)", {}},
      {"lien", "« lien » n'est pas un dossier (c'est un fichier ou un lien)", {}},
      {"lien/sous", "« lien/sous » n'est pas un dossier (c'est un fichier ou un lien)", {}},
      {"absent", "", {}},
      {"Vide", "", {}},
      {"Projets/lisible.txt/x", "« Projets/lisible.txt/x » n'est pas un dossier (c'est un fichier ou un lien)", {}},
  };
  ASSERT_EQ(::chmod((local / "Projets/prive").c_str(), 0), 0);
  for (const auto& c : cases) {
    // Declared outside the inner block so that the result outlives it: the capabilities are back
    // before the checks run.
    Result<std::vector<std::string>> listed = std::vector<std::string>{};
    {
      sync_test::ScopedNoDacOverride no_override;  // root reads any folder: be an ordinary user here
      listed = scan_local_subtree(config, f, c.sub);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << c.sub << ": " << listed.error().render_full();
      EXPECT_EQ(*listed, c.listed) << c.sub;
    } else {
      ASSERT_FALSE(listed) << c.sub;
      EXPECT_EQ(listed.error().render_full(), c.error) << c.sub;
    }
  }
  ::chmod((local / "Projets/prive").c_str(), 0755);
  // With the permissions restored the same call succeeds. No state was saved, so both files count
  // as unsent.
  auto readable = scan_local_subtree(config, f, "Projets");
  ASSERT_TRUE(readable) << readable.error().render_full();
  EXPECT_EQ(*readable, (std::vector<std::string>{"Projets/lisible.txt", "Projets/prive/secret.txt"}));
}

TEST_F(OpenFixture, SubtreeFailsWhenTheEngineCannotOpen) {
  // The remote path is invalid, so the failure comes from opening the engine and must reach the
  // caller unchanged.
  auto listed = scan_local_subtree(config, pair(tmp.path() / "S", "../x"), "a");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().render_plain(), "dossier distant invalide");
}

}  // namespace
}  // namespace tolvane::engine
