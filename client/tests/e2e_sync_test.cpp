// Two devices of one user running their real engines (run loop, file watcher, realtime listener,
// real clock) against the local test server. Every scenario waits for conditions by polling,
// with generous limits, and ends with both folders and the server holding the same tree.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>

#include "sync_harness.hpp"
#include "tolvane/engine/run_loop.hpp"
#include "tolvane/util/channel.hpp"

namespace tolvane::e2e {
namespace {

using namespace sync_test;

using namespace std::chrono_literals;
using engine::EngineCmd;

// One device's engine on a thread of its own, as the shell starts it.
struct Running {
  Device& device;
  std::stop_source cancel;
  std::stop_source abort;
  Sender<EngineCmd> commands;
  WatchReceiver<engine::Status> status;
  std::jthread thread;
  std::atomic<bool> ended = false;

  explicit Running(Device& d) : device(d) {}
  ~Running() { stop(); }

  void start() {
    device.open();
    auto [cmd_tx, cmd_rx] = Channel<EngineCmd>::create();
    commands = std::move(cmd_tx);
    auto [status_tx, status_rx] = Watch<engine::Status>::create(device.engine->status);
    status = std::move(status_rx);
    engine::RunEngineOptions options;
    options.abort = abort.get_token();
    thread = std::jthread([this, options = std::move(options), cmd_rx = std::move(cmd_rx),
                           status_tx = std::move(status_tx)]() mutable {
      engine::run_engine(std::move(*device.engine), 300s, std::move(status_tx), cancel, std::move(cmd_rx),
                         std::move(options));
      ended = true;
    });
  }
  void stop() {
    if (!thread.joinable()) return;
    cancel.request_stop();
    // The shell's last resort, after its own wait: nothing here may outlive the test.
    if (!eventually([&] { return ended.load(); }, 10s)) abort.request_stop();
    thread.join();
  }
  engine::Status now() const { return status.borrow(); }
  bool has_issue(engine::IssueKind kind) const {
    for (const auto& i : now().issues)
      if (i.kind == kind) return true;
    return false;
  }
};

class E2eBase : public ::testing::Test {
 protected:
  explicit E2eBase(std::string remote)
      : env_({.remote_root = std::move(remote)}), a_(env_.add_device("poste-a")), b_(env_.add_device("poste-b")),
        run_a_(a_), run_b_(b_) {}

  // Both engines started; each has made its first pass and connected its realtime listener.
  void start_both() {
    run_a_.start();
    run_b_.start();
    ASSERT_TRUE(eventually([&] { return connected(run_a_) && connected(run_b_); })) << "pas de connexion temps réel";
  }
  static bool connected(const Running& r) {
    auto s = r.now();
    return s.realtime && s.state == engine::SyncState::UpToDate;
  }

  // Waits until the two folders and the server hold the same tree and both engines rest.
  void expect_converged(std::chrono::milliseconds limit = 40s) {
    bool same = eventually([&] { return settled(run_a_) && settled(run_b_) && env_.in_sync(); }, limit, 50ms);
    EXPECT_TRUE(same) << env_.in_sync().message() << "état a : " << engine::sync_state_text(run_a_.now().state) << " "
                      << run_a_.now().last_error.value_or("")
                      << "\nétat b : " << engine::sync_state_text(run_b_.now().state) << " "
                      << run_b_.now().last_error.value_or("");
  }
  static bool settled(const Running& r) {
    auto s = r.now();
    return s.state == engine::SyncState::UpToDate && s.pending == 0;
  }

  static bool has(const Side& side, std::string_view rel, std::string_view text) { return side.read(rel) == text; }
  static bool absent(const Side& side, std::string_view rel) { return !side.exists(rel); }
  // Distinct times for distinct writes, as a person's edits have.
  std::int64_t next_mtime() { return clock_ms_ += 1000; }
  void write(const Device& d, std::string_view rel, std::string_view text) {
    ASSERT_TRUE(d.folder().write(rel, text, next_mtime()));
  }

