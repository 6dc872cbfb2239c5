// A name that is a file on one side and a folder on the other, against the local test server:
// nothing is lost and both sides end with the same tree.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <fmt/format.h>

#include "engine/trash.hpp"
#include "sync_harness.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

// The one path of `tree` besides `taken` whose name begins with `stem` and says "conflit".
std::optional<std::string> clash_copy_of(const TreeView& tree, std::string_view stem) {
  for (const auto& [p, v] : tree)
    if (p.starts_with(stem) && p.find("conflit") != std::string::npos && p.find('/') == std::string::npos) return p;
  return std::nullopt;
}

TEST(EngineTypeClash, ChangedOnBothSidesTheLocalItemMovesAsideAndTheServersTakesTheName) {
  struct Case {
    const char* name;
    std::function<void(OneDevice&)> make;
    const char* server_content;  // what stands under the name on the server afterwards
    const char* server_path;
    const char* moved_inside;    // the moved item's file, relative to it ("" for the file itself)
    const char* local_content;
  };
  const Case cases[] = {
      {"un dossier ici, un fichier sur le serveur",
       [](OneDevice& h) {
         ASSERT_TRUE(h.folder().write("a.txt/n.md", "local"));
         ASSERT_TRUE(h.space().write("a.txt", "serveur"));
       },
       "serveur", "a.txt", "n.md", "local"},
      {"un fichier ici, un dossier sur le serveur",
       [](OneDevice& h) {
         ASSERT_TRUE(h.folder().write("a.txt", "local"));
         ASSERT_TRUE(h.space().write("a.txt/n.md", "serveur"));
       },
       "serveur", "a.txt/n.md", "", "local"},
      {"un dossier vide ici, un fichier sur le serveur",
       [](OneDevice& h) {
         ASSERT_TRUE(h.folder().mkdir("a.txt"));
         ASSERT_TRUE(h.space().write("a.txt", "serveur"));
       },
       "serveur", "a.txt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    c.make(h);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(h.settle_quiet(6));
    EXPECT_TRUE(h.in_sync());
    EXPECT_EQ(h.space().read(c.server_path), c.server_content);
    EXPECT_EQ(h.folder().read(c.server_path), c.server_content);
    auto copy = clash_copy_of(h.space().tree(), "a");
    ASSERT_TRUE(copy) << view_diff(h.folder().tree(), "ici", h.space().tree(), "serveur");
    if (!c.moved_inside) {  // an empty folder, kept as such
      EXPECT_EQ(h.space().tree().at(*copy), kFolderMark);
      EXPECT_EQ(h.folder().tree().at(*copy), kFolderMark);
    } else {
      const std::string moved = *c.moved_inside ? *copy + "/" + c.moved_inside : *copy;
      EXPECT_EQ(h.space().read(moved), c.local_content);
      EXPECT_EQ(h.folder().read(moved), c.local_content);
    }
    EXPECT_EQ(h.dev.status().pending, 0) << h.dev.status().last_error.value_or("");
    EXPECT_EQ(h.server->requests("DELETE", "*").size(), 0u);
  }
}

// A known folder replaced by a file on one side while the other side made a new, empty folder in
// it: the new folder is a change of that side too, so the name clashes as when a file was made
// there, rather than failing at every pass to create the folder under the file.
TEST(EngineTypeClash, AFolderReplacedByAFileWhileTheOtherSideMadeAnEmptyFolderInIt) {
  struct Case {
    const char* name;
    bool replaced_here;  // the file stands here (the new folder on the server), or the reverse
  };
  for (const Case c : {Case{"remplacé ici, sous-dossier créé sur le serveur", true},
                       Case{"remplacé sur le serveur, sous-dossier créé ici", false}}) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    ASSERT_TRUE(h.folder().write("alpha/x.txt", "ancien"));
    ASSERT_TRUE(h.folder().write("reste.txt", "reste"));  // the folder is not emptied
    h.settle();
    ASSERT_TRUE(h.space().exists("alpha/x.txt"));
    const char* file_text = c.replaced_here ? "fichier ici" : "fichier serveur";
    if (c.replaced_here) {
      fs::remove_all(h.dev.local("alpha"));
      ASSERT_TRUE(h.folder().write("alpha", file_text));
      ASSERT_TRUE(h.space().mkdir("alpha/nouveau"));
    } else {
      ASSERT_TRUE(h.space().remove("alpha"));
      ASSERT_TRUE(h.space().write("alpha", file_text));
      ASSERT_TRUE(h.folder().mkdir("alpha/nouveau"));
    }
    ASSERT_TRUE(h.settle_quiet(6)) << view_diff(h.folder().tree(), "ici", h.space().tree(), "serveur");
    EXPECT_TRUE(h.in_sync());
    EXPECT_EQ(h.dev.status().pending, 0) << h.dev.status().last_error.value_or("");
    auto copy = clash_copy_of(h.space().tree(), "alpha");
    ASSERT_TRUE(copy) << view_diff(h.folder().tree(), "ici", h.space().tree(), "serveur");
    const TreeView server = h.space().tree();
    if (c.replaced_here) {
      // The file made here is kept beside the server's folder, whose new folder came down.
      EXPECT_EQ(h.space().read(*copy), file_text);
      EXPECT_EQ(server.at("alpha/nouveau"), kFolderMark);
    } else {
      // The server's file takes the name; the folder made here goes up beside it, as it was.
      EXPECT_EQ(h.space().read("alpha"), file_text);
      EXPECT_EQ(server.at(*copy + "/nouveau"), kFolderMark);
      EXPECT_EQ(h.space().read(*copy + "/x.txt"), "ancien");
    }
  }
}

