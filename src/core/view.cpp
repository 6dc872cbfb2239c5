#include "core/view.hpp"

namespace tolvane::desktop {

View build_view(App&) { return {}; }
std::string view_json(const View&) { return "{}"; }
std::vector<FolderRow> folder_rows(App&, const std::optional<ClientConfig>&) { return {}; }
std::optional<FolderMatch> find_sync_folder(const std::vector<SyncFolder>&, std::string_view) { return std::nullopt; }

}  // namespace tolvane::desktop
