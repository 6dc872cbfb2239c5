// The temporary file of a download, its checks and its rename, on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine_test_support.hpp"
#include "tolvane/blake3.hpp"
#include "engine/download.hpp"
#include "engine/hash_file.hpp"
#include "tolvane/engine/safe_path.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;

// Follows a download from its part file to its final name, then checks the rules on paths and the
// file hashing it relies on. PartFile::create opens a hidden file beside the target, write fills
// it, finish gives the digest, and install compares the target with what the scan saw before
// renaming over it; discard ends a download that will not be installed. The tests change the disk
// between these steps, as another program could, and look at what is left. The hashing tests
// compare digests with blake3_hex over the same bytes in memory.
const auto slurp = testing_support::read_text;
const auto put = testing_support::write_text;
// Stands in for the scan: the size and time of the file as it is now, which install later compares
// with the target. lstat describes a link itself, not the file it points to.
ExpectedLocal scanned(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return ExpectedLocal{static_cast<std::uint64_t>(st.st_size), stat_mtime_ms(st)};
}

struct EngineDownloadFile : testing_support::RootFolderTest {
  // A base class is built before the members of the derived one, so tmp already exists when this
  // path is made from it.
  fs::path outside = tmp.path() / "outside";
  EngineDownloadFile() { fs::create_directories(outside); }
  // Writes `content` through a part file and installs it.
  Result<PartFile::Outcome> download(std::string_view rel, std::string_view content,
                                    std::optional<ExpectedLocal> expected, std::int64_t mtime,
                                    std::optional<std::int64_t> perms = std::nullopt) {
    SafeDir r = root();
    TRY_ASSIGN(PartFile part, PartFile::create(r, rel));
    // Two writes make the digest span a boundary between chunks. For a content of one byte the
    // first half is empty, so a write of zero bytes is covered too.
    TRY(part.write(content.substr(0, content.size() / 2)));
    TRY(part.write(content.substr(content.size() / 2)));
    TRY_ASSIGN(std::string digest, part.finish());
    EXPECT_EQ(digest, blake3_hex(content));
    return part.install(expected, mtime, perms);
  }
};

TEST(EngineDownload, PartFileName) {
  EXPECT_EQ(part_file_name("rapport.pdf"), ".rapport.pdf.tolvane-part");
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(part_file_name("a\xff"), ".a\xef\xbf\xbd.tolvane-part");
  // Up to 241 bytes the usual name fits; beyond it a short one is drawn from the name.
  const std::string fits(241, 'n'), too_long(242, 'n');
  // The dot, 241 bytes and the 13 of ".tolvane-part" make 255, the longest name common Linux file
  // systems accept.
  EXPECT_EQ(part_file_name(fits), "." + fits + ".tolvane-part");
  // Sixteen hex digits of the name's hash keep the short form at 30 bytes, however long the name
  // is.
  EXPECT_EQ(part_file_name(too_long), std::string(".").append(blake3_hex(too_long).substr(0, 16)).append(".tolvane-part"));
  // Two long names in one folder must not share a part file, even when they differ only in length.
  EXPECT_NE(part_file_name(too_long), part_file_name(std::string(243, 'n')));
}

TEST_F(EngineDownloadFile, NewFileInMissingFoldersGetsTimeAndNoPartFileRemains) {
  // Neither "a" nor "a/b" exists yet, so the download has to make them. The 123 at the end of the
  // time checks that milliseconds survive.
  auto out = download("a/b/c.txt", "bonjour", std::nullopt, 1700000000123);
  ASSERT_TRUE(out) << out.error().render_full();
  EXPECT_EQ(out->given_up, GiveUp::None);
  EXPECT_EQ(slurp(root_path / "a/b/c.txt"), "bonjour");
  EXPECT_EQ(out->installed.size, 7u);
  EXPECT_EQ(out->installed.mtime_ms, 1700000000123);
  EXPECT_FALSE(fs::exists(root_path / "a/b/.c.txt.tolvane-part"));
}

