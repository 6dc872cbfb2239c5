// The synchronisation pass end to end: a real folder against the local test server.
#include <gtest/gtest.h>

#if TOLVANE_HAVE_TEST_SERVER

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstddef>

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "sync_harness.hpp"
#include "tolvane/blake3.hpp"
#include "engine/conflict.hpp"
#include "engine/mass_delete.hpp"
#include "engine/trash.hpp"
#include "tolvane/util/clock.hpp"

namespace tolvane::engine::test {
namespace {

using namespace sync_test;

using testing::Fault;

enum class Local { Keep, Touch, Edit, Delete, Create };
enum class Remote { Keep, Edit, Delete, Create };

struct Row {
  const char* name;  // also the file name
  bool initial;      // synchronised with the content "a" before the changes
  Local local;
  const char* local_text;
  Remote remote;
  const char* remote_text;
  std::optional<std::string> want_local;
  std::optional<std::string> want_server;
  std::optional<std::string> want_copy;   // content of the conflict copy
  std::optional<std::string> want_trash;  // content moved into the trash folder
  std::size_t puts, gets, deletes;        // requests for the path in the pass
};

const std::optional<std::string> kNone;

const Row kRows[] = {
    {"touched.txt", true, Local::Touch, "", Remote::Keep, "", "a", "a", kNone, kNone, 0, 0, 0},
    {"both-changed.txt", true, Local::Edit, "local", Remote::Edit, "server", "server", "server", "local", kNone, 0, 1, 0},
    {"changed-here.txt", true, Local::Edit, "b", Remote::Keep, "", "b", "b", kNone, kNone, 1, 0, 0},
    {"new-here.txt", false, Local::Create, "n", Remote::Keep, "", "n", "n", kNone, kNone, 1, 0, 0},
    {"changed-here-deleted-there.txt", true, Local::Edit, "b", Remote::Delete, "", "b", "b", kNone, kNone, 1, 0, 0},
    {"deleted-here-changed-there.txt", true, Local::Delete, "", Remote::Edit, "c", "c", "c", kNone, kNone, 0, 1, 0},
    {"deleted-here.txt", true, Local::Delete, "", Remote::Keep, "", kNone, kNone, kNone, kNone, 0, 0, 1},
    {"changed-there.txt", true, Local::Keep, "", Remote::Edit, "c", "c", "c", kNone, kNone, 0, 1, 0},
    {"new-there.txt", false, Local::Keep, "", Remote::Create, "s", "s", "s", kNone, kNone, 0, 1, 0},
    {"deleted-there.txt", true, Local::Keep, "", Remote::Delete, "", kNone, kNone, kNone, "a", 0, 0, 0},
    {"same-new-both.txt", false, Local::Create, "same", Remote::Create, "same", "same", "same", kNone, kNone, 0, 0, 0},
    {"deleted-both.txt", true, Local::Delete, "", Remote::Delete, "", kNone, kNone, kNone, kNone, 0, 0, 0},
    {"new-both-different.txt", false, Local::Create, "l", Remote::Create, "s", "s", "s", "l", kNone, 0, 1, 0},
};

// The conflict copy of `name` in `dir`, if there is one.
std::optional<fs::path> conflict_copy_of(const fs::path& dir, std::string_view name) {
  auto [stem, ext] = split_stem_ext(name);
  std::string prefix = std::string(stem) + " (conflit \u2013 poste \u2013 ";
  for (auto& entry : fs::directory_iterator(dir)) {
    std::string n = entry.path().filename().string();
    if (n.starts_with(prefix) && n.ends_with(std::string(ext) + "")) return entry.path();
  }
  return std::nullopt;
}

TEST(EnginePass, EveryRowOfTheDecisionTableEndToEnd) {
  OneDevice h;
  for (const Row& r : kRows)
    if (r.initial) h.folder().write(r.name, "a");
  h.settle();
  for (const Row& r : kRows)
    if (r.initial) { ASSERT_EQ(h.space().read(r.name), "a") << r.name; }
  const State before = h.dev.saved_state();

  auto web = h.space();
  for (const Row& r : kRows) {
    fs::path p = h.dev.local(r.name);
    switch (r.local) {
      case Local::Keep: break;
      case Local::Touch: fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); break;
      case Local::Edit:
      case Local::Create: ASSERT_TRUE(h.folder().write(r.name, r.local_text)); break;
      case Local::Delete: ASSERT_TRUE(h.folder().remove(r.name)); break;
    }
    switch (r.remote) {
      case Remote::Keep: break;
      case Remote::Edit:
      case Remote::Create: ASSERT_TRUE(web.write(r.name, r.remote_text, 1600000000123)); break;
      case Remote::Delete: ASSERT_TRUE(web.remove(r.name)); break;
    }
  }
  h.server->clear_requests();
  h.sync_once();

  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate) << h.dev.status().last_error.value_or("");
  EXPECT_EQ(h.dev.status().pending, 0);
  const auto trash = tree_of(h.dev.trash());
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    if (r.want_local) { EXPECT_EQ(h.folder().read(r.name), *r.want_local); }
    else { EXPECT_FALSE(h.folder().exists(r.name)); }
    EXPECT_EQ(h.space().read(r.name), r.want_server);
    auto copy = conflict_copy_of(h.dev.root, r.name);
    EXPECT_EQ(copy.has_value(), r.want_copy.has_value());
    if (copy && r.want_copy) {
      EXPECT_EQ(slurp(*copy), *r.want_copy);
      EXPECT_EQ(h.dev.engine->state.conflicts.at(copy->filename().string()), r.name);
    }
    bool in_trash = false;
    for (const auto& [path, content] : trash)
      if (path.ends_with(std::string("/") + r.name)) {
        in_trash = true;
        if (r.want_trash) { EXPECT_EQ(content, *r.want_trash); }
      }
    EXPECT_EQ(in_trash, r.want_trash.has_value());
    EXPECT_EQ(h.count("PUT", r.name), r.puts);
    EXPECT_EQ(h.count("GET", r.name), r.gets);
    EXPECT_EQ(h.count("DELETE", r.name), r.deletes);
    // Bases follow what both sides hold now.
    if (r.want_local && r.want_server && *r.want_local == *r.want_server) {
      EXPECT_EQ(h.dev.engine->state.files.at(r.name).hash, blake3_hex(*r.want_local));
    }
    if (!r.want_local && !r.want_server) { EXPECT_FALSE(h.dev.engine->state.files.contains(r.name)); }
  }

  // The base of the upload is what the server listed, or empty text when it listed nothing.
  auto base_of = [&](const char* name) {
    auto reqs = h.server->requests("PUT", std::string("/api/files/") + name);
    return reqs.empty() ? std::optional<std::string>() : reqs.front().header("x-tolvane-base");
  };
  EXPECT_EQ(base_of("changed-here.txt"), blake3_hex("a"));
  EXPECT_EQ(base_of("new-here.txt"), "");
  EXPECT_EQ(base_of("changed-here-deleted-there.txt"), "");
  // A touched file is hashed once and its base takes the new time; nothing is transferred.
  EXPECT_NE(h.dev.engine->state.files.at("touched.txt").mtime_ms, before.files.at("touched.txt").mtime_ms);
  // The server's time lands on downloaded files.
  EXPECT_EQ(unix_millis(fs::last_write_time(h.dev.local("changed-there.txt"))), 1600000000123);

  // The conflict copies are ordinary new files: the next pass uploads them.
  h.settle();
  for (const Row& r : kRows)
    if (r.want_copy) {
      auto copy = conflict_copy_of(h.dev.root, r.name);
      ASSERT_TRUE(copy);
      EXPECT_EQ(h.space().read(copy->filename().string()), *r.want_copy) << r.name;
    }
  EXPECT_EQ(h.dev.saved_state(), h.dev.engine->state);
}

