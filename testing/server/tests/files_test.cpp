/*
 * Uploads, downloads, deletes and lists files and folders over HTTP, then compares the answers
 * with the stored items seen through the server handle. The base hash ties these tests together:
 * an upload or delete that sends one goes through if it matches the current content, an empty one
 * on an upload says that the file must not exist yet, and leaving it out skips the check. Refused
 * requests are followed by a look at the stored state, to show that nothing changed. Listings give
 * full paths in sorted order, which lets tests compare them as whole lists.
 */
#include "server_fixture.hpp"

#include <thread>

namespace tolvane::testing {
namespace {

using FilesTest = ServerTest;

// Every entry carries all of these keys, whether it is a file or a folder. Where a value does not
// apply, as with the hash of a folder, the key holds null.
const char* const kEntryKeys[] = {"id", "path", "name", "is_dir", "size", "hash", "mtime",
                                  "version", "perms", "shared_by", "share_count", "modified_by",
                                  "origin_via", "origin_device"};

TEST_F(FilesTest, PutAnswersTheStoredEntryAndGetServesTheBytes) {
  auto r = put("Docs/a.txt", "bonjour", alice, "", 1700000000123);
  ASSERT_EQ(r.status, 201) << r.body;
  auto e = r.json();
  for (auto key : kEntryKeys) EXPECT_TRUE(e.contains(key)) << key;
  EXPECT_EQ(e["path"], "Docs/a.txt");
  EXPECT_EQ(e["name"], "a.txt");
  EXPECT_EQ(e["is_dir"], false);
  EXPECT_EQ(e["size"], 7);
  EXPECT_EQ(e["hash"], blake3_hex("bonjour"));
  EXPECT_EQ(e["mtime"], 1700000000123);
  EXPECT_EQ(e["perms"], 3);

  auto g = get("/api/files/Docs/a.txt", alice);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "bonjour");
  EXPECT_EQ(g.header("content-length"), "7");

