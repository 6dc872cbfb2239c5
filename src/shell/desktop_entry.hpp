#pragma once
// The program's desktop entry for the user: it registers the "tolvane" link scheme, so links
// opened anywhere in the session start the program (which hands them to the running one).
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::desktop {

// The entry's text with the program's path in its Exec and TryExec lines (quoted as the entry
// format wants when the path holds blanks or other reserved characters).
std::string desktop_entry_text(std::string_view program);

// When no data folder of the session holds the entry, writes it into the user's
// "applications" folder; then makes it the handler of x-scheme-handler/tolvane with xdg-mime
// unless it already is. Blocks on xdg-mime: run it off the main thread. Failures are logged.
void install_desktop_entry(const std::filesystem::path& program);

}  // namespace tolvane::desktop