// Past a few MiB the digest comes from the blocks written, hashed on another thread: the same
// digest and content wherever the chunks fall around that point; a temporary file cut short
// behind the download's back, at the end or before more is written, never gives the announced
// digest; a discarded download leaves nothing behind.
TEST_F(EngineDownloadFile, LargeDownloadsAreHashedFromWhatWasWritten) {
  const std::size_t from = kHashWrittenFrom;
  // 20 MiB and 333 bytes, so the last block is a partial one.
  std::string content(20 * (std::size_t{1} << 20) + 333, '\0');
  // Varied bytes, so that blocks hashed twice, skipped or out of order change the digest; a file
  // of zeros could hide that.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // One byte under the threshold, exactly on it and one over cover both ways of hashing and the
  // switch between them.
  for (std::size_t size : {from - 1, from, from + 1, content.size()}) {
    const std::string_view body = std::string_view(content).substr(0, size);
    const std::string expected = blake3_hex(body);
    // 65537 is one more than 64 KiB, so the chunks drift by a byte each time against blocks of a
    // power of two. The 3 MiB chunks are large enough to cross the threshold within a single
    // write.
    for (std::size_t chunk : {std::size_t{65537}, std::size_t{3} << 20}) {
      SCOPED_TRACE(std::to_string(size) + " by " + std::to_string(chunk));
      SafeDir r = root();
      auto part = PartFile::create(r, "big.bin");
      ASSERT_TRUE(part);
      // substr shortens the last chunk to what is left.
      for (std::size_t at = 0; at < size; at += chunk) ASSERT_TRUE(part->write(body.substr(at, chunk)));
      auto digest = part->finish();
      ASSERT_TRUE(digest) << digest.error().render_full();
      EXPECT_EQ(*digest, expected);
      auto out = part->install(std::nullopt, 1700000000000, std::nullopt);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->installed.size, size);
      // The installed file is read again from disk, independently of the digest kept while
      // writing. A failed read gives an empty text and so fails the comparison.
      EXPECT_EQ(hash_file_task(root_path / "big.bin").value_or(""), expected);
      // The next turn installs the same name with no expected file, so one left here would count
      // as having appeared since the scan.
      fs::remove(root_path / "big.bin");
    }
  }

  SafeDir r = root();
  // With 0 the file is cut just before finish; with 4 MiB more is written after the cut.
  for (std::size_t after : {std::size_t{0}, std::size_t{4} << 20}) {
    SCOPED_TRACE("cut, then " + std::to_string(after) + " bytes more");
    const std::size_t whole = (std::size_t{12} << 20) + after;
    auto cut = PartFile::create(r, "cut.bin");
    ASSERT_TRUE(cut);
    ASSERT_TRUE(cut->write(std::string_view(content).substr(0, 12 << 20)));
    // Cut from 12 MiB to 1 MiB through its path while the part file is still open.
    fs::resize_file(root_path / ".cut.bin.tolvane-part", 1 << 20);
    if (after > 0) {
      ASSERT_TRUE(cut->write(std::string_view(content).substr(12 << 20, after)));
    }
    auto digest = cut->finish();
    // An error from finish is accepted as well as another digest; what must not come out is the
    // digest of the whole content.
    if (digest) {
      EXPECT_NE(*digest, blake3_hex(std::string_view(content).substr(0, whole)));
    }
    cut->discard();
  }

  auto dropped = PartFile::create(r, "dropped.bin");
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->write(std::string_view(content).substr(0, 10 << 20)));
  // Dropped without finish, while blocks may still be waiting to be hashed.
  dropped->discard();
  EXPECT_FALSE(fs::exists(root_path / ".dropped.bin.tolvane-part"));
  EXPECT_FALSE(fs::exists(root_path / ".cut.bin.tolvane-part"));
}

TEST_F(EngineDownloadFile, NegativeTimeGivesTheEpoch) {
  // Minus 5000 ms would be before 1970; the installed time is raised to 0.
  auto out = download("x.txt", "x", std::nullopt, -5000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->installed.mtime_ms, 0);
}