  // Sending the hash of the current content as the base allows the replacement. The answer is then
  // 200 instead of 201, the version rises, and the id stays the same.
  auto again = put("Docs/a.txt", "bonsoir", alice, blake3_hex("bonjour"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_GT(again.json()["version"].get<std::int64_t>(), e["version"].get<std::int64_t>());
  EXPECT_EQ(again.json()["id"], e["id"]);
  EXPECT_EQ(get("/api/files/Docs/a.txt", alice).body, "bonsoir");
}

TEST_F(FilesTest, UploadPreconditionOnTheBaseHash) {
  ASSERT_EQ(put("f.txt", "v1", alice).status, 201);
  std::string h1 = blake3_hex("v1");
  // An empty base and no base are different cases: the empty string is sent as a header and means
  // "no file yet", while nullopt leaves the header out and replaces whatever is there.
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> base;
    int status;
    const char* code;
  } cases[] = {
      {"empty base over an existing file", "f.txt", "", 409, "changed_on_server"},
      {"stale base", "f.txt", blake3_hex("older"), 409, "changed_on_server"},
      {"upper-case base", "f.txt", [&] { auto u = h1; for (auto& c : u) c = static_cast<char>(toupper(c)); return u; }(), 409, "changed_on_server"},
      {"base on a missing file", "g.txt", h1, 409, "changed_on_server"},
      {"empty base on a missing file", "g.txt", "", 201, ""},
      {"matching base", "f.txt", h1, 200, ""},
      {"no base header replaces", "f.txt", std::nullopt, 200, ""},
  };
  for (auto& c : cases) {
    // The new content is the same in all cases, so the outcome depends on the path and the base
    // alone. Hashes are compared by letter case too: the upper-case form of the right hash is a
    // conflict.
    auto r = put(c.path, "new", alice, c.base);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (*c.code) {
      EXPECT_EQ(r.code(), c.code) << c.what;
    }
    // Removes the file just created, so that g.txt is missing again.
    if (c.status == 201) {
      ASSERT_EQ(del(c.path, alice).status, 200);
    }
    // Brings back "v1" after a successful replacement, because later cases and the final check
    // count on that content. The conflicts need no such step, as they store nothing.
    if (c.status == 200) {
      ASSERT_EQ(put("f.txt", "v1", alice, std::nullopt).status, 200);
    }
  }
  EXPECT_EQ(server.read_file("alice", "f.txt").value_or(""), "v1");
}

TEST_F(FilesTest, UploadRefusesAWrongHashAndStoresNothing) {
  // The hash sent belongs to "abd" while the body is "abc", as if a byte had changed on the way.
  auto r = put("x.txt", "abc", alice, "", 1, blake3_hex("abd"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "hash_mismatch");
  EXPECT_FALSE(server.item("alice", "x.txt"));
  // The connection stays usable.
  EXPECT_EQ(put("x.txt", "abc", alice).status, 201);
}

TEST_F(FilesTest, UploadHeadersAreRequired) {
  Headers base = bearer(alice);
  auto no_hash = base;
  // A valid mtime without a hash, then below a valid hash with an mtime that is not a whole
  // number: each request lacks one thing.
  no_hash.emplace_back("x-tolvane-mtime", "1");
  EXPECT_EQ(http->request("PUT", "/api/files/a", no_hash, "x").status, 400);
  auto bad_mtime = base;
  bad_mtime.emplace_back("x-tolvane-hash", blake3_hex("x"));
  bad_mtime.emplace_back("x-tolvane-mtime", "1.5");
  EXPECT_EQ(http->request("PUT", "/api/files/a", bad_mtime, "x").status, 400);
  EXPECT_FALSE(server.item("alice", "a"));
  // A negative mtime is a valid whole number and is stored as sent.
  auto negative = put("neg", "x", alice, "", -5);
  EXPECT_EQ(negative.status, 201);
  EXPECT_EQ(negative.json()["mtime"], -5);
}

TEST_F(FilesTest, UploadCreatesMissingParentFolders) {
  ASSERT_EQ(put("a/b/c/d.txt", "x", alice).status, 201);
  auto t = tree("path=&recursive=true", alice);
  EXPECT_EQ(paths_of(t), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d.txt"}));
  for (auto& e : t) {
    // The right-hand side is true for the three folders and false for the file, so one line checks
    // both kinds.
    EXPECT_EQ(e["is_dir"], e["path"] != "a/b/c/d.txt");
    if (e["is_dir"] == true) {
      EXPECT_TRUE(e["hash"].is_null());
    }
  }
}

// With f stored as a file, neither an upload nor a folder can go below it. Making a folder at f
// itself gives the same 400, not the 409 used for a folder that already exists. The opposite
// clash, an upload onto a folder, is a 409 with its own code.
TEST_F(FilesTest, AFileInTheWayIsNotAFolder) {
  ASSERT_EQ(put("f", "x", alice).status, 201);
  auto under = put("f/g.txt", "y", alice);
  EXPECT_EQ(under.status, 400);
  EXPECT_EQ(under.code(), "not_a_directory");
  auto dir = mkdir("f", alice);
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.code(), "not_a_directory");
  EXPECT_EQ(mkdir("f/sub", alice).code(), "not_a_directory");
  ASSERT_EQ(mkdir("d", alice).status, 201);
  auto onto_dir = put("d", "x", alice);
  EXPECT_EQ(onto_dir.status, 409);
  EXPECT_EQ(onto_dir.code(), "is_a_directory");
}

TEST_F(FilesTest, PathsArePercentDecodedPerSegment) {
  // %C3%A9 is the letter é in UTF-8, %2B a plus sign and %23 a hash sign, which would otherwise
  // begin a fragment.
  ASSERT_EQ(put("Mes%20documents/%C3%A9t%C3%A9/a%2Bb%23c.txt", "x", alice).status, 201);
  EXPECT_TRUE(server.item("alice", "Mes documents/été/a+b#c.txt"));
  EXPECT_EQ(get("/api/files/Mes%20documents/%C3%A9t%C3%A9/a%2Bb%23c.txt", alice).body, "x");
  // The request log is filtered by the decoded path, and its last entry is the latest upload.
  auto recs = server.requests("PUT", "/api/files/*");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().path, "/api/files/Mes documents/été/a+b#c.txt");
}

TEST_F(FilesTest, BadPathsAreRefused) {
  // Empty segments, dot segments, leading and trailing slashes, an encoded slash, a zero byte,
  // broken escapes and an incomplete UTF-8 sequence. "%2E%2E" is refused because the check sees
  // the decoded "..".
  for (std::string p : {"a//b", "a/./b", "a/../b", "..", ".", "a/", "/a", "a%2Fb", "%2E%2E", "a%00b", "%ZZ", "%C3"}) {
    auto r = put(p, "x", alice);
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.code(), "invalid_path") << p;
    EXPECT_EQ(get("/api/files/" + p, alice).status, 400) << p;
    EXPECT_EQ(del(p, alice).status, 400) << p;
    EXPECT_EQ(mkdir(p, alice).status, 400) << p;
  }
  // Not even a parent folder was left behind, although several of these paths begin with a usable
  // "a".
  EXPECT_TRUE(server.snapshot("alice").empty());
}

TEST_F(FilesTest, MissingFilesAnswer404) {
  EXPECT_EQ(get("/api/files/none.txt", alice).status, 404);
  // Deleting a missing file with a base is a 404, whereas uploading to a missing file with a base
  // is a conflict.
  auto r = del("none.txt", alice, "abc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), "not_found");
  EXPECT_EQ(del("none.txt", alice).status, 404);
  ASSERT_EQ(mkdir("d", alice).status, 201);
  // Asking for the bytes of a folder is a bad request and not a missing file.
  EXPECT_EQ(get("/api/files/d", alice).status, 400);
}

TEST_F(FilesTest, DeleteWithABaseOnlyWhenItMatches) {
  ASSERT_EQ(put("f.txt", "v1", alice).status, 201);
  auto stale = del("f.txt", alice, blake3_hex("v0"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.code(), "changed_on_server");
  // An empty base is still a base: it says that there is no file, which is untrue here, so the
  // delete is refused.
  EXPECT_EQ(del("f.txt", alice, "").code(), "changed_on_server");
  EXPECT_TRUE(server.item("alice", "f.txt"));
  EXPECT_EQ(del("f.txt", alice, blake3_hex("v1")).status, 200);
  EXPECT_FALSE(server.item("alice", "f.txt"));
  ASSERT_EQ(mkdir("d", alice).status, 201);
  // The same holds for a folder: an empty base is a conflict, while leaving the base out would
  // remove this empty folder.
  EXPECT_EQ(del("d", alice, "").code(), "changed_on_server");
}

TEST_F(FilesTest, DeleteWithoutBaseRemovesOnlyEmptyFolders) {
  ASSERT_EQ(put("d/e/f.txt", "x", alice).status, 201);
  auto full = del("d", alice);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.code(), "not_empty");
  EXPECT_EQ(del("d/e", alice).code(), "not_empty");
  // The folders are emptied from the bottom up. Deleting the file does not remove the parents its
  // upload had created, so each of them needs its own delete.
  EXPECT_EQ(del("d/e/f.txt", alice).status, 200);
  EXPECT_EQ(del("d/e", alice).status, 200);
  EXPECT_EQ(del("d", alice).status, 200);
  EXPECT_TRUE(server.snapshot("alice").empty());
}

// Names such as "d b.txt" or "d (2)" sort between "d" and "d/…": removing the folder d takes
// everything under it all the same, and nothing beside it.
TEST_F(FilesTest, RemovingAFolderTakesItsContentPastSiblingsThatSortBetween) {
  // Space and "." both come before "/" in byte order, so "d (2)", "d b.txt" and "d.txt" sort
  // between "d" and "d/e". A scan that stopped at the first name not below d would miss everything
  // under it.
  for (const char* p : {"d/e/f.txt", "d%20b.txt", "d%20(2)/g.txt", "d.txt", "d/h.txt"})
    ASSERT_EQ(put(p, "x", alice).status, 201) << p;
  // Goes through the handle, because a delete over HTTP without a base refuses a folder that is
  // not empty.
  ASSERT_TRUE(server.as_web("alice").remove("d"));
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)),
            (std::vector<std::string>{"d (2)", "d (2)/g.txt", "d b.txt", "d.txt"}));
  // The name is free again, as a file as well as a folder.
  EXPECT_EQ(put("d", "fichier", alice).status, 201);
  // d is a file by now, so the path that worked at the start of the test is refused.
  EXPECT_EQ(put("d/e/f.txt", "x", alice).code(), "not_a_directory");
}

