#pragma once
// The settings window "main": the embedded settings page in a web view, as the application
// context describes it (560×860, centred, fixed size, "Réglages — Tolvane"). It is created hidden
// at start and lives until the program ends: closing it only hides it. It never shows anything
// but that page (a file dropped on it, a link or a script cannot take it elsewhere), and its
// right-click menu exists only in text fields, with their editing actions.
#include <QWebEngineView>

#include "pages/app_context.hpp"

class QMenu;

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
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// The right-click menu of a text field in `view`, in French: cut, copy, paste and select all,
// each enabled as the field allows; none outside text fields.
QMenu* text_field_menu(QWebEngineView& view);

}  // namespace tolvane::desktop
