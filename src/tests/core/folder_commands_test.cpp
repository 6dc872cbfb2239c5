// The commands that add folders, leave sub-folders out, change the exclusion patterns, settle
// conflicts, list the mirror view and open folders: against the local test server, real folders,
// real state files and the fake desktop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/app.hpp"
#include "core/commands/folders.hpp"
#include "core/signed_in_core.hpp"
#include "core/supervision.hpp"
#include "platform/fake.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using testing::FakeShell;
using testing::TestHome;
using testing::read_text;
using testing::write_text;

// The three helpers fix the type of a value before it becomes an ArgValue: a plain string, an
// optional string or a boolean. opt(std::nullopt) leaves an optional argument out, which is not
// the same as passing an empty text.
ArgValue text(std::string s) { return s; }
ArgValue opt(std::optional<std::string> s) { return s; }
ArgValue flag(bool b) { return b; }

// Signed in to the local test server as "marie", no engine running until a command starts one.
// The engines run in real time.
struct FolderCommands : testing::SignedInCore {
  CommandBodies bodies;

  // Fills bodies before a test body starts, because run() finds each command there by its name.
  FolderCommands() : SignedInCore(&Clock::real()) { register_folder_commands(bodies); }

  // Calls a command body directly, as if the page of the main window had asked for it. Arguments
  // are positional, so a test must list them in the order the command reads them.
  CommandResult run(const std::string& name, std::vector<ArgValue> args = {}) {
    return bodies.at(name)(*app, Caller{"main", "tolvane://localhost/"}, CommandArgs(std::move(args)));
  }
  // Gives the error text, or the dumped answer behind "(réussite) " when the command succeeded. A
  // test that expects a refusal then fails with the unexpected answer in its message, and the
  // error of a successful result is never read.
  static std::string error_of(const CommandResult& r) { return r ? "(réussite) " + r->dump() : r.error(); }

  // Reads the configuration back from disk on each call. The commands change that file, not the
  // fixture's own config, and a change a test makes to config reaches the commands only once
  // save() has run.
  ClientConfig saved() { return load_config().value(); }
  // Counts the engines the host can send to, so 0 means that synchronisation is not running.
  std::size_t engines() { return app->host().engine_tx.get().size(); }

  // The pair's saved state gains a base for each file as it is on disk now (sent).
  void mark_sent(const SyncFolder& folder, const std::vector<std::string>& files, std::string hash = "h") {
    // Opening the engine gives the pair's root, its state path and the state already saved, to
    // which the new bases are added. The local folder must still exist at this point. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    auto engine = engine::open_engine(config, folder);
    ASSERT_TRUE(engine) << engine.error().render_full();
    engine::State state = engine->state;
    for (const auto& rel : files) {
      struct stat st{};
      ASSERT_EQ(::lstat((engine->local_root / rel).c_str(), &st), 0) << rel;
      // Size and modification time come from the disk, so the file looks untouched since it was
      // sent. The default hash "h" is arbitrary and does for tests where the server's content is
      // not compared; any later write to the file makes it unsent again.
      state.files[rel] = engine::Base{hash, static_cast<std::uint64_t>(st.st_size), engine::unix_millis(st.st_mtim)};
    }
    ASSERT_TRUE(engine::save_state(state, engine->state_path));
  }
};

// ---- add_folder -----------------------------------------------------------------------------

TEST_F(FolderCommands, AddFolderRefusesInTheOrderOfItsChecks) {
  save();
  fs::create_directories(home.path() / "Documents");
  // The link checks that a path is judged after it is resolved: choosing Docs-lien must be refused
  // with a message that names Documents, its target.
  fs::create_symlink(home.path() / "Documents", home.path() / "Docs-lien");
  std::string broad = " est trop large pour être synchronisé en entier : choisissez un sous-dossier (par exemple un "
                      "dossier de projets ou de clients)";
  std::string system = "ce dossier fait partie du système ou d'une application : il ne peut pas être synchronisé";
  // The messages quote the resolved path, so the expected text is built from the canonical home in
  // case the temporary folder is itself reached through a link.
  std::string home_text = fs::canonical(home.path()).string();
  struct Case {
    std::string local;
    std::string remote;
    std::string error;
  } cases[] = {
      {"  \t ", "", "choisissez un dossier sur cet ordinateur"},
      {"/", "", "la racine d'un disque ne peut pas être synchronisée : choisissez un dossier précis"},
      {home.path().string(), "", home_text + broad},  // holds the configuration folder too: broad comes first
      {home.path().string() + "/Documents/", "", home_text + "/Documents" + broad},
      {home.path().string() + "/Docs-lien", "", home_text + "/Documents" + broad},
      {"/usr/local/x", "", system},
      {"/Volumes", "", system},
      {(home.config() / "dossier").string(), "", system},
      // Holding the configuration folder: its token, states and trash would be synchronised.
      {(home.path() / ".config").string(), "", system},
      {home.path().parent_path().string(), "", system},
      {(home.path() / "Projets").string(), "a/../b", "dossier du serveur invalide"},
  };
  for (const auto& c : cases) {
    // The arguments are the local path, the makeTolvane flag, the server folder, and the flag that
    // asks for that folder to be created on the server.
    auto answer = run("add_folder", {text(c.local), flag(false), text(c.remote), flag(false)});
    EXPECT_EQ(error_of(answer), c.error) << c.local;
  }
  // None of the refusals may leave a trace in the configuration or start an engine. The one side
  // effect accepted is the local folder of the last case, whose local path is valid and whose
  // server path is not.
  EXPECT_TRUE(saved().folders.empty());
  EXPECT_TRUE(fs::is_directory(home.path() / "Projets")) << "the folder is created before the remote is checked";
  EXPECT_EQ(engines(), 0u);
}

TEST_F(FolderCommands, AddFolderAcceptsAFolderInsideDocumentsAndBelowVolumes) {
  save();
  // The blanks around the local path and the slashes around "/Clients/" are there to be stripped:
  // the saved pair must hold the canonical path and "Clients". Documents itself is refused as too
  // broad, but a folder inside it is accepted.
  auto answer = run("add_folder", {text(" " + (home.path() / "Documents/Clients").string() + " "), flag(false),
                                   text("/Clients/"), flag(true)});
  ASSERT_TRUE(answer) << answer.error();
  auto folders = saved().folders;
  ASSERT_EQ(folders.size(), 1u);
  // canonical() needs an existing path, so this line also relies on the command having created
  // Documents/Clients, which the test never makes itself.
  fs::path root = fs::canonical(home.path() / "Documents/Clients");
  EXPECT_EQ(folders[0].local, root);
  EXPECT_EQ(folders[0].id, folder_id(root));
  EXPECT_EQ(folders[0].remote, "Clients");
  EXPECT_TRUE(server.item("marie", "Clients")) << "created on the server";
  EXPECT_EQ((*answer)["folders"].size(), 1u);
  EXPECT_EQ(engines(), 1u);
  // Work posted to the shell is run before the icons are counted, so that an icon request still
  // waiting there would not be missed.
  shell.run_posted();
  EXPECT_EQ(fakes.folder_icon->folders.size(), 0u) << "no icon without makeTolvane";
}

