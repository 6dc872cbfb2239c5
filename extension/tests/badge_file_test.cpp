// Decoding of one badge file and the names of badge files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane/finder/badge_file.hpp"

namespace tolvane::finder {
namespace {

// The whole name is compared, and with its case: the part between "badges-" and ".json" may be
// empty, but a trailing ".tmp", letters in front or a capital letter refuse the name.
TEST(BadgeFileNames, OnlyBadgesJsonNamesAreRead) {
  struct Case {
    const char* name;
    bool badge_file;
  };
  for (const Case& c : std::vector<Case>{
           {"badges.json", true},
           {"badges-3f2a9c01d4e5.json", true},
           {"badges-.json", true},
           {"badges.json.tmp", false},
           {"badges-3f2a9c01d4e5.json.tmp", false},
           {"badges.tmp", false},
           {"Badges.json", false},
           {"badges.JSON", false},
           {"status.json", false},
           {"state-0123456789abcdef.json", false},
           {"client.json", false},
           {"mybadges.json", false},
           {"badges", false},
       })
    EXPECT_EQ(is_badge_file_name(c.name), c.badge_file) << c.name;
}

// The three texts carry the same content, so one set of checks serves them all. They vary the
// order of the members, the blanks around them and the members to be skipped.
TEST(BadgeFile, ReadsRootAndFilesInAnyOrderAndIgnoresOtherMembers) {
  for (const char* text : {
           R"({"files":{"a":"synced","a/b.txt":"syncing"},"root":"/home/u/Tolvane","updated_at":1700000000})",
           R"({"root":"/home/u/Tolvane","extra":{"files":[1,2,{"x":null}]},"files":{"a/b.txt":"syncing","a":"synced"}})",
           R"(  {"updated_at": -3.5, "root" : "/home/u/Tolvane", "files" : {"a" : "synced", "a/b.txt" : "syncing"}}  )",
       }) {
    auto file = decode_badge_file(text);
    ASSERT_TRUE(file) << text << " : " << file.error();
    EXPECT_EQ(file->root, "/home/u/Tolvane");
    // The count also shows that the "files" nested in "extra" was passed over with its array and
    // was not taken for the real member.
    ASSERT_EQ(file->files.size(), 2u) << text;
    EXPECT_EQ(file->files.find("a"), "synced");
    EXPECT_EQ(file->files.find("a/b.txt"), "syncing");
    // An unknown path gives no value at all, which callers can tell from an entry whose identifier
    // is an empty text.
    EXPECT_EQ(file->files.find("a/c.txt"), std::nullopt);
  }
}

TEST(BadgeFile, TakesAnyTextAsIdentifierAndEscapedNames) {
  auto file = decode_badge_file(R"({"root":"/r\u00e9","files":{"caf\u00e9 \"x\".txt":"autre","b":""}})");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->root, "/ré");
  EXPECT_EQ(file->files.find("café \"x\".txt"), "autre");
  EXPECT_EQ(file->files.find("b"), "");
}

TEST(BadgeFile, ARepeatedPathKeepsItsLastIdentifier) {
  auto file = decode_badge_file(R"({"root":"/r","files":{"b":"synced","a":"error","b":"conflict"}})");
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->files.size(), 2u);
  // Entries stand in path order, not in file order: "b" came first in the text and is at index 1.
  EXPECT_EQ(file->files[0].path, "a");
  EXPECT_EQ(file->files[1].path, "b");
  EXPECT_EQ(file->files.find("b"), "conflict");
}

