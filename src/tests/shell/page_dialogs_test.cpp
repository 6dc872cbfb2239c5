// A page's alert(), confirm() and prompt() in a real web engine: the program's own dialog, titled
// "Tolvane", the page's text as plain text, French buttons, modal to the window that asked, and
// the button chosen is the page's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "shell/page_dialogs.hpp"
#include "shell/run.hpp"
#include "shell/web_support.hpp"

namespace tolvane::desktop {
namespace {

// What the dialog that opened showed, read while it is open.
struct SeenDialog {
  QString title;
  std::vector<QString> plain_labels;  // the labels drawn as plain text
  std::vector<QString> buttons;
  Qt::WindowModality modality = Qt::NonModal;
  QWidget* parent_window = nullptr;
};

// Waits for the next dialog, reads it, then presses `button` (typing `typed` first when it has a
// text field).
class DialogAnswerer {
 public:
  DialogAnswerer(QString button, QString typed = {}) : button_(std::move(button)), typed_(std::move(typed)) {
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }
  const std::optional<SeenDialog>& seen() const { return seen_; }

 private:
  void look() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      timer_.stop();
      SeenDialog seen;
      seen.title = dialog->windowTitle();
      for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (label->textFormat() == Qt::PlainText && !label->text().isEmpty()) seen.plain_labels.push_back(label->text());
      }
      for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) seen.buttons.push_back(b->text());
      seen.modality = dialog->windowModality();
      seen.parent_window = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
      seen_ = seen;
      if (!typed_.isEmpty()) {
        if (auto* field = dialog->findChild<QLineEdit*>()) field->setText(typed_);
      }
      for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
        if (b->text() == button_) {
          b->click();
          return;
        }
      }
      dialog->reject();
      return;
    }
  }

  QString button_;
  QString typed_;
  QTimer timer_;
  std::optional<SeenDialog> seen_;
};

TEST(PageDialogs, AreTheProgramsOwnInFrenchAndGiveThePageTheChosenButton) {
  QWebEngineView view;
  view.setPage(new ProgramDialogsPage(QWebEngineProfile::defaultProfile(), &view));
  view.resize(400, 300);
  view.show();
  ASSERT_TRUE(load(view, QStringLiteral("data:text/html;charset=utf-8,<p>page</p>")));

  // A path as a folder may be named: markup characters are shown as themselves.
  const QString text = QStringLiteral("Ne plus synchroniser «\u00a0~/Photos & <b>Vacances</b>\u00a0» ?\n\nRien n'est supprimé.");
  const std::string js_text = "'Ne plus synchroniser «\\u00a0~/Photos & <b>Vacances</b>\\u00a0» ?\\n\\nRien n\\'est supprimé.'";
  struct Case {
    const char* name;
    std::string script;
    QString button;
    QString typed;
    std::vector<QString> buttons;
    std::string answer;
  };
  const Case cases[] = {
      {"confirm accepté", "confirm(" + js_text + ")", "OK", "", {"OK", "Annuler"}, "true"},
      {"confirm refusé", "confirm(" + js_text + ")", "Annuler", "", {"OK", "Annuler"}, "false"},
      {"alert", "alert(" + js_text + ") === undefined", "OK", "", {"OK"}, "true"},
      {"prompt saisi", "prompt(" + js_text + ", 'Photos')", "OK", "Photos 2024", {"OK", "Annuler"}, "\"Photos 2024\""},
      {"prompt annulé", "prompt(" + js_text + ", 'Photos')", "Annuler", "", {"OK", "Annuler"}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogAnswerer answerer(c.button, c.typed);
    EXPECT_EQ(settle(view, QString::fromStdString(c.script)), c.answer);
    ASSERT_TRUE(answerer.seen());
    const SeenDialog& seen = *answerer.seen();
    EXPECT_EQ(seen.title, QStringLiteral("Tolvane"));
    EXPECT_EQ(seen.plain_labels, std::vector<QString>{text});
    std::vector<QString> buttons = seen.buttons, expected = c.buttons;
    std::sort(buttons.begin(), buttons.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buttons, expected);
    EXPECT_EQ(seen.modality, Qt::WindowModal);
    EXPECT_EQ(seen.parent_window, &view);
  }
}

// Qt's own dialogs, the folder chooser first, speak French once the program has asked for it,
// whatever the session's locale.
TEST(QtDialogsInFrench, TheFolderChooserAndStandardButtons) {
  speak_french();
  QFileDialog chooser(nullptr, QStringLiteral("Choisir un dossier"));
  chooser.setOption(QFileDialog::DontUseNativeDialog);  // Qt's own, as on a desktop without one
  chooser.setFileMode(QFileDialog::Directory);
  chooser.setOption(QFileDialog::ShowDirsOnly);
  std::vector<QString> texts;
  for (QAbstractButton* b : chooser.findChildren<QAbstractButton*>()) texts.push_back(b->text());
  for (QLabel* label : chooser.findChildren<QLabel*>()) texts.push_back(label->text());
  auto has = [&](const QString& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has(QStringLiteral("Annuler"))) << QStringList(texts.begin(), texts.end()).join(" | ").toStdString();
  for (const char* english : {"Cancel", "Look in:", "Directory:", "&Choose", "Choose"}) {
    EXPECT_FALSE(has(QString::fromLatin1(english))) << english;
  }
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove('&'), QStringLiteral("Annuler"));
}

}  // namespace
}  // namespace tolvane::desktop