TEST_F(FolderCommands, AddFolderTakesAnExistingServerFolderAsCreatedAndReportsOtherFailures) {
  save();
  // A 409 means that the server folder is already there, which is the result wanted, so the
  // addition goes on as if it had been created.
  server.inject(Fault::on("POST", "/api/dirs/*").respond(409, "exists", "existe déjà"));
  auto answer = run("add_folder", {text((home.path() / "A").string()), flag(false), text("A"), flag(true)});
  ASSERT_TRUE(answer) << answer.error();

  // Any failure other than "exists" ends the command. B is not saved, so the configuration still
  // holds A alone, and the message joins the folder's name, the server's sentence, its code and
  // the HTTP status.
  server.inject(Fault::on("POST", "/api/dirs/*").respond(500, "boom", "panne simulée"));
  answer = run("add_folder", {text((home.path() / "B").string()), flag(false), text("B"), flag(true)});
  EXPECT_EQ(error_of(answer), "création du dossier « B » sur le serveur : panne simulée (boom, HTTP 500)");
  EXPECT_EQ(saved().folders.size(), 1u);
  EXPECT_EQ(engines(), 1u) << "the running engines were not touched";

  // Forgets the requests made for A and B, so that the empty list below speaks for C only. An
  // empty server folder stands for the whole space, which has no name to create. rfind(…, 0)
  // compares the start of the message and leaves the rest open.
  server.clear_requests();
  answer = run("add_folder", {text((home.path() / "C").string()), flag(false), text(""), flag(true)});
  EXPECT_TRUE(server.requests("POST", "/api/dirs/*").empty()) << "no request for the whole space";
  EXPECT_EQ(error_of(answer).rfind("Impossible : ", 0), 0u) << error_of(answer);
}

TEST_F(FolderCommands, SetupFolderMakesTheTolvaneFolderOfTheHomeWithTheIcon) {
  save();
  // With no argument the command chooses both sides itself: the Tolvane folder of the home on this
  // computer and the whole space, written "", on the server.
  auto answer = run("setup_folder", {opt(std::nullopt)});
  ASSERT_TRUE(answer) << answer.error();
  fs::path root = fs::canonical(home.path() / "Tolvane");
  ASSERT_EQ(saved().folders.size(), 1u);
  EXPECT_EQ(saved().folders[0].local, root);
  EXPECT_EQ(saved().folders[0].remote, "");
  app->wait_tasks_idle();  // the icon is set on a worker, never on the main thread
  ASSERT_EQ(fakes.folder_icon->folders.size(), 1u);
  EXPECT_EQ(fakes.folder_icon->folders.items()[0], root);
  // The same request a second time must be refused, since the first pair already takes that folder
  // and the whole space.
  answer = run("setup_folder", {opt(std::nullopt)});
  EXPECT_EQ(error_of(answer).rfind("Impossible : ", 0), 0u) << error_of(answer);
}

TEST_F(FolderCommands, AddingAServerSubFolderHandsItOverFromThePairThatCoversIt) {
  SyncFolder& projets = add_made_folder("Projets", "Projets");
  // An entry is already left out, so the test can see that the hand-over appends to the list and
  // does not replace it.
  projets.unsynced = {"Autre"};
  write_text(home.path() / "Projets/Client A/devis.txt", "devis");
  save();
  fs::path target = (home.path() / "ClientA").string();

  // Not sent yet (no saved base): refused with the number of files.
  auto answer = run("add_folder", {text(target.string()), flag(false), text("Projets/Client A"), flag(false)});
  EXPECT_EQ(error_of(answer), "« Client A » contient dans " + (home.path() / "Projets").string() +
                                  " 1 fichier(s) pas encore envoyé(s) au serveur. Attendez la fin de la "
                                  "synchronisation, puis réessayez.");

  // With a base that matches the disk, the same request passes. The server path "Projets/Client A"
  // less the pair's own "Projets" gives "Client A", which joins the pair's left-out list while its
  // local copy goes to the trash. The new pair then receives the folder at its own place, and one
  // engine runs for each pair.
  mark_sent(config.folders[0], {"Client A/devis.txt"});
  answer = run("add_folder", {text(target.string()), flag(false), text("Projets/Client A"), flag(false)});
  ASSERT_TRUE(answer) << answer.error();
  auto folders = saved().folders;
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].unsynced, (std::vector<std::string>{"Autre", "Client A"}));
  EXPECT_EQ(folders[1].remote, "Projets/Client A");
  EXPECT_EQ(fakes.trash->moved.items(), (std::vector<fs::path>{home.path() / "Projets/Client A"}));
  EXPECT_EQ(engines(), 2u);
}

TEST_F(FolderCommands, AFailedScanOfTheCoveringPairRefusesTheAddition) {
  SyncFolder& projets = add_made_folder("Projets", "Projets");
  write_text(home.path() / "Projets/Client A/devis.txt", "devis");
  save();
  // The state has to be saved while the folder exists, because mark_sent opens the engine and the
  // engine refuses once the folder is gone.
  mark_sent(projets, {"Client A/devis.txt"});
  fs::remove_all(home.path() / "Projets");  // its state file stays: the engine refuses to open
  auto answer = run("add_folder", {text((home.path() / "ClientA").string()), flag(false), text("Projets/Client A"),
                                   flag(false)});
  // When the covering pair cannot be scanned, nobody knows whether it holds unsent files. The
  // engine's error is passed on and nothing is saved or moved, instead of taking the failure for a
  // count of zero.
  EXPECT_NE(error_of(answer).find("est introuvable"), std::string::npos) << error_of(answer);
  EXPECT_EQ(saved().folders.size(), 1u);
  EXPECT_EQ(fakes.trash->moved.size(), 0u);
}

TEST_F(FolderCommands, AFileSavedWhileTheServerFolderIsCreatedIsNotMovedAwayUnsent) {
  SyncFolder& projets = add_made_folder("Projets", "Projets");
  write_text(home.path() / "Projets/Client A/devis.txt", "devis");
  save();
  // The file already there counts as sent, so only the one written during the command can cause
  // the refusal.
  mark_sent(projets, {"Client A/devis.txt"});
  start_sync(*app);
  // The delay holds the command inside its server request for 1500 ms. The writer saves its file
  // after 500 ms, so the write lands well within that wait and is finished when the reply arrives.
  server.inject(Fault::on("POST", "/api/dirs/*").delay(1500ms));
  // The thread uses the fixture by reference. A jthread joins when it is destroyed, so it cannot
  // outlive the test body even if an assertion leaves early.
  std::jthread writer([&] {
    std::this_thread::sleep_for(500ms);
    write_text(home.path() / "Projets/Client A/nouveau.txt", "tout juste enregistré");
  });
  auto answer = run("add_folder", {text((home.path() / "ClientA").string()), flag(false), text("Projets/Client A"),
                                   flag(true)});
  // The refusal proves that unsent files are counted after the server has answered. A count taken
  // only before the request would have found none and sent nouveau.txt to the trash with the
  // folder.
  EXPECT_NE(error_of(answer).find("pas encore envoyé(s) au serveur"), std::string::npos) << error_of(answer);
  EXPECT_EQ(fakes.trash->moved.size(), 0u);
  EXPECT_EQ(saved().folders.size(), 1u);
  EXPECT_TRUE(saved().folders[0].unsynced.empty());
  EXPECT_EQ(engines(), 1u) << "synchronisation restarted";
}

