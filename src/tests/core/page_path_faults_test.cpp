// The page commands that move, rename or open files, given what a hostile or unlucky page can
// send: a part that cannot be read, a file or a link where a folder should be, a NUL, a missing
// file, a conflict settled while synchronisation is stopped. Each case checks what is left on
// disk, in the desktop's Trash (the real one, in the test's home) and on the server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/command_support.hpp"
#include "no_dac_override.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/commands/folders.hpp"
#include "core/commands/permissions.hpp"
#include "core/xdg_trash.hpp"
#include "tolvane/engine/state_file.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// Polls in real time, every 50 ms. The check after the loop catches a condition that came true
// during the last sleep.
bool eventually_true(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// One folder "Tout" paired with the whole space, its files sent (on the server and in the saved
// state), a folder outside it that a link inside points to, and the desktop's real Trash.
struct PagePathFaults : testing::CommandTest {
  fs::path root;
  fs::path outside;
  fs::path trash;
  // Relative to the root, and used unchanged on disk, in the saved state and in the commands'
  // arguments: the three must match to the byte, dashes and accents included.
  const std::string conflict_copy = "a/x (conflit – poste – 2024-05-01 10h00).txt";

  // Lays out the local disk only. The server's files and the saved state wait for SetUp, because
  // gtest's ASSERT macros return from their function and cannot be used in a constructor.
  PagePathFaults() : CommandTest(&Clock::real()) {
    trash = home.path() / ".local/share/Trash";
    // Replaces the platform's trash with the real implementation, pointed at a directory of the
    // test's home, so that its files and its info records can be read back from disk.
    app->platform().trash = std::make_unique<XdgTrash>(trash);
    root = add_made_folder("Tout", "").local;
    outside = home.path() / "ailleurs";
    write_text(outside / "x.txt", "hors du dossier");
    write_text(outside / "c.txt", "copie hors du dossier");
    write_text(outside / "sous/s.txt", "hors du dossier aussi");
    // Through this link "lien/x.txt" names a file outside the paired folder; a command that
    // followed it would change what expect_untouched compares.
    fs::create_directory_symlink(outside, root / "lien");
    write_text(root / "Photos/a.jpg", "photo");
    write_text(root / "Photos/prive/b.jpg", "privé");
    write_text(root / "notes.txt", "notes");
    write_text(root / "a/x.txt", "serveur");
    write_text(root / conflict_copy, "mienne");
  }

  // The order matters: the files go to the server, the configuration is saved, then the state is
  // written for the folder it describes. The conflict copy is not sent, since it exists on this
  // computer alone.
  void SetUp() override {
    auto web = server.as_web("marie");
    for (const char* rel : {"Photos/a.jpg", "Photos/prive/b.jpg", "notes.txt", "a/x.txt"})
      ASSERT_TRUE(web.put(rel, read_text(root / rel)));
    save();
    mark_sent({"Photos/a.jpg", "Photos/prive/b.jpg", "notes.txt", "a/x.txt"}, {{conflict_copy, "a/x.txt"}});
    // Gives the server's pages the explorer's permissions, which the calls made through the
    // dispatcher from the "web" window rely on.
    ASSERT_TRUE(app->permissions().add_capability(explorer_capability(server.base_url())));
  }

  // Writes the state an engine would have left after sending these files. They must already exist
  // under the root; "conflicts" maps a copy to its original. The whole state is replaced, not
  // added to.
  void mark_sent(const std::vector<std::string>& files, std::map<std::string, std::string> conflicts = {}) {
    auto engine = engine::open_engine(config, config.folders[0]);
    ASSERT_TRUE(engine) << engine.error().render_full();
    engine::State state;
    for (const auto& rel : files) {
      struct stat st{};
      ASSERT_EQ(::lstat((engine->local_root / rel).c_str(), &st), 0) << rel;
      // Size and modification time are taken from the file as it stands, so that the saved base
      // agrees with the disk.
      state.files[rel] = engine::Base{"h", static_cast<std::uint64_t>(st.st_size), engine::unix_millis(st.st_mtim)};
    }
    state.conflicts = std::move(conflicts);
    ASSERT_TRUE(engine::save_state(state, engine->state_path));
  }
  // Opens the engine's files again at each call, so it shows what was saved and not what a running
  // engine holds in memory. If they cannot be opened the result is an empty state.
  engine::State saved_state() {
    auto engine = engine::open_engine(config, config.folders[0]);
    return engine ? engine->state : engine::State{};
  }

  // What the Trash holds, by name in its "files".
  std::vector<std::string> trashed() {
    // The error code keeps a Trash that does not exist yet from throwing: the listing is then
    // empty. Names are sorted because a directory gives them in no fixed order.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trash / "files", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Lists the regular files at any depth under the application's own "corbeille", a place apart
  // from the desktop's Trash; empty folders there do not count.
  std::vector<std::string> set_aside() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home.config() / "corbeille", ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
  std::string server_page() const { return server.base_url() + "/files/"; }
  // The command's body on this thread (whose capabilities the test may lower), its arguments
  // taken from the JSON object as the dispatcher takes them.
  CommandResult here(const std::string& name, const json& args, const std::string& window) {
    // Built on the first call and kept for the later ones. Only the folder commands are
    // registered, and at() below throws for a name that is not among them.
    static const CommandBodies bodies = [] {
      CommandBodies b;
      register_folder_commands(b);
      return b;
    }();
    // The specification is looked up and the arguments extracted before the body runs, so a
    // refused argument, such as a path with a NUL, comes back as an error just as one from the
    // body does.
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected("commande inconnue " + name);
    auto extracted = extract_args(*spec, Payload(args));
    if (!extracted) return std::unexpected(extracted.error());
    // The body is called directly, not queued as a task: this keeps it on the thread whose
    // capabilities the test lowers.
    return bodies.at(name)(*app, Caller{window, window == "web" ? server_page() : testing::kOwnPage}, *extracted);
  }
  // Puts success and failure into one text, so a command that wrongly succeeds fails the
  // comparison and prints its answer.
  static std::string error_text(const CommandResult& r) { return r ? "(réussite) " + r->dump() : r.error(); }
  static json set_synced_args(std::string path, bool synced) { return json{{"path", std::move(path)}, {"synced", synced}}; }
  // A null folder names none in particular. An empty choice is left out of the object, as
  // compare_conflict is called without one.
  static json conflict_args(std::string copy, std::string original, std::string choice = "") {
    json args{{"folder", nullptr}, {"copy", std::move(copy)}, {"original", std::move(original)}};
    if (!choice.empty()) args["choice"] = std::move(choice);
    return args;
  }
  // Everything outside and every sent file as they were made; the server's files too.
  void expect_untouched(const std::string& label) {
    // Photos/prive/b.jpg is not read here, because callers may have closed its folder; they check
    // its content themselves. Its presence on the server is checked below with the others.
    EXPECT_EQ(read_text(outside / "x.txt"), "hors du dossier") << label;
    EXPECT_EQ(read_text(outside / "c.txt"), "copie hors du dossier") << label;
    EXPECT_EQ(read_text(outside / "sous/s.txt"), "hors du dossier aussi") << label;
    EXPECT_TRUE(fs::is_symlink(root / "lien")) << label;
    EXPECT_EQ(read_text(root / "Photos/a.jpg"), "photo") << label;
    EXPECT_EQ(read_text(root / "notes.txt"), "notes") << label;
    EXPECT_EQ(read_text(root / "a/x.txt"), "serveur") << label;
    EXPECT_EQ(read_text(root / conflict_copy), "mienne") << label;
    for (const char* rel : {"Photos/a.jpg", "Photos/prive/b.jpg", "notes.txt", "a/x.txt"})
      EXPECT_TRUE(server.item("marie", rel)) << label << ": " << rel;
    // Neither the desktop's Trash nor the application's own holds anything: a refusal must come
    // before the first move.
    EXPECT_TRUE(trashed().empty()) << label;
    EXPECT_TRUE(set_aside().empty()) << label;
  }
};

TEST_F(PagePathFaults, CommandsRefuseWhatTheyCannotCheckAndTouchNothing) {
  // Two refusals are told apart: a path that is not itself a folder, for the commands that want
  // one, and a path that goes through a link, for the conflict commands.
  const std::string not_a_folder = " n'est pas un dossier (c'est un fichier ou un lien)";
  const std::string through_link = " passe par un lien ou un fichier : il n'est pas suivi, rien n'est changé";
  struct Case {
    std::string label;
    std::string name;
    json args;
    std::string window;  // "web": from a page of the server
    std::string error;
  };
  // Strings with a NUL are given their length, since a plain literal would stop at it: "Photos",
  // the NUL and "prive" make 6 + 1 + 5 = 12. The last case has sound paths and is refused only
  // because synchronisation is not running.
  const Case cases[] = {
      {"sous-dossier illisible", "set_synced", set_synced_args("Photos", false), "web",
       "« Photos/prive » n'a pas pu être lu : ce qu'il contient n'est pas connu"},
      {"un fichier", "set_synced", set_synced_args("notes.txt", false), "web", "« notes.txt »" + not_a_folder},
      {"NUL", "set_synced", set_synced_args(std::string("Photos\0prive", 12), false), "web",
       "chemin refusé : il contient un caractère nul"},
      {"NUL, liste", "mirror_list", json{{"path", std::string("Photos\0x", 8)}}, "web",
       "chemin refusé : il contient un caractère nul"},
      {"NUL, afficher", "reveal_local", json{{"path", std::string("notes.txt\0", 10)}}, "web",
       "chemin refusé : il contient un caractère nul"},
      {"lien", "set_synced", set_synced_args("lien", false), "web", "« lien »" + not_a_folder},
      {"sous un lien", "set_synced", set_synced_args("lien/sous", false), "web", "« lien/sous »" + not_a_folder},
      {"mine, copie sous un lien", "resolve_conflict", conflict_args("lien/c.txt", "a/x.txt", "mine"), "main",
       "« lien/c.txt »" + through_link},
      {"mine, original sous un lien", "resolve_conflict", conflict_args(conflict_copy, "lien/x.txt", "mine"), "main",
       "« lien/x.txt »" + through_link},
      {"server, copie sous un lien", "resolve_conflict", conflict_args("lien/c.txt", "a/x.txt", "server"), "main",
       "« lien/c.txt »" + through_link},
      {"mine, copie qui est un lien", "resolve_conflict", conflict_args("lien", "a/x.txt", "mine"), "main",
       "« lien » n'est pas un fichier"},
      {"NUL, conflit", "resolve_conflict", conflict_args(std::string("a\0b", 3), "a/x.txt", "server"), "main",
       "chemin refusé : il contient un caractère nul"},
      {"copie absente", "resolve_conflict", conflict_args("a/absente.txt", "a/x.txt", "mine"), "main",
       "Aucun fichier ou dossier de ce nom (os error 2)"},
      {"comparer sous un lien", "compare_conflict", conflict_args(conflict_copy, "lien/x.txt"), "main",
       "« lien/x.txt »" + through_link},
      {"comparer, copie absente", "compare_conflict", conflict_args("a/absente.txt", "a/x.txt"), "main",
       "Aucun fichier ou dossier de ce nom (os error 2)"},
      {"garder les deux, synchro arrêtée", "resolve_conflict", conflict_args(conflict_copy, "a/x.txt", "both"), "main",
       "synchro arrêtée : relancez-la puis réessayez"},
  };
  // Without permissions on the sub-folder a scan of Photos cannot list what is in it, which is
  // what the first case needs.
  ASSERT_EQ(::chmod((root / "Photos/prive").c_str(), 0), 0);
  for (const auto& c : cases) {
    CommandResult answer;
    {
      // A process with root's rights would read the folder despite its mode, and the case would
      // not fail as expected. The guard ends with this block, before the checks that read the
      // disk.
      sync_test::ScopedNoDacOverride no_override;  // the scan runs on this thread
      answer = here(c.name, c.args, c.window);
    }
    EXPECT_EQ(error_text(answer), c.error) << c.label;
    ::chmod((root / "Photos/prive").c_str(), 0755);
    // The folder is opened just long enough to read the file, then closed again so that the next
    // case meets the same disk.
    EXPECT_EQ(read_text(root / "Photos/prive/b.jpg"), "privé") << c.label;
    ::chmod((root / "Photos/prive").c_str(), 0);
    expect_untouched(c.label);
    // A refusal leaves the records alone too: no folder is marked as not synchronised, and the one
    // conflict is still saved.
    EXPECT_TRUE(load_config()->folders[0].unsynced.empty()) << c.label;
    EXPECT_EQ(saved_state().conflicts.size(), 1u) << c.label;
  }
  ::chmod((root / "Photos/prive").c_str(), 0755);
  // Checked once after the loop, as the opener's lists keep growing: they cover the refused
  // comparisons and the refused reveal together.
  EXPECT_TRUE(fakes.opener->paths.items().empty()) << "nothing opened";
  EXPECT_TRUE(fakes.opener->revealed.items().empty()) << "nothing revealed";

  // Readable again, the sub-folder goes to the desktop's Trash, whole, and stays on the server.
  auto away = call("set_synced", set_synced_args("Photos", false), "web", server_page());
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ(away.value(),
            "« Photos » est retiré de cet ordinateur (il reste sur le serveur, et dans la corbeille du système).");
  EXPECT_FALSE(fs::exists(root / "Photos"));
  // A single entry shows that the folder was moved as one item, so restoring it brings back
  // everything inside, the sub-folder included.
  EXPECT_EQ(trashed(), (std::vector<std::string>{"Photos"}));
  EXPECT_EQ(read_text(trash / "files/Photos/prive/b.jpg"), "privé");
  std::string info = read_text(trash / "info/Photos.trashinfo");
  // The info record holds the original place with links resolved, hence canonical() on the root
  // before comparing.
  EXPECT_NE(info.find("Path=" + fs::canonical(root).string() + "/Photos\n"), std::string::npos) << info;
  EXPECT_TRUE(server.item("marie", "Photos/prive/b.jpg"));
  // The server keeps its files while the configuration lists the folder as not synchronised here;
  // both are needed for a removal that concerns this computer alone.
  EXPECT_EQ(load_config()->folders[0].unsynced, (std::vector<std::string>{"Photos"}));
}

// Follows one conflict through a refusal while paused, a restart and an accepted choice. Keeping
// both changes no file: it removes the conflict from the saved state, which takes a running
// engine.
TEST_F(PagePathFaults, KeepingBothWhileStoppedIsRefusedAndHoldsOnceSynchronisationRuns) {
  ASSERT_TRUE(call("pause").ok());
  auto refused = call("resolve_conflict", conflict_args(conflict_copy, "a/x.txt", "both"));
  EXPECT_EQ(refused.error(), "synchro arrêtée : relancez-la puis réessayez");
  ASSERT_TRUE(call("resume").ok());
  // The conflict is still the engine's to show, and both files are there.
  EXPECT_TRUE(eventually_true([&] {
    // The statuses are fetched again at each poll, because the engine publishes them some time
    // after "resume" has answered. Waiting for the conflict to appear makes sure that the engine
    // runs before the choice is sent.
    auto status = app->host().statuses.get();
    for (const auto& [id, s] : status)
      for (const auto& issue : s.issues)
        if (issue.kind == engine::IssueKind::Conflict && issue.path == conflict_copy) return true;
    return false;
  }));
  auto kept = call("resolve_conflict", conflict_args(conflict_copy, "a/x.txt", "both"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The command's success does not mean that the state is already on disk, so the file is polled
  // until the conflict is gone.
  EXPECT_TRUE(eventually_true([&] { return saved_state().conflicts.empty(); }));
  EXPECT_EQ(read_text(root / conflict_copy), "mienne");
  EXPECT_EQ(read_text(root / "a/x.txt"), "serveur");
  EXPECT_TRUE(trashed().empty());
  EXPECT_TRUE(server.item("marie", "a/x.txt"));
}

// "Tout" already covers the whole space, so pairing "Photos" on its own means taking it over from
// that folder. What is inside must be known first, and one unreadable sub-folder is enough to
// refuse.
TEST_F(PagePathFaults, AHandOverOfAPartlyUnreadableSubFolderIsRefused) {
  ASSERT_EQ(::chmod((root / "Photos/prive").c_str(), 0), 0);
  CommandResult answer;
  {
    sync_test::ScopedNoDacOverride no_override;  // the scan runs on this thread
    // Run on this thread for the same reason as the table above: the lowered capability applies
    // here and would not follow a task to a worker.
    answer = here("add_folder", json{{"local", (home.path() / "MesPhotos").string()}, {"makeTolvane", false},
                                     {"remote", "Photos"}, {"createRemote", false}}, "main");
  }
  ::chmod((root / "Photos/prive").c_str(), 0755);
  EXPECT_EQ(error_text(answer), "« Photos/prive » n'a pas pu être lu : ce qu'il contient n'est pas connu");
  expect_untouched("reprise");
  EXPECT_EQ(read_text(root / "Photos/prive/b.jpg"), "privé");
  // The refused folder was not added to the configuration: "Tout" is still alone.
  EXPECT_EQ(load_config()->folders.size(), 1u);

  // A link where the handed-over folder stands: refused too, what it points to stays.
  auto linked = call("add_folder", json{{"local", (home.path() / "Ailleurs").string()}, {"makeTolvane", false},
                                        {"remote", "lien"}, {"createRemote", false}});
  // The permissions are restored by now, so this refusal is due to the link and not to an
  // unreadable folder.
  EXPECT_EQ(linked.error(), "« lien » n'est pas un dossier (c'est un fichier ou un lien)");
  expect_untouched("reprise d'un lien");
}

TEST_F(PagePathFaults, OpeningADeletedFolderAnswersTheErrorAndEachPauseStoresItsTime) {
  // Renaming the root away stands for a deletion while keeping its files, so the same test can put
  // it back and see the command succeed.
  fs::rename(root, home.path() / "Tout-parti");
  EXPECT_EQ(call("open_folder", json{{"folder", nullptr}}).error(), "Aucun fichier ou dossier de ce nom (os error 2)");
  EXPECT_TRUE(fakes.opener->paths.items().empty());
  fs::rename(home.path() / "Tout-parti", root);
  ASSERT_TRUE(call("open_folder", json{{"folder", nullptr}}).ok());
  // A single path was handed over, the one of the successful call: the failed one left nothing
  // behind.
  EXPECT_EQ(fakes.opener->paths.items(), (std::vector<fs::path>{root}));

  // An old pause time is already stored; the new pause must overwrite it rather than keep the
  // first.
  config.paused_since = 1234;
  save();
  auto paused = call("pause");
  ASSERT_TRUE(paused.ok()) << paused.error();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Five seconds of tolerance absorb the time between the command and the reading of the clock.
  EXPECT_NEAR(static_cast<double>(*load_config()->paused_since), static_cast<double>(now.count()), 5.0);
}

// An item on another disk than the home Trash (here /dev/shm) goes to that disk's own Trash,
// reached through the folder opened without links; a link on the way still stops it.
TEST(PagePathTrash, AnItemOfAnotherDiskGoesToThatDisksTrashAndNeverThroughALink) {
  testing::TestHome home;
  // mkdtemp replaces the six X in place, which is why the path is held in a string that can be
  // changed.
  std::string made = "/dev/shm/tolvane-corbeille-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made.data()));
  const fs::path disk = made;
  // Carries the unique suffix of the temporary directory: the Trash of /dev/shm is shared with
  // whatever else this user puts there, and a fixed name could meet an older entry.
  const std::string name = "sous-" + disk.filename().string();
  write_text(disk / name / "a.txt", "a");
  write_text(home.path() / "dehors/b.txt", "b");
  fs::create_directory_symlink(home.path() / "dehors", disk / "lien");
  XdgTrash trash(home.path() / ".local/share/Trash");

  // Tried while the target exists and could be moved, so the failure comes from the link on the
  // way. The error names the full path, and the file behind the link keeps its content.
  auto linked = trash.move_to_trash(disk, "lien/b.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().render_plain(),
            (disk / "lien/b.txt").string() + " : un lien ou un fichier se trouve sur le chemin, il n'est pas suivi");
  EXPECT_EQ(read_text(home.path() / "dehors/b.txt"), "b");

  auto moved = trash.move_to_trash(disk, name);
  ASSERT_TRUE(moved) << moved.error().render_full();
  EXPECT_FALSE(fs::exists(disk / name));
  // The freedesktop layout for a disk other than the home's: a Trash at the top of that disk,
  // named after the user's id, with its own "files" and "info".
  fs::path own = "/dev/shm/.Trash-" + std::to_string(::getuid());
  EXPECT_EQ(read_text(own / "files" / name / "a.txt"), "a");
  std::error_code ec;
  // Removes this test's entry and its record, not the whole Trash, which may hold other items. The
  // error code keeps a failed cleanup from throwing.
  fs::remove_all(own / "files" / name, ec);
  fs::remove(own / "info" / (name + ".trashinfo"), ec);
  fs::remove_all(disk, ec);
}

}  // namespace
}  // namespace tolvane::desktop
