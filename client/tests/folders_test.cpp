#include <gtest/gtest.h>

#include "tolvane/blake3.hpp"
#include "tolvane/config/config.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

TEST(FolderId, IsTheBlake3PrefixOfThePathText) {
  EXPECT_EQ(folder_id("/Users/ana/Tolvane"), blake3_hex("/Users/ana/Tolvane").substr(0, 12));
  EXPECT_EQ(folder_id("/Users/ana/Tolvane").size(), 12u);
}

}  // namespace
}  // namespace tolvane
