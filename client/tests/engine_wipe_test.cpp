// The remote wipe's deletions: only what the saved states list, only inside the folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"
#include "tolvane/api/api_client.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/engine/wipe.hpp"
#if TOLVANE_HAVE_TEST_SERVER
#include "tolvane/testing/test_server.hpp"
#endif

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream creates the file but not the folders above it. The
// stream is a temporary, so the file is flushed and closed before the function returns, and later
// steps can change its mode or delete it.
void write(const fs::path& path, const std::string& text = "contenu") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Everything below a folder, links as links.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  // The default iterator lists a link to a folder without entering it, so such a link gives one
  // entry ending in "@" and nothing of its target. A missing root throws, so an empty result also
  // proves that the folder itself still exists.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink() ? "@" : ""));
  // Directory order is unspecified; sorting lets the tests compare whole vectors.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WipeDeletions, HostileKeysAndLinksNeverReachOutsideTheFolder) {
  TempDir dir;
  // The two folders are siblings, so from the synchronised folder "../dehors" really leads to
  // existing files: a key that was followed would delete something visible.
  fs::path root = dir.path() / "Tolvane", outside = dir.path() / "dehors";
  write(outside / "victime.txt");
  write(outside / "lecture-seule.txt");
  fs::permissions(outside / "lecture-seule.txt", fs::perms::owner_read);
  write(outside / "sous/profond.txt");
  write(root / "a.txt");
  write(root / "docs/b.txt");
  write(root / "ro.txt");
  fs::permissions(root / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory_symlink(outside, root / "lien");                          // a folder link
  fs::create_symlink(outside / "lecture-seule.txt", root / "lien-fichier");      // a file link
  fs::create_directory_symlink(outside / "sous", root / "docs/lien-sous");

  const std::vector<std::string> keys = {
      "a.txt",
      "docs/b.txt",
      "ro.txt",                         // read-only: made writable, then deleted
      "absent.txt",                     // already gone: not counted
      "../dehors/victime.txt",
      "docs/../../dehors/victime.txt",
      (outside / "victime.txt").string(),  // absolute
      "lien/victime.txt",               // through a link to a folder outside
      "docs/lien-sous/profond.txt",
      "docs//b.txt",
      "./a.txt",
      "docs/",
      "",
      "lien-fichier",                   // the link itself goes; what it points to stays
  };
  // The four are a.txt, docs/b.txt, ro.txt and the link lien-fichier. The other ten keys add
  // nothing to the count: they are absent, empty, a folder, lead outside, or respell a file that
  // an earlier key has already removed.
  EXPECT_EQ(delete_listed_files(root, keys), 4u);

  EXPECT_EQ(listing(outside), (std::vector<std::string>{"lecture-seule.txt", "sous", "sous/profond.txt", "victime.txt"}));
  EXPECT_EQ(mode_of(outside / "lecture-seule.txt"), 0400u);  // no permission changed through the link
  // Deleting files leaves their folders in place, here docs, and a link to a folder is no listed
  // file, so both links remain.
  EXPECT_EQ(listing(root), (std::vector<std::string>{"docs", "docs/lien-sous@", "lien@"}));

  remove_empty_folders(root);
  EXPECT_EQ(listing(root), (std::vector<std::string>{"docs", "docs/lien-sous@", "lien@"}));  // docs holds a link
  // Removing a link drops the link alone. Now docs is empty, so the second pass can take it, while
  // "lien" stays at the top as content that is not an empty folder.
  fs::remove(root / "docs/lien-sous");
  remove_empty_folders(root);
  EXPECT_EQ(listing(root), (std::vector<std::string>{"lien@"}));
  EXPECT_TRUE(fs::is_directory(outside / "sous"));  // never entered through the link
  fs::permissions(outside / "lecture-seule.txt", fs::perms::owner_all);
}

// One call must clear the whole chain a/b/c/d: taking d first leaves c empty, then b, then a. In f
// the empty h goes, but g holds a file and so keeps both itself and f. The root stays.
TEST(WipeDeletions, EmptyFoldersGoDeepestFirstAndFoldersWithFilesStay) {
  TempDir dir;
  fs::path root = dir.path() / "r";
  fs::create_directories(root / "a/b/c/d");
  fs::create_directories(root / "e");
  write(root / "f/g/ignoré.tmp");
  fs::create_directories(root / "f/h");
  remove_empty_folders(root);
  EXPECT_EQ(listing(root), (std::vector<std::string>{"f", "f/g", "f/g/ignoré.tmp"}));
  EXPECT_TRUE(fs::is_directory(root));
}

#if TOLVANE_HAVE_TEST_SERVER

using tolvane::testing::TestServer;