TEST_F(FolderCommands, AFailedSaveLeavesNoEngineRunning) {
  add_made_folder("Photos", "Photos");
  save();
  start_sync(*app);
  ASSERT_EQ(engines(), 1u);
  fs::create_directories(home.config() / "client.json.tmp");  // the save cannot write its file
  auto answer = run("add_folder", {text((home.path() / "Docs").string()), flag(false), text("Docs"), flag(false)});
  EXPECT_FALSE(answer);
  // A refusal brings the engines back, but a failed save does not: both the senders and the
  // engines themselves must be gone. The file on disk keeps the earlier configuration, with Photos
  // as its only pair.
  EXPECT_EQ(engines(), 0u);
  EXPECT_TRUE(app->host().engines.get().empty());
  EXPECT_EQ(saved().folders.size(), 1u);
}

// ---- wizard queries ------------------------------------------------------------------------

TEST_F(FolderCommands, WizardQueriesCountAndListBothSides) {
  // The queries run first without a saved configuration, so they must answer that the computer is
  // not connected before they contact the server.
  auto no_config = run("server_dirs", {opt(std::nullopt)});
  EXPECT_EQ(error_of(no_config), "ce poste n'est pas connecté");
  EXPECT_EQ(error_of(run("server_stats", {text("")})), "ce poste n'est pas connecté");
  save();
  // Files are put on the server through a web session, so they exist on that side only and no
  // engine takes part.
  auto web = server.as_web("marie");
  ASSERT_TRUE(web.put("Projets/a.txt", "12345"));
  ASSERT_TRUE(web.put("Projets/sous/b.txt", "123"));
  ASSERT_TRUE(web.mkdir("Vide"));
  ASSERT_TRUE(web.put("racine.txt", "x"));

  auto dirs = run("server_dirs", {opt(std::nullopt)});
  ASSERT_TRUE(dirs) << dirs.error();
  std::vector<std::string> names;
  for (const auto& e : *dirs) names.push_back(e["name"]);
  // Sorted here because the order of the answer is not part of this check. racine.txt must be
  // absent, as only folders are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Projets", "Vide"}));
  EXPECT_TRUE((*dirs)[0].contains("origin_device"));
  // The pair is the number of files, then their bytes. Projets holds 5 and 3 bytes, hence [2,8].
  // The whole space adds the single byte of racine.txt, hence [3,9], and an empty folder gives
  // zeros, not an error.
  EXPECT_EQ(run("server_stats", {text("Projets")}).value(), nlohmann::ordered_json::parse("[2,8]"));
  EXPECT_EQ(run("server_stats", {text("Vide")}).value(), nlohmann::ordered_json::parse("[0,0]"));
  EXPECT_EQ(run("server_stats", {text("")}).value(), nlohmann::ordered_json::parse("[3,9]"));

  fs::path local = home.path() / "compte";
  write_text(local / "a.txt", "1234");
  write_text(local / ".DS_Store", "zzzzzzz");
  // The carriage return is part of the name: macOS keeps a folder's custom icon in a file called
  // this way. It must not be counted, just like .DS_Store.
  write_text(local / std::string("Icon\r"), "z");
  write_text(local / "node_modules/m.js", "12");
  write_text(local / ".git/HEAD", "1");
  fs::create_directories(home.path() / "gros");
  write_text(home.path() / "gros/g.bin", std::string(1000, 'g'));
  // The link leads to 1000 bytes outside the folder. If the count followed it, the total would
  // show it at once.
  fs::create_directory_symlink(home.path() / "gros", local / "lien");
  struct Case {
    fs::path path;
    std::string answer;
  } cases[] = {
      {local, "[3,7]"},
      {local / "a.txt", "[1,4]"},
      {local / ".DS_Store", "[0,0]"},
      {home.path() / "absent", "[0,0]"},
  };
  // The folder counts a.txt (4 bytes), node_modules/m.js (2) and .git/HEAD (1), which makes [3,7].
  // A path that names one file counts that file, while a system file or a missing path gives
  // zeros.
  for (const auto& c : cases) {
    EXPECT_EQ(run("local_stats", {text(c.path.string())}).value().dump(), c.answer) << c.path;
  }

  // The fake dialog has no answer yet, as when the user cancels, and the command returns null
  // instead of an error.
  EXPECT_EQ(run("pick_folder").value(), nullptr);
  fakes.folder_dialog->answer = local;
  EXPECT_EQ(run("pick_folder").value(), local.string());
}

