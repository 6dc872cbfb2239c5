#pragma once

namespace tolvane::desktop {

// The program speaks French whatever the session's locale: Qt's own dialogs (the folder chooser,
// the buttons of its boxes) and the web engine's texts too, from the system's Qt translations.
// Once the application exists.
void speak_french();

// Builds the program and runs its event loop on the main thread until the program quits.
int run(int argc, char** argv);

}  // namespace tolvane::desktop