TEST_F(EngineDownloadFile, PermissionRules) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // mode of the replaced file, if any
    std::optional<std::int64_t> perms;
    // Mode bits after the install. A new file starts from 0666 less the umask, 0644. A replaced
    // file keeps its own bits, then perms of 0 take the write bits away (0755 becomes 0555) and
    // perms of 6 give the owner's back (0444 becomes 0644).
    mode_t expected;
  } cases[] = {
      {"new, no perms", std::nullopt, std::nullopt, 0666 & ~0022},
      {"new, read-only share", std::nullopt, 1, 0444 & ~0022},
      {"replaced executable keeps its bits", 0750, std::nullopt, 0750},
      {"replaced read-only file gets the owner's write bit", 0444, 6, 0644},
      {"replaced executable in a read-only share", 0755, 0, 0555},
      {"replaced set-id file loses its set-id bits", 06755, std::nullopt, 0755},
  };
  // The umask belongs to the whole process and varies between machines. It is fixed here so the
  // modes are known, and the old one is put back after the loop.
  mode_t old_mask = ::umask(0022);
  for (const auto& c : cases) {
    std::string rel = std::string(c.name) + ".bin";
    std::optional<ExpectedLocal> expected;
    if (c.existing) {
      put(root_path / rel, "old content");
      ::chmod((root_path / rel).c_str(), *c.existing);
      // Scanned once the old content is in place, so install finds the target unchanged and
      // replaces it.
      expected = scanned(root_path / rel);
    }
    auto out = download(rel, "new content", expected, 1000, c.perms);
    ASSERT_TRUE(out) << c.name << ": " << out.error().render_full();
    EXPECT_EQ(out->given_up, GiveUp::None) << c.name;
    EXPECT_EQ(slurp(root_path / rel), "new content") << c.name;
    EXPECT_EQ(mode_of(root_path / rel), c.expected) << c.name;
  }
  ::umask(old_mask);
}

// Each change is made between finish and install, the last moment at which the user can still
// touch the target.
TEST_F(EngineDownloadFile, GivesUpWhenTheTargetMovedAndKeepsIt) {
  struct Case {
    const char* name;
    // When false, expected stays empty, which tells install that no file was there.
    bool exists_at_scan;
    int change;  // 0 edited, 1 appeared, 2 vanished, 3 folder in its place
    GiveUp expected;
  } cases[] = {
      {"edited since the scan", true, 0, GiveUp::TargetChanged},
      {"appeared since the scan", false, 1, GiveUp::TargetChanged},
      {"vanished since the scan", true, 2, GiveUp::TargetChanged},
      {"a folder where the server has a file", false, 3, GiveUp::NotAFile},
  };
  for (const auto& c : cases) {
    std::string rel = std::string(c.name) + ".txt";
    fs::path target = root_path / rel;
    std::optional<ExpectedLocal> expected;
    if (c.exists_at_scan) {
      put(target, "scanned");
      expected = scanned(target);
    }
    SafeDir r = root();
    auto part = PartFile::create(r, rel);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write("server"));
    ASSERT_TRUE(part->finish());
    switch (c.change) {
      // 27 bytes in place of 7, so the size betrays the edit even if both writes fall within the
      // same millisecond.
      case 0: put(target, "saved by the user meanwhile"); break;
      case 1: put(target, "new local file"); break;
      case 2: fs::remove(target); break;
      case 3: fs::create_directories(target); break;
    }
    auto out = part->install(expected, 1000, std::nullopt);
    // Giving up is not an error: the Result succeeds and given_up holds the reason.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->given_up, c.expected) << c.name;
    // The part file must go even though it was never installed.
    EXPECT_FALSE(fs::exists(root_path / part_file_name(rel))) << c.name;
    if (c.change == 0) { EXPECT_EQ(slurp(target), "saved by the user meanwhile"); }
    if (c.change == 1) { EXPECT_EQ(slurp(target), "new local file"); }
  }
}