TEST_F(FolderCommands, LocalCountStopsAtItsLimit) {
  fs::path local = home.path() / "beaucoup";
  // Spreads 25 files of 2 bytes over d0, d1 and d2, so the limit has to hold across folders and
  // not only within one.
  for (int i = 0; i < 25; ++i) write_text(local / std::string("d").append(std::to_string(i % 3)) / std::string("f").append(std::to_string(i)), "xy");
  // The bytes stop with the files: 10 files of 2 bytes give 20. A limit equal to the real number,
  // 25, must still count every file.
  EXPECT_EQ(count_local_files(local, 10), (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
  EXPECT_EQ(count_local_files(local, 25), (std::pair<std::uint64_t, std::uint64_t>{25, 50}));
  EXPECT_EQ(count_local_files(local), (std::pair<std::uint64_t, std::uint64_t>{25, 50}));
}

// ---- set_synced ----------------------------------------------------------------------------

TEST_F(FolderCommands, SetSyncedFindsTheInnermostFolderAndRefusesWhatIsNotASubFolder) {
  // The first pair covers the whole space and the second one a part of it, so a path below Photos
  // matches both. The inner pair must win, and only a path outside Photos falls back to the first.
  add_made_folder("Tout", "");
  add_made_folder("Photos", "Photos");
  save();
  // folder is the index of the saved pair that must receive the entry, and relative is the path
  // inside that pair. "/Photos/2021/" loses its outer slashes and then "Photos/", which leaves
  // "2021" in pair 1. "Photos//2020" leaves "/2020", which is refused.
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
    std::size_t folder = 0;
    std::string relative;
  } cases[] = {
      {"Photos/2020", "", 1, "2020"},
      {"/Photos/2021/", "", 1, "2021"},
      {"Docs", "", 0, "Docs"},
      {"Photos", "pour ne plus synchroniser ce dossier, retirez-le dans les réglages (Dossiers synchronisés)", 0, ""},
      {"Photos//2020", "« /2020 » ne désigne pas un sous-dossier de ce dossier synchronisé", 0, ""},
      {"Photos/../Documents", "« ../Documents » ne désigne pas un sous-dossier de ce dossier synchronisé", 0, ""},
  };
  // The cases share one configuration and their effects add up. The two lists checked after the
  // loop therefore show the accepted paths in order and prove that the refused ones added nothing.
  for (const auto& c : cases) {
    auto answer = run("set_synced", {text(c.path), flag(false)});
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->get<std::string>(), "« " + c.relative +
                                              " » est retiré de cet ordinateur (il reste sur le serveur, et dans la "
                                              "corbeille du système).");
    auto unsynced = saved().folders[c.folder].unsynced;
    EXPECT_NE(std::find(unsynced.begin(), unsynced.end(), c.relative), unsynced.end()) << c.path;
  }
  EXPECT_EQ(saved().folders[0].unsynced, (std::vector<std::string>{"Docs"}));
  EXPECT_EQ(saved().folders[1].unsynced, (std::vector<std::string>{"2020", "2021"}));
  EXPECT_EQ(fakes.trash->moved.size(), 0u) << "nothing was there to move";
  EXPECT_EQ(engines(), 2u);

  // With the pair for the whole space gone, no pair covers Docs any more, which gives a different
  // refusal from a path that is badly formed.
  config.folders.clear();
  add_made_folder("Photos", "Photos");
  save();
  EXPECT_EQ(error_of(run("set_synced", {text("Docs"), flag(true)})),
            "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  fs::remove(home.config() / "client.json");
  EXPECT_EQ(error_of(run("set_synced", {text("Photos/x"), flag(true)})), "ce poste n'est pas connecté");
}

TEST_F(FolderCommands, SetSyncedAnswersItsThreeSentences) {
  SyncFolder& tout = add_made_folder("Tout", "");
  // Bringing Photos back must also drop Photos/2020, which lies below it, but keep Photoshop,
  // which only begins with the same letters. The comparison has to go by whole path components.
  tout.unsynced = {"Photos/2020", "Photoshop", "Photos"};
  write_text(home.path() / "Tout/Brouillons/a.txt", "a");
  write_text(home.path() / "Tout/Brouillons/x.tmp", "ignoré");  // excluded: never blocks
  save();
  // a.txt is marked as sent, so the only file left without a base is the excluded x.tmp.
  mark_sent(tout, {"Brouillons/a.txt"});

  auto back = run("set_synced", {text("Photos"), flag(true)});
  EXPECT_EQ(back.value(), "« Photos » sera de nouveau synchronisé sur cet ordinateur.");
  EXPECT_EQ(saved().folders[0].unsynced, (std::vector<std::string>{"Photoshop"}));

  auto away = run("set_synced", {text("Brouillons"), flag(false)});
  EXPECT_EQ(away.value(),
            "« Brouillons » est retiré de cet ordinateur (il reste sur le serveur, et dans la corbeille du système).");
  EXPECT_EQ(fakes.trash->moved.items(), (std::vector<fs::path>{home.path() / "Tout/Brouillons"}));
  EXPECT_EQ(saved().folders[0].unsynced, (std::vector<std::string>{"Photoshop", "Brouillons"}));

  // From here on the trash refuses. The choice is saved all the same, and the answer gives the
  // reason and leaves the deletion to the user. Vieux is empty, so no unsent file stops the
  // command before it reaches the trash.
  fakes.trash->refusal = "corbeille pleine";
  fs::create_directories(home.path() / "Tout/Vieux");
  auto kept = run("set_synced", {text("Vieux"), flag(false)});
  EXPECT_EQ(kept.value(), "« Vieux » n'est plus synchronisé, mais le dossier local n'a pas pu être mis à la "
                          "corbeille (corbeille pleine) : vous pouvez le supprimer vous-même.");
  EXPECT_EQ(saved().folders[0].unsynced.back(), "Vieux");
  EXPECT_EQ(engines(), 1u);
}

TEST_F(FolderCommands, SetSyncedNamesFiveOfTheFilesNotYetSent) {
  add_made_folder("Tout", "");
  // The files are created from 7 down to 1, so the ascending names in the message cannot simply
  // repeat the order of creation.
  for (int i = 7; i >= 1; --i) write_text(home.path() / "Tout/a" / (std::to_string(i) + ".txt"), "x");
  save();
  auto answer = run("set_synced", {text("a"), flag(false)});
  // The count covers all seven files while only the first five are named, which keeps the message
  // short. The refusal comes before anything is saved or moved.
  EXPECT_EQ(error_of(answer), "7 fichier(s) pas encore envoyé(s) au serveur, dont « a/1.txt », « a/2.txt », "
                              "« a/3.txt », « a/4.txt », « a/5.txt ». Synchronisez d'abord, puis réessayez.");
  EXPECT_TRUE(saved().folders[0].unsynced.empty());
  EXPECT_EQ(fakes.trash->moved.size(), 0u);
}

// ---- exclusions ------------------------------------------------------------------------------

TEST_F(FolderCommands, ExclusionListsAreTrimmedAndLabelled) {
  config.excludes = {"*.psd"};
  save();
  using List = std::optional<std::vector<std::string>>;
  // No list at all restores the defaults, while an empty list stays empty. Given patterns are
  // trimmed and blank ones dropped, but duplicates are kept, and a pattern with a slash is
  // accepted here although add_exclude refuses it.
  struct Case {
    List given;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, default_excludes()},
      {List{{"  *.psd ", "", "   ", "*.psd"}}, {"*.psd", "*.psd"}},
      {List{{"a/b"}}, {"a/b"}},
      {List{std::vector<std::string>{}}, {}},
  };
  for (const auto& c : cases) {
    auto view = run("set_excludes", {ArgValue(c.given)});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(saved().excludes, c.expected);
    EXPECT_EQ((*view)["excludes"], nlohmann::ordered_json(c.expected));
  }

  // Outer blanks go first, then the outer slashes, and blanks are not trimmed again: "/ x /"
  // becomes " x ". A pattern with nothing left is refused, and so is a slash that remains in the
  // middle.
  struct Add {
    std::string pattern;
    std::string error;
    std::string appended;
  } adds[] = {
      {" /Brouillons/ ", "", "Brouillons"},
      {"/ x /", "", " x "},
      {"/", "indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)", ""},
      {"   ", "indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)", ""},
      {"Photos/2020", "un nom seul, sans « / » : pour ne pas recevoir un dossier précis, décochez-le dans l'explorateur",
       ""},
  };
  for (const auto& a : adds) {
    auto answer = run("add_exclude", {text(a.pattern)});
    if (a.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(saved().excludes.back(), a.appended);
    } else {
      EXPECT_EQ(error_of(answer), a.error);
    }
  }
  // Already there: the file is not written again.
  std::string before = read_text(home.config() / "client.json");
  // The extra newline is still valid JSON, but a save would not write it back. Finding it
  // afterwards shows that adding a known pattern left the file alone.
  write_text(home.config() / "client.json", before + "\n");
  ASSERT_TRUE(run("add_exclude", {text("Brouillons")}));
  EXPECT_EQ(read_text(home.config() / "client.json"), before + "\n");

  config.excludes = {"*.psd", "node_modules", "*.psd"};
  save();
  // The pattern is compared exactly as given: " *.psd" with its leading blank removes nothing, yet
  // gives the same sentence. "*.psd" then removes both copies at once. The cases run in order on
  // one list, so left shows what the next case starts from.
  struct Remove {
    std::string pattern;
    std::string sentence;
    std::vector<std::string> left;
  } removes[] = {
      {" *.psd", "« Fichiers .psd » ne sont plus ignorés : ils vont être synchronisés.", {"*.psd", "node_modules", "*.psd"}},
      {"*.psd", "« Fichiers .psd » ne sont plus ignorés : ils vont être synchronisés.", {"node_modules"}},
      {"node_modules", "« Dépendances de sites web » ne sont plus ignorés : ils vont être synchronisés.", {}},
  };
  for (const auto& r : removes) {
    auto views = shell.events_named("view").size();
    EXPECT_EQ(run("remove_exclude", {text(r.pattern)}).value(), r.sentence);
    EXPECT_EQ(saved().excludes, r.left);
    EXPECT_GT(shell.events_named("view").size(), views) << "the view is sent even when nothing changed";
  }

  EXPECT_EQ(run("show_ignored").value(), nullptr);
  EXPECT_EQ(shell.main_window_shown(), 1);
  ASSERT_EQ(shell.events_named("focus-section").size(), 1u);
  // Event payloads are JSON text, so a string carries its own quotes.
  EXPECT_EQ(shell.events_named("focus-section")[0].payload, "\"ignored\"");

  fs::remove(home.config() / "client.json");
  EXPECT_EQ(error_of(run("add_exclude", {text("x")})), "poste non connecté : lancer `tolvane-client login`");
}

