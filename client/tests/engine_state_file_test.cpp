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
  EXPECT_EQ(state_to_json(sample()),
            "{\"files\":{\"a.txt\":{\"hash\":\"ff00\",\"size\":3,\"mtime_ms\":1700000000000},"
            "\"b/c.txt\":{\"hash\":\"ab12\",\"size\":18446744073709551615,\"mtime_ms\":-1500},"
            "\"\u00e9t\u00e9/\\\"q\\\"\\\\x\\n.txt\":{\"hash\":\"00\",\"size\":0,\"mtime_ms\":0}},"
            "\"conflicts\":{\"a (conflit).txt\":\"a.txt\"},"
            "\"dirs\":[\"b\",\"\u00e9t\u00e9\"]}");
}

TEST(StateFile, ControlCharactersAreEscapedAndInvalidUtf8Replaced) {
  State s;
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
  ASSERT_TRUE(save_state(State{}, file).has_value());
  EXPECT_EQ(read_text(file), R"({"files":{},"conflicts":{},"dirs":[]})");
  EXPECT_TRUE(load_state(file).empty());
}

TEST(StateFile, SaveGivesTheModeOfANewFileUnderTheUmask) {
  TempDir tmp;
  for (auto [mask, expected] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    fs::path file = tmp.path() / ("state-" + std::to_string(mask) + ".json");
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
  State only_files;
  only_files.files["a"] = Base{"h", 1, 2};
  State later_wins;
  later_wins.files["a"] = Base{"second", 2, 2};
  later_wins.conflicts["c"] = "y";
  later_wins.dirs = {"d"};
  // Written by hand or by another program: keys out of order still find their place.
  State out_of_order;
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
  s.files["x"] = Base{"h", (1ULL << 63) + 5, -9'000'000'000'000};
  fs::path file = tmp.path() / "state-y.json";
  ASSERT_TRUE(save_state(s, file).has_value());
  EXPECT_NE(read_text(file).find("\"size\":9223372036854775813,\"mtime_ms\":-9000000000000"), std::string::npos);
  EXPECT_EQ(load_state(file), s);
}

// Whatever is wrong with the file, the engine starts from an empty state and the file is left
// as it is until the next save.
TEST(StateFile, DamagedFileReadsAsEmpty) {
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
