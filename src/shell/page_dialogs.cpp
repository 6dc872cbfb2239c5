/*
 * Answers a page script's dialogs with blocking Qt ones. Each javaScript override finds the window
 * showing the page, passes it as parent to the matching page_ function and returns the user's
 * answer to the script. These functions run exec(), a nested event loop, so they return only once
 * the dialog is closed.
 */
#include "shell/page_dialogs.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace tolvane::desktop {

namespace {

const QString kTitle = QStringLiteral("Tolvane");

// A box of the program's own: plain text, modal to the asking window only.
QMessageBox* message_box(QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(kTitle);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setIcon(QMessageBox::NoIcon);
  // Set before exec(), which would otherwise make the box block every window. Without a parent
  // there is no window to block, hence the wider modality.
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  return box;
}

}  // namespace

void page_alert(QWidget* parent, const QString& text) {
  QMessageBox* box = message_box(parent, text);
  box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box->exec();
  delete box;
}

bool page_confirm(QWidget* parent, const QString& text) {
  QMessageBox* box = message_box(parent, text);
  QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Annuler"), QMessageBox::RejectRole);
  box->setDefaultButton(ok);
  // Escape or closing the box counts as clicking this button, so the answer is then false.
  box->setEscapeButton(cancel);
  box->exec();
  bool accepted = box->clickedButton() == ok;
  delete box;
  return accepted;
}

std::optional<QString> page_prompt(QWidget* parent, const QString& text, const QString& initial) {
  QDialog dialog(parent);
  dialog.setWindowTitle(kTitle);
  dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  auto* field = new QLineEdit(initial);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Annuler"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // Adding the widgets to the dialog's layout makes the dialog their parent: they are destroyed
  // with it on return.
  layout->addWidget(label);
  layout->addWidget(field);
  layout->addWidget(buttons);
  // OK on an empty field gives an empty string, which is distinct from nullopt.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return field->text();
}

QWidget* ProgramDialogsPage::window() const {
  // A page that no view shows gives null, and its dialogs then have no parent.
  QWebEngineView* view = QWebEngineView::forPage(this);
  return view ? view->window() : nullptr;
}

void ProgramDialogsPage::javaScriptAlert(const QUrl&, const QString& text) { page_alert(window(), text); }

bool ProgramDialogsPage::javaScriptConfirm(const QUrl&, const QString& text) { return page_confirm(window(), text); }

bool ProgramDialogsPage::javaScriptPrompt(const QUrl&, const QString& text, const QString& initial, QString* result) {
  auto typed = page_prompt(window(), text, initial);
  // On cancel, `result` is left untouched.
  if (!typed) return false;
  if (result) *result = *typed;
  return true;
}

}  // namespace tolvane::desktop
