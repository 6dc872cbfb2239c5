#pragma once
#include <optional>
#include <string>

namespace tolvane::desktop {

// Qt uses the desktop portal's file chooser only when asked (or in a sandbox): while this lives,
// the environment asks for the portal's platform theme where the session offers the portal's
// file chooser and chose no theme itself, so that the folder chooser is the desktop's own. Made
// just before the application and dropped just after it (Qt picks its theme then), so that
// child processes get the session's own environment.
class QtStartEnvironment {
 public:
  QtStartEnvironment();
  ~QtStartEnvironment();
  QtStartEnvironment(const QtStartEnvironment&) = delete;
  QtStartEnvironment& operator=(const QtStartEnvironment&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The program speaks French whatever the session's locale: Qt's own dialogs (the folder chooser,
// the buttons of its boxes) and the web engine's texts too, from the system's Qt translations.
// Once the application exists.
void speak_french();

// Builds the program and runs its event loop on the main thread until the program quits.
int run(int argc, char** argv);

}  // namespace tolvane::desktop
