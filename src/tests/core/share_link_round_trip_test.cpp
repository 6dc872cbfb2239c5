// The file-manager extension's share link read by the program's link reader: the path that
// reaches the share action is the selected item's, byte for byte.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/share.hpp"
#include "core/signed_in_core.hpp"
#include "tolvane/finder/share_link.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ShareLinkRoundTrip, TheExtensionsLinkGivesTheProgramTheSelectedPathExactly) {
  for (const char* path : {
           "/home/u/Tolvane/rapport.pdf",
           "/home/u/Tolvane/b+c.txt",
           "/home/u/Mon Tolvane/deux  espaces .txt",
           "/home/u/Tolvane/100%.txt",
           "/home/u/Tolvane/%2B%20+.txt",
           "/home/u/Tolvane/Réunion été – compte rendu.odt",
           "/home/u/Tolvane/x&path=/etc#f?g=h",
           "/home/u/Tolvane/latin1-\xE9t\xE9.txt",  // not UTF-8
           "/home/u/Tolvane/\xFF\xFE\xC3",
           "/home/u/Tolvane/\xED\xA0\x80 surrogate",
       }) {
    std::string link = tolvane::finder::share_link(path);
    EXPECT_EQ(parse_share_link(link), std::optional<std::string>(path)) << link;
  }
}

// A name that is not UTF-8 reaches the share page of the item the engine keeps for it (its
// name with the invalid bytes replaced, as the engine's keys are), not another item's.
struct ShareRoundTrip : testing::SignedInCore {};

TEST_F(ShareRoundTrip, AFileWhoseNameIsNotUtf8IsSharedAsTheEngineNamesIt) {
  auto docs = add_made_folder("Docs", "Documents");
  save();
  fs::path file = docs.local / "caf\xE9.txt";
  testing::write_text(file, "x");
  // Another file whose name is that one as the old reader decoded it.
  testing::write_text(docs.local / "caf\xEF\xBF\xBD.txt", "y");

  auto path = parse_share_link(tolvane::finder::share_link(file.string()));
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::canonical(*path), fs::canonical(file));
  using Page = std::expected<std::string, std::string>;
  EXPECT_EQ(share_page(*path), Page("/files/?path=Documents&share=Documents/caf%EF%BF%BD.txt"));
}

}  // namespace
}  // namespace tolvane::desktop