// Member order matters: config_folder is built from dir, and env takes the text of config_folder,
// so each must be declared after what it uses. Destruction runs the other way round, with dir
// last.
struct WipeDevice : ::testing::Test {
  TempDir dir;
  fs::path config_folder = dir.path() / "config";
  ScopedEnv env{"TOLVANE_CLIENT_DIR", config_folder.c_str()};
  TestServer server;
  ClientConfig config;

  WipeDevice() {
    // EXPECT is used because a constructor cannot use the ASSERT forms, which return from the
    // function.
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.add_user({.login = "marie", .password = "secret"}));
    auto session = server.issue_token("marie", "Portable");
    config.server = server.base_url();
    config.login = "marie";
    // Without a session the fields become empty text, so the constructor still finishes and the
    // failure shows in the test's own checks.
    config.token = session ? session->token : "";
    config.device_id = session ? session->device_id : "";
    config.instance_id = server.instance_id();
  }

  // A synchronised folder whose state lists `files`, all present, and `conflicts`.
  fs::path add_folder(const std::string& name, const std::vector<std::string>& files,
                      const std::vector<std::string>& conflicts = {}) {
    fs::path local = dir.path() / name;
    fs::create_directories(local);
    SyncFolder folder{folder_id(local), local, name, {}};
    config.folders.push_back(folder);
    State state;
    for (const auto& f : files) {
      write(local / f);
      // The wipe is driven by the keys, so a default Base is enough for each entry.
      state.files[f] = Base{};
    }
    for (const auto& c : conflicts) {
      write(local / c);
      state.conflicts[c] = "original";
    }
    // The engine is opened to learn where the state of this folder lives; the prepared state is
    // then saved at that path for the wipe to find. EXPECT and the `if` stand in for ASSERT, which
    // a function returning a value cannot use.
    auto engine = open_engine(config, folder);
    EXPECT_TRUE(engine);
    if (engine) {
      EXPECT_TRUE(save_state(state, engine->state_path));
    }
    return local;
  }
};

TEST_F(WipeDevice, TheListedFilesOfEveryFolderThenTheReportTheConfigurationAndTheTrash) {
  fs::path one = add_folder("Un", {"a.txt", "x/b.txt", "x/y/c.txt"});
  fs::path two = add_folder("Deux", {"d.txt", "e/f.txt", "g.txt"}, {"d (conflit – Portable – 2024).txt"});
  // Present on disk but not in the state, so it must survive and keep e/ignoré and e alive,
  // whereas the empty "vide" below has to go.
  write(two / "e/ignoré/.DS_Store");
  fs::create_directories(two / "vide");
  ASSERT_TRUE(save_config(config));
  write(config_folder / "status.json", "{}");
  write(config_folder / "corbeille/2024-01-01_120000/vieux.txt");
  write(config_folder / "login.json", "{}");
  write(config_folder / "badges-0123456789ab.json", "{}");
  ASSERT_TRUE(server.order_wipe(*config.device_id));
  auto client = new_api_client(config.server, config.token);
  ASSERT_TRUE(client);

  auto count = wipe_device(config, *client);
  ASSERT_TRUE(count) << count.error().render_full();
  // Three files in the first folder, three in the second and its one conflict copy make seven; the
  // status file and the trash are not counted.
  EXPECT_EQ(*count, 7u);
  EXPECT_TRUE(listing(one).empty());
  EXPECT_EQ(listing(two), (std::vector<std::string>{"e", "e/ignoré", "e/ignoré/.DS_Store"}));
  EXPECT_TRUE(server.wipe_reported(*config.device_id));
  EXPECT_EQ(server.requests("POST", "/api/devices/wiped").size(), 1u);
  // client.json, status.json and the trash folder are gone; these two files are what the wipe
  // leaves.
  EXPECT_EQ(listing(config_folder), (std::vector<std::string>{"badges-0123456789ab.json", "login.json"}));
}

TEST_F(WipeDevice, AFolderThatCannotBeOpenedEndsTheWipeThere) {
  fs::path one = add_folder("Un", {"a.txt"});
  fs::path two = add_folder("Deux", {"b.txt"});
  fs::path three = add_folder("Trois", {"c.txt"});
  // Done after add_folder, which needs the folder to write its file and save the state.
  fs::remove_all(two);  // gone while its state file has history
  ASSERT_TRUE(save_config(config));
  auto client = new_api_client(config.server, config.token);
  ASSERT_TRUE(client);

  // Folders are taken in configured order: the first is already emptied when the second fails, and
  // the third is not touched. The report and the removal of client.json come after all folders, so
  // neither has happened.
  EXPECT_FALSE(wipe_device(config, *client));
  EXPECT_TRUE(listing(one).empty());
  EXPECT_EQ(listing(three), (std::vector<std::string>{"c.txt"}));
  EXPECT_TRUE(server.requests("POST", "/api/devices/wiped").empty());
  EXPECT_TRUE(fs::exists(config_folder / "client.json"));
}

#endif  // TOLVANE_HAVE_TEST_SERVER

}  // namespace
}  // namespace tolvane::engine
