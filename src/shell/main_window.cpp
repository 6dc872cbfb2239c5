#include "shell/main_window.hpp"

#include <utility>

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "shell/page_dialogs.hpp"
#include "shell/page_scheme.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

// The settings page, and nothing else: Qt navigates to a dropped file, and a link or a script
// could lead away; the page itself never navigates, so only its own address (reloaded) passes.
class SettingsPage final : public ProgramDialogsPage {
 public:
  SettingsPage(QWebEngineProfile* profile, QObject* parent, QUrl home)
      : ProgramDialogsPage(profile, parent), home_(std::move(home)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == home_) return true;
    logger("desktop")->debug("réglages : navigation vers une adresse « {} » refusée", url.scheme().toStdString());
    return false;
  }

 private:
  QUrl home_;
};

}  // namespace

MainWindow::MainWindow(const AppContext& context) {
  const WindowConfig& config = context.main_window();
  setWindowTitle(QString::fromStdString(config.title));
  if (config.resizable) {
    resize(config.width, config.height);
  } else {
    setFixedSize(config.width, config.height);
  }
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && config.center) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(config.width / 2, config.height / 2));
  }
  const QUrl home(QString::fromStdString(context.page_url(config.url)));
  setPage(new SettingsPage(QWebEngineProfile::defaultProfile(), this, home));
  // An empty page ("about:blank") is made by the web engine without asking: the window goes back
  // to its page.
  connect(page(), &QWebEnginePage::urlChanged, this, [this, home](const QUrl& url) {
    if (url.isEmpty() || url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == home) return;
    logger("desktop")->info("réglages : la page a été remplacée, elle est rechargée");
    setUrl(home);
  });
  install_page_scheme(page()->profile(), context);
  // The page makes no request of its own; nothing else of the web is needed.
  settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  setUrl(home);
}

void MainWindow::show_and_focus() {
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = text_field_menu(*this);
  if (menu == nullptr) {
    event->accept();  // a page, not a browser: no Back, Reload or Save page
    return;
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

QMenu* text_field_menu(QWebEngineView& view) {
  QWebEngineContextMenuRequest* request = view.lastContextMenuRequest();
  if (request == nullptr || !request->isContentEditable()) return nullptr;
  const auto flags = request->editFlags();
  auto* menu = new QMenu(&view);
  QWebEnginePage* page = view.page();
  struct Item {
    const char* title;
    QWebEnginePage::WebAction action;
    QWebEngineContextMenuRequest::EditFlag allowed;
  };
  const Item items[] = {
      {"Couper", QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut},
      {"Copier", QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy},
      {"Coller", QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste},
      {"Tout sélectionner", QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll},
  };
  for (const Item& item : items) {
    if (item.action == QWebEnginePage::SelectAll) menu->addSeparator();
    QAction* a = menu->addAction(QString::fromUtf8(item.title));
    a->setEnabled(flags.testFlag(item.allowed));
    QObject::connect(a, &QAction::triggered, page, [page, action = item.action] { page->triggerAction(action); });
  }
  return menu;
}

}  // namespace tolvane::desktop
