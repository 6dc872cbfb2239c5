#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/util/hash_text.hpp"

namespace tolvane {
namespace {

// A text of n bytes mixing NUL, non-ASCII and ordinary bytes, varying with `seed`.
std::string mixed(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 11) % 256);
  return s;
}

// Every size on either side of the inline limit, each with NULs and bytes above 0x7F.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "a",
      std::string(1, '\0'),
      "\xC3\xA9",
      std::string(63, 'f'),
      mixed(63, 1),
      std::string(64, '0'),
      "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",  // the digest of nothing
      mixed(64, 2),
      std::string(65, 'e'),
      mixed(65, 3),
      mixed(300, 4),
      std::string(300, '\0'),
  };
  return out;
}

std::string label(const std::string& s) { return std::to_string(s.size()) + " bytes: " + ::testing::PrintToString(s); }

void expect_holds(const HashText& h, const std::string& want) {
  EXPECT_EQ(h.size(), want.size());
  EXPECT_EQ(h.empty(), want.empty());
  EXPECT_EQ(std::string_view(h), want);
  EXPECT_EQ(h.view(), want);
  EXPECT_EQ(std::string(h.data(), h.size()), want);
  EXPECT_EQ(h.str(), want);
  EXPECT_TRUE(h == want);
  EXPECT_TRUE(want == h);
  EXPECT_TRUE(h == std::string_view(want));
}

TEST(HashText, StaysSmall) {
  EXPECT_LE(sizeof(HashText), 72u);
}

TEST(HashText, HoldsEveryTextExactlyThroughEachWayOfMakingIt) {
  for (const auto& t : texts()) {
    SCOPED_TRACE(label(t));
    expect_holds(HashText(t), t);
    expect_holds(HashText(std::string_view(t)), t);
    HashText copied_from(t);
    HashText copy(copied_from);
    expect_holds(copy, t);
    expect_holds(copied_from, t);
    HashText moved(std::move(copied_from));
    expect_holds(moved, t);
    EXPECT_TRUE(copied_from.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    HashText assigned;
    assigned = t;
    expect_holds(assigned, t);
    assigned = std::string_view(t);
    expect_holds(assigned, t);
  }
  expect_holds(HashText(), "");
  expect_holds(HashText("c-string"), "c-string");
  HashText h;
  h = "from a literal";
  expect_holds(h, "from a literal");
}

TEST(HashText, AssignsAcrossInlineAndHeapForms) {
  const auto all = texts();
  for (const auto& from : all) {
    for (const auto& to : all) {
      SCOPED_TRACE(label(from) + " -> " + label(to));
      HashText target(from);
      const HashText source(to);
      target = source;
      expect_holds(target, to);
      expect_holds(source, to);

      HashText moved_into(from);
      HashText moved_from(to);
      moved_into = std::move(moved_from);
      expect_holds(moved_into, to);
      EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move)
      // A moved-from text is still usable.
      moved_from = from;
      expect_holds(moved_from, from);
    }
  }
}

TEST(HashText, SelfAssignmentKeepsTheText) {
  for (const auto& t : texts()) {
    SCOPED_TRACE(label(t));
    HashText h(t);
    HashText& same = h;
    h = same;
    expect_holds(h, t);
    h = std::move(same);
    expect_holds(h, t);
    // From a view of its own text: copied before the old text is dropped.
    h = h.view();
    expect_holds(h, t);
    if (t.size() > 1) {
      h = h.view().substr(1);
      expect_holds(h, t.substr(1));
    }
  }
}

TEST(HashText, OrdersAsItsBytes) {
  const auto all = texts();
  for (const auto& a : all) {
    for (const auto& b : all) {
      SCOPED_TRACE(label(a) + " vs " + label(b));
      const HashText ha(a), hb(b);
      const auto want = std::string_view(a) <=> std::string_view(b);
      EXPECT_EQ(ha <=> hb, want);
      EXPECT_EQ(ha == hb, a == b);
      EXPECT_EQ(ha <=> b, want);
      EXPECT_EQ(a <=> hb, want);
      EXPECT_EQ(ha <=> std::string_view(b), want);
      EXPECT_EQ(ha < hb, a < b);
      EXPECT_EQ(ha != b, a != b);
    }
  }
  // A NUL inside the text counts: a C string stops before it, the text does not.
  const HashText with_nul(std::string("ab\0c", 4));
  EXPECT_NE(with_nul, "ab");
  EXPECT_EQ(with_nul, std::string("ab\0c", 4));
  EXPECT_EQ(HashText("abc"), "abc");
  EXPECT_LT(HashText("abc"), "abd");
  EXPECT_GT(HashText("\xC3\xA9"), "z");  // bytes compared unsigned, as std::string does
}

}  // namespace
}  // namespace tolvane