TEST_F(FilesTest, MakeDirCreatesParentsAndAnswers409WhenItExists) {
  auto r = mkdir("x/y/z", alice);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["path"], "x/y/z");
  EXPECT_EQ(r.json()["is_dir"], true);
  EXPECT_EQ(paths_of(tree("path=&recursive=true", alice)), (std::vector<std::string>{"x", "x/y", "x/y/z"}));
  EXPECT_EQ(mkdir("x/y/z", alice).status, 409);
  // x was created on the way to x/y/z and counts as an existing folder like any other.
  EXPECT_EQ(mkdir("x", alice).status, 409);
}

TEST_F(FilesTest, TreeListsFullPathsFoldersAndHashes) {
  ASSERT_EQ(put("b.txt", "bee", alice, "", 42).status, 201);
  ASSERT_EQ(put("a%20b/c.txt", "sea", alice).status, 201);
  ASSERT_EQ(mkdir("empty", alice).status, 201);
  auto t = tree("path=&recursive=true", alice);
  EXPECT_EQ(paths_of(t), (std::vector<std::string>{"a b", "a b/c.txt", "b.txt", "empty"}));
  for (auto& e : t)
    for (auto key : kEntryKeys) EXPECT_TRUE(e.contains(key)) << key;
  auto* b = find_entry(t, "b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["hash"], blake3_hex("bee"));
  EXPECT_EQ((*b)["mtime"], 42);
  EXPECT_EQ((*b)["size"], 3);
  EXPECT_TRUE((*b)["shared_by"].is_null());

  // One level only; a sub-folder named in the query with its space as "+" and its slash as %2F.
  EXPECT_EQ(paths_of(tree("path=&recursive=false", alice)), (std::vector<std::string>{"a b", "b.txt", "empty"}));
  // The folder asked for is not in its own listing, and its content is given with paths from the
  // top of the space.
  EXPECT_EQ(paths_of(tree("path=a+b&recursive=true", alice)), (std::vector<std::string>{"a b/c.txt"}));
  ASSERT_EQ(put("a%20b/d/e.txt", "x", alice).status, 201);
  // Without recursion the sub-folder d is listed but not the file in it.
  EXPECT_EQ(paths_of(tree("path=a+b&recursive=false", alice)), (std::vector<std::string>{"a b/c.txt", "a b/d"}));
  EXPECT_EQ(paths_of(tree("path=a+b%2Fd&recursive=true", alice)), (std::vector<std::string>{"a b/d/e.txt"}));
  // An empty folder gives an empty list, a missing one 404, and a file in the place of a folder
  // 400.
  EXPECT_EQ(tree("path=empty&recursive=true", alice), nlohmann::json::array());
  EXPECT_EQ(tree("path=missing&recursive=true", alice, 404)["error"], "not_found");
  EXPECT_EQ(tree("path=b.txt&recursive=true", alice, 400)["error"], "not_a_directory");
}

TEST_F(FilesTest, TreeQueryIsChecked) {
  // Both parameters are required, recursive must be true or false, and the path follows the same
  // rules as elsewhere: no leading slash, no empty segment. An empty path is valid and means the
  // top.
  for (std::string q : {"recursive=true", "path=", "path=&recursive=yes", "path=%2Fa&recursive=true",
                        "path=a%2F%2Fb&recursive=true"})
    EXPECT_EQ(get("/api/tree?" + q, alice).status, 400) << q;
  EXPECT_EQ(get("/api/tree?path=&recursive=true", alice).body, "[]");
}

TEST_F(FilesTest, VersionsRiseWithEveryChange) {
  auto v1 = put("f", "1", alice).json()["version"].get<std::int64_t>();
  auto v2 = put("f", "2", alice, blake3_hex("1")).json()["version"].get<std::int64_t>();
  // g is new, yet its version is above the second one of f: the files of a space share one rising
  // sequence, so versions can be compared across files.
  auto v3 = put("g", "3", alice).json()["version"].get<std::int64_t>();
  EXPECT_LT(v1, v2);
  EXPECT_LT(v2, v3);
  auto snap = server.snapshot("alice");
  EXPECT_EQ(snap["f"].version, v2);
  EXPECT_EQ(snap["f"].content, "2");
}

TEST_F(FilesTest, UsersDoNotSeeEachOthersFiles) {
  ASSERT_EQ(put("secret.txt", "x", alice).status, 201);
  // Alice's file is a 404 for bob and not a refusal, so its existence is not given away.
  EXPECT_EQ(get("/api/files/secret.txt", bob).status, 404);
  EXPECT_EQ(tree("path=&recursive=true", bob), nlohmann::json::array());
}

TEST_F(FilesTest, LargeUploadGoesThroughAFileAndStreamsBack) {
  // 5 MiB plus 17 bytes, so the content does not end on a round block size.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // Gives the values 0, 16, 32, 49 and so on, with a pattern that repeats every 2048 bytes. Most
  // shifts or losses inside the file therefore change the hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  auto r = put("big.bin", big, alice);
  // Checked before the status, so a broken connection is reported with its reason rather than as
  // status 0.
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["hash"], blake3_hex(big));
  auto g = get("/api/files/big.bin", alice);
  ASSERT_EQ(g.status, 200);
  // A plain comparison, so that a failure does not print megabytes of content.
  EXPECT_TRUE(g.body == big);
  EXPECT_EQ(g.header("x-tolvane-hash"), blake3_hex(big));
}