TEST(BadgeFile, EveryValueDistinctAndKeysUnsortedKeepEachPathsLastValue) {
  // Keys in descending order, each with a value of its own, and every tenth key given again.
  std::string text = R"({"root":"/r","files":{)";
  // The test and the decrement are one step, so i runs from 19999 down to 0 inside the body.
  for (int i = 20'000; i-- > 0;) {
    text += "\"p" + std::to_string(i) + "\":\"valeur " + std::to_string(i) + "\",";
    // The repeated key follows its first value at once: p10 is given "valeur 10", then "dernière
    // 10", and the second must win.
    if (i % 10 == 0) text += "\"p" + std::to_string(i) + "\":\"dernière " + std::to_string(i) + "\",";
  }
  text += R"("fin":"synced"}})";
  auto file = decode_badge_file(text);
  ASSERT_TRUE(file) << file.error();
  // 20000 distinct keys and "fin"; the 2000 repeats must add nothing.
  ASSERT_EQ(file->files.size(), 20'001u);
  // Strictly less proves two things at once: the entries are sorted, and no path is there twice.
  // The order is that of text, so "p10" comes before "p2".
  for (std::size_t i = 1; i < file->files.size(); ++i) ASSERT_LT(file->files[i - 1].path, file->files[i].path);
  for (int i : {0, 1, 9, 10, 12345, 19'999})
    EXPECT_EQ(file->files.find("p" + std::to_string(i)),
              (i % 10 == 0 ? "dernière " : "valeur ") + std::to_string(i)) << i;
  EXPECT_EQ(file->files.find("fin"), "synced");

  // The map's bound refuses the entry that would pass it, with the whole file.
  DecodeOptions small;
  // 65536 bytes, which the values alone exceed: each of the 20000 takes at least 8 bytes. The
  // message names this bound as 64 Kio.
  small.map_budget = 64 * 1024;
  auto refused = decode_badge_file(text, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fichier trop volumineux (plus de 64 Kio une fois décodé)");
}

TEST(BadgeFile, StrictTypesMakeTheWholeFileUndecodable) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Byte positions count from 1. The unclosed text has 23 bytes, so its error is at byte 24, just
  // past the end; in the next one the stray "x" is itself byte 26.
  for (const Case& c : std::vector<Case>{
           {"", "texte JSON invalide (octet 1)"},
           {"{\"root\":\"/r\",\"files\":{}", "texte JSON invalide (octet 24)"},
           {"{\"root\":\"/r\",\"files\":{}} x", "texte JSON invalide (octet 26)"},
           {"[]", "le document n'est pas un objet JSON"},
           {"\"texte\"", "le document n'est pas un objet JSON"},
           {"{\"files\":{}}", "membre « root » absent"},
           {"{\"root\":\"/r\"}", "membre « files » absent"},
           {"{\"root\":\"/r\",\"updated_at\":1}", "membre « files » absent"},
           {"{\"root\":7,\"files\":{}}", "« root » n'est pas un texte (nombre)"},
           {"{\"root\":null,\"files\":{}}", "« root » n'est pas un texte (null)"},
           {"{\"root\":[\"/r\"],\"files\":{}}", "« root » n'est pas un texte (tableau)"},
           {"{\"root\":\"/r\",\"files\":[]}", "« files » n'est pas un objet (tableau)"},
           {"{\"root\":\"/r\",\"files\":\"a\"}", "« files » n'est pas un objet (texte)"},
           {"{\"root\":\"/r\",\"files\":{\"a\":1}}", "la valeur de « a » dans « files » n'est pas un texte (nombre)"},
           {"{\"root\":\"/r\",\"files\":{\"a\":null}}", "la valeur de « a » dans « files » n'est pas un texte (null)"},
           {"{\"root\":\"/r\",\"files\":{\"a\":true}}", "la valeur de « a » dans « files » n'est pas un texte (booléen)"},
           {"{\"root\":\"/r\",\"files\":{\"a\":{}}}", "la valeur de « a » dans « files » n'est pas un texte (objet)"},
           {"{\"root\":\"/r\",\"files\":{\"a\":\"synced\",\"b\":[\"synced\"]}}",
            "la valeur de « b » dans « files » n'est pas un texte (tableau)"},
       }) {
    auto file = decode_badge_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
}

TEST(BadgeFile, InvalidUtf8IsNotJson) {
  // The byte 0xff occurs in no UTF-8 text. Only the refusal is checked, not its wording.
  auto file = decode_badge_file("{\"root\":\"/r\",\"files\":{\"\xff\":\"synced\"}}");
  EXPECT_FALSE(file);
}

}  // namespace
}  // namespace tolvane::finder
