/*
 * Pins down the text form of the state file and how it is saved, loaded and filtered. Writing goes
 * from a State through state_to_json, whose exact bytes are compared, to save_state on disk.
 * Reading has two faces: state_from_json returns a State or an error with its position, while
 * load_state and load_state_where turn a missing or damaged file into an empty State. sample()
 * supplies the awkward values shared by the writing, saving and filtering tests, and the files
 * themselves live in temporary folders.
 */
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "test_support.hpp"
#include "tolvane/engine/state_file.hpp"

namespace tolvane::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

// Holds values that are easy to damage on the way: the largest unsigned 64-bit size, a time below
// zero, and a path with quotes, a backslash, a line break and letters outside ASCII. b/c.txt is
// added before a.txt so that the written order cannot simply follow insertion.
State sample() {
  State s;
  s.files["b/c.txt"] = Base{"ab12", 18446744073709551615ULL, -1500};
  s.files["a.txt"] = Base{"ff00", 3, 1'700'000'000'000};
  s.files["\u00e9t\u00e9/\"q\"\\x\n.txt"] = Base{"00", 0, 0};
  s.conflicts["a (conflit).txt"] = "a.txt";
  s.dirs = {"b", "\u00e9t\u00e9"};
  return s;
}

TEST(StateFile, EmptyStateHasExactCompactForm) {
  EXPECT_EQ(state_to_json(State{}), R"({"files":{},"conflicts":{},"dirs":[]})");
}

TEST(StateFile, NonEmptyStateHasExactCompactForm) {
  // Paths come out in byte order, a.txt before b/c.txt before the accented one, whatever order
  // they were added in. Quotes, backslashes and line breaks are escaped, while accented letters
  // stay as plain UTF-8.
  EXPECT_EQ(state_to_json(sample()),
            "{\"files\":{\"a.txt\":{\"hash\":\"ff00\",\"size\":3,\"mtime_ms\":1700000000000},"
            "\"b/c.txt\":{\"hash\":\"ab12\",\"size\":18446744073709551615,\"mtime_ms\":-1500},"
            "\"\u00e9t\u00e9/\\\"q\\\"\\\\x\\n.txt\":{\"hash\":\"00\",\"size\":0,\"mtime_ms\":0}},"
            "\"conflicts\":{\"a (conflit).txt\":\"a.txt\"},"
            "\"dirs\":[\"b\",\"\u00e9t\u00e9\"]}");
}

TEST(StateFile, ControlCharactersAreEscapedAndInvalidUtf8Replaced) {
  State s;
  // Control characters with a short JSON escape take it, and 0x01 and 0x1f, which have none,
  // become four hex digits. The byte 0xFF never occurs in UTF-8, so it is written as U+FFFD and
  // that name does not read back as it was.
  s.dirs = {std::string("a\x01\x1f\t\b\f\r", 7), "bad\xFF"};
  EXPECT_EQ(state_to_json(s), "{\"files\":{},\"conflicts\":{},\"dirs\":[\"a\\u0001\\u001f\\t\\b\\f\\r\",\"bad\uFFFD\"]}");
}

