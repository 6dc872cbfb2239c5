// The endpoint and public key the build was configured with (CMake cache variables).
#include "updater/updater.hpp"

namespace tolvane::updater {

Settings builtin_settings(std::string_view version) {
  Settings settings;
  settings.endpoints = {TOLVANE_UPDATE_ENDPOINT};
  settings.pubkey = TOLVANE_UPDATE_PUBKEY;
  settings.current_version = std::string(version);
  return settings;
}

}  // namespace tolvane::updater