// Changed on one side only: that side's change wins, as any change does.
TEST(EngineTypeClash, ChangedOnOneSideThatSideWins) {
  {
    SCOPED_TRACE("fichier remplacé par un dossier ici");
    OneDevice h;
    ASSERT_TRUE(h.folder().write("a.txt", "ancien"));
    ASSERT_TRUE(h.folder().write("reste.txt", "reste"));  // the folder is not emptied
    h.settle();
    fs::remove(h.dev.local("a.txt"));
    ASSERT_TRUE(h.folder().write("a.txt/n.md", "nouveau"));
    ASSERT_TRUE(h.settle_quiet(6));
    EXPECT_TRUE(h.in_sync());
    EXPECT_EQ(h.space().read("a.txt/n.md"), "nouveau");
    EXPECT_EQ(h.dev.status().pending, 0) << h.dev.status().last_error.value_or("");
  }
  {
    SCOPED_TRACE("dossier remplacé par un fichier sur le serveur");
    OneDevice h;
    ASSERT_TRUE(h.folder().write("a.txt/n.md", "ancien"));
    h.settle();
    ASSERT_TRUE(h.space().remove("a.txt"));
    ASSERT_TRUE(h.space().write("a.txt", "nouveau"));
    ASSERT_TRUE(h.settle_quiet(6));
    EXPECT_TRUE(h.in_sync());
    EXPECT_EQ(h.folder().read("a.txt"), "nouveau");
    EXPECT_TRUE(content_hashes(h.dev.trash()).contains(blake3_hex("ancien")));
    EXPECT_EQ(h.dev.status().pending, 0) << h.dev.status().last_error.value_or("");
  }
}

// A file trashed, then a file under a folder of the same name trashed within the same second:
// the second goes beside the first, under a numbered stamp, rather than failing at every pass.
TEST(EngineTypeClash, TheTrashTakesAFileUnderANameItHoldsAsAFile) {
  TempDir tmp;
  const fs::path root_path = tmp.path() / "racine", trash = tmp.path() / "corbeille";
  write_file(root_path / "a.txt", "fichier");
  auto root = SafeDir::open(root_path);
  ASSERT_TRUE(root);
  auto first = move_to_trash(*root, "a.txt", trash, "2026-12-17_120000");
  ASSERT_TRUE(first) << first.error().render_full();
  write_file(root_path / "a.txt/b.txt", "dessous");
  auto second = move_to_trash(*root, "a.txt/b.txt", trash, "2026-12-17_120000");
  ASSERT_TRUE(second) << second.error().render_full();
  EXPECT_EQ(second->string(), "2026-12-17_120000 (2)/a.txt/b.txt");
  EXPECT_EQ(slurp(trash / "2026-12-17_120000/a.txt"), "fichier");
  EXPECT_EQ(slurp(trash / *second), "dessous");
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
