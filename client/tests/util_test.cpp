/*
 * Pins down exact results for error texts, UTF-8 repair, JSON reading and writing, file writes and
 * BLAKE3 hashing. Where an independent answer exists the tests compare with it: nlohmann's parser
 * for strings, the b3sum command for digests, then the one-shot hash for the threaded tree hash.
 * The JSON tests share one record type and its field table, and the tree tests share an in-memory
 * source whose hook can falsify single reads.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "tolvane/blake3.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/json.hpp"
#include "tolvane/util/utf8.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

TEST(Error, RendersPlainAndFullChains) {
  // Each context() wraps the error from outside: the plain form shows just the last one added, and
  // the full form goes from there down to the system cause.
  Error e = Error::system(2).context("lecture de client.json").context("poste non connecté");
  EXPECT_EQ(e.render_plain(), "poste non connecté");
  EXPECT_EQ(e.render_full(), "poste non connecté: lecture de client.json: Aucun fichier ou dossier de ce nom (os error 2)");
  EXPECT_FALSE(e.is_api());
}

// Real failures of the system, each read as a person reads it: French, with the number after.
TEST(Error, SystemFailuresReadInFrench) {
  TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "plein");
  write_file(root / "plein" / "a.txt", "a").value();
  write_file(root / "fichier", "x").value();
  std::filesystem::create_symlink("boucle", root / "boucle");
  const std::string long_name(300, 'n');
  auto read_only = [](const std::filesystem::path& p) -> Result<void> {
    auto r = read_file(p);
    if (!r) return fail(std::move(r).error());
    return {};
  };
  struct Case {
    const char* what;
    std::function<Result<void>()> fail;
    const char* text;
  };
  // The cases share one tree and each must fail without altering it: because rmdir is refused
  // while a.txt is in `plein`, that folder is still there for the mkdir case to collide with.
  const Case cases[] = {
      {"absent", [&] { return read_only(root / "absent"); },
       "Aucun fichier ou dossier de ce nom (os error 2)"},
      {"through a file", [&]() -> Result<void> { return write_file(root / "fichier" / "b", "b"); },
       "N'est pas un dossier (os error 20)"},
      {"a folder written as a file", [&]() -> Result<void> { return write_file(root / "plein", "b"); },
       "Est un dossier (os error 21)"},
      {"a link to itself", [&] { return read_only(root / "boucle"); },
       "Trop de niveaux de liens symboliques (os error 40)"},
      {"a name too long", [&]() -> Result<void> { return write_file(root / long_name, "b"); },
       "Nom de fichier trop long (os error 36)"},
      {"a full folder removed",
       [&]() -> Result<void> {
         if (::rmdir((root / "plein").c_str()) != 0) return fail_errno();
         return {};
       },
       "Dossier non vide (os error 39)"},
      {"a folder made twice",
       [&]() -> Result<void> {
         if (::mkdir((root / "plein").c_str(), 0700) != 0) return fail_errno();
         return {};
       },
       "Le fichier existe déjà (os error 17)"},
  };
  for (const Case& c : cases) {
    Result<void> r = c.fail();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().render_full(), c.text) << c.what;
  }

  // The standard library's exceptions read the same way, path first.
  try {
    // `fichier` is a regular file, so no folder can be made beneath it and the call throws; the
    // text puts the path before the same French message that Error gives.
    std::filesystem::create_directories(root / "fichier" / "sous");
    ADD_FAILURE() << "created under a file";
  } catch (const std::exception& e) {
    EXPECT_EQ(exception_text(e), (root / "fichier" / "sous").string() + " : N'est pas un dossier (os error 20)");
  }
  EXPECT_EQ(exception_text(std::system_error(ENOSPC, std::generic_category())),
            "Plus d'espace disponible sur le périphérique (os error 28)");
  EXPECT_EQ(exception_text(std::runtime_error("texte propre")), "texte propre");
  // A number the table lacks still reads French, and keeps its number.
  EXPECT_EQ(Error::system(4095).render_full(), "Erreur système (os error 4095)");
}

TEST(Error, ApiErrorFormsAndRefusedLogin) {
  ApiError a{404, "not_found", "introuvable"};
  EXPECT_EQ(a.display(), "introuvable (not_found, HTTP 404)");
  EXPECT_EQ(ApiError({500, "x\"y", "a\nb"}).debug(), R"(ApiError { status: 500, code: "x\"y", message: "a\nb" })");
  // A refused login needs both status 401 and code `unauthorized`, and is still recognised under
  // an added context. The next three each break one part: another code, another status, and plain
  // text that merely says 401.
  EXPECT_TRUE(Error::api({401, "unauthorized", "non"}).context("arbre").is_refused_login());
  EXPECT_FALSE(Error::api({401, "invalid_credentials", "non"}).is_refused_login());
  EXPECT_FALSE(Error::api({403, "unauthorized", "non"}).is_refused_login());
  EXPECT_FALSE(Error::message("401").is_refused_login());
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // "\xFF" and "b" are separate literals because a hex escape swallows every hex digit after it,
  // and b is one. In the surrogate case 0xED may be followed only by 0x80 to 0x9F, so 0xA0 does
  // not continue it and the three bytes fail one by one, whereas 0xE2 0x82 is a good start cut
  // short and gives one replacement.
  struct Case { std::string in, out; } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                   // truncated 3-byte sequence: one replacement
      {"\xF0\x9F\x98", "\uFFFD"},               // truncated 4-byte sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // surrogate: each byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},             // overlong
      {"\xE2\x82x", "\uFFFDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Utf8, TrimsUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\u00A0\u3000 x y \u2003\n"), "x y");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

// The 7 in `weight` is a visible default, which must survive when the text leaves the field out.
struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
  std::int64_t weight = 7;
};

// Each entry pairs a key with its presence rule and a function that reads the value straight into
// the record; a failed read comes out as the error of the whole document. Table order does not
// bind the text: `label` may come before `x`.
constexpr json::Field<Point> kPointFields[] = {
    {"x", json::Presence::Required, [](json::Reader& r, Point& p) -> Result<void> { TRY_ASSIGN(p.x, r.i64()); return {}; }},
    {"label", json::Presence::Optional, [](json::Reader& r, Point& p) -> Result<void> { TRY_ASSIGN(p.label, r.optional_string()); return {}; }},
    {"weight", json::Presence::Optional, [](json::Reader& r, Point& p) -> Result<void> { TRY_ASSIGN(p.weight, r.i64()); return {}; }},
};

Result<Point> read_point(std::string_view text) {
  return json::read_document<Point>(text, [](json::Reader& r) { return json::read_object<Point>(r, kPointFields, "struct Point"); });
}

TEST(Json, ReadsRecordsStrictly) {
  // One text for several edges: the lowest i64, whose magnitude is one more than the highest can
  // hold; a surrogate pair, which joins into the single character U+1F600; and an undeclared key
  // whose nested value is skipped whole.
  auto ok = read_point(R"({"label":"caf\u00e9 \ud83d\ude00","x":-9223372036854775808,"other":{"a":[1,2.5e3,null,true]}})");
  ASSERT_TRUE(ok) << ok.error().render_full();
  EXPECT_EQ(ok->x, INT64_MIN);
  EXPECT_EQ(*ok->label, "café 😀");
  EXPECT_EQ(ok->weight, 7);

  // Columns count from 1 and start again after a newline. In `{"label":null}` the lack of `x` is
  // known only at the closing brace, character 14; in `{"x":1.0}` the number is reported at its
  // last character, 8. The integer case is one above the highest i64.
  struct Case { const char* text; const char* error; } cases[] = {
      {R"({"label":null})", "missing field `x` at line 1 column 14"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 11"},
      {R"({"x":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 8"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 8"},
      {R"({"x":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"x":1e2})", "invalid type: floating point `1e2`, expected i64 at line 1 column 8"},
      {R"({"x":null})", "invalid type: null, expected i64 at line 1 column 9"},
      {R"({"x":true})", "invalid type: boolean `true`, expected i64 at line 1 column 9"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {R"([1])", "invalid type: sequence, expected struct Point at line 1 column 1"},
      {"{\"x\":1,\n\"label\":5}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x":01})", "expected `,` or `}` at line 1 column 7"},
      {"{\"x\":1,\"label\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"x\":1,\"label\":\"\xFF\"}", "invalid unicode code point at line 1 column 17"},
      {R"({"x":1,"label":"\ud800"})", "unexpected end of hex escape at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_point(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().render_full(), c.error) << c.text;
  }
}

// Strings are scanned several bytes at a time: whatever lands where in a word or a vector, a value
// and a key read as a reference parser reads them, and a bad byte fails as a bad byte.
TEST(Json, StringsReadTheSameWhereverTheirSpecialBytesFall) {
  // The first seven are allowed inside a JSON string, among them 0x7F, since only control bytes
  // below 0x20 must be escaped. The last six are not: raw control bytes, a byte that starts
  // nothing, a lead byte without its continuation, and an encoded surrogate.
  const std::string specials[] = {"\\n", "\\\"", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7F", " ",
                                  "\x01", "\x1F", "\n", "\xFF", "\xC3", "\xED\xA0\x80"};
  for (std::size_t n = 0; n <= 40; ++n) {
    // Slides the special bytes through each position, ends included: n = 3 and at = 1 gives `a`,
    // the special, then `bb`.
    for (std::size_t at = 0; at <= n; ++at) {
      for (const auto& special : specials) {
        const std::string body = std::string(at, 'a') + special + std::string(n - at, 'b');
        for (bool in_key : {false, true}) {
          // As a key the body is not in the field table, so it is skipped, yet its bytes must
          // still be checked. `x` is present both ways, so a missing field cannot be what fails.
          const std::string text = in_key ? "{\"" + body + "\":0,\"x\":1}" : "{\"x\":1,\"label\":\"" + body + "\"}";
          auto reference = nlohmann::json::parse(text, nullptr, false);
          auto r = read_point(text);
          SCOPED_TRACE(::testing::PrintToString(text));
          ASSERT_EQ(r.has_value(), !reference.is_discarded()) << (r ? "" : r.error().render_full());
          // A skipped key leaves no text to compare; for it, agreeing with the reference on
          // accepting or refusing is the whole check.
          if (r && !in_key) {
            EXPECT_EQ(*r->label, reference["label"].get<std::string>());
          }
        }
      }
    }
  }
}

TEST(Json, DuplicateUnknownKeysAreSkipped) {
  auto r = read_point(R"({"zz":1,"zz":2,"x":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 3);
}

TEST(Json, ListsFailWhole) {
  auto read = [](std::string_view text) {
    return json::read_document<std::vector<Point>>(text, [](json::Reader& r) {
      return json::read_list<Point>(r, [](json::Reader& rr) { return json::read_object<Point>(rr, kPointFields, "struct Point"); });
    });
  };
  EXPECT_EQ(read(R"([{"x":1}, {"x":2}])")->size(), 2u);
  EXPECT_EQ(read("[]")->size(), 0u);
  // The second element lacks `x`, and its error fails the list; the good first element is not
  // handed back alone.
  EXPECT_FALSE(read(R"([{"x":1}, {}])"));
}

TEST(Json, WritesPrettyAndCompactForms) {
  json::Ordered o;
  o["b"] = 1;
  o["a"] = json::Ordered::array();
  o["c"] = json::Ordered::array({"x"});
  o["d"] = nullptr;
  o["e"] = json::text("bad \xFF byte");
  EXPECT_EQ(json::dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": [\n    \"x\"\n  ],\n  \"d\": null,\n  \"e\": \"bad \uFFFD byte\"\n}");
  EXPECT_EQ(json::dump_compact(o), R"({"b":1,"a":[],"c":["x"],"d":null,"e":"bad )" "\uFFFD" R"( byte"})");
}

// Text written straight must read as the dumps write the same text.
TEST(Json, AppendedTextsAreEscapedAsTheDumpsEscapeThem) {
  // The length 13 is given because the text holds a NUL, where a plain literal would end: 10
  // characters up to the space after `and`, then three control bytes.
  const std::string cases[] = {"", "plain", "quote \" and \\ backslash", "tab\tline\nreturn\r\b\f",
                               std::string("nul \0 and \x01\x1f\x7f", 13), "café ☕ 🎉", "bad \xFF byte \xC3",
                               "\xE2\x82 cut", "/slash/stays"};
  for (const auto& text : cases) {
    std::string out = "[";
    json::append_text(out, text);
    EXPECT_EQ(out, std::string("[").append(json::dump_compact(json::text(text)))) << text;
  }
}

TEST(FileIo, AtomicWriteSetsModeFromTheStartAndReplaces) {
  TempDir dir;
  auto target = dir.path() / "client.json";
  auto tmp = tmp_sibling(target);
  EXPECT_EQ(tmp.filename(), "client.json.tmp");
  // A stale, world-readable temporary file from an earlier failure.
  { std::ofstream(tmp) << "old junk that is longer"; }
  ::chmod(tmp.c_str(), 0666);
  // The stale file is both longer than `{}` and open to everyone: its tail would show in the
  // content if it were kept, and its 0666 would show in the mode, since a creation mode has no
  // effect on a file that already exists.
  ASSERT_TRUE(write_file_atomic(target, tmp, "{}", 0600));
  EXPECT_EQ(*read_file(target), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(FileIo, ConcurrentAtomicWritesNeverInterleave) {
  TempDir dir;
  auto target = dir.path() / "state.json";
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Length and letter both depend on the writer, 100000 times `a` for the first and 100007
      // times `h` for the last, so the file shows whose body it holds.
      std::string body(100000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, tmp_sibling(target), body));
    });
  }
  // Destroying the jthreads joins them, so the read below comes after the last write.
  writers.clear();
  auto got = read_file(target);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  // The first letter names the writer: `c` calls for 100002 bytes, and the next check wants that
  // letter throughout. A mix of two writers fails one or the other.
  EXPECT_EQ(got->size(), 100000u + static_cast<std::size_t>((*got)[0] - 'a'));
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
}

TEST(Blake3, MatchesB3sumAndHashesIncrementally) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 31 % 251);
  auto file = dir.path() / "data.bin";
  ASSERT_TRUE(write_file(file, data));
  std::string expected = run_command("b3sum --no-names " + file.string());
  ASSERT_GE(expected.size(), 64u);
  EXPECT_EQ(blake3_hex(data), expected.substr(0, 64));
  Blake3 h;
  // Four updates of 65536 bytes and a last one of 37856, as substr stops at the end of the data;
  // the splitting must not change the digest.
  for (std::size_t i = 0; i < data.size(); i += 65536) h.update(std::string_view(data).substr(i, 65536));
  EXPECT_EQ(h.hex(), expected.substr(0, 64));
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The input of a tree hash, read from memory; `hook` may change what a read gives.
struct MemorySource {
  using Hook = std::function<std::int64_t(std::uint64_t, std::span<std::byte>)>;
  explicit MemorySource(std::string d, Hook h = {}) : data(std::move(d)), hook(std::move(h)) {}
  std::string data;
  Hook hook;
  // Acts as a positioned file read: a count of bytes, short near the end, 0 from the end on, or a
  // negative errno value when the hook says so. The hook is asked first, and kPass hands the read
  // back to the data. No position is kept, so pieces may be read in any order.
  std::int64_t read(std::uint64_t offset, std::span<std::byte> into) {
    if (hook) {
      if (auto r = hook(offset, into); r != kPass) return r;
    }
    if (offset >= data.size()) return 0;
    std::size_t n = std::min<std::size_t>(into.size(), data.size() - offset);
    std::memcpy(into.data(), data.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  Blake3ReadAt reader() {
    // Captures `this`, so the source must stay in place until the hash returns.
    return [this](std::uint64_t offset, std::span<std::byte> into) { return read(offset, into); };
  }
  // Must match no byte count and no negated errno that a hook could return.
  static constexpr std::int64_t kPass = -1000000;
};

Blake3TreeOptions tree_options(unsigned threads, std::size_t piece, std::stop_token stop = {}) {
  Blake3TreeOptions options;
  options.threads = threads;
  options.piece = piece;
  options.stop = std::move(stop);
  return options;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // Adding i / 1024 shifts each chunk by its number: byte 0 is 0 and byte 1024 is (1024 * 131 + 1)
  // % 251 = 111. Neighbouring chunks taken in the wrong order thus change the digest.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 1024) % 251);
  return data;
}

TEST(Blake3, TreeOnSeveralThreadsGivesTheSameDigestForEveryTreeShape) {
  constexpr std::size_t kChunk = 1024;
  // BLAKE3 gives the left side the largest power of two of chunks that leaves something for the
  // right, so 7 chunks split as 4 + 2 + 1 and 37 as 32 + 4 + 1: lopsided trees. 13 chunks and 5
  // bytes end in a partial chunk.
  std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 2048, 3 * kChunk, 7 * kChunk, 13 * kChunk + 5, 37 * kChunk};
  // Whole subtrees, one byte and one chunk to either side of them.
  for (std::size_t chunks = 2; chunks <= 512; chunks *= 2) {
    for (std::size_t size : {chunks * kChunk - 1, chunks * kChunk, chunks * kChunk + 1, (chunks - 1) * kChunk,
                             (chunks + 1) * kChunk})
      sizes.push_back(size);
  }
  // Pieces larger than the 64 chunks hashed at once inside one piece.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) / 2 + 333})
    sizes.push_back(size);
  for (std::size_t size : sizes) {
    MemorySource source(pattern(size));
    const std::string want = blake3_hex(source.data);
    for (std::size_t piece : {kChunk, 2 * kChunk, 8 * kChunk, std::size_t{256} << 10}) {
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        auto got = blake3_tree_hex(size, source.reader(), tree_options(threads, piece));
        ASSERT_EQ(got.status, Blake3TreeResult::Status::done) << size << " " << piece << " " << threads;
        ASSERT_EQ(got.hex, want) << size << " bytes, pieces of " << piece << ", " << threads << " threads";
      }
    }
  }
}

TEST(Blake3, TreeReportsReadErrorsSizeChangesAndStops) {
  using Status = Blake3TreeResult::Status;
  // 102407 bytes in pieces of 4096: 25 full pieces, then 7 bytes at offset 102400. The hooks below
  // single out reads by these offsets.
  constexpr std::size_t kSize = 100 * 1024 + 7;
  constexpr std::size_t kPiece = 4096;
  struct Case {
    const char* name;
    std::function<std::int64_t(std::uint64_t, std::span<std::byte>)> hook;
    Status want;
    int error;
  };
  const std::vector<Case> cases = {
      {"read error", [](std::uint64_t off, std::span<std::byte>) -> std::int64_t { return off == 5 * kPiece ? -EIO : MemorySource::kPass; },
       Status::read_failed, EIO},
      {"shrunk before a middle piece",
       [](std::uint64_t off, std::span<std::byte> into) -> std::int64_t {
         // Half a piece where a full one was due: the count alone tells of the shrinking, so the
         // buffer is left unfilled.
         return off == 9 * kPiece ? static_cast<std::int64_t>(into.size() / 2) : MemorySource::kPass;
       },
       Status::size_changed, 0},
      {"shrunk before the last piece",
       [](std::uint64_t off, std::span<std::byte>) -> std::int64_t { return off == kSize / kPiece * kPiece ? 3 : MemorySource::kPass; },
       Status::size_changed, 0},
      {"grew after its last piece",
       [](std::uint64_t off, std::span<std::byte> into) -> std::int64_t {
         // Offset kSize lies just past the announced size, where the plain source answers 0; one
         // byte there shows that the input grew.
         if (off != kSize) return MemorySource::kPass;
         into[0] = std::byte{'+'};
         return 1;
       },
       Status::size_changed, 0},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 3u, 8u}) {
      MemorySource source(pattern(kSize), c.hook);
      auto got = blake3_tree_hex(kSize, source.reader(), tree_options(threads, kPiece));
      EXPECT_EQ(got.status, c.want) << c.name << ", " << threads << " threads";
      // The errno comes back positive although the read gave -EIO, and no digest is offered for a
      // failed hash.
      EXPECT_EQ(got.error, c.error) << c.name;
      EXPECT_TRUE(got.hex.empty()) << c.name;
    }
  }
  // A one-chunk input is read whole, then checked for a byte beyond it.
  MemorySource small("court", [](std::uint64_t off, std::span<std::byte> into) -> std::int64_t {
    if (off != 5) return MemorySource::kPass;
    into[0] = std::byte{'!'};
    return 1;
  });
  EXPECT_EQ(blake3_tree_hex(5, small.reader(), tree_options(4, kPiece)).status, Status::size_changed);

  // A stop asked during a read: each thread ends after the piece it has in hand.
  for (unsigned threads : {1u, 3u, 8u}) {
    std::stop_source stop;
    std::atomic<int> after_stop{0};
    MemorySource source(pattern(kSize), [&](std::uint64_t off, std::span<std::byte>) -> std::int64_t {
      // Tested before the stop is requested below, so the read that asks for it is not counted.
      // What can be counted are reads by the other threads, each with a piece already in hand:
      // none for one thread, at most seven for eight.
      if (stop.stop_requested()) ++after_stop;
      if (off == 2 * kPiece) stop.request_stop();
      return MemorySource::kPass;
    });
    auto got = blake3_tree_hex(kSize, source.reader(), tree_options(threads, kPiece, stop.get_token()));
    EXPECT_EQ(got.status, Status::stopped) << threads;
    EXPECT_LE(after_stop.load(), static_cast<int>(threads) - 1) << threads;
  }
}

}  // namespace
}  // namespace tolvane
