#pragma once
// Synchronisation as a whole: synchronise now, pause and resume, the mass-deletion answer, the
// folder list, stopping a folder, the view and the two values the first-run forms need.
#include <expected>
#include <string>

#include "core/commands/command.hpp"
#include "tolvane/config/folders.hpp"

namespace tolvane::desktop {

void register_sync_control_commands(CommandBodies& bodies);

// One synchronised folder by its id (byte for byte), or the only one when exactly one is
// configured, whatever id was given; "ce poste n'est pas connecté" without a readable
// configuration, else "dossier synchronisé introuvable".
std::expected<SyncFolder, std::string> find_folder_root(const std::string& id);

// The computer's name: the host name (invalid UTF-8 replaced), "poste" when it cannot be read.
std::string default_device();

}  // namespace tolvane::desktop