TEST(EnginePass, RemoteRootPrefixAndEmptyTreeOn404) {
  OneDevice h("Docs/Projets");
  h.folder().write("a.txt", "A");
  h.folder().write("sub/b.txt", "B");
  h.sync_once();  // the server folder does not exist yet: 404 gives an empty tree, everything goes up
  EXPECT_EQ(h.space().read("a.txt"), "A");
  EXPECT_EQ(h.space().read("sub/b.txt"), "B");
  ASSERT_TRUE(h.web().put("Docs/Projetsx/c.txt", "outside the root"));
  ASSERT_TRUE(h.web().put("Docs/Projets/d.txt", "D"));
  h.settle();
  EXPECT_EQ(h.folder().read("d.txt"), "D");
  EXPECT_FALSE(h.folder().exists("c.txt"));
  EXPECT_FALSE(h.folder().exists("x/c.txt"));
}

// An upload, a download or a deletion answered 409 "changed_on_server" is no failure: the next
// pass takes the path up again and carries it out.
TEST(EnginePass, ChangedOnServerIsTakenUpAtTheNextPass) {
  enum class Change { EditHere, EditThere, DeleteHere };
  struct Case {
    const char* name;
    Change change;
    const char* method;
    std::optional<std::string> local_before, server_before;  // after the refused pass
    std::optional<std::string> local_after, server_after;    // after the next one
  } cases[] = {
      {"upload", Change::EditHere, "PUT", "22", "1", "22", "22"},
      {"download", Change::EditThere, "GET", "1", "22", "22", "22"},
      {"deletion", Change::DeleteHere, "DELETE", kNone, "1", kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    h.folder().write("x.txt", "1");
    h.folder().write("reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
    h.settle();
    switch (c.change) {
      case Change::EditHere: h.folder().write("x.txt", "22"); break;
      case Change::EditThere: ASSERT_TRUE(h.space().write("x.txt", "22")); break;
      case Change::DeleteHere: fs::remove(h.dev.local("x.txt")); break;
    }
    h.server->inject(Fault::on(c.method, "/api/files/x.txt").respond(409, "changed_on_server", "changé"));
    const Base base = h.dev.engine->state.files.at("x.txt");
    auto more = h.dev.pass();
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);
    EXPECT_EQ(h.dev.status().pending, 0);
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
    EXPECT_TRUE(h.dev.engine->error_issues.empty());
    EXPECT_EQ(h.dev.engine->state.files.at("x.txt"), base);
    EXPECT_EQ(h.folder().read("x.txt"), c.local_before);
    EXPECT_EQ(h.space().read("x.txt"), c.server_before);
    more = h.dev.pass();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    EXPECT_EQ(h.folder().read("x.txt"), c.local_after);
    EXPECT_EQ(h.space().read("x.txt"), c.server_after);
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  }
}

TEST(EnginePass, ServerDeletionAnswered404CountsAsDone) {
  OneDevice h;
  h.folder().write("x.txt", "1");
  h.folder().write("reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
  h.settle();
  fs::remove(h.dev.local("x.txt"));
  h.server->inject(Fault::on("DELETE", "/api/files/x.txt").respond(404, "not_found", "absent"));
  auto more = h.dev.pass();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_FALSE(h.dev.engine->state.files.contains("x.txt"));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_EQ(h.dev.status().recent.front().kind, RecentKind::DelRemote);
  EXPECT_EQ(h.dev.status().recent.front().path, "x.txt");
}

TEST(EnginePass, InvalidCredentialsOnOneItemIsAFailureOfThatItem) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.folder().write("b.txt", "b");
  h.server->inject(Fault::on("PUT", "/api/files/a.txt").respond(401, "invalid_credentials", "mauvais"));
  auto more = h.dev.pass();
  ASSERT_TRUE(more);
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  EXPECT_EQ(h.dev.status().pending, 1);
  EXPECT_EQ(h.dev.error_paths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(h.dev.status().last_error, "a.txt : mauvais (invalid_credentials, HTTP 401)");
  EXPECT_EQ(h.space().read("b.txt"), "b");
}

TEST(EnginePass, RefusedLoginMidPassSavesTheStateAndSendsNoHeartbeat) {
  OneDevice h;
  for (const char* n : {"f0.txt", "f1.txt", "f2.txt", "f3.txt"}) h.folder().write(n, n);
  h.server->inject(Fault::on("PUT", "/api/files/f2.txt").respond(401, "token_revoked", "session expirée"));
  const std::size_t heartbeats = h.server->heartbeats(h.dev.session.device_id).size();
  auto r = h.dev.pass();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_refused_login());
  const State saved = h.dev.saved_state();
  EXPECT_TRUE(saved.files.contains("f0.txt"));
  EXPECT_TRUE(saved.files.contains("f1.txt"));
  EXPECT_FALSE(saved.files.contains("f2.txt"));
  EXPECT_FALSE(h.space().exists("f3.txt"));
  EXPECT_EQ(h.server->heartbeats(h.dev.session.device_id).size(), heartbeats);
  EXPECT_TRUE(h.dev.engine->in_progress.empty());
}

// A refused login saves what the engine holds, also what an earlier interrupted pass left in
// memory only (here the bases of uploads made before the root went away for a moment).
TEST(EnginePass, RefusedLoginSavesWhatAnInterruptedPassLeftUnsaved) {
  OneDevice h;
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) h.folder().write(n, n);
  h.settle();
  h.folder().write("a.txt", "a2");
  h.folder().write("b.txt", "b2");
  fs::remove(h.dev.local("c.txt"));
  // The root goes away while b.txt is uploaded: the deletion of c.txt that follows ends the pass.
  h.server->clear_requests();
  h.server->inject(Fault::on("PUT", "/api/files/b.txt").stall(std::chrono::milliseconds(500)));
  std::thread pass([&] { (void)h.dev.pass(); });
  ASSERT_TRUE(h.server->wait_for_requests("PUT", "/api/files/b.txt", 1));
  fs::rename(h.dev.root, h.tmp.path() / "away");
  pass.join();
  fs::rename(h.tmp.path() / "away", h.dev.root);
  ASSERT_EQ(h.dev.engine->state.files.at("a.txt").size, 2u);
  ASSERT_EQ(h.dev.saved_state().files.at("a.txt").size, 5u);
  ASSERT_TRUE(h.space().exists("c.txt"));
  h.server->inject(Fault::on("DELETE", "/api/files/c.txt").respond(401, "token_revoked", "session expirée"));
  auto r = h.dev.pass();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_refused_login());
  EXPECT_EQ(h.dev.saved_state(), h.dev.engine->state);
  EXPECT_EQ(h.dev.saved_state().files.at("a.txt").size, 2u);
}