  SyncWorld env_;
  Device& a_;
  Device& b_;
  Running run_a_;
  Running run_b_;
  std::int64_t clock_ms_ = 1'760'000'000'000;
};

// Both folders tied to the server folder "Docs".
class E2eSync : public E2eBase {
 protected:
  E2eSync() : E2eBase("Docs") {}
};

// Both folders tied to the whole space, where other users' shares appear.
class E2eSyncWholeSpace : public E2eBase {
 protected:
  E2eSyncWholeSpace() : E2eBase("") {}
};

TEST_F(E2eSync, EditsOnOneDeviceReachTheOther) {
  start_both();
  write(a_, "notes/a.txt", "de a");
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "notes/a.txt", "de a"); }));
  EXPECT_TRUE(has(env_.space(), "notes/a.txt", "de a"));
  write(b_, "notes/a.txt", "revu par b");
  ASSERT_TRUE(eventually([&] { return has(a_.folder(), "notes/a.txt", "revu par b"); }));
  ASSERT_TRUE(env_.space().write("web.txt", "du navigateur"));
  ASSERT_TRUE(eventually(
      [&] { return has(a_.folder(), "web.txt", "du navigateur") && has(b_.folder(), "web.txt", "du navigateur"); }));
  expect_converged();
}

TEST_F(E2eSync, DeletionReachesTheOtherDeviceWhoseCopyGoesToItsTrash) {
  write(a_, "a-garder.txt", "garde");
  write(a_, "a-jeter.txt", "jette");
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "a-jeter.txt", "jette"); }));
  ASSERT_TRUE(a_.folder().remove("a-jeter.txt"));
  ASSERT_TRUE(eventually([&] { return absent(b_.folder(), "a-jeter.txt"); }));
  EXPECT_TRUE(absent(env_.space(), "a-jeter.txt"));
  EXPECT_TRUE(content_hashes(b_.trash()).contains(blake3_hex("jette")));
  expect_converged();
}

TEST_F(E2eSync, DeletionOnTheWebReachesBothDevicesWhoseCopiesGoToTheirTrash) {
  write(a_, "garde.txt", "garde");
  write(a_, "du-web/jette.txt", "jeté du navigateur");
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "du-web/jette.txt", "jeté du navigateur"); }));
  ASSERT_TRUE(env_.space().remove("du-web/jette.txt"));
  ASSERT_TRUE(eventually(
      [&] { return absent(a_.folder(), "du-web/jette.txt") && absent(b_.folder(), "du-web/jette.txt"); }));
  for (const Device* d : {&a_, &b_})
    EXPECT_TRUE(content_hashes(d->trash()).contains(blake3_hex("jeté du navigateur"))) << d->name;
  expect_converged();
}

TEST_F(E2eSync, RenameIsSeenAsDeletionAndCreation) {
  write(a_, "brouillon.txt", "texte");
  write(a_, "reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "brouillon.txt", "texte"); }));
  ASSERT_TRUE(a_.folder().rename("brouillon.txt", "final/rapport.txt"));
  ASSERT_TRUE(eventually(
      [&] { return has(b_.folder(), "final/rapport.txt", "texte") && absent(b_.folder(), "brouillon.txt"); }));
  EXPECT_TRUE(absent(env_.space(), "brouillon.txt"));
  expect_converged();
}

TEST_F(E2eSync, FoldersAreCreatedAndRemovedOnBothSides) {
  write(a_, "reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
  start_both();
  ASSERT_TRUE(a_.folder().mkdir("vide/sous-dossier"));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(b_.local("vide/sous-dossier")); }));
  write(b_, "plein/x.txt", "x");
  write(b_, "plein/y/z.txt", "z");
  // Removed once the pass that brings the folder has ended: removed while it runs, its files
  // could land in it meanwhile, or the folder be met before the pass has recorded it.
  ASSERT_TRUE(eventually([&] {
    return has(a_.folder(), "plein/x.txt", "x") && has(a_.folder(), "plein/y/z.txt", "z") && settled(run_a_);
  }));
  ASSERT_TRUE(a_.folder().remove("plein"));
  ASSERT_TRUE(a_.folder().remove("vide"));
  ASSERT_TRUE(eventually([&] { return absent(b_.folder(), "plein") && absent(b_.folder(), "vide"); }));
  EXPECT_TRUE(absent(env_.space(), "plein"));
  EXPECT_TRUE(absent(env_.space(), "vide"));
  expect_converged();
}