TEST_F(EngineDownloadFile, NeverWritesThroughALinkOutOfTheRoot) {
  fs::create_directory_symlink(outside, root_path / "escape");
  // A link may be made before its target exists; the file it names is written on the next line.
  fs::create_symlink(outside / "victim.txt", root_path / ".victim.txt.tolvane-part");
  put(outside / "victim.txt", "precious");
  SafeDir r = root();
  // Through a linked folder, up and out with "..", absolute, empty, with a doubled slash, and with
  // a leading "./": create has to refuse each of them before anything is written.
  for (const char* rel : {"escape/x.txt", "escape/new/x.txt", "../outside/x.txt", "a/../../outside/x.txt", "/etc/x",
                          "", "a//b", "./a"}) {
    auto part = PartFile::create(r, rel);
    EXPECT_FALSE(part) << rel;
  }
  // A planted link at the temporary file's name is not followed: it is replaced by a new file.
  auto part = PartFile::create(r, "victim.txt");
  ASSERT_TRUE(part) << part.error().render_full();
  ASSERT_TRUE(part->write("server bytes"));
  ASSERT_TRUE(part->finish());
  // symlink_status does not follow links, so a link still at that name would fail here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_path / ".victim.txt.tolvane-part")));
  EXPECT_EQ(slurp(outside / "victim.txt"), "precious");
  // The count catches a new file or folder that a refused path would have left outside: victim.txt
  // must be the only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A hard link at the temporary name (a backup tool's snapshot, or planted) is a file elsewhere
// too: it is unlinked, never written into, and its mode and time stay.
TEST_F(EngineDownloadFile, HardLinkAtTheTemporaryNameIsNotWrittenThrough) {
  put(outside / "snapshot.txt", "kept elsewhere");
  ::chmod((outside / "snapshot.txt").c_str(), 0600);
  // Access time first, then modification time: 2000 is the one checked below.
  struct timespec old_times[2] = {{1000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, (outside / "snapshot.txt").c_str(), old_times, 0);
  fs::create_hard_link(outside / "snapshot.txt", root_path / ".a.txt.tolvane-part");
  // Both a mode and a time are asked for. Hard links share one inode, so applying either to the
  // linked file would show in the snapshot.
  auto out = download("a.txt", "server bytes", std::nullopt, 1700000000123, 0);
  ASSERT_TRUE(out) << out.error().render_full();
  EXPECT_EQ(out->given_up, GiveUp::None);
  EXPECT_EQ(slurp(root_path / "a.txt"), "server bytes");
  EXPECT_EQ(slurp(outside / "snapshot.txt"), "kept elsewhere");
  EXPECT_EQ(mode_of(outside / "snapshot.txt"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((outside / "snapshot.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  // Two links before the download, one after: the temporary name was unlinked. Had the linked file
  // been renamed to a.txt, the count would still be 2.
  EXPECT_EQ(st.st_nlink, 1u);
}

// Only whole components count: "..a" and "b.." pass because they merely contain dots, while "."
// and ".." are refused at the start, in the middle and at the end.
TEST(EngineSafePath, RelativePathRules) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"a.txt", true},   {"a/b/c.txt", true}, {"..a/b..", true}, {".hidden", true}, {"", false},
               {"/a", false},     {"a/", false},       {"a//b", false},   {"./a", false},    {"a/./b", false},
               {"../a", false},   {"a/..", false},     {"a/../b", false}, {".", false},      {"..", false}};
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.ok) << c.path;
  // The length is given because a plain C string would stop at the NUL and test "a" instead.
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

TEST(EngineSafePath, RootReplacedOrVanished) {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  // The identity is taken while the folder is in place; later checks compare what stands at the
  // path with it.
  auto id = folder_id_of(root);
  ASSERT_TRUE(id);
  EXPECT_TRUE(check_root_unchanged(root, *id));
  fs::rename(root, tmp.path() / "moved");
  auto gone = check_root_unchanged(root, *id);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().render_full().find("a disparu"), std::string::npos);
  // The first folder still exists as "moved", so the new one cannot have received its inode: same
  // path, different folder.
  fs::create_directories(root);
  auto replaced = check_root_unchanged(root, *id);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().render_full().find("remplacé"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::engine

namespace tolvane::engine {
namespace {

TEST(EngineHashFile, MatchesB3sumAcrossBlockBoundaries) {
  TempDir tmp;
  // From kParallelHashFrom on, the file is hashed on several threads.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kHashBlock - 1, kHashBlock, kHashBlock + 1,
                           3 * kHashBlock + 17, kParallelHashFrom - 1, kParallelHashFrom, (std::size_t{8} << 20),
                           (std::size_t{9} << 20) + 5}) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks of a power of
    // two and two blocks swapped would change the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) % 251);
    fs::path p = tmp.path() / std::string("f").append(std::to_string(size));
    put(p, content);
    auto h = hash_file_task(p);
    ASSERT_TRUE(h) << size;
    EXPECT_EQ(*h, blake3_hex(content)) << size;
    // A cross-check with the b3sum tool where it is available; an empty output skips it. The first
    // 64 characters are the digest, without the line end.
    std::string b3 = run_command("b3sum --no-names '" + p.string() + "'");
    if (!b3.empty()) { EXPECT_EQ(*h, b3.substr(0, 64)) << size; }
  }
  auto missing = hash_file_task(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render_full(), "Aucun fichier ou dossier de ce nom (os error 2)");
  std::stop_source stop;
  stop.request_stop();
  // The stop is asked before the call, so even the one-byte file left by the loop is not hashed.
  EXPECT_FALSE(hash_file_task(tmp.path() / "f1", stop.get_token()));
  auto stopped = hash_file_task(tmp.path() / std::string("f").append(std::to_string(std::size_t{8} << 20)), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().render_full(), "Opération annulée (os error 125)");
}

// The reads of the threads go through a hook that changes the real file, as another program
// could: the digest is then the one of the file as it is after the change, read in order.
TEST(EngineHashFile, ReadsAgainInOrderWhenTheFileChangesSizeAndStopsBetweenPieces) {
  TempDir tmp;
  // Above the threshold for several threads, with an odd tail so that the file does not end on a
  // round boundary.
  const std::size_t size = 2 * kParallelHashFrom + 1025;
  std::string content(size, '\0');
  // The i / 4096 term shifts the pattern every 4 KiB, so pieces put together in the wrong order
  // give another digest.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  const fs::path p = tmp.path() / "gros.bin";
  struct Case {
    const char* name;
    std::function<void(int fd, std::uint64_t offset, std::size_t len)> change;  // before the read
    std::string want;
  };
  const std::string grown = content + "ajout";
  const std::string shrunk = content.substr(0, size - 3000);
  const std::vector<Case> cases = {
      // Bytes added at the end are found once all pieces are read.
      {"grows",
       [&](int fd, std::uint64_t offset, std::size_t) {
         // Appended at a fixed offset, so a second read at offset 0 writes the same five bytes
         // again and the file does not keep growing.
         if (offset == 0) { ASSERT_EQ(::pwrite(fd, "ajout", 5, static_cast<off_t>(size)), 5); }
       },
       grown},
      // On the read of the last piece, which then comes back short.
      {"shrinks",
       [&](int fd, std::uint64_t offset, std::size_t len) {
         // Only the last piece ends at size. The cut removes 3000 bytes, and doing it again
         // changes nothing.
         if (offset + len == size) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shrunk.size())), 0); }
       },
       shrunk},
  };
  for (const auto& c : cases) {
    // The previous case changed the file, so each one starts from the full content.
    put(p, content);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Fd file(fd);
    // A second descriptor, because the one being hashed is open for reading only.
    int writer = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    Fd writer_fd(writer);
    std::mutex once;
    auto read_at = [&](std::uint64_t offset, std::span<std::byte> into) -> std::int64_t {
      {
        // Several threads read at once; the lock keeps their changes to the file from overlapping.
        // The read stays outside it, as pread takes its own offset and moves no shared position.
        std::lock_guard lock(once);
        c.change(writer, offset, into.size());
      }
      ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
      // A failure is passed on as the negative errno, which cannot be mistaken for a count of
      // bytes.
      return n < 0 ? -errno : n;
    };
    auto h = hash_open_file(fd, read_at);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(*h, blake3_hex(c.want)) << c.name;
  }

  // A stop asked while the pieces are read ends the hash with ECANCELED.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: hashed on this thread alone";
  // The last case left the file shortened.
  put(p, content);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Fd file(fd);
  std::stop_source stop;
  std::atomic<int> reads{0};
  auto h = hash_open_file(
      fd,
      [&](std::uint64_t offset, std::span<std::byte> into) -> std::int64_t {
        // The counter is atomic, so exactly one read sees 3 and asks for the stop, whichever
        // thread it runs on.
        if (++reads == 3) stop.request_stop();
        ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
        return n < 0 ? -errno : n;
      },
      stop.get_token());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().render_full(), "Opération annulée (os error 125)");
  // The stop does not interrupt reads already begun on other threads, so a few more than three are
  // allowed, ten at most.
  EXPECT_LT(reads.load(), 3 + 8);
}

}  // namespace
}  // namespace tolvane::engine