// ---- conflicts -------------------------------------------------------------------------------

struct ConflictCommands : FolderCommands {
  // Path of the conflict copy, relative to the pair's root. It lies in the same folder as the
  // original, a/x.txt, and its blanks, accents and dashes must come through the commands
  // unchanged.
  const std::string copy = "a/x (conflit – poste – 2024-05-01 10h00).txt";
  fs::path root;
  // The two contents tell the sides apart: "serveur" is in the original and "mienne" in the copy.
  // Each test can then see from the text alone which version was kept.
  ConflictCommands() {
    root = add_made_folder("Tout", "").local;
    save();
    write_text(root / "a/x.txt", "serveur");
    write_text(root / copy, "mienne");
  }
  // Leaves the folder id out, which is enough while the configuration holds a single pair.
  CommandResult resolve(std::string copy_arg, std::string choice, std::string original = "a/x.txt") {
    return run("resolve_conflict", {opt(std::nullopt), text(std::move(copy_arg)), text(std::move(original)),
                                    text(std::move(choice))});
  }
  // The copy set aside under "corbeille/conflits-<seconds>/" of the configuration folder.
  static std::optional<fs::path> set_aside(const fs::path& config_folder, std::int64_t from, std::int64_t to) {
    // Iterating throws when "corbeille" does not exist, so a copy that was never set aside ends
    // the test with an error.
    for (const auto& entry : fs::directory_iterator(config_folder / "corbeille")) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with("conflits-")) continue;
      // The prefix "conflits-" has 9 characters, so "conflits-1714557600" gives 1714557600.
      std::int64_t secs = std::stoll(name.substr(9));
      // Both bounds are included, because the clock may move to the next second between the call
      // and the check. A folder left by an earlier choice, made before from, is passed over.
      if (secs >= from && secs <= to) return entry.path();
    }
    return std::nullopt;
  }
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(ConflictCommands, RefusesPathsThatDoNotNameAFileOfTheFolder) {
  struct Case {
    std::string copy;
    std::string choice;
    std::string error;
  } cases[] = {
      {"", "server", "«  » ne désigne pas un fichier de ce dossier"},
      {".", "server", "« . » ne désigne pas un fichier de ce dossier"},
      {"a//x.txt", "mine", "« a//x.txt » ne désigne pas un fichier de ce dossier"},
      {"../x.txt", "mine", "« ../x.txt » ne désigne pas un fichier de ce dossier"},
      {"/etc/passwd", "server", "« /etc/passwd » ne désigne pas un fichier de ce dossier"},
      {"a", "server", "« a » n'est pas un fichier"},
      {copy, "Mine", "choix inconnu"},
      {copy, "", "choix inconnu"},
  };
  // No case may touch the disk: both files keep their contents and no trash folder appears. The
  // choice is compared with its exact case, so "Mine" is as unknown as an empty one.
  for (const auto& c : cases) EXPECT_EQ(error_of(resolve(c.copy, c.choice)), c.error) << c.copy;
  EXPECT_EQ(read_text(root / copy), "mienne");
  EXPECT_EQ(read_text(root / "a/x.txt"), "serveur");
  EXPECT_FALSE(fs::exists(home.config() / "corbeille"));

  add_made_folder("Autre", "Autre");
  save();
  // The id and the choice are both wrong here. The answer names the folder, which shows that the
  // pair is looked up before the choice is judged.
  EXPECT_EQ(error_of(run("resolve_conflict", {opt("inconnu"), text(copy), text("a/x.txt"), text("Mine")})),
            "dossier synchronisé introuvable");
}

TEST_F(ConflictCommands, TheThreeChoices) {
  start_sync(*app);
  // "mine" puts the copy's content in place of the original and uses up the copy, which is why it
  // is written again before the next choice.
  ASSERT_EQ(resolve(copy, "mine").value(), nullptr);
  EXPECT_EQ(read_text(root / "a/x.txt"), "mienne");
  EXPECT_FALSE(fs::exists(root / copy));

  write_text(root / copy, "encore");
  auto from = now();
  ASSERT_EQ(resolve(copy, "server").value(), nullptr);
  auto aside = set_aside(home.config(), from, now());
  ASSERT_TRUE(aside);
  // The copy keeps its relative path below the dated folder, a/ included, so it is still clear
  // where it came from.
  EXPECT_EQ(read_text(*aside / copy), "encore");
  EXPECT_FALSE(fs::exists(root / copy));

  stop_sync(*app);
  write_text(root / copy, "les deux");
  // No engine to forget the pair: it would come back, so the page is told to start again.
  EXPECT_EQ(error_of(resolve(copy, "both")), "synchro arrêtée : relancez-la puis réessayez");
  // The refusal leaves the copy as it was, so the same choice can be made again once
  // synchronisation is back.
  EXPECT_EQ(read_text(root / copy), "les deux");

  // Comparing changes nothing and works without an engine. The original is opened first, then the
  // copy.
  EXPECT_EQ(run("compare_conflict", {opt(std::nullopt), text(copy), text("a/x.txt")}).value(), nullptr);
  EXPECT_EQ(fakes.opener->paths.items(), (std::vector<fs::path>{root / "a/x.txt", root / copy}));
}

TEST_F(ConflictCommands, ServerChoiceCopiesThenDeletesAcrossVolumes) {
  // On Linux /dev/shm is a file system held in memory, normally not the one that holds the test
  // home. A rename cannot cross file systems, so the command has to copy the file and then delete
  // it.
  std::string tmpl = "/dev/shm/tolvane-conflits-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string,
  // which then holds the real path.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path other_volume = tmpl;
  // The variable set below moves the whole configuration folder, so client.json must be there too
  // or the command would find no signed-in computer.
  fs::copy_file(home.config() / "client.json", other_volume / "client.json");
  {
    ScopedEnv config_env("TOLVANE_CLIENT_DIR", other_volume.c_str());
    auto from = now();
    ASSERT_EQ(resolve(copy, "server").value(), nullptr);
    auto aside = set_aside(other_volume, from, now());
    ASSERT_TRUE(aside);
    EXPECT_EQ(read_text(*aside / copy), "mienne");
    EXPECT_FALSE(fs::exists(root / copy));
  }
  fs::remove_all(other_volume);
}

// ---- mirror_list -------------------------------------------------------------------------------

