#pragma once
// The settings window "main": the embedded settings page in a web view, as the application
// context describes it (560×860, centred, fixed size, "Réglages — Tolvane"). It is created hidden
// at start and lives until the program ends: closing it only hides it.
#include <QWebEngineView>

#include "pages/app_context.hpp"

namespace tolvane::desktop {

inline constexpr int kMainWidth = 560;
inline constexpr int kMainHeight = 860;

class MainWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  explicit MainWindow(const AppContext& context);

  // Shows the window, restores it when minimised and gives it the focus.
  void show_and_focus();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace tolvane::desktop