// A stop ends the pass between two items, and what it did until then reaches the state file.
TEST(EnginePass, StopSavesWhatThePassDidAndIsNoFailure) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.folder().write("b.txt", "b");
  h.settle();
  const Status before = h.dev.status();
  h.folder().write("a.txt", "a2");
  h.folder().write("b.txt", "b2");
  h.server->clear_requests();
  h.server->inject(Fault::on("PUT", "/api/files/b.txt").stall());
  std::stop_source stop;
  Result<bool> r;
  std::thread pass([&] { r = h.dev.pass(stop.get_token()); });
  ASSERT_TRUE(h.server->wait_for_requests("PUT", "/api/files/b.txt", 1));
  stop.request_stop();
  pass.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(h.dev.saved_state().files.at("a.txt"), h.dev.engine->state.files.at("a.txt"));
  EXPECT_EQ(h.dev.saved_state().files.at("a.txt").size, 2u);
  EXPECT_EQ(h.dev.status().last_error, before.last_error);
  EXPECT_EQ(h.dev.status().last_sync_ok_at, before.last_sync_ok_at);
  EXPECT_EQ(h.dev.status().pending, 0);
}

// A pass that changes nothing leaves the state file alone, unless the file was removed or
// changed from outside since the engine wrote it: then it is written again.
TEST(EnginePass, StateFileRemovedOrChangedFromOutsideIsWrittenAgain) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.settle();
  const fs::path file = h.dev.engine->state_path;
  const std::string content = slurp(file);
  ASSERT_FALSE(content.empty());
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  h.sync_once();
  EXPECT_EQ(inode(), first) << "an unchanged state is not written again";

  fs::remove(file);
  h.sync_once();
  EXPECT_EQ(slurp(file), content);

  for (std::string damage : {std::string("{\"files\":{}}"), content.substr(0, content.size() / 2)}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damage;
    h.sync_once();
    EXPECT_EQ(slurp(file), content);
  }
  // Read back by a new engine, the file is taken as it is; still written again after damage.
  h.dev.open();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "x";
  h.sync_once();
  EXPECT_EQ(slurp(file), content);
}

// The state file as the next start would read it, during a pass that transfers the files
// `name(0)`, `name(1)`, ... in this order: how many of them it holds, when it is one whole
// document holding exactly the first ones with their bases; nothing otherwise. No file reads as 0.
template <typename Name>
std::optional<std::size_t> saved_prefix_of(const fs::path& file, Name name) {
  if (!fs::exists(file)) return 0;
  auto state = state_from_json(slurp(file));
  if (!state) return std::nullopt;
  std::size_t i = 0;
  for (const auto& [path, base] : state->files) {
    const std::string expected = name(static_cast<int>(i++));
    if (path != expected || base.hash != blake3_hex(expected) || base.size != expected.size()) return std::nullopt;
  }
  return state->files.size();
}

// Checkpoints while a pass runs: the upload of file number N (from 0) is held by the server.
// Before 19 counted actions none is due; from then on a checkpoint reaches the file while the
// pass waits, and the file always holds one consistent state of the pass. A stop loses nothing.
TEST(EnginePass, CheckpointsDuringALongPass) {
  for (int held : {10, 19, 39, 44}) {
    SCOPED_TRACE(held);
    OneDevice h;
    auto name = [](int i) { return fmt::format("f{:02}.txt", i); };
    for (int i = 0; i < 45; ++i) h.folder().write(name(i), name(i));
    h.server->inject(Fault::on("PUT", "/api/files/" + name(held)).stall());
    std::stop_source stop;
    std::thread pass([&] { (void)h.dev.pass(stop.get_token()); });
    ASSERT_TRUE(h.server->wait_for_requests("PUT", "/api/files/" + name(held), 1));
    std::optional<std::size_t> saved = saved_prefix_of(h.dev.engine->state_path, name);
    if (held >= 19) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (saved && *saved < 19 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        saved = saved_prefix_of(h.dev.engine->state_path, name);
      }
      ASSERT_TRUE(saved);
      EXPECT_GE(*saved, 19u);
      EXPECT_LE(*saved, static_cast<std::size_t>(held));
    } else {
      EXPECT_EQ(saved, 0u);
    }
    stop.request_stop();
    pass.join();
    // A stop is no failure, and what was done before it is saved.
    EXPECT_NE(h.dev.status().state, SyncState::Blocked);
    EXPECT_FALSE(h.dev.status().last_error);
    EXPECT_EQ(saved_prefix_of(h.dev.engine->state_path, name), static_cast<std::size_t>(held));
  }
}