struct MirrorCommands : FolderCommands {
  fs::path root;
  tolvane::testing::Actor web = server.as_web("marie");
  MirrorCommands() {
    // The pair M leaves two folders out for different reasons: Archives is simply not wanted here,
    // while M/Autre is covered by the second pair. The listing must tell these two apart.
    SyncFolder& m = add_made_folder("M", "M");
    m.unsynced = {"Archives", "Autre"};
    root = m.local;
    add_made_folder("AutrePaire", "M/Autre");
    config.excludes = {"node_modules", "*.psd"};
    save();
  }
  nlohmann::ordered_json list(const std::string& path) {
    auto answer = run("mirror_list", {text(path)});
    // An ASSERT needs a function that returns nothing, so a failure is recorded with EXPECT and an
    // empty value is returned.
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->value() : nlohmann::ordered_json();
  }
  // The map makes the comparison independent of order, but it also merges repeated names. Tests
  // that care about order or duplicates check the names in a vector as well.
  static std::map<std::string, std::string> statuses(const nlohmann::ordered_json& listing) {
    std::map<std::string, std::string> out;
    for (const auto& item : listing["items"]) out[item["name"]] = item["status"];
    return out;
  }
};

TEST_F(MirrorCommands, JudgesEachItemFromTheSavedState) {
  // Puts the same content on both sides and returns the server's hash, which a saved base needs in
  // order to say that the server has not changed.
  auto put_both = [&](const std::string& name, const std::string& content) {
    write_text(root / name, content);
    return web.put("M/" + name, content).value().hash;
  };
  std::string synced_hash = put_both("synced.txt", "pareil");
  put_both("pending.txt", "p");
  std::string up_hash = put_both("local-changed.txt", "serveur");
  put_both("server-changed.txt", "s");
  put_both("conflict.txt", "c");
  write_text(root / "upload.txt", "u");
  write_text(root / "gone-remote.txt", "g");
  ASSERT_TRUE(web.put("M/download.txt", "d"));
  ASSERT_TRUE(web.put("M/gone-local.txt", "g"));
  ASSERT_TRUE(web.put("M/.DS_Store", "x"));
  write_text(root / ".DS_Store", "x");
  fs::create_directories(root / "dir-both");
  ASSERT_TRUE(web.mkdir("M/dir-both"));
  fs::create_directories(root / "dir-new");
  fs::create_directories(root / "dir-known");
  ASSERT_TRUE(web.mkdir("M/dir-server"));
  fs::create_directories(root / "node_modules");
  write_text(root / "dessin.psd", "psd");
  fs::create_directories(root / "Archives");
  ASSERT_TRUE(web.mkdir("M/Autre"));

  auto engine = engine::open_engine(config, config.folders[0]).value();
  // shift moves the saved time away from the time on disk, so the file looks changed here since it
  // was last sent, without waiting or writing it again. A different hash does the same for the
  // server side.
  auto base_of = [&](const std::string& name, std::string hash, std::int64_t shift = 0) {
    struct stat st{};
    if (::lstat((root / name).c_str(), &st) != 0) return engine::Base{hash, 1, 1};
    return engine::Base{hash, static_cast<std::uint64_t>(st.st_size), engine::unix_millis(st.st_mtim) + shift};
  };
  // Starts from an empty state, so the bases below are the only history. Size and time tell
  // whether this side changed, and the hash whether the server did. Neither gives synced, this
  // side upload, the server download, both conflict. With a base and one side missing, the
  // deletion is passed to the other side. pending.txt has no base, so it stays pending although
  // its contents are equal.
  engine::State state;
  state.files["synced.txt"] = base_of("synced.txt", synced_hash);
  state.files["local-changed.txt"] = base_of("local-changed.txt", up_hash, 5);
  state.files["server-changed.txt"] = base_of("server-changed.txt", "autre");
  state.files["conflict.txt"] = base_of("conflict.txt", "autre", 5);
  state.files["gone-remote.txt"] = base_of("gone-remote.txt", "x");
  state.files["gone-local.txt"] = engine::Base{"x", 1, 1};
  state.dirs = {"dir-known"};
  ASSERT_TRUE(engine::save_state(state, engine.state_path));

  // The slashes around the name are ignored, and the root of the pair is given back as an empty
  // path.
  auto listing = list("/M/");
  EXPECT_EQ(listing["path"], "");
  EXPECT_EQ(listing["remote_root"], "M");
  EXPECT_EQ(listing["local_root"], fs::canonical(root).string());
  EXPECT_EQ(listing["unsynced"], false);
  std::map<std::string, std::string> expected = {
      {"synced.txt", "synced"},       {"pending.txt", "pending"},
      {"local-changed.txt", "upload"}, {"server-changed.txt", "download"},
      {"conflict.txt", "conflict"},   {"upload.txt", "upload"},
      {"gone-remote.txt", "delete_local"}, {"download.txt", "download"},
      {"gone-local.txt", "delete_remote"}, {".DS_Store", "excluded"},
      {"dir-both", "dir"},            {"dir-new", "upload"},
      {"dir-known", "delete_local"},  {"dir-server", "download"},
      {"node_modules", "excluded"},   {"dessin.psd", "excluded"},
      {"Archives", "unsynced"},       {"Autre", "other_folder"},
  };
  EXPECT_EQ(statuses(listing), expected);
  for (const auto& item : listing["items"]) {
    if (item["name"] == ".DS_Store") {
      // The file exists on both sides but only the server's entry is shown. Its rule is null
      // because none of the configured patterns matches it.
      EXPECT_EQ(item["local"], nullptr) << "never listed from this computer";
      EXPECT_EQ(item["rule"], nullptr);
    } else if (item["name"] == "node_modules") {
      EXPECT_EQ(item["rule_label"], "Dépendances de sites web");
    } else if (item["name"] == "dessin.psd") {
      EXPECT_EQ(item["rule"], "*.psd");
    } else if (item["name"] == "Autre") {
      // For a folder that another pair handles, the label holds that pair's local path, so the
      // page can tell where the folder is.
      EXPECT_EQ(item["rule_label"], (home.path() / "AutrePaire").string());
    } else if (item["name"] == "synced.txt") {
      EXPECT_EQ(item["path"], "synced.txt");
      EXPECT_EQ(item["remote"]["size"], 6);
      EXPECT_EQ(item["local"]["size"], 6);
    }
  }
  EXPECT_EQ(listing["items"][0]["is_dir"], true) << "folders first";
}

TEST_F(MirrorCommands, SortsFoldersFirstThenNamesWithoutCase) {
  for (const char* name : {"b", "A", "a", "C"}) write_text(root / "tri" / name, "x");
  fs::create_directories(root / "tri/z");
  auto listing = list("M/tri");
  std::vector<std::string> names;
  for (const auto& item : listing["items"]) names.push_back(item["name"]);
  // The folder z comes before the files despite its letter. Without regard to case "A" and "a" are
  // equal, and the capital then comes first, so the order never depends on how the disk lists
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"z", "A", "a", "b", "C"}));
  EXPECT_EQ(listing["path"], "tri");
  EXPECT_EQ(listing["items"][0]["path"], "tri/z");
}