TEST(StateFile, SavesAndLoadsBackWithoutLeavingTheTemporaryFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "state-0123456789abcdef.json";
  ASSERT_TRUE(save_state(sample(), file).has_value());
  EXPECT_EQ(load_state(file), sample());
  EXPECT_FALSE(fs::exists(tmp.path() / "state-0123456789abcdef.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(file), state_to_json(sample()));
  // The shorter text goes over the longer one, so any bytes left from the first save would show up
  // in the next comparison.
  ASSERT_TRUE(save_state(State{}, file).has_value());
  EXPECT_EQ(read_text(file), R"({"files":{},"conflicts":{},"dirs":[]})");
  EXPECT_TRUE(load_state(file).empty());
}

TEST(StateFile, SaveGivesTheModeOfANewFileUnderTheUmask) {
  TempDir tmp;
  // The expected mode is 0666 without the bits of the mask: 0666 & ~022 is 0644, and 0666 & ~077
  // is 0600. A temporary file made with private permissions and then renamed would keep 0600 and
  // fail for the other masks.
  for (auto [mask, expected] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    fs::path file = tmp.path() / ("state-" + std::to_string(mask) + ".json");
    // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
    // test.
    mode_t old = ::umask(mask);
    auto saved = save_state(State{}, file);
    ::umask(old);
    ASSERT_TRUE(saved.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, expected) << mask;
  }
}

TEST(StateFile, SaveReportsAWriteFailure) {
  TempDir tmp;
  EXPECT_FALSE(save_state(State{}, tmp.path() / "missing-dir" / "state-x.json").has_value());
}

TEST(StateFile, ReadsTheDocumentedForms) {
  struct Case {
    std::string text;
    State expected;
  };
  // Unknown keys are skipped both inside a base and at the top level, nested arrays and objects
  // included.
  State only_files;
  only_files.files["a"] = Base{"h", 1, 2};
  State later_wins;
  later_wins.files["a"] = Base{"second", 2, 2};
  later_wins.conflicts["c"] = "y";
  later_wins.dirs = {"d"};
  // Written by hand or by another program: keys out of order still find their place.
  State out_of_order;
  // The path a arrives twice, after b and c/d, so its entry has to be both placed in front and
  // overwritten: a2 replaces a1.
  out_of_order.files["a"] = Base{"a2", 1, 1};
  out_of_order.files["b"] = Base{"b", 1, 1};
  out_of_order.files["c/d"] = Base{"c", 1, 1};
  out_of_order.dirs = {"a", "m", "z"};
  Case cases[] = {
      {R"({"files":{}})", State{}},
      {" \n{\"files\":{}, \"dirs\":[] }\n\t ", State{}},
      {R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":2,"extra":[1,{"x":null}]}},"other":{"deep":[1,2]}})", only_files},
      {R"({"dirs":["d","d"],"files":{"a":{"hash":"first","size":1,"mtime_ms":1},"a":{"mtime_ms":2,"size":2,"hash":"second"}},)"
       R"("conflicts":{"c":"x","c":"y"}})",
       later_wins},
      {R"({"files":{"b":{"hash":"b","size":1,"mtime_ms":1},"c/d":{"hash":"c","size":1,"mtime_ms":1},)"
       R"("a":{"hash":"a1","size":1,"mtime_ms":1},"a":{"hash":"a2","size":1,"mtime_ms":1}},"dirs":["z","a","m","a"]})",
       out_of_order},
  };
  for (const auto& c : cases) {
    auto r = state_from_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().render_full();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(StateFile, NegativeTimeAndHugeSizeRoundTrip) {
  TempDir tmp;
  State s;
  // (1 << 63) + 5 is 9223372036854775813, beyond the signed 64-bit range, so a size passed through
  // a signed type would come out negative in the text below.
  s.files["x"] = Base{"h", (1ULL << 63) + 5, -9'000'000'000'000};
  fs::path file = tmp.path() / "state-y.json";
  ASSERT_TRUE(save_state(s, file).has_value());
  EXPECT_NE(read_text(file).find("\"size\":9223372036854775813,\"mtime_ms\":-9000000000000"), std::string::npos);
  EXPECT_EQ(load_state(file), s);
}

// Files that begin in the form this program writes and leave it at some point: each is read
// to the same state or refused with the same message as any other text.
TEST(StateFile, WrittenFormAndItsNearVariantsReadAlike) {
  const std::string base = R"("hash":"ab","size":12,"mtime_ms":-3)";
  // The wrapper puts ten characters before the entries, so an entry begins at column 11 in the
  // errors checked below.
  auto doc = [](std::string files) { return "{\"files\":{" + files + "}}"; };
  State one;
  one.files["a"] = Base{"ab", 12, -3};
  State zero;
  zero.files["a"] = Base{"ab", 0, 0};
  State escaped;
  escaped.files["a\n\u00e9"] = Base{"a\"b", 12, -3};
  State two;
  two.files["a"] = Base{"ab", 12, -3};
  // The smallest signed 64-bit value is written as a subtraction because 9223372036854775808 alone
  // does not fit a long long literal.
  two.files["b"] = Base{"cd", 18446744073709551615ULL, -9223372036854775807LL - 1};
  struct Valid {
    std::string text;
    State expected;
  };
  const Valid valid[] = {
      {doc("\"a\":{" + base + "}"), one},
      {doc("\"a\":{\"hash\":\"ab\",\"size\":0,\"mtime_ms\":0}"), zero},
      {doc("\"a\": {" + base + "}"), one},
      {doc("\"a\":{ " + base + "}"), one},
      {doc("\"a\":{" + base + " }"), one},
      {doc("\"a\":{\"size\":12,\"hash\":\"ab\",\"mtime_ms\":-3}"), one},
      {doc("\"a\":{" + base + ",\"later\":1}"), one},
      {doc("\"a\\n\u00e9\":{\"hash\":\"a\\\"b\",\"size\":12,\"mtime_ms\":-3}"), escaped},
      {doc("\"a\":{" + base + "},\"b\":{\"hash\":\"cd\",\"size\":18446744073709551615,\"mtime_ms\":-9223372036854775808}"), two},
      {doc("\"a\":{\"hash\":\"ab\",\n\"size\":12,\"mtime_ms\":-3}"), one},
      // The keys between the bases: spaces, a line break, an escape.
      {doc("\"a\" :{" + base + "}"), one},
      {doc("\"a\":{" + base + "}, \"b\":{\"hash\":\"cd\",\"size\":18446744073709551615,\"mtime_ms\":-9223372036854775808}"), two},
      {doc("\"a\":{" + base + "}\n,\"b\":{\"hash\":\"cd\",\"size\":18446744073709551615,\"mtime_ms\":-9223372036854775808}"), two},
      {doc("\"\\u0061\":{" + base + "}"), one},
      {doc(" \"a\":{" + base + "} "), one},
  };
  // Numbers on both sides of the length that cannot overflow.
  State digits;
  // Any number of 18 digits fits both 64-bit types, while one of 19 digits has to be checked:
  // 9999999999999999999 fits the unsigned size but would be too large for the signed time. The
  // last time, -0, must read as plain 0.
  digits.files["a"] = Base{"ab", 999999999999999999ULL, -999999999999999999LL};
  digits.files["b"] = Base{"ab", 1000000000000000000ULL, -1000000000000000000LL};
  digits.files["c"] = Base{"ab", 9999999999999999999ULL, 0};
  auto with_digits = state_from_json(doc(R"("a":{"hash":"ab","size":999999999999999999,"mtime_ms":-999999999999999999},)"
                                         R"("b":{"hash":"ab","size":1000000000000000000,"mtime_ms":-1000000000000000000},)"
                                         R"("c":{"hash":"ab","size":9999999999999999999,"mtime_ms":-0})"));
  ASSERT_TRUE(with_digits.has_value()) << with_digits.error().render_full();
  EXPECT_EQ(*with_digits, digits);
  for (const auto& c : valid) {
    auto r = state_from_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().render_full();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  struct Damaged {
    std::string text;
    std::string message;
  };
  // A number of the wrong kind or range is reported at its last character: 1.5 spans columns 35 to
  // 37, so the error names 37. In the first text the size begins at column 35 with 0; a JSON
  // number may not go on after a leading zero, so the 1 at column 36 is refused as a missing
  // separator.
  const Damaged damaged[] = {
      {doc(R"("a":{"hash":"ab","size":012,"mtime_ms":-3})"), "expected `,` or `}` at line 1 column 36"},
      {doc(R"("a":{"hash":"ab","size":1.5,"mtime_ms":-3})"), "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {doc(R"("a":{"hash":"ab","size":1e2,"mtime_ms":-3})"), "invalid type: floating point `1e2`, expected u64 at line 1 column 37"},
      {doc(R"("a":{"hash":"ab","size":-1,"mtime_ms":-3})"), "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {doc(R"("a":{"hash":"ab","size":18446744073709551616,"mtime_ms":-3})"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 54"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-9223372036854775809})"),
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 68"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-})"), "invalid number at line 1 column 50"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":"3"})"), "invalid type: string \"3\", expected i64 at line 1 column 51"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-3,"hash":"cd"})"), "duplicate field `hash` at line 1 column 58"},
      {doc(R"("a":{"hash":"ab","size":12})"), "missing field `mtime_ms` at line 1 column 37"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-3)"), "EOF while parsing an object at line 1 column 52"},
      {doc(R"("a":{"hash":"a)"), "EOF while parsing a string at line 1 column 26"},
      {doc("\"a\":{\"hash\":\"a\tb\",\"size\":12,\"mtime_ms\":-3}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {doc("\"a\":{\"hash\":\"a\xff\",\"size\":12,\"mtime_ms\":-3}"), "invalid unicode code point at line 1 column 25"},
      {doc(R"("a":{"hash":12,"size":12,"mtime_ms":-3})"), "invalid type: integer `12`, expected a string at line 1 column 24"},
      {doc(R"("a":["ab",12,-3])"), "invalid type: sequence, expected struct Base at line 1 column 15"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-3}"b":{"hash":"ab","size":12,"mtime_ms":-3})"),
       "expected `,` or `}` at line 1 column 52"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-3},})"), "trailing comma at line 1 column 53"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":-3},"b"{"hash":"ab","size":12,"mtime_ms":-3})"),
       "expected `:` at line 1 column 56"},
      {doc("\"a\":{" + base + "},\"b\xff\":{" + base + "}"), "invalid unicode code point at line 1 column 55"},
      {doc("\"a\":{" + base + "},\"b\tc\":{" + base + "}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 55"},
      {doc(R"("a":{"hash":"ab","size":12,"mtime_ms":99999999999999999999})"),
       "invalid value: integer `99999999999999999999`, expected i64 at line 1 column 68"},
  };
  for (const auto& c : damaged) {
    auto r = state_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().render_full(), c.message) << c.text;
  }
}

