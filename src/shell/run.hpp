#pragma once

namespace tolvane::desktop {

// Builds the program and runs its event loop on the main thread until the program quits.
int run(int argc, char** argv);

}  // namespace tolvane::desktop
