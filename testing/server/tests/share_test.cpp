/*
 * Checks what sharing does to both sides: Alice's view, her rights, and the owner's data. Alice
 * mostly acts over HTTP with the fixture's helpers, while Bob's changes and the checks on his
 * files go through the server object directly. Each test starts from the same seven entries in
 * Alice's view and may change them freely, since the server is rebuilt for each test.
 */
#include "server_fixture.hpp"

namespace tolvane::testing {
namespace {

// Bob owns "Equipe" (read-write for Alice) and "Archives" (read-only for Alice).
class ShareTest : public ServerTest {
 protected:
  // The base SetUp comes first: the server, alice's token and the client used by put all come from
  // it. Bob's files go in before the shares, because sharing needs an existing folder.
  void SetUp() override {
    ServerTest::SetUp();
    auto bob_web = server.as_web("bob");
    ASSERT_TRUE(bob_web.put("Equipe/plan.txt", "plan"));
    ASSERT_TRUE(bob_web.put("Equipe/sub/notes.txt", "notes"));
    ASSERT_TRUE(bob_web.put("Archives/2023.txt", "old"));
    ASSERT_TRUE(bob_web.put("prive.txt", "mine"));
    ASSERT_TRUE(server.share("bob", "Equipe", "alice", SharePerms::ReadWrite));
    ASSERT_TRUE(server.share("bob", "Archives", "alice", SharePerms::ReadOnly));
    ASSERT_EQ(put("own.txt", "a", alice).status, 201);
  }
};

TEST_F(ShareTest, SharesAppearAtTheTopWithTheirContent) {
  auto t = tree("path=&recursive=true", alice);
  // Alice's own entries come first, then the shares by name, each followed by its content. A plain
  // byte sort would put "Archives" before "own.txt", and Equipe was shared first, so neither rule
  // gives this order.
  EXPECT_EQ(paths_of(t), (std::vector<std::string>{"own.txt", "Archives", "Archives/2023.txt", "Equipe",
                                                   "Equipe/plan.txt", "Equipe/sub", "Equipe/sub/notes.txt"}));
  auto* equipe = find_entry(t, "Equipe");
  ASSERT_TRUE(equipe);
  EXPECT_EQ((*equipe)["shared_by"], "bob");
  EXPECT_EQ((*equipe)["is_dir"], true);
  // ReadWrite shows as 3 and ReadOnly as 1; entries inside a share carry the value of their root.
  EXPECT_EQ((*equipe)["perms"], 3);
  EXPECT_EQ((*find_entry(t, "Archives"))["perms"], 1);
  EXPECT_EQ((*find_entry(t, "Archives/2023.txt"))["perms"], 1);
  // Only the share roots carry the sharer.
  EXPECT_TRUE((*find_entry(t, "Equipe/plan.txt"))["shared_by"].is_null());
  EXPECT_TRUE((*find_entry(t, "own.txt"))["shared_by"].is_null());
  EXPECT_EQ((*find_entry(t, "Equipe/plan.txt"))["hash"], blake3_hex("plan"));

  EXPECT_EQ(paths_of(tree("path=&recursive=false", alice)), (std::vector<std::string>{"own.txt", "Archives", "Equipe"}));
  // Paths stay complete from the top of Alice's view, not relative to the folder asked for.
  EXPECT_EQ(paths_of(tree("path=Equipe&recursive=false", alice)), (std::vector<std::string>{"Equipe/plan.txt", "Equipe/sub"}));
  EXPECT_EQ(get("/api/files/Equipe/sub/notes.txt", alice).body, "notes");
  // The owner sees his own paths and the share count.
  auto owner = tree("path=&recursive=false", bob);
  // One recipient, Alice, so the count is 1.
  EXPECT_EQ((*find_entry(owner, "Equipe"))["share_count"], 1);
  EXPECT_TRUE((*find_entry(owner, "Equipe"))["shared_by"].is_null());
}

TEST_F(ShareTest, WritableShareChangesTheOwnersFiles) {
  // The base is the hash of the content being replaced. Replacing answers 200, where creating a
  // file or folder answers 201.
  auto r = put("Equipe/plan.txt", "plan v2", alice, blake3_hex("plan"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], "Equipe/plan.txt");
  EXPECT_EQ(r.json()["modified_by"], "alice");
  EXPECT_EQ(server.read_file("bob", "Equipe/plan.txt").value_or(""), "plan v2");
  ASSERT_EQ(mkdir("Equipe/nouveau", alice).status, 201);
  // The share kept its folder's name, so the same path works in both views.
  EXPECT_TRUE(server.item("bob", "Equipe/nouveau"));
  EXPECT_EQ(del("Equipe/sub/notes.txt", alice, blake3_hex("notes")).status, 200);
  EXPECT_FALSE(server.item("bob", "Equipe/sub/notes.txt"));
}

TEST_F(ShareTest, ReadOnlyShareRefusesEveryChange) {
  // All five requests are sent, in order, while the array is being filled; the loop only looks at
  // the answers. The upload and the first delete give the correct base, so the 403 can only come
  // from the read-only right and not from a stale hash.
  struct Case { const char* what; Response r; } cases[] = {
      {"upload", put("Archives/2023.txt", "x", alice, blake3_hex("old"))},
      {"new file", put("Archives/new.txt", "x", alice)},
      {"folder", mkdir("Archives/d", alice)},
      {"delete", del("Archives/2023.txt", alice, blake3_hex("old"))},
      {"delete without base", del("Archives/2023.txt", alice)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.r.status, 403) << c.what;
    EXPECT_EQ(c.r.code(), "read_only") << c.what;
  }
  // Checked from both sides: a refusal must also leave the content as it was.
  EXPECT_EQ(server.read_file("bob", "Archives/2023.txt").value_or(""), "old");
  EXPECT_EQ(get("/api/files/Archives/2023.txt", alice).body, "old");
}

TEST_F(ShareTest, LeavingAShareKeepsTheOwnersData) {
  // Deleting a share's root without a base removes it from Alice's view only, which is why the
  // read-only right does not stop it, unlike the deletes inside Archives above.
  EXPECT_EQ(del("Archives", alice).status, 200);  // read-only shares can be left too
  EXPECT_EQ(del("Equipe", alice).status, 200);
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)), (std::vector<std::string>{"own.txt"}));
  EXPECT_EQ(server.read_file("bob", "Equipe/plan.txt").value_or(""), "plan");
  EXPECT_EQ(server.read_file("bob", "Archives/2023.txt").value_or(""), "old");
  // The count falls from 1 to 0 while Bob's folder stays.
  EXPECT_EQ((*find_entry(tree("path=&recursive=false", bob), "Equipe"))["share_count"], 0);
  // The name no longer exists for Alice, so leaving twice gives 404.
  EXPECT_EQ(del("Equipe", alice).status, 404);
  EXPECT_EQ(get("/api/files/Equipe/plan.txt", alice).status, 404);
}

