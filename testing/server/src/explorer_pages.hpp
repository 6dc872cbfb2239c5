#pragma once
// Pages of the test server for trying the desktop program's explorer window: they report what
// they see in their title, where a test reads it (the web view's debugging endpoint lists the
// pages with their addresses and titles). None needs a session.
//   /pages/theme                 the theme the program handed over ("tolvane-theme")
//   /pages/download?file=&name=  starts a download of /pages/fichier/{file}, named when `name` is
//                                given (the link's download attribute), else by the address
//   /pages/fichier/{anything}    a file to download, with no name of its own
//   /pages/commande?nom=         invokes a command through the program's bridge
//   /pages/cadres?autre=         two frames of /pages/cadre, one of this origin and one of the
//                                origin `autre`; the title gathers what each reported
//   /pages/cadre                 tells its parent whether it sees a bridge or a channel transport
//   /api/pages/commande?nom=     the same as /pages/commande, at an address of the interface
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing::detail {

struct FixturePage {
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The page at `path` (decoded) with the form-decoded query, or nothing when it is not one.
std::optional<FixturePage> explorer_fixture(std::string_view path,
                                            const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace tolvane::testing::detail