// Read at any moment of a long pass, the state file is one whole document with a state the pass
// had, never behind one read before; at the end it holds everything.
TEST(EnginePass, StateFileReadDuringALongPassIsAlwaysWhole) {
  OneDevice h;
  auto name = [](int i) { return fmt::format("f{:03}.txt", i); };
  constexpr int kFiles = 240;
  for (int i = 0; i < kFiles; ++i) h.folder().write(name(i), name(i));
  std::atomic<bool> done{false};
  std::thread pass([&] {
    h.dev.pass_ok();
    done = true;
  });
  std::size_t reads = 0, last = 0;
  bool whole = true, in_order = true;
  while (!done) {
    auto saved = saved_prefix_of(h.dev.engine->state_path, name);
    ++reads;
    if (!saved) whole = false;
    else if (*saved < last) in_order = false;
    else last = *saved;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pass.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(in_order);
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(saved_prefix_of(h.dev.engine->state_path, name), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

// Downloads are flushed and renamed while the pass sends its next request: a stop while a
// later download is held still records every file already installed, so the next pass fetches
// only the others.
TEST(EnginePass, AStopDuringDownloadsKeepsEveryInstalledFile) {
  OneDevice h;
  auto name = [](int i) { return fmt::format("f{:02}.txt", i); };
  constexpr int kFiles = 30, kHeld = 20;
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(h.web().put(name(i), name(i)));
  h.server->inject(Fault::on("GET", "/api/files/" + name(kHeld)).stall());
  std::stop_source stop;
  std::thread pass([&] { (void)h.dev.pass(stop.get_token()); });
  ASSERT_TRUE(h.server->wait_for_requests("GET", "/api/files/" + name(kHeld), 1));
  stop.request_stop();
  pass.join();
  EXPECT_EQ(saved_prefix_of(h.dev.engine->state_path, name), static_cast<std::size_t>(kHeld));
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(h.folder().read(name(i)), name(i));
  EXPECT_FALSE(h.folder().exists(name(kHeld)));

  h.server->clear_faults();
  h.server->clear_requests();
  h.settle();
  EXPECT_EQ(h.server->requests("GET", "/api/files/*").size(), static_cast<std::size_t>(kFiles - kHeld));
  EXPECT_EQ(tree_of(h.dev.root).size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

TEST(EnginePass, DownloadKeepsTheReplacedFilesPermissionBits) {
  OneDevice h;
  h.folder().write("run.sh", "#!/bin/sh\necho 1\n");
  ::chmod(h.dev.local("run.sh").c_str(), 0750);
  h.folder().write("ro.txt", "v1");
  h.settle();
  ::chmod(h.dev.local("ro.txt").c_str(), 0444);
  h.sync_once();  // a change of mode alone is no change
  ASSERT_TRUE(h.space().write("run.sh", "#!/bin/sh\necho 2\n"));
  ASSERT_TRUE(h.space().write("ro.txt", "v2"));
  h.sync_once();
  EXPECT_EQ(h.folder().read("run.sh"), "#!/bin/sh\necho 2\n");
  EXPECT_EQ(mode_of(h.dev.local("run.sh")), 0750u);
  EXPECT_EQ(h.folder().read("ro.txt"), "v2");
  EXPECT_EQ(mode_of(h.dev.local("ro.txt")), 0644u);  // replaced, with the owner's write bit
}

TEST(EnginePass, ANameThatIsNotUtf8IsSentUnderItsReadableKey) {
  OneDevice h;
  h.folder().write("caf\xe9.txt", "latin-1 name");
  h.sync_once();
  EXPECT_EQ(h.space().read("caf\xef\xbf\xbd.txt"), "latin-1 name");
  h.server->clear_requests();
  h.sync_once();
  EXPECT_TRUE(h.server->requests("PUT", "*").empty());
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

// The server's edit of such a file replaces it under its own name on disk, and no second file
// appears under the readable key.
TEST(EnginePass, ANameThatIsNotUtf8ReceivesTheServersEdits) {
  OneDevice h;
  h.folder().write("caf\xe9.txt", "latin-1 name");
  h.settle();
  ASSERT_TRUE(h.space().write("caf\xef\xbf\xbd.txt", "edited on the server"));
  h.settle();
  EXPECT_EQ(h.folder().read("caf\xe9.txt"), "edited on the server");
  EXPECT_FALSE(h.folder().exists("caf\xef\xbf\xbd.txt"));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_EQ(h.space().read("caf\xef\xbf\xbd.txt"), "edited on the server");
}

// Names from 242 to 255 bytes leave no room for ".{name}.tolvane-part": a shorter temporary name
// is used, so that they download like any other.
TEST(EnginePass, NamesNearTheLengthLimitAreDownloaded) {
  OneDevice h;
  std::vector<std::string> names;
  for (std::size_t length : {241u, 242u, 250u, 255u}) names.push_back(std::string(length - 4, 'n') + ".txt");
  names.push_back("d/" + std::string(120, 'x') + std::string(64, 'y') + "\u00e9\u00e9\u00e9" + std::string(60, 'z'));
  for (const auto& n : names) ASSERT_TRUE(h.space().write(n, "content of " + n.substr(0, 8)));
  h.settle();
  for (const auto& n : names) {
    ASSERT_TRUE(h.folder().exists(n)) << n.size();
    EXPECT_EQ(h.folder().read(n), "content of " + n.substr(0, 8));
  }
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_EQ(h.dev.status().pending, 0);
}

// A device name holding "/" still gives a conflict copy, beside the file.
TEST(EnginePass, ConflictCopyOfADeviceNameWithASlash) {
  OneDevice h;
  h.dev.config.device_name = "Mac/Pro";
  h.dev.open();
  h.folder().write("docs/notes.txt", "v1");
  h.settle();
  const std::tm before = local_calendar_time(WallClock::now());
  h.folder().write("docs/notes.txt", "mine");
  ASSERT_TRUE(h.space().write("docs/notes.txt", "theirs"));
  h.sync_once();
  std::string copy = conflict_copy_path("docs/notes.txt", "Mac-Pro", before);
  if (!h.folder().exists(copy)) copy = conflict_copy_path("docs/notes.txt", "Mac-Pro", local_calendar_time(WallClock::now()));
  ASSERT_TRUE(h.folder().exists(copy)) << copy;
  EXPECT_EQ(h.folder().read(copy), "mine");
  EXPECT_EQ(h.folder().read("docs/notes.txt"), "theirs");
  EXPECT_EQ(h.dev.engine->state.conflicts.at(copy), "docs/notes.txt");
  EXPECT_EQ(h.dev.status().pending, 0);
}

// The names a pass gives (conflict copies, trash stamps) read the engine's clock, like every other
// time of the engine.
TEST(EnginePass, ConflictNamesAndTrashStampsFollowTheEngineClock) {
  OneDevice h;
  ManualClock clock{WallClock::from_time_t(2'000'000'000)};
  h.dev.engine->clock = &clock;
  h.folder().write("docs/notes.txt", "v1");
  h.folder().write("docs/old.txt", "old");
  h.settle();
  h.folder().write("docs/notes.txt", "mine");
  ASSERT_TRUE(h.space().write("docs/notes.txt", "theirs"));
  ASSERT_TRUE(h.space().remove("docs/old.txt"));
  h.sync_once();
  const std::tm then = local_calendar_time(clock.wall_now());
  const std::string copy = conflict_copy_path("docs/notes.txt", "poste", then);
  ASSERT_TRUE(h.folder().exists(copy)) << copy;
  EXPECT_EQ(h.folder().read(copy), "mine");
  EXPECT_TRUE(fs::exists(h.dev.trash() / trash_stamp(then) / "docs/old.txt"));
}

TEST(EnginePass, UnchangedFilesAreNeverRead) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.settle();
  // Unreadable content would fail a read; size and time match the base, so it is not read.
  ::chmod(h.dev.local("a.txt").c_str(), 0);
  {
    ScopedNoDacOverride no_override;
    h.sync_once();
  }
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate) << h.dev.status().last_error.value_or("");
}

TEST(EnginePass, UnreadableLocalFileIsAReadFailure) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  ::chmod(h.dev.local("a.txt").c_str(), 0);
  {
    ScopedNoDacOverride no_override;
    h.sync_once();
  }
  EXPECT_EQ(h.dev.error_paths(), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(h.dev.status().last_error);
  EXPECT_TRUE(h.dev.status().last_error->starts_with("a.txt : lecture : Permission refusée (os error 13)"))
      << *h.dev.status().last_error;
}

TEST(EnginePass, ExclusionAddedLaterDropsBasesWithoutTouchingCopies) {
  OneDevice h;
  h.folder().write("keep.txt", "k");
  h.folder().write("build/out.o", "o");
  h.settle();
  ASSERT_TRUE(h.dev.engine->state.files.contains("build/out.o"));
  h.dev.engine->rules.patterns.push_back("build");
  h.sync_once();
  EXPECT_FALSE(h.dev.engine->state.files.contains("build/out.o"));
  EXPECT_FALSE(h.dev.engine->state.dirs.contains("build"));
  EXPECT_TRUE(h.folder().exists("build/out.o"));
  EXPECT_TRUE(h.space().exists("build/out.o"));
}

TEST(EnginePass, ConflictCopyNameContentsAndNoReplacement) {
  OneDevice h;
  h.folder().write("docs/notes.txt", "v1");
  h.settle();
  const std::tm before = local_calendar_time(WallClock::now());
  h.folder().write("docs/notes.txt", "mine");
  ASSERT_TRUE(h.space().write("docs/notes.txt", "theirs"));
  h.sync_once();
  const std::tm after = local_calendar_time(WallClock::now());
  std::string first = conflict_copy_path("docs/notes.txt", "poste", before);
  if (!h.folder().exists(first)) first = conflict_copy_path("docs/notes.txt", "poste", after);
  ASSERT_TRUE(h.folder().exists(first)) << first;
  EXPECT_EQ(h.folder().read(first), "mine");
  EXPECT_EQ(h.folder().read("docs/notes.txt"), "theirs");
  EXPECT_EQ(h.dev.engine->state.conflicts.at(first), "docs/notes.txt");
  EXPECT_EQ(h.dev.status().issues.size(), 1u);
  EXPECT_EQ(h.dev.status().issues.at(0).kind, IssueKind::Conflict);
  // A second conflict on the same file in the same minute never replaces the first copy.
  h.folder().write("docs/notes.txt", "mine again");
  ASSERT_TRUE(h.space().write("docs/notes.txt", "theirs again"));
  h.sync_once();
  EXPECT_EQ(h.folder().read(first), "mine");
  std::size_t copies = 0;
  for (auto& e : fs::directory_iterator(h.dev.local("docs")))
    if (e.path().filename().string().find("(conflit") != std::string::npos) ++copies;
  if (conflict_copy_path("docs/notes.txt", "poste", local_calendar_time(WallClock::now())) == first) {
    auto [stem, ext] = split_stem_ext(first);
    EXPECT_EQ(h.folder().read(std::string(stem) + " (2)" + std::string(ext)), "mine again");
  }
  EXPECT_EQ(copies, 2u);
  EXPECT_EQ(h.folder().read("docs/notes.txt"), "theirs again");
  // A copy the user deleted ends its conflict at the next pass.
  fs::remove(h.dev.local(first));
  h.sync_once();
  EXPECT_FALSE(h.dev.engine->state.conflicts.contains(first));
  EXPECT_EQ(h.dev.engine->state.conflicts.size(), 1u);
  EXPECT_EQ(h.dev.status().issues.size(), 1u);
}

// The copy is made and counted even when the download that follows fails; the server's version
// comes at a later pass.
TEST(EnginePass, ConflictWhoseDownloadFailsKeepsTheCopy) {
  OneDevice h;
  h.folder().write("n.txt", "v1");
  h.settle();
  h.folder().write("n.txt", "mine");
  ASSERT_TRUE(h.space().write("n.txt", "theirs"));
  h.server->inject(Fault::on("GET", "/api/files/n.txt").respond(500, "internal"));
  auto more = h.dev.pass();
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  EXPECT_EQ(h.dev.status().pending, 1);
  EXPECT_EQ(h.dev.error_paths(), std::vector<std::string>{"n.txt"});
  EXPECT_FALSE(h.folder().exists("n.txt"));
  EXPECT_FALSE(h.dev.engine->state.files.contains("n.txt"));
  ASSERT_EQ(h.dev.engine->state.conflicts.size(), 1u);
  const std::string copy = h.dev.engine->state.conflicts.begin()->first;
  EXPECT_EQ(h.dev.engine->state.conflicts.begin()->second, "n.txt");
  EXPECT_EQ(h.folder().read(copy), "mine");
  bool recent_conflict = false;
  for (const auto& r : h.dev.status().recent)
    if (r.kind == RecentKind::Conflict && r.path == copy) recent_conflict = true;
  EXPECT_TRUE(recent_conflict);
  h.settle();
  EXPECT_EQ(h.folder().read("n.txt"), "theirs");
  EXPECT_EQ(h.space().read(copy), "mine");
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

TEST(EnginePass, TrashLayoutAndEmptiedFolders) {
  OneDevice h;
  h.folder().write("sub/only.txt", "o");
  h.folder().write("top.txt", "t");
  h.settle();
  ::chmod(h.dev.local("top.txt").c_str(), 0444);
  ASSERT_TRUE(h.space().remove("sub/only.txt"));
  ASSERT_TRUE(h.space().remove("top.txt"));
  h.sync_once();
  auto trash = tree_of(h.dev.trash());
  ASSERT_EQ(trash.size(), 2u);
  std::string stamp;
  for (const auto& [path, content] : trash) {
    std::string s = path.substr(0, path.find('/'));
    EXPECT_EQ(s.size(), 17u) << s;  // 2025-03-07_091502
    EXPECT_EQ(s[10], '_');
    if (path.ends_with("sub/only.txt")) { EXPECT_EQ(content, "o"); }
    if (path.ends_with("/top.txt")) { EXPECT_EQ(content, "t"); }
  }
  EXPECT_FALSE(h.folder().exists("sub"));  // the emptied folder is gone here
  EXPECT_FALSE(h.space().exists("sub/only.txt"));
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  EXPECT_EQ(h.dev.engine->state.files.size(), 0u);
  for (const auto& [path, content] : trash)
    if (path.ends_with("/top.txt")) { EXPECT_EQ(mode_of(h.dev.trash() / path) & 0200, 0200u); }
}

TEST(EnginePass, FolderCreationParentsFirstAndDeletionChildrenFirst) {
  OneDevice h;
  fs::create_directories(h.dev.local("a/b/c"));
  fs::create_directories(h.dev.local("z"));
  h.sync_once();
  std::vector<std::string> made;
  for (const auto& r : h.server->requests("POST", "/api/dirs/*")) made.push_back(r.path);
  EXPECT_EQ(made, (std::vector<std::string>{"/api/dirs/a", "/api/dirs/a/b", "/api/dirs/a/b/c", "/api/dirs/z"}));
  EXPECT_EQ(h.dev.status().recent.front().path, "z/");
  EXPECT_EQ(h.dev.status().recent.front().kind, RecentKind::Up);
  EXPECT_EQ(h.dev.engine->state.dirs, (std::set<std::string>{"a", "a/b", "a/b/c", "z"}));

  // A folder created on the server comes here without counting or a recent event.
  ASSERT_TRUE(h.space().mkdir("srv/inner"));
  h.server->clear_requests();
  h.sync_once();
  EXPECT_TRUE(fs::is_directory(h.dev.local("srv/inner")));

  // Deleted here: children first, in one pass, and none of them comes back.
  fs::remove_all(h.dev.local("a"));
  h.server->clear_requests();
  h.sync_once();
  std::vector<std::string> gone;
  for (const auto& r : h.server->requests("DELETE", "/api/files/*")) gone.push_back(r.path);
  EXPECT_EQ(gone, (std::vector<std::string>{"/api/files/a/b/c", "/api/files/a/b", "/api/files/a"}));
  EXPECT_FALSE(h.space().exists("a"));
  h.sync_once();
  EXPECT_FALSE(h.folder().exists("a"));
  EXPECT_EQ(h.dev.engine->state.dirs, (std::set<std::string>{"srv", "srv/inner", "z"}));
}

TEST(EnginePass, FolderDeletedHereWhileTheServerHoldsAFileInItIsKept) {
  OneDevice h;
  h.folder().write("d/x.txt", "x");
  h.settle();
  // The download of the new server file fails in this pass: the folder must stay on the server.
  ASSERT_TRUE(h.space().write("d/new.txt", "new"));
  h.server->inject(Fault::on("GET", "/api/files/d/new.txt").respond(500, "internal"));
  fs::remove_all(h.dev.local("d"));
  h.server->clear_requests();
  h.sync_once();
  EXPECT_EQ(h.space().read("d/new.txt"), "new");
  EXPECT_TRUE(h.server->requests("DELETE", "/api/files/d").empty());
  h.settle();
  EXPECT_EQ(h.folder().read("d/new.txt"), "new");
}

// What this computer leaves out (an unsynced sub-folder, a file matched by a pattern) is not seen
// here, but is still on the server: deleting its folder here must not delete it there.
TEST(EnginePass, FolderDeletedHereKeepsWhatThisComputerLeavesOutOnTheServer) {
  struct Case {
    const char* name;
    const char* left_out;  // server file this computer does not synchronise
    bool unsynced;         // else: matched by a pattern
  } cases[] = {{"unsynced sub-folder", "projet/gros/video.bin", true},
               {"file matched by a pattern", "projet/brouillon.tmp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    if (c.unsynced) h.dev.engine->rules.unsynced_paths.push_back("projet/gros");
    else h.dev.engine->rules.patterns.push_back("*.tmp");
    ASSERT_TRUE(h.space().write("projet/a.txt", "a"));
    ASSERT_TRUE(h.space().write(c.left_out, "kept on the server"));
    h.folder().write("reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
    h.settle();
    ASSERT_EQ(h.folder().read("projet/a.txt"), "a");
    ASSERT_FALSE(h.folder().exists(c.left_out));
    fs::remove_all(h.dev.local("projet"));
    h.server->clear_requests();
    h.sync_once();
    EXPECT_FALSE(h.space().exists("projet/a.txt"));
    EXPECT_EQ(h.space().read(c.left_out), "kept on the server");
    EXPECT_TRUE(h.server->requests("DELETE", "/api/files/projet").empty());
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
    h.settle();
    EXPECT_EQ(h.space().read(c.left_out), "kept on the server");
    EXPECT_FALSE(h.folder().exists(c.left_out));
  }
}

// A folder deleted here while something under it stays on the server in this pass: a new server
// file that comes down (the folder is here again), or a file whose deletion the server refused as
// "changed_on_server" (the folder is forgotten, and comes back here at the next pass).
TEST(EnginePass, FolderDeletedHereIsNotDeletedWhileAFileUnderItStays) {
  struct Case {
    const char* name;
    bool new_server_file;  // else: the deletion of d/x.txt meets "changed_on_server"
  } cases[] = {{"a new server file comes down", true}, {"a file deletion refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    h.folder().write("d/x.txt", "x");
    h.folder().write("reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
    h.settle();
    ASSERT_TRUE(h.dev.engine->state.dirs.contains("d"));
    fs::remove_all(h.dev.local("d"));
    if (c.new_server_file) ASSERT_TRUE(h.space().write("d/new.txt", "new"));
    else h.server->inject(Fault::on("DELETE", "/api/files/d/x.txt").respond(409, "changed_on_server", "changé"));
    h.server->clear_requests();
    h.sync_once();
    EXPECT_TRUE(h.server->requests("DELETE", "/api/files/d").empty());
    EXPECT_TRUE(h.space().exists("d"));
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
    if (c.new_server_file) {
      EXPECT_EQ(h.folder().read("d/new.txt"), "new");
      EXPECT_FALSE(h.space().exists("d/x.txt"));
      EXPECT_TRUE(h.dev.engine->state.dirs.contains("d"));
    } else {
      EXPECT_TRUE(h.space().exists("d/x.txt"));
      EXPECT_FALSE(h.folder().exists("d"));
      EXPECT_FALSE(h.dev.engine->state.dirs.contains("d"));
      h.sync_once();
      EXPECT_FALSE(h.space().exists("d/x.txt"));
      EXPECT_TRUE(fs::is_directory(h.dev.local("d")));
      EXPECT_TRUE(h.space().exists("d"));
    }
  }
}


// ---- Untrusted server paths, vanished roots, unreadable folders, hashless entries, give-ups ----

std::string entry_json(std::string_view path, std::optional<std::string_view> hash, bool is_dir = false,
                       std::int64_t size = 4) {
  std::string h = hash ? "\"" + std::string(hash->begin(), hash->end()) + "\"" : "null";
  std::string p;
  for (char c : path) {
    if (c == '\0') p += "\\u0000";
    else if (c == '"') p += "\\\"";
    else p += c;
  }
  std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  return fmt::format(R"({{"id":"x","path":"{}","name":"{}","is_dir":{},"size":{},"hash":{},"mtime":1000,"version":1}})",
                     p, name, is_dir ? "true" : "false", size, h);
}

TEST(EnginePassMends, MaliciousTreeNeverReachesOutsideTheRoot) {
  OneDevice h;
  fs::path outside = h.tmp.path() / "outside";
  sync_test::write_file(outside / "victim.txt", "precious");
  ASSERT_TRUE(h.space().write("ok.txt", "fine"));
  const std::string evil_hash = blake3_hex("evil");
  const std::vector<std::string> unsafe = {"../outside/evil.txt", "sub/../../outside/evil2.txt", "/etc/evil.txt",
                                           "a//b.txt", "./c.txt", std::string("x\0y.txt", 7), "..", "d/."};
  std::string tree = "[" + entry_json("ok.txt", blake3_hex("fine"));
  for (const auto& p : unsafe) tree += "," + entry_json(p, evil_hash);
  tree += "," + entry_json("../outside", std::nullopt, true) + "]";
  h.server->inject(Fault::on("GET", "/api/tree").respond_raw(200, tree, "application/json"));
  h.server->clear_requests();
  h.sync_once();

  EXPECT_EQ(h.folder().read("ok.txt"), "fine");
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(h.tmp.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"config-poste", "dossier-poste", "outside"}));
  // Only the sound entry was fetched; each unsafe one is a failed item.
  std::vector<std::string> gets;
  for (const auto& r : h.server->requests("GET", "/api/files/*")) gets.push_back(r.path);
  EXPECT_EQ(gets, std::vector<std::string>{"/api/files/ok.txt"});
  EXPECT_EQ(h.dev.status().pending, static_cast<std::int64_t>(unsafe.size() + 1));
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  auto paths = h.dev.error_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "../outside/evil.txt"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "x\\0y.txt"), paths.end());
}

TEST(EnginePassMends, NoWriteThroughASymbolicLinkOutOfTheRoot) {
  OneDevice h;
  fs::path outside = h.tmp.path() / "outside";
  sync_test::write_file(outside / "victim.txt", "precious");
  fs::create_directory_symlink(outside, h.dev.local("link"));
  fs::create_symlink(outside / "victim.txt", h.dev.local("file-link.txt"));
  ASSERT_TRUE(h.space().write("link/evil.txt", "evil"));
  ASSERT_TRUE(h.space().write("link/victim.txt", "overwrite"));
  ASSERT_TRUE(h.space().write("file-link.txt", "overwrite through the link"));
  for (int i = 0; i < 4; ++i) (void)h.dev.pass();
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"victim.txt", "precious"}}));
  EXPECT_TRUE(fs::is_symlink(h.dev.local("link")));
  EXPECT_TRUE(fs::is_symlink(h.dev.local("file-link.txt")));
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
}

TEST(EnginePassMends, ReplacedOrVanishedRootDeletesNothingOnTheServer) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    OneDevice h;
    for (const char* n : {"a.txt", "b.txt", "sub/c.txt"}) h.folder().write(n, n);
    h.settle();
    const State before = h.dev.saved_state();
    const auto last_ok = h.dev.status().last_sync_ok_at;
    ASSERT_TRUE(last_ok);
    fs::rename(h.dev.root, h.tmp.path() / "moved-away");
    if (variant == 0) fs::create_directories(h.dev.root);  // an empty folder (or mount point) in its place
    ASSERT_TRUE(h.space().write("new-on-server.txt", "n"));
    h.server->clear_requests();
    auto r = h.dev.pass();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
    EXPECT_TRUE(h.server->requests("POST", "/api/dirs/*").empty());
    EXPECT_TRUE(h.server->requests("GET", "/api/files/*").empty());
    EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
    ASSERT_TRUE(h.dev.status().last_error);
    EXPECT_NE(h.dev.status().last_error->find("rien n'est supprimé du serveur"), std::string::npos) << *h.dev.status().last_error;
    // An interrupted pass keeps the outcome of the last one that ran to its end.
    EXPECT_EQ(h.dev.status().last_sync_ok_at, last_ok);
    EXPECT_EQ(h.dev.status().pending, 0);
    EXPECT_EQ(h.dev.saved_state(), before);
    EXPECT_TRUE(h.space().exists("a.txt") && h.space().exists("b.txt") && h.space().exists("sub/c.txt"));
    if (variant == 0) { EXPECT_TRUE(fs::is_empty(h.dev.root)); }
  }
}

// A tmpfs mounted on a folder for the life of the object (skipped where mounting is not allowed).
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const fs::path& at) : at_(at) {
    mounted_ = ::mount("tolvane-test", at.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~ScopedTmpfs() { unmount(); }
  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  (void)::stat(p.c_str(), &st);
  return st;
}

// Same device and inode are no proof of the same folder: a folder deleted and made again often
// gets its inode back, and another disk mounted in place has the same device and root inode.
// Either way the empty folder is not the one that was synchronised: nothing goes from the server.
TEST(EnginePassMends, NewFolderWithTheOldInodeOrAnotherDiskInPlaceDeletesNothing) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "made again" : "another tmpfs mounted in place");
    OneDevice h;
    std::optional<ScopedTmpfs> disk;
    if (variant == 1) {
      disk.emplace(h.dev.root);
      if (!disk->mounted()) {
        std::cout << "tmpfs cannot be mounted here: that case is not run\n";
        continue;
      }
      h.dev.open();
    }
    for (const char* n : {"a.txt", "b.txt", "sub/c.txt"}) h.folder().write(n, n);
    h.settle();
    const State before = h.dev.saved_state();
    const struct stat old = stat_of(h.dev.root);
    if (variant == 0) {
      // Made again until the file system hands the same inode back (it mostly does at once).
      for (int i = 0; i < 20; ++i) {
        fs::remove_all(h.dev.root);
        fs::create_directory(h.dev.root);
        if (stat_of(h.dev.root).st_ino == old.st_ino) break;
      }
    } else {
      disk->unmount();
      disk.emplace(h.dev.root);
      ASSERT_TRUE(disk->mounted());
    }
    const struct stat now = stat_of(h.dev.root);
    std::cout << "same device and inode: " << (now.st_dev == old.st_dev && now.st_ino == old.st_ino) << "\n";
    h.server->clear_requests();
    auto r = h.dev.pass();
    ASSERT_TRUE(r);
    EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
    EXPECT_TRUE(h.server->requests("GET", "/api/files/*").empty());
    EXPECT_TRUE(h.space().exists("a.txt") && h.space().exists("b.txt") && h.space().exists("sub/c.txt"));
    EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
    ASSERT_TRUE(h.dev.status().last_error);
    EXPECT_NE(h.dev.status().last_error->find("rien n'est supprimé du serveur"), std::string::npos) << *h.dev.status().last_error;
    EXPECT_EQ(h.dev.saved_state(), before);
    EXPECT_TRUE(fs::is_empty(h.dev.root));
  }
}