TEST_F(E2eSync, ConflictingEditsKeepBothVersionsEverywhere) {
  write(a_, "plan.txt", "commun");
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "plan.txt", "commun"); }));
  // Both devices change the file before either has heard of the other's change.
  write(a_, "plan.txt", "version de a");
  write(b_, "plan.txt", "version de b");
  expect_converged();
  TreeView v = a_.folder().tree();
  std::vector<std::string> copies;
  for (const auto& [p, h] : v)
    if (p.find(" (conflit \u2013 poste-") != std::string::npos) copies.push_back(p);
  ASSERT_EQ(copies.size(), 1u) << view_diff(v, "poste-a", {}, "");
  const std::string current = a_.folder().read("plan.txt").value_or("");
  const std::string copy = a_.folder().read(copies[0]).value_or("");
  EXPECT_TRUE((current == "version de a" && copy == "version de b") ||
              (current == "version de b" && copy == "version de a"))
      << current << " / " << copy;
  // The copy is named after the device whose version lost, and reached the server.
  const std::string loser = copy == "version de a" ? "poste-a" : "poste-b";
  EXPECT_NE(copies[0].find("conflit \u2013 " + loser + " \u2013"), std::string::npos) << copies[0];
  EXPECT_TRUE(has(env_.space(), copies[0], copy));
}

TEST_F(E2eSync, MassDeletionIsHeldUntilConfirmed) {
  for (int i = 0; i < 25; ++i) write(a_, fmt::format("lot/f{:02}.txt", i), fmt::format("fichier {}", i));
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "lot/f24.txt", "fichier 24"); }));
  ASSERT_TRUE(a_.folder().remove("lot"));
  ASSERT_TRUE(eventually([&] { return run_a_.has_issue(engine::IssueKind::MassDelete); })) << "suppression non retenue";
  EXPECT_TRUE(has(env_.space(), "lot/f00.txt", "fichier 0"));
  EXPECT_TRUE(has(b_.folder(), "lot/f00.txt", "fichier 0"));
  ASSERT_TRUE(run_a_.commands.send(EngineCmd::MassDelete{true}));
  ASSERT_TRUE(eventually([&] { return absent(b_.folder(), "lot/f00.txt") && absent(env_.space(), "lot/f24.txt"); }));
  // The issue goes when the pass that acted on the answer publishes its status, a moment after
  // its last transfer.
  EXPECT_TRUE(eventually([&] { return !run_a_.has_issue(engine::IssueKind::MassDelete); })) << "suppression toujours signalée";
  expect_converged();
}

TEST_F(E2eSync, RefusedMassDeletionBringsTheFilesBack) {
  for (int i = 0; i < 25; ++i) write(a_, fmt::format("lot/f{:02}.txt", i), fmt::format("fichier {}", i));
  start_both();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "lot/f24.txt", "fichier 24"); }));
  ASSERT_TRUE(a_.folder().remove("lot"));
  ASSERT_TRUE(eventually([&] { return run_a_.has_issue(engine::IssueKind::MassDelete); })) << "suppression non retenue";
  ASSERT_TRUE(run_a_.commands.send(EngineCmd::MassDelete{false}));
  ASSERT_TRUE(eventually(
      [&] { return has(a_.folder(), "lot/f00.txt", "fichier 0") && has(a_.folder(), "lot/f24.txt", "fichier 24"); }));
  EXPECT_TRUE(has(env_.space(), "lot/f13.txt", "fichier 13"));
  // The issue goes when the pass that acted on the answer publishes its status, a moment after
  // its last transfer.
  EXPECT_TRUE(eventually([&] { return !run_a_.has_issue(engine::IssueKind::MassDelete); })) << "suppression toujours signalée";
  expect_converged();
}

