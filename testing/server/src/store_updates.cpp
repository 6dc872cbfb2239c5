// The update manifest and packages the server offers.
#include "store.hpp"

namespace tolvane::testing::detail {

// Keeps the update manifest and package bytes in memory under mu_. The name "latest.json" is
// answered from the manifest alone, even if a package has that name; nullopt means there is
// nothing to serve.
void Store::set_update_manifest(std::optional<std::string> text) {
  Lock lock(mu_);
  update_manifest_ = std::move(text);
}

void Store::set_update_file(std::string name, std::string bytes) {
  Lock lock(mu_);
  update_files_[std::move(name)] = std::move(bytes);
}

std::optional<std::string> Store::update_resource(std::string_view name) {
  Lock lock(mu_);
  if (name == "latest.json") return update_manifest_;
  auto it = update_files_.find(std::string(name));
  if (it == update_files_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvane::testing::detail
