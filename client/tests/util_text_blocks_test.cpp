#include "tolvane/util/text_blocks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Texts of every size around the block sizes, NUL and non-ASCII bytes included.
std::vector<std::string> sample_texts() {
  std::vector<std::string> out = {"", "a", std::string("n\0l", 3), "caf\xC3\xA9/\xE9t\xE9.txt"};
  for (std::size_t size : {15u, 16u, 4091u, 4092u, 4096u, 8000u, 65'536u, 70'000u})
    out.push_back(std::string(size, static_cast<char>('a' + size % 26)));
  for (int i = 0; i < 5'000; ++i) out.push_back("dossier-" + std::to_string(i % 8) + "/document-" + std::to_string(i) + ".txt");
  return out;
}

TEST(TextBlocks, TextsStayWhereTheyWereStoredThroughGrowthMovesAndTakeOver) {
  const auto texts = sample_texts();
  TextBlocks first, second;
  std::vector<std::string_view> views;
  for (std::size_t i = 0; i < texts.size(); ++i)
    views.push_back((i % 2 ? second : first).store_view(texts[i]));
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << i;

  first.take_over(second);
  TextBlocks moved(std::move(first));
  TextBlocks assigned;
  assigned = std::move(moved);
  // One more text after the take-over: it may go in the free end of the first store's last block.
  std::string_view late = assigned.store_view("late");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(views[i], texts[i]) << i;
    ASSERT_EQ(TextBlocks::text_at(views[i].data()), texts[i]) << i;
  }
  EXPECT_EQ(late, "late");
  // The emptied stores are usable again.
  EXPECT_EQ(second.store_view("again"), "again");
  EXPECT_EQ(first.store_view(""), "");
}

}  // namespace
}  // namespace tolvane