TEST_F(E2eSyncWholeSpace, ReadOnlyShareRefusesLocalChangesAndUndoesDeletions) {
  auto bob = env_.server->as_web("bob");
  ASSERT_TRUE(bob.put("Projet/plan.txt", "de bob"));
  auto name = env_.server->share("bob", "Projet", "alice", testing::SharePerms::ReadOnly);
  ASSERT_TRUE(name) << name.error();
  const std::string file = *name + "/plan.txt";
  start_both();
  ASSERT_TRUE(eventually([&] { return has(a_.folder(), file, "de bob") && has(b_.folder(), file, "de bob"); }));
  struct stat st {};
  ASSERT_EQ(::stat(a_.local(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "une copie en lecture seule garde un droit d'écriture";
  // A change here is refused and reported; the server and the other device keep bob's version.
  ::chmod(a_.local(file).c_str(), 0644);
  write(a_, file, "changé par a");
  ASSERT_TRUE(eventually([&] { return run_a_.now().pending > 0; })) << "modification refusée non signalée";
  EXPECT_NE(run_a_.now().last_error.value_or("").find("lecture seule"), std::string::npos);
  EXPECT_TRUE(has(env_.space(), file, "de bob"));
  EXPECT_TRUE(has(b_.folder(), file, "de bob"));
  // A deletion here is undone: the file comes back from the server.
  ASSERT_TRUE(a_.folder().remove(file));
  ASSERT_TRUE(eventually([&] { return has(a_.folder(), file, "de bob"); }));
  expect_converged();
}

TEST_F(E2eSync, SleepAndWake) {
  start_both();
  auto [reply_tx, reply_rx] = Channel<std::monostate>::create();
  ASSERT_TRUE(run_a_.commands.send(EngineCmd::Sleep{reply_tx}));
  ASSERT_TRUE(eventually([&] { return reply_rx.try_recv().has_value(); }, 10s)) << "pas de réponse à la veille";
  ASSERT_TRUE(eventually([&] {
    auto beats = env_.server->heartbeats(a_.session.device_id);
    return !beats.empty() && beats.back().state == "sleeping";
  }));
  // The other device goes on meanwhile; on wake everything is taken up again.
  write(b_, "pendant-la-veille.txt", "écrit par b");
  ASSERT_TRUE(run_a_.commands.send(EngineCmd::Wake{}));
  ASSERT_TRUE(eventually([&] { return has(a_.folder(), "pendant-la-veille.txt", "écrit par b"); }));
  expect_converged();
}

TEST_F(E2eSync, DroppedWebSocketReconnectsAndChangesStillArrive) {
  start_both();
  const std::size_t before = env_.server->requests("GET", "/api/ws").size();
  env_.server->close_websockets();
  ASSERT_TRUE(eventually([&] {
    return env_.server->requests("GET", "/api/ws").size() >= before + 2 && env_.server->websocket_count() == 2;
  })) << "pas de reconnexion";
  ASSERT_TRUE(env_.space().write("apres-coupure.txt", "arrivé"));
  ASSERT_TRUE(eventually(
      [&] { return has(a_.folder(), "apres-coupure.txt", "arrivé") && has(b_.folder(), "apres-coupure.txt", "arrivé"); }));
  expect_converged();
}

TEST_F(E2eSync, ServerDownForAWhileThenBack) {
  start_both();
  // Down: every request and every WebSocket is cut.
  auto down = env_.server->inject(testing::Fault::on("", "*").always().drop());
  env_.server->close_websockets();
  ASSERT_TRUE(eventually([&] { return !run_a_.now().realtime && !run_b_.now().realtime; }));
  write(a_, "hors-ligne.txt", "écrit sans serveur");
  ASSERT_TRUE(eventually([&] { return run_a_.now().state == engine::SyncState::Blocked; }))
      << "le passage sans serveur devait bloquer";
  EXPECT_GT(env_.server->fault_hits(down), 0u);
  // Back: the listeners reconnect, and their connection brings a pass.
  env_.server->clear_faults();
  ASSERT_TRUE(eventually([&] { return has(b_.folder(), "hors-ligne.txt", "écrit sans serveur"); }, 60s));
  expect_converged();
}

}  // namespace
}  // namespace tolvane::e2e

#endif