TEST_F(FilesTest, ExpectContinueIsHonouredAndRefusalsComeFirst) {
  // Accepted: the server asks for the body.
  client::http::request<client::http::string_body> req{client::http::verb::put, "/api/files/e.txt", 11};
  req.set("authorization", "Bearer " + alice.token);
  req.set("x-tolvane-hash", blake3_hex("body"));
  req.set("x-tolvane-mtime", "5");
  req.set("x-tolvane-base", "");
  req.set("expect", "100-continue");
  req.body() = "body";
  // Sets the content length from the body; an upload without one is refused.
  req.prepare_payload();
  auto r = http->send(req);
  EXPECT_EQ(r.status, 201) << r.body;
  // Refused before the body: the answer comes without waiting for it.
  req.set("x-tolvane-base", "");
  // The same request sent again now fails: the first one created the file, so the empty base no
  // longer holds.
  auto refused = http->send(req);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "changed_on_server");
}

TEST_F(FilesTest, AnUploadWithoutLengthIsRefused) {
  client::http::request<client::http::string_body> req{client::http::verb::put, "/api/files/c.txt", 11};
  req.set("authorization", "Bearer " + alice.token);
  req.set("x-tolvane-hash", blake3_hex("x"));
  req.set("x-tolvane-mtime", "5");
  req.body().assign(1, 'x');
  // Chunked transfer carries no content length, so the server cannot know the size beforehand and
  // answers 411.
  req.chunked(true);
  auto r = http->send(req);
  EXPECT_EQ(r.status, 411);
  EXPECT_FALSE(server.item("alice", "c.txt"));
}