TEST(EnginePassMends, RootReplacedDuringThePassStopsBeforeAnyServerDeletion) {
  OneDevice h;
  for (const char* n : {"b.txt", "c.txt", "d.txt"}) h.folder().write(n, n);
  h.folder().write("reste.txt", "reste");  // the folder keeps a synchronised file: it is not emptied
  h.settle();
  for (const char* n : {"b.txt", "c.txt", "d.txt"}) fs::remove(h.dev.local(n));
  h.folder().write("a.txt", "first in order");
  // The upload of a.txt is held long enough for the folder to be swapped under the pass.
  h.server->inject(Fault::on("PUT", "/api/files/a.txt").stall(std::chrono::milliseconds(1000)));
  h.server->clear_requests();
  std::thread pass([&] { (void)h.dev.pass(); });
  ASSERT_TRUE(h.server->wait_for_requests("PUT", "/api/files/a.txt", 1));
  fs::rename(h.dev.root, h.tmp.path() / "moved-away");
  fs::create_directories(h.dev.root);
  pass.join();
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  EXPECT_TRUE(h.space().exists("b.txt") && h.space().exists("c.txt") && h.space().exists("d.txt"));
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
}

TEST(EnginePassMends, FilesUnderAnUnreadableFolderAreLeftAlone) {
  OneDevice h;
  h.folder().write("priv/a.txt", "a");
  h.folder().write("priv/b.txt", "b");
  h.folder().write("priv/deep/c.txt", "c");
  fs::create_directories(h.dev.local("priv/empty"));
  h.folder().write("open.txt", "o");
  h.settle();
  ASSERT_TRUE(h.dev.engine->state.dirs.contains("priv/empty"));
  ASSERT_TRUE(h.space().write("priv/a.txt", "changed on the server"));
  ::chmod(h.dev.local("priv").c_str(), 0);
  h.server->clear_requests();
  const auto last_ok = h.dev.status().last_sync_ok_at;
  {
    ScopedNoDacOverride no_override;
    h.sync_once();
  }
  ::chmod(h.dev.local("priv").c_str(), 0755);
  // Not up to date: the folder is a failed item of its own.
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  EXPECT_EQ(h.dev.status().pending, 1);
  EXPECT_EQ(h.dev.error_paths(), std::vector<std::string>{"priv"});
  ASSERT_TRUE(h.dev.status().last_error);
  EXPECT_EQ(*h.dev.status().last_error,
            "priv : illisible sur ce poste (droits ou erreur du disque) : son contenu est laissé tel quel des deux côtés");
  EXPECT_EQ(h.dev.status().last_sync_ok_at, last_ok);
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  EXPECT_TRUE(h.server->requests("GET", "/api/files/*").empty());
  EXPECT_TRUE(h.server->requests("PUT", "/api/files/*").empty());
  for (const char* n : {"priv/a.txt", "priv/b.txt", "priv/deep/c.txt"}) EXPECT_TRUE(h.dev.engine->state.files.contains(n)) << n;
  EXPECT_TRUE(h.dev.engine->state.dirs.contains("priv/empty"));
  EXPECT_TRUE(h.space().exists("priv/empty"));
  // Readable again: the server's change comes down, nothing else moves.
  h.sync_once();
  EXPECT_EQ(h.folder().read("priv/a.txt"), "changed on the server");
  EXPECT_EQ(h.folder().read("priv/b.txt"), "b");
  EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
}

