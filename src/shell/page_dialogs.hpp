#pragma once
// The program's own dialog for a page's alert(), confirm() and prompt(): titled "Tolvane", the
// page's text shown as plain text (an "&" or a "<" of a path is itself), French buttons, modal to
// the window that asked. The web engine's own box says "Javascript Confirm - {address}" and
// "Cancel".
#include <optional>

#include <QString>
#include <QWebEnginePage>

class QWidget;

namespace tolvane::desktop {

void page_alert(QWidget* parent, const QString& text);
bool page_confirm(QWidget* parent, const QString& text);
// The text typed, or none when cancelled.
std::optional<QString> page_prompt(QWidget* parent, const QString& text, const QString& initial);

// A page whose scripts' dialogs are the program's own.
class ProgramDialogsPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& text) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& text) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& initial, QString* result) override;

 private:
  QWidget* window() const;
};

}  // namespace tolvane::desktop
