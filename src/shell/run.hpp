#pragma once
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::desktop {

// The environment Qt reads while the application is made, and only then (made just before the
// application, dropped just after it, so that child processes get the session's own):
// - French: Qt reads the system's locale from it once, and its file chooser dates and sizes
//   files with that one whatever QLocale::setDefault says;
// - the desktop portal's platform theme where the session offers the portal's file chooser and
//   did not choose a theme itself: Qt uses the portal only when asked (or in a sandbox), and the
//   folder chooser is then the desktop's own.
class QtStartEnvironment {
 public:
  QtStartEnvironment();
  ~QtStartEnvironment();
  QtStartEnvironment(const QtStartEnvironment&) = delete;
  QtStartEnvironment& operator=(const QtStartEnvironment&) = delete;

 private:
  void set(const char* name, const char* value);
  std::string c_locale_;
  std::array<std::pair<const char*, std::optional<std::string>>, 3> saved_{
      {{"LC_ALL", {}}, {"LANGUAGE", {}}, {"QT_QPA_PLATFORMTHEME", {}}}};
};

// The program speaks French whatever the session's locale: Qt's own dialogs (the folder chooser,
// the buttons of its boxes) and the web engine's texts too, from the system's Qt translations.
// Once the application exists.
void speak_french();

// Builds the program and runs its event loop on the main thread until the program quits.
int run(int argc, char** argv);

}  // namespace tolvane::desktop