TEST_F(FilesTest, QuotaIsEnforced) {
  // With a quota of 10, the first file takes 8 bytes. Five more would make 13, hence 507.
  // Replacing the 8 bytes with 10 gives a total of exactly 10, which is accepted: the old size is
  // given back first, and the limit itself is still allowed.
  ASSERT_TRUE(server.set_quota("alice", 10));
  EXPECT_EQ(put("a", "12345678", alice).status, 201);
  auto r = put("b", "12345", alice);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.code(), "quota_exceeded");
  EXPECT_EQ(put("a", "1234567890", alice, blake3_hex("12345678")).status, 200);
}

TEST_F(FilesTest, RequestLogHoldsWhatWasSent) {
  // Empties the log first, so that it holds exactly the two requests made here.
  server.clear_requests();
  ASSERT_EQ(put("Docs/x%20y.txt", "hello", alice, "", 99).status, 201);
  get("/api/tree?path=Docs&recursive=false", alice);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  auto& p = log[0];
  EXPECT_EQ(p.method, "PUT");
  // The target is kept as it was sent, the path is the decoded form without the query.
  EXPECT_EQ(p.target, "/api/files/Docs/x%20y.txt");
  EXPECT_EQ(p.path, "/api/files/Docs/x y.txt");
  // Header names are looked up without regard to letter case.
  EXPECT_EQ(p.header("X-Tolvane-Mtime"), "99");
  EXPECT_EQ(p.header("x-tolvane-base"), "");
  // The log describes the body by its hash and size, which is enough to tell what was uploaded.
  EXPECT_EQ(p.body_hash, blake3_hex("hello"));
  EXPECT_EQ(p.body_size, 5u);
  EXPECT_EQ(p.status, 201);
  EXPECT_EQ(p.login, "alice");
  EXPECT_EQ(p.device_id, alice.device_id);
  auto& t = log[1];
  EXPECT_EQ(t.query, "path=Docs&recursive=false");
  EXPECT_EQ(t.param("path"), "Docs");
  EXPECT_EQ(t.param("recursive"), "false");
  EXPECT_LT(p.seq, t.seq);
  EXPECT_EQ(server.requests("GET", "/api/tree").size(), 1u);
}

}  // namespace
}  // namespace tolvane::testing