// One level of the folder is read out of a whole file, which is still checked to its end.
TEST(StateFile, LoadWhereKeepsTheAcceptedPathsOfACheckedFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "state-w.json";
  ASSERT_TRUE(save_state(sample(), file).has_value());
  auto top_level = [](std::string_view path) { return path.find('/') == std::string_view::npos; };
  // b/c.txt and the file in the accented folder hold a slash and fall away, while both folder
  // names have none and stay.
  State expected;
  expected.files["a.txt"] = Base{"ff00", 3, 1'700'000'000'000};
  expected.conflicts["a (conflit).txt"] = "a.txt";
  expected.dirs = {"b", "\u00e9t\u00e9"};
  EXPECT_EQ(load_state_where(file, top_level), expected);
  EXPECT_EQ(load_state_where(file, [](std::string_view) { return true; }), sample());
  EXPECT_TRUE(load_state_where(file, [](std::string_view) { return false; }).empty());

  // Damaged after the kept paths: nothing is kept.
  std::string text = state_to_json(sample());
  // Cutting off the final brace leaves all the entries intact, so only reading to the end can tell
  // that the file is damaged.
  write_text(file, text.substr(0, text.size() - 1));
  EXPECT_TRUE(load_state_where(file, top_level).empty());
  // The size -1 belongs to b/c, which the filter turns down: entries that are not kept are still
  // checked.
  write_text(file, R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":1},"b/c":{"hash":"h","size":-1,"mtime_ms":1}}})");
  EXPECT_TRUE(load_state_where(file, top_level).empty());
  EXPECT_TRUE(load_state_where(tmp.path() / "absent.json", top_level).empty());
}