// Makes every folder listing of the calling thread, and of the threads it starts afterwards,
// fail with an I/O error: a disk that can be opened but not read. For the life of the thread.
bool fail_listings_with_io_errors() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog {
    static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter
  };
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(EnginePassMends, RootThatCannotBeListedFailsThePass) {
  OneDevice h;
  h.folder().write("a.txt", "a");
  h.settle();
  const auto last_ok = h.dev.status().last_sync_ok_at;
  ASSERT_TRUE(h.space().write("b.txt", "b"));
  h.server->clear_requests();
  bool filtered = false;
  Result<bool> r;
  std::thread([&] {
    filtered = fail_listings_with_io_errors();
    if (filtered) r = h.dev.pass();
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_TRUE(r);
  EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  ASSERT_TRUE(h.dev.status().last_error);
  EXPECT_NE(h.dev.status().last_error->find("est illisible"), std::string::npos) << *h.dev.status().last_error;
  EXPECT_EQ(h.dev.status().last_sync_ok_at, last_ok);
  EXPECT_TRUE(h.server->requests("DELETE", "*").empty());
  EXPECT_TRUE(h.server->requests("GET", "/api/files/*").empty());
  EXPECT_FALSE(h.folder().exists("b.txt"));
  EXPECT_TRUE(h.space().exists("a.txt"));
}

// While a download waits on the server, either side moves. A save here is never overwritten: the
// download is given up and the next pass keeps the save as a conflict copy. A newer server
// version does not match the listed hash: given up too, and the next pass downloads it.
TEST(EnginePassMends, ChangesDuringADownloadAreTakenUpAtTheNextPass) {
  struct Case {
    const char* name;
    bool save_here;  // else: the server's file changes again
    const char* local_after_next;
    std::optional<std::string> copy;
  } cases[] = {
      {"saved here meanwhile", true, "server v2", "saved by the user meanwhile"},
      {"changed on the server meanwhile", false, "server v3", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    h.folder().write("x.txt", "v1");
    h.settle();
    ASSERT_TRUE(h.space().write("x.txt", "server v2"));
    const auto held = h.server->inject(Fault::on("GET", "/api/files/x.txt").delay(std::chrono::milliseconds(1500)));
    h.server->clear_requests();
    Result<bool> more = false;
    std::thread pass([&] { more = h.dev.pass(); });
    // Once the download waits on the server, the scan is behind the pass (the tree is fetched
    // while the scan runs: its answer says nothing of the scan).
    for (int i = 0; i < 1000 && h.server->fault_hits(held) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(h.server->fault_hits(held), 1u);
    if (c.save_here) h.folder().write("x.txt", "saved by the user meanwhile");
    else ASSERT_TRUE(h.space().write("x.txt", "server v3"));
    pass.join();
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);
    EXPECT_EQ(h.server->requests("GET", "/api/files/x.txt").size(), 1u);
    EXPECT_EQ(h.folder().read("x.txt"), c.save_here ? "saved by the user meanwhile" : "v1");
    EXPECT_FALSE(h.folder().exists(".x.txt.tolvane-part"));
    EXPECT_EQ(h.dev.engine->state.files.at("x.txt").hash, blake3_hex("v1"));
    EXPECT_EQ(h.dev.status().pending, 0);
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
    h.settle();
    EXPECT_EQ(h.folder().read("x.txt"), c.local_after_next);
    auto copy = conflict_copy_of(h.dev.root, "x.txt");
    ASSERT_EQ(copy.has_value(), c.copy.has_value());
    if (copy) {
      EXPECT_EQ(slurp(*copy), *c.copy);
      EXPECT_EQ(h.space().read(copy->filename().string()), *c.copy);
    }
  }
}

// The tree as the server lists it, with the hash of `hashless` left out.
std::string tree_without_hash(OneDevice& h, std::string_view hashless) {
  std::string out = "[";
  bool first = true;
  for (const auto& [path, item] : h.server->snapshot("alice")) {
    if (!first) out += ",";
    first = false;
    std::optional<std::string_view> hash;
    if (!item.is_dir && path != hashless) hash = item.hash;
    out += entry_json(path, hash, item.is_dir, item.size);
  }
  return out + "]";
}

TEST(EnginePassMends, AServerEntryWithoutHashIsNeverADeletion) {
  // unchanged here (would read as deleted on the server), edited here, deleted here
  for (int change = 0; change < 3; ++change) {
    SCOPED_TRACE(change);
    OneDevice h;
    h.folder().write("f.txt", "k");
    h.folder().write("other.txt", "o");
    h.settle();
    if (change == 1) h.folder().write("f.txt", "edited here");
    if (change == 2) fs::remove(h.dev.local("f.txt"));
    h.server->inject(Fault::on("GET", "/api/tree").respond_raw(200, tree_without_hash(h, "f.txt"), "application/json"));
    h.server->clear_requests();
    const Base base = h.dev.engine->state.files.at("f.txt");
    h.sync_once();
    EXPECT_EQ(h.count("PUT", "f.txt") + h.count("DELETE", "f.txt") + h.count("GET", "f.txt"), 0u);
    EXPECT_EQ(h.dev.engine->state.files.at("f.txt"), base);
    EXPECT_TRUE(tree_of(h.dev.trash()).empty());
    EXPECT_EQ(h.space().read("f.txt"), "k");
    if (change != 2) { EXPECT_TRUE(h.folder().exists("f.txt")); }
    EXPECT_EQ(h.dev.status().state, SyncState::UpToDate);
  }
}

TEST(EnginePassMends, ADownloadGivenUpAtEveryPassBecomesAFailureAfterThree) {
  struct Case {
    const char* name;
    bool upper_case_hash;  // else: a local folder where the server has a file
    const char* message_part;
  } cases[] = {{"hash that never matches", true, "empreinte"}};
  // A new local folder in the way of a new server file is no longer given up: it moves aside
  // (see the type clash tests).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneDevice h;
    ASSERT_TRUE(h.space().write("clash", "server file"));
    if (c.upper_case_hash) h.server->inject(Fault::on("GET", "/api/tree").always().upper_case_hash());
    else fs::create_directories(h.dev.local("clash/inside"));
    std::vector<bool> more;
    for (int i = 0; i < 4; ++i) {
      auto r = h.dev.pass();
      ASSERT_TRUE(r);
      more.push_back(*r);
      bool failed = false;
      for (const auto& issue : h.dev.engine->error_issues)
        if (issue.path == "clash" && issue.message.find(c.message_part) != std::string::npos) failed = true;
      EXPECT_EQ(failed, i >= 2) << "pass " << i;
    }
    EXPECT_TRUE(more[0]);
    EXPECT_TRUE(more[1]);
    if (c.upper_case_hash) {
      EXPECT_FALSE(more[2]);
      EXPECT_FALSE(more[3]);
      EXPECT_FALSE(h.folder().exists("clash"));
    } else {
      EXPECT_TRUE(fs::is_directory(h.dev.local("clash/inside")));
    }
    EXPECT_EQ(h.dev.status().state, SyncState::Blocked);
  }
}

}  // namespace
}  // namespace tolvane::engine::test

#endif