TEST_F(ShareTest, ShareRootIsAFolderForUploadsAndFolderCreation) {
  EXPECT_EQ(put("Equipe", "x", alice).code(), "is_a_directory");
  EXPECT_EQ(mkdir("Equipe", alice).status, 409);
  // An empty base is not the same as none: the header is sent, compared and refused, whereas del
  // without it would leave the share.
  EXPECT_EQ(del("Equipe", alice, "").code(), "changed_on_server");
}

TEST_F(ShareTest, ChangesReachEveryoneWhoSeesThem) {
  WsClient a, b;
  ASSERT_EQ(a.connect(server.port(), alice.token), 101);
  ASSERT_EQ(b.connect(server.port(), bob.token), 101);
  // The server must know both sockets before the first change, or its event could be missed.
  ASSERT_TRUE(server.wait_for_websockets(2));
  ASSERT_EQ(put("Equipe/x.txt", "x", alice).status, 201);
  auto ea = a.read_json(), eb = b.read_json();
  EXPECT_EQ(ea["path"], "Equipe/x.txt");
  EXPECT_EQ(eb["path"], "Equipe/x.txt");
  // Bob's copy of the event names the device that made the change, here Alice's.
  EXPECT_EQ(eb["device_id"], alice.device_id);
  ASSERT_TRUE(server.as_web("bob").put("Equipe/sub/y.txt", "y"));
  EXPECT_EQ(a.read_json()["path"], "Equipe/sub/y.txt");
  EXPECT_EQ(b.read_json()["path"], "Equipe/sub/y.txt");
  // Outside the share: the owner only.
  ASSERT_TRUE(server.as_web("bob").put("prive.txt", "v2"));
  EXPECT_EQ(b.read_json()["path"], "prive.txt");
  ASSERT_EQ(put("own2.txt", "z", alice).status, 201);
  // Events are read in order, so finding own2.txt next also proves that Alice was not told about
  // prive.txt.
  EXPECT_EQ(a.read_json()["path"], "own2.txt");
}