// Whatever is wrong with the file, the engine starts from an empty state and the file is left
// as it is until the next save.
TEST(StateFile, DamagedFileReadsAsEmpty) {
  // A path repeated inside files is accepted, as tested above, but a repeated field of a base or a
  // repeated files key is refused. The two large numbers are each one above their limit,
  // 18446744073709551615 for size and 9223372036854775807 for mtime_ms.
  const char* damaged[] = {
      "",
      "not json",
      R"({"conflicts":{}})",
      R"({"files":{"a":{"hash":"h","size":-1,"mtime_ms":0}}})",
      R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":1.5}}})",
      R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":1e3}}})",
      R"({"files":{"a":{"size":1,"mtime_ms":1}}})",
      R"({"files":{"a":{"hash":"h","hash":"h","size":1,"mtime_ms":1}}})",
      R"({"files":{"a":{"hash":"h","size":18446744073709551616,"mtime_ms":1}}})",
      R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":9223372036854775808}}})",
      R"({"files":{},"files":{}})",
      R"({"files":{},"dirs":[1]})",
      R"({"files":{},"conflicts":{"a":null}})",
      R"({"files":{}} x)",
      R"({"files":{}}{})",
      R"({"files":{})",
      R"([])",
      R"({"files":[]})",
  };
  TempDir tmp;
  fs::path file = tmp.path() / "state-z.json";
  for (const char* text : damaged) {
    // The parser is tried on the same text first, so the empty state loaded below is known to come
    // from a refusal and not from a valid text that holds nothing.
    EXPECT_FALSE(state_from_json(text).has_value()) << text;
    write_text(file, text);
    EXPECT_TRUE(load_state(file).empty()) << text;
    EXPECT_EQ(read_text(file), text);
  }
  EXPECT_TRUE(load_state(tmp.path() / "absent.json").empty());
  EXPECT_TRUE(load_state(tmp.path()).empty());  // a folder, not a file
}

}  // namespace
}  // namespace tolvane::engine
