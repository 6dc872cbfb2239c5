/*
 * Checks the rules for pairs of a local folder and a server folder: how a pair gets its id, how it
 * is found again, when a new pair is refused, and which pairs hold a given server path. The last
 * tests cover the default exclude patterns and the label shown for a pattern. Most tests are
 * tables run through one loop, which prints the input or the case name on failure, so a new rule
 * usually means a new row. Only the overlap test needs real folders and a link on disk; the others
 * work on text alone.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "tolvane/blake3.hpp"
#include "tolvane/config/config.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(FolderId, IsStableAndTheBlake3PrefixOfThePathText) {
  // `path` goes to folder_id and `hashed` is the text whose digest is expected. They differ only
  // in the last row, where the byte FF is not valid UTF-8 and is replaced by U+FFFD before
  // hashing.
  struct Case {
    std::string path, hashed;
  } cases[] = {
      {"/Users/ana/Tolvane", "/Users/ana/Tolvane"},
      {"/Users/ana/Tolvane/", "/Users/ana/Tolvane/"},  // as stored: another text, another id
      {"/Users/ana/Photos été", "/Users/ana/Photos été"},
      {"relatif", "relatif"},
      {"/bad\xFF", "/bad\uFFFD"},
  };
  for (const auto& c : cases) {
    const auto id = folder_id(c.path);
    // Twelve hex digits are the first 48 bits of the digest.
    EXPECT_EQ(id, blake3_hex(c.hashed).substr(0, 12)) << c.path;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id.size(), 12u);
  }
  // Fixed value: the id names files that must survive across runs and versions.
  EXPECT_EQ(folder_id(""), "af1349b9f5f9");
  EXPECT_NE(folder_id("/Users/ana/Tolvane"), folder_id("/Users/ana/Tolvane/"));
}

TEST(FindFolder, GivesTheFirstExactMatch) {
  // Two entries share the id "bb" so that the order of the list decides: the one at /b wins over
  // the one at /c.
  std::vector<SyncFolder> folders = {{"aa", "/a", "A", {}}, {"bb", "/b", "B", {}}, {"bb", "/c", "C", {}}};
  ASSERT_NE(find_folder(folders, "bb"), nullptr);
  EXPECT_EQ(find_folder(folders, "bb")->local, "/b");
  // The comparison takes the whole id and respects case, so "BB", the prefix "b" and an empty id
  // all give null.
  EXPECT_EQ(find_folder(folders, "BB"), nullptr);
  EXPECT_EQ(find_folder(folders, "b"), nullptr);
  EXPECT_EQ(find_folder(folders, ""), nullptr);
  EXPECT_EQ(find_folder(std::vector<SyncFolder>{}, "aa"), nullptr);
  // The result points into the caller's vector and is no copy: what is pushed through it shows up
  // in folders[0].
  find_folder(folders, "aa")->unsynced.push_back("x");
  EXPECT_EQ(folders[0].unsynced, std::vector<std::string>{"x"});
}

TEST(CheckFolderOverlap, RefusesOverlappingPairs) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "x" / "a" / "sub");
  // "ab" starts with the text of "a" but lies beside it, which catches a comparison by characters
  // instead of by path components.
  fs::create_directories(root / "x" / "ab");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root / "x" / "a", root / "lien");
  const std::string a = (root / "x" / "a").string();

  // The message shows the configured path as it was stored, even when the clash was found through
  // a link.
  auto local_clash = [](const std::string& shown) { return "ce dossier chevauche « " + shown + " », déjà synchronisé"; };
  // `what` brings its own quotation marks, because the whole space is named in plain words and not
  // as a folder.
  auto server_clash = [](const std::string& what) {
    return "sur le serveur, ce dossier chevauche " + what + ", déjà synchronisé sur cet ordinateur";
  };
  const std::string other = (root / "other").string();
  // Never created on disk, so the comparison must also work for paths that cannot be resolved yet.
  const std::string missing = (root / "pas-encore").string();

  // `configured` holds the pairs already there, `local` and `remote` describe the new one, and
  // `answer` is the refusal text or nullopt when the pair is accepted.
  struct Case {
    std::string name;
    std::vector<SyncFolder> configured;
    fs::path local;
    std::string remote;
    std::optional<std::string> answer;
  } cases[] = {
      {"sub-folder of a configured folder", {{"1", a, "A", {}}}, root / "x" / "a" / "sub", "Z", local_clash(a)},
      {"parent of a configured folder", {{"1", a, "A", {}}}, root / "x", "Z", local_clash(a)},
      {"the same folder", {{"1", a, "A", {}}}, a, "Z", local_clash(a)},
      {"the same folder with a trailing slash", {{"1", a, "A", {}}}, a + "/", "Z", local_clash(a)},
      {"the same folder through a link", {{"1", a, "A", {}}}, root / "lien", "Z", local_clash(a)},
      {"configured through a link, shown as stored", {{"1", (root / "lien").string(), "A", {}}}, root / "x" / "a" / "sub",
       "Z", local_clash((root / "lien").string())},
      {"neighbour sharing a prefix of the name", {{"1", a, "A", {}}}, root / "x" / "ab", "Z", std::nullopt},
      {"folders that do not exist yet", {{"1", missing, "A", {}}}, fs::path(missing) / "sous", "Z", local_clash(missing)},
      {"server folder inside a configured one", {{"1", a, "Photos", {}}}, other, "Photos/2024", std::nullopt},
      {"server folder around a configured one", {{"1", a, "Photos/2024", {}}}, other, "Photos",
       server_clash("« Photos/2024 »")},
      {"the same server folder, slashes aside", {{"1", a, "Photos", {}}}, other, "/Photos/", server_clash("« Photos »")},
      {"stored slashes carry no meaning", {{"1", a, "/Photos/", {}}}, other, "Photos", server_clash("« Photos »")},
      {"server neighbour sharing a prefix", {{"1", a, "Photos", {}}}, other, "Photos2", std::nullopt},
      {"whole space beside a folder", {{"1", a, "Docs", {}}}, other, "", server_clash("« Docs »")},
      {"whole space as a slash beside a folder", {{"1", a, "Docs", {}}}, other, "/", server_clash("« Docs »")},
      {"whole space beside the whole space", {{"1", a, "", {}}}, other, "/", server_clash("tout votre espace")},
      {"whole space stored as a slash", {{"1", a, "/", {}}}, other, "", server_clash("tout votre espace")},
      {"folder inside the whole space", {{"1", a, "", {}}}, other, "Docs", std::nullopt},
      {"the local test runs first for each pair", {{"1", a, "Docs", {}}}, root / "x" / "a" / "sub", "Docs",
       local_clash(a)},
      {"the first clashing pair decides",
       {{"1", (root / "x" / "ab").string(), "Docs", {}}, {"2", a, "Autre", {}}},
       root / "x" / "a",
       "Docs",
       server_clash("« Docs »")},
      {"no pair at all", {}, a, "", std::nullopt},
  };
  // Locally, either folder inside the other is refused. On the server only an equal or enclosing
  // folder is: with "Photos" configured, "Photos/2024" passes, but with "Photos/2024" configured,
  // "Photos" is refused. Pairs are taken in order with both tests on each, so in the row with two
  // pairs the server clash of the first hides the local clash of the second.
  for (const auto& c : cases) EXPECT_EQ(check_folder_overlap(c.configured, c.local, c.remote), c.answer) << c.name;
}

TEST(FoldersContaining, FindsThePairsAroundAServerPath) {
  // An empty remote stands for the whole space, "/Photos/" must act like "Photos", and "Photo" is
  // a near miss that no row may find.
  const std::vector<SyncFolder> folders = {
      {"photos", "/p", "Photos", {}},
      {"space", "/s", "", {}},
      {"exact", "/e", "Photos/2024", {}},
      {"slashes", "/l", "/Photos/", {}},
      {"other", "/o", "Photo", {}},
  };
  using R = FolderRelativePath;
  // `found` follows the order of the configured pairs, each with the path relative to its own
  // server folder.
  struct Case {
    std::string_view path;
    std::vector<R> found;
  } cases[] = {
      {"/Photos/2024/", {{"photos", "2024"}, {"space", "Photos/2024"}, {"slashes", "2024"}}},
      {"Photos/2024/a.jpg",
       {{"photos", "2024/a.jpg"}, {"space", "Photos/2024/a.jpg"}, {"exact", "a.jpg"}, {"slashes", "2024/a.jpg"}}},
      {"Photos", {{"space", "Photos"}}},
      {"Photosx/1", {{"space", "Photosx/1"}}},
      {"/", {}},
      {"", {}},
  };
  // For "/Photos/2024/" the outer slashes are dropped; "photos" then leaves "2024", "space" leaves
  // the full "Photos/2024", and "exact" is absent because the path is that folder itself and
  // nothing remains below it.
  for (const auto& c : cases) EXPECT_EQ(folders_containing(folders, c.path), c.found) << c.path;

  EXPECT_EQ(folder_relative_path(folders[0], "Photos/a"), (R{"photos", "a"}));
  // A trailing slash adds no component, so this is still the folder itself and has no relative
  // path.
  EXPECT_EQ(folder_relative_path(folders[0], "Photos/"), std::nullopt);
  EXPECT_EQ(folder_relative_path(folders[0], "Photos"), std::nullopt);
  EXPECT_EQ(folder_relative_path(folders[1], ""), std::nullopt);
}

TEST(Excludes, DefaultsAreTheNineteenPatternsInOrder) {
  const std::vector<std::string> expected = {
      "node_modules", ".git", ".svn", ".hg", ".next", ".nuxt", ".venv", "venv", "__pycache__", ".gradle",
      ".idea", ".dart_tool", "Pods", "target", "*.tmp", "*.swp", "*.crdownload", "*.part", "*.textClipping"};
  // Comparing the vectors checks the order as well as the content.
  EXPECT_EQ(default_excludes(), expected);
  EXPECT_EQ(DEFAULT_EXCLUDES.size(), 19u);
}

TEST(Excludes, LabelsEachPattern) {
  // A pattern is looked up among the known ones with its case respected, so "NODE_MODULES" is a
  // personal rule.
  struct Case {
    std::string_view pattern, label;
  } cases[] = {
      {".git", "Historique de code des développeurs"},
      {".svn", "Historique de code des développeurs"},
      {".hg", "Historique de code des développeurs"},
      {"venv", "Environnements Python"},
      {".venv", "Environnements Python"},
      {"__pycache__", "Environnements Python"},
      {"Pods", "Fichiers de compilation des développeurs"},
      {".idea", "Fichiers de compilation des développeurs"},
      {"target", "Fichiers de compilation des développeurs"},
      {".gradle", "Fichiers de compilation des développeurs"},
      {".dart_tool", "Fichiers de compilation des développeurs"},
      {".next", "Fichiers générés de sites web"},
      {".nuxt", "Fichiers générés de sites web"},
      {"node_modules", "Dépendances de sites web"},
      {"*.tmp", "Fichiers temporaires"},
      {"*.swp", "Fichiers temporaires d'éditeur"},
      {"*.part", "Téléchargements en cours"},
      {"*.crdownload", "Téléchargements en cours"},
      {"*.textClipping", "Extraits de texte glissés-déposés"},
      {"  *.log \t", "Fichiers .log"},
      {"\u00A0.git\u3000", "Historique de code des développeurs"},
      {"*.", "Fichiers ."},
      {"*.tar.gz", "Fichiers .tar.gz"},
      {"NODE_MODULES", "Règle personnelle"},
      {"*.TMP", "Fichiers .TMP"},
      {"*", "Règle personnelle"},
      {"", "Règle personnelle"},
      {"   ", "Règle personnelle"},
      {"x", "Règle personnelle"},
      {"*log", "Règle personnelle"},
      {"build/", "Règle personnelle"},
  };
  // Surrounding blanks go first, including U+00A0 and U+3000. A known pattern then gets its own
  // label; otherwise "*." followed by anything gives "Fichiers ." and that rest, as "*.tar.gz"
  // gives "Fichiers .tar.gz". What is left, such as "*log" without the dot, is a personal rule.
  for (const auto& c : cases) EXPECT_EQ(exclude_label(c.pattern), c.label) << c.pattern;
}

}  // namespace
}  // namespace tolvane