TEST_F(ShareTest, SharingAndUnsharingAreAnnounced) {
  WsClient a;
  ASSERT_EQ(a.connect(server.port(), alice.token), 101);
  ASSERT_TRUE(server.wait_for_websockets(1));
  ASSERT_TRUE(server.unshare("bob", "Archives", "alice"));
  // The event carries the name the share had in Alice's view.
  EXPECT_EQ(a.read_json()["path"], "Archives");
  EXPECT_FALSE(server.item("alice", "Archives"));
  ASSERT_TRUE(server.as_web("bob").mkdir("Photos"));
  // The last argument renames the share for Alice only. Bob's mkdir came before it, yet her next
  // event is for the share, so the unshared folder was not announced to her.
  auto name = server.share("bob", "Photos", "alice", SharePerms::ReadOnly, "Photos de Bob");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Photos de Bob");
  EXPECT_EQ(a.read_json()["path"], "Photos de Bob");
  EXPECT_EQ(server.item("alice", "Photos de Bob")->shared_by, "bob");
}

TEST_F(ShareTest, OwnerDeletingTheSharedFolderEndsTheShare) {
  ASSERT_TRUE(server.as_web("bob").remove("Equipe"));
  EXPECT_FALSE(server.item("alice", "Equipe"));
  // Equipe and its three descendants go, leaving 7 - 4 = 3 entries.
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)),
            (std::vector<std::string>{"own.txt", "Archives", "Archives/2023.txt"}));
}

TEST_F(ShareTest, ShareControlRefusesClashesAndStrangers) {
  ASSERT_EQ(mkdir("Docs", alice).status, 201);
  ASSERT_TRUE(server.as_web("bob").mkdir("Docs"));
  EXPECT_FALSE(server.share("bob", "Docs", "alice", SharePerms::ReadOnly));  // name taken
  EXPECT_FALSE(server.share("bob", "Equipe", "alice", SharePerms::ReadOnly));  // already shared
  // The next three refusals: a folder that does not exist, a file instead of a folder, and the
  // owner as recipient.
  EXPECT_FALSE(server.share("bob", "nowhere", "alice", SharePerms::ReadOnly));
  EXPECT_FALSE(server.share("bob", "prive.txt", "alice", SharePerms::ReadOnly));
  EXPECT_FALSE(server.share("bob", "Docs", "bob", SharePerms::ReadOnly));
  // The same folder under a free name is accepted, so the first refusal was about the name, and
  // the failed attempts left nothing behind that blocks it.
  EXPECT_TRUE(server.share("bob", "Docs", "alice", SharePerms::ReadOnly, "Docs de Bob"));
}

TEST_F(ShareTest, SnapshotShowsTheUsersWholeView) {
  auto snap = server.snapshot("alice");
  // own.txt, two entries for Archives and four for Equipe; folders count as entries, the share
  // roots included.
  EXPECT_EQ(snap.size(), 7u);
  EXPECT_EQ(snap["Equipe/sub/notes.txt"].content, "notes");
  EXPECT_EQ(snap["Equipe/sub/notes.txt"].hash, blake3_hex("notes"));
  EXPECT_TRUE(snap["Equipe"].is_dir);
}

}  // namespace
}  // namespace tolvane::testing