// A server that lists out of order, or one name twice: each name once, its later entry kept, and
// each judged against its own saved path.
TEST_F(MirrorCommands, ServerEntriesOutOfOrderOrRepeatedAreListedOnceEach) {
  write_text(root / "a.txt", "local");
  struct stat st{};
  ASSERT_EQ(::lstat((root / "a.txt").c_str(), &st), 0);
  auto engine = engine::open_engine(config, config.folders[0]).value();
  engine::State state;
  // The size 5 is that of "local", so this side is unchanged. The server's entry says 3 bytes but
  // has the same hash "ha", and the hash decides: a.txt is synced.
  state.files["a.txt"] = engine::Base{"ha", 5, engine::unix_millis(st.st_mtim)};
  // m.txt has a base and no local file, so it reads as deleted on this computer. Its two server
  // entries carry different hashes, but the file stays delete_remote with the later one.
  state.files["m.txt"] = engine::Base{"hm-old", 1, 1};
  ASSERT_TRUE(engine::save_state(state, engine.state_path));
  auto entry = [](std::string name, int size, std::string hash) {
    return R"({"id":")" + name + R"(","path":"M/)" + name + R"(","name":")" + name + R"(","is_dir":false,"size":)" +
           std::to_string(size) + R"(,"hash":")" + hash + R"(","mtime":1,"version":1})";
  };
  // The answer is written by hand so that it can hold the wrong order and the repeated name
  // whatever the test server would list by itself.
  server.inject(Fault::on("GET", "/api/tree").respond_raw(
      200, "[" + entry("z.txt", 1, "hz") + "," + entry("m.txt", 2, "hm-old") + "," + entry("a.txt", 3, "ha") + "," +
               entry("m.txt", 4, "hm-new") + "]",
      "application/json"));
  auto listing = list("M");
  std::vector<std::string> names;
  for (const auto& item : listing["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "m.txt", "z.txt"}));
  EXPECT_EQ(statuses(listing), (std::map<std::string, std::string>{
                                   {"a.txt", "synced"}, {"m.txt", "delete_remote"}, {"z.txt", "download"}}));
  EXPECT_EQ(listing["items"][1]["remote"]["size"], 4) << "the later entry of a name";
}

// A sub-folder's items are judged from their own saved paths, whatever the state holds at other
// levels under the same names.
TEST_F(MirrorCommands, JudgesASubFolderFromItsOwnSavedPaths) {
  write_text(root / "sous/a.txt", "pareil");
  std::string hash = web.put("M/sous/a.txt", "pareil").value().hash;
  fs::create_directories(root / "sous/connu");
  for (const char* name : {"\u00c9t\u00e9.txt", "e.txt", "f.txt"}) write_text(root / "sous" / name, "x");
  auto engine = engine::open_engine(config, config.folders[0]).value();
  struct stat st{};
  ASSERT_EQ(::lstat((root / "sous/a.txt").c_str(), &st), 0);
  engine::State state;
  // A decoy: the same name one level up, with a base that matches neither side. If the listing
  // used it for sous/a.txt, the file would not be synced.
  state.files["a.txt"] = engine::Base{"autre", 1, 1};
  state.files["sous/a.txt"] = engine::Base{hash, static_cast<std::uint64_t>(st.st_size), engine::unix_millis(st.st_mtim)};
  // Two more decoys, one below sous/connu and one below a path that begins with sous/e.txt.
  // Neither is a base for sous/f.txt or sous/e.txt, so both files must read as new and be
  // uploaded.
  state.files["sous/connu/f.txt"] = engine::Base{"autre", 1, 1};
  state.files["sous/e.txt/x"] = engine::Base{"autre", 1, 1};
  // Only "sous/connu" makes the folder known at this level. It is missing on the server, so it
  // reads delete_local; an unknown folder would be uploaded.
  state.dirs = {"connu", "sous", "sous/connu"};
  ASSERT_TRUE(engine::save_state(state, engine.state_path));

  auto listing = list("M/sous");
  std::map<std::string, std::string> expected = {
      {"a.txt", "synced"}, {"connu", "delete_local"}, {"e.txt", "upload"}, {"f.txt", "upload"}, {"\u00c9t\u00e9.txt", "upload"}};
  EXPECT_EQ(statuses(listing), expected);
  std::vector<std::string> names;
  for (const auto& item : listing["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"connu", "a.txt", "e.txt", "f.txt", "\u00c9t\u00e9.txt"}));
}

// Inside a folder that is itself left out, every item is excluded, by the outermost component
// that a pattern matches (none for a name only the built-in list leaves out).
TEST_F(MirrorCommands, ListsInsideAnExcludedFolder) {
  // "dessins/projet.psd" is a folder whose own name matches "*.psd". In "node_modules/calques.psd"
  // both components match and the outer one gives the rule. "brouillon.tmp" matches no configured
  // pattern, so its rule is null.
  struct Case {
    std::string folder;
    nlohmann::ordered_json rule;
  };
  for (const Case& c : std::vector<Case>{{"node_modules/lib", "node_modules"},
                                         {"dessins/projet.psd", "*.psd"},
                                         {"node_modules/calques.psd", "node_modules"},
                                         {"brouillon.tmp", nullptr}}) {
    write_text(root / c.folder / "a.txt", "a");
    fs::create_directories(root / c.folder / "sous");
    auto listing = list("M/" + c.folder);
    ASSERT_EQ(listing["items"].size(), 2u) << c.folder;
    for (const auto& item : listing["items"]) {
      EXPECT_EQ(item["status"], "excluded") << c.folder << " " << item["name"];
      EXPECT_EQ(item["rule"], c.rule) << c.folder << " " << item["name"];
    }
  }
}

TEST_F(MirrorCommands, NeverListsThroughASymbolicLink) {
  fs::path outside = home.path() / "dehors";
  write_text(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, root / "lien");
  // Nothing is listed, not even an error: the content behind the link lies outside the pair and
  // must not show up as part of it.
  auto listing = list("M/lien");
  EXPECT_TRUE(listing["items"].empty()) << listing.dump();
  write_text(outside / "sous/s.txt", "s");
  // The link is now in the middle of the path and the last component is a real folder, so checking
  // only the last component would not be enough.
  EXPECT_TRUE(list("M/lien/sous")["items"].empty());
}

TEST_F(MirrorCommands, AListingUnderAnUnsyncedPathAndItsRefusals) {
  // Only "Archives" is in the left-out list, so the folder 2019 and its file must take their
  // status from a parent further up.
  write_text(root / "Archives/2019/a.txt", "a");
  auto listing = list("M/Archives/2019");
  EXPECT_EQ(listing["unsynced"], true);
  EXPECT_EQ(statuses(listing), (std::map<std::string, std::string>{{"a.txt", "unsynced"}}));
  // A path that no pair covers gives the bare word "outside" instead of a sentence, unlike the
  // malformed path below.
  EXPECT_EQ(error_of(run("mirror_list", {text("Ailleurs")})), "outside");
  EXPECT_EQ(error_of(run("mirror_list", {text("M/a/../b")})), "« a/../b » ne désigne pas un dossier de ce dossier synchronisé");
  server.inject(Fault::on("GET", "/api/tree").respond(404, "not_found", "introuvable"));
  EXPECT_EQ(statuses(list("M/Archives/2019")).size(), 1u) << "a folder missing on the server lists this side";
  // Only a missing folder is tolerated. Any other server failure is reported, because listing this
  // side alone would show every server file as absent.
  server.inject(Fault::on("GET", "/api/tree").respond(500, "boom", "panne"));
  EXPECT_EQ(error_of(run("mirror_list", {text("M")})), "panne (boom, HTTP 500)");
  fs::remove(home.config() / "client.json");
  EXPECT_EQ(error_of(run("mirror_list", {text("M")})), "ce poste n'est pas connecté");
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(FolderCommands, OpeningCommandsReachTheOpener) {
  SyncFolder& photos = add_made_folder("Photos", "Photos");
  fs::create_directories(photos.local / "2020");
  save();
  // With a single pair the id can be left out. Once a second one is added below, the same call no
  // longer says which folder is meant and is refused.
  EXPECT_EQ(run("open_folder", {opt(std::nullopt)}).value(), nullptr);
  EXPECT_EQ(fakes.opener->paths.items(), (std::vector<fs::path>{photos.local}));
  EXPECT_EQ(run("reveal_local", {text("/Photos/")}).value(), nullptr);
  EXPECT_EQ(run("reveal_local", {text("Photos/2020")}).value(), nullptr);
  // reveal_local passes on the resolved path, while open_folder passes the path as it is saved,
  // hence canonical() in this comparison only.
  EXPECT_EQ(fakes.opener->revealed.items(),
            (std::vector<fs::path>{fs::canonical(photos.local), fs::canonical(photos.local / "2020")}));
  EXPECT_EQ(error_of(run("reveal_local", {text("Docs")})),
            "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  EXPECT_EQ(error_of(run("reveal_local", {text("Photos/../..")})),
            "« ../.. » ne désigne pas un élément de ce dossier synchronisé");
  EXPECT_EQ(error_of(run("reveal_local", {text("Photos/absent")})), "Aucun fichier ou dossier de ce nom (os error 2)");

  add_made_folder("Docs", "Docs");
  save();
  EXPECT_EQ(error_of(run("open_folder", {opt(std::nullopt)})), "dossier synchronisé introuvable");
  EXPECT_EQ(run("reveal_folder", {opt(config.folders[1].id)}).value(), nullptr);
  // The pair is still configured but its folder is gone, so the lookup succeeds and the error
  // comes from the disk.
  fs::remove_all(config.folders[1].local);
  EXPECT_EQ(error_of(run("reveal_folder", {opt(config.folders[1].id)})), "Aucun fichier ou dossier de ce nom (os error 2)");
}

TEST_F(FolderCommands, PageOpeningCommandsSignTheExplorerInOnceThenOnlyMoveIt) {
  EXPECT_EQ(error_of(run("open_web")), "ce poste n'est pas connecté");
  EXPECT_EQ(error_of(run("open_remote", {text("Projets"), flag(true)})), "ce poste n'est pas connecté");
  EXPECT_EQ(error_of(run("open_browser")), "ce poste n'est pas connecté");
  EXPECT_FALSE(shell.explorer());
  save();
  // Counts the sign-in codes requested so far. The count must grow only when the explorer or the
  // browser has to be signed in, not when an open explorer changes page.
  auto handoffs = [&] { return server.requests("POST", "/api/auth/handoff").size(); };

  // A closed explorer is signed in on the page itself, carried percent-encoded in "next" (its
  // own escapes encoded once more: the server decodes "next" once).
  ASSERT_EQ(run("open_remote", {text("/Projets/Client A/devis.pdf"), flag(false)}).value(), nullptr);
  ASSERT_TRUE(shell.explorer());
  // A file opens the page of its parent folder, here Projets/Client A. The blank becomes %20 in
  // the page's address, then its percent sign becomes %25 inside "next", which gives %2520.
  EXPECT_TRUE(shell.explorer()->url.ends_with("&next=/files/%3Fpath%3DProjets/Client%2520A")) << shell.explorer()->url;
  EXPECT_TRUE(shell.explorer_scripts().empty());
  EXPECT_EQ(handoffs(), 1u);

  // An open one is moved by a script and raised, without a new hand-off.
  struct Case {
    std::string path;
    bool is_dir;
    std::string page;
  };
  // A file leads to its parent, so "devis.pdf" gives an empty path, while a folder leads to itself
  // without its outer slashes. "&" and "=" are escaped, otherwise they would be read as parts of
  // the query.
  const Case cases[] = {
      {"Projets/Client A/devis.pdf", false, "/files/?path=Projets/Client%20A"},
      {"devis.pdf", false, "/files/?path="},
      {"/Projets/Client A/", true, "/files/?path=Projets/Client%20A"},
      {"Été & co=1", true, "/files/?path=%C3%89t%C3%A9%20%26%20co%3D1"},
      {"", true, "/files/?path="},
  };
  for (const auto& c : cases) {
    // The counts are taken before each call, so the checks prove exactly one new script and one
    // more raise for each case.
    std::size_t before = shell.explorer_scripts().size();
    int shown = shell.explorer_shown();
    ASSERT_EQ(run("open_remote", {text(c.path), flag(c.is_dir)}).value(), nullptr) << c.path;
    ASSERT_EQ(shell.explorer_scripts().size(), before + 1) << c.path;
    EXPECT_EQ(shell.explorer_scripts().back(), "location.href = \"" + c.page + "\"") << c.path;
    EXPECT_EQ(shell.explorer_shown(), shown + 1) << c.path;
  }
  ASSERT_EQ(run("open_admin").value(), nullptr);
  EXPECT_EQ(shell.explorer_scripts().back(), "location.href = '/admin/'");
  std::size_t scripts = shell.explorer_scripts().size();
  ASSERT_EQ(run("open_web").value(), nullptr);
  EXPECT_EQ(shell.explorer_scripts().size(), scripts);  // only brought forward, its page kept
  EXPECT_EQ(handoffs(), 1u);

  // Closed again (a sign-out), the administration page signs in anew.
  shell.close_explorer();
  ASSERT_EQ(run("open_admin").value(), nullptr);
  EXPECT_TRUE(shell.explorer()->url.ends_with("&next=/admin/")) << shell.explorer()->url;
  EXPECT_EQ(handoffs(), 2u);

  // The browser, signed in through a code of its own; without one, the files page to sign in.
  ASSERT_EQ(run("open_browser").value(), nullptr);
  ASSERT_EQ(fakes.opener->urls.size(), 1u);
  EXPECT_TRUE(fakes.opener->urls.items()[0].starts_with(server.base_url() + "/auth/handoff?code="));
  EXPECT_TRUE(fakes.opener->urls.items()[0].ends_with("&next=/files/"));
  // The fault serves twice, once for each command below. The browser still opens, on the files
  // page and without a code, because the user can sign in there.
  server.inject(Fault::on("POST", "/api/auth/handoff").times(2).respond(500, "internal", "panne"));
  ASSERT_EQ(run("open_browser").value(), nullptr);
  EXPECT_EQ(fakes.opener->urls.items().back(), server.base_url() + "/files/");
  // The explorer has to be closed first, or open_web would only bring it forward without asking
  // for a code. Unlike the browser it has no page to fall back on: the server's error is returned
  // and no window opens.
  shell.close_explorer();
  std::string refused = error_of(run("open_web"));
  EXPECT_NE(refused.find("panne"), std::string::npos) << refused;
  EXPECT_FALSE(shell.explorer());
}

}  // namespace
}  // namespace tolvane::desktop
