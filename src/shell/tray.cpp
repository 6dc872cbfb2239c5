#include "shell/tray.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "core/app.hpp"
#include "core/menu_actions.hpp"
#include "core/tray_status.hpp"
#include "shell/latest_text.hpp"
#include "shell/main_window.hpp"
#include "shell/qt_shell.hpp"
#include "shell/status_notifier_item.hpp"
#include "tolvane/icons/tray_images.hpp"
#include "tolvane/util/log.hpp"

#ifndef TOLVANE_MAKER_NAME
#define TOLVANE_MAKER_NAME "Haldor"
#endif

namespace tolvane::desktop {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A menu item that the core changes from any thread: the change runs on the main thread, and
// not at all once the item is gone.
class QtMenuItem : public IconMenuItem {
 public:
  explicit QtMenuItem(QAction* action) : action_(action) {}
  // Texts can come from the server: a "&" is shown as itself, never taken for a shortcut mark.
  void set_text(std::string text) override {
    text_.set(std::move(text), [this](std::string latest) {
      on_main([text = qs(latest).replace(QLatin1Char('&'), QStringLiteral("&&"))](QAction& a) { a.setText(text); });
    });
  }
  void set_enabled(bool enabled) override {
    on_main([enabled](QAction& a) { a.setEnabled(enabled); });
  }
  void set_icon(RgbaImage image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
      return;
    }
    // An image may be made on any thread; a pixmap only on the main thread.
    QImage picture =
        QImage(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy();
    on_main([picture = std::move(picture)](QAction& a) { a.setIcon(QIcon(QPixmap::fromImage(picture))); });
  }

 private:
  template <class F>
  void on_main(F f) {
    QPointer<QAction> action = action_;
    if (!action) return;
    QMetaObject::invokeMethod(
        action.data(), [action, f = std::move(f)] {
          if (action) f(*action);
        },
        Qt::QueuedConnection);
  }
  QPointer<QAction> action_;
  LatestText text_;
};

struct TrayUi {
  App* app = nullptr;
  QMenu* menu = nullptr;
  QSystemTrayIcon* icon = nullptr;
  // Our own item, for a tray host that appeared after start (Qt never looks again).
  StatusNotifierItem* late = nullptr;
  QTimer* timer = nullptr;
  TrayAnimation animation;
  std::shared_ptr<QtMenuItem> status;
  std::shared_ptr<QtMenuItem> update;
};
TrayUi& tray() {
  static TrayUi ui;
  return ui;
}

// The actions of the menu bar, shared by every window's bar.
struct MenuBarUi {
  App* app = nullptr;
  QObject* owner = nullptr;
  QAction* about = nullptr;
  QAction* settings = nullptr;
  QAction* update = nullptr;
  QAction* show_all = nullptr;
  QAction* quit = nullptr;
  QAction* web = nullptr;
  QAction* mirror = nullptr;
  QAction* browser = nullptr;
  QAction* open = nullptr;
  QAction* sync = nullptr;
  QAction* pause = nullptr;
  QAction* close = nullptr;
  std::vector<QAction*> edit;  // undo, redo, separator, cut, copy, paste, select all
  QAction* minimise = nullptr;
  QAction* zoom = nullptr;
  QAction* full_screen = nullptr;
  QAction* window_settings = nullptr;
  QAction* window_web = nullptr;
  QAction* help = nullptr;
};
MenuBarUi& bar() {
  static MenuBarUi ui;
  return ui;
}

// "CmdOrCtrl+Shift+M" in the shell's notation: Ctrl on this desktop.
QKeySequence accelerator(std::string_view text) {
  QString keys = qs(text);
  keys.replace(QStringLiteral("CmdOrCtrl"), QStringLiteral("Ctrl"));
  return QKeySequence(keys, QKeySequence::PortableText);
}

// An item of the program's own: "app:{action}", enabled, its accelerator working from any window.
QAction* app_menu_item(App& app, std::string_view action, std::string_view title,
                       std::optional<std::string_view> keys = std::nullopt) {
  auto* item = new QAction(qs(title), bar().owner);
  QString id = QStringLiteral("app:") + qs(action);
  item->setObjectName(id);
  if (keys) {
    item->setShortcut(accelerator(*keys));
    item->setShortcutContext(Qt::ApplicationShortcut);
  }
  QObject::connect(item, &QAction::triggered, item, [&app, id] { on_app_menu_event(app, id.toStdString()); });
  return item;
}

// A standard item, with the desktop's own shortcut, acting on the window that has the focus.
template <class F>
QAction* predefined(std::string_view title, QKeySequence keys, F act) {
  auto* item = new QAction(qs(title), bar().owner);
  if (!keys.isEmpty()) item->setShortcut(keys);
  QObject::connect(item, &QAction::triggered, item, act);
  return item;
}

QWidget* active_window() { return QApplication::activeWindow(); }

// The web page that has the focus, for the edit items.
QWebEnginePage* focused_page() {
  for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(w)) return view->page();
  }
  return nullptr;
}

QAction* edit_item(std::string_view title, QKeySequence::StandardKey keys, QWebEnginePage::WebAction action) {
  return predefined(title, QKeySequence(keys), [action] {
    if (auto* page = focused_page()) page->triggerAction(action);
  });
}

QAction* separator() {
  auto* s = new QAction(bar().owner);
  s->setSeparator(true);
  return s;
}

void show_about() {
  auto* dialog = new QDialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("À propos d'Tolvane"));
  auto* layout = new QVBoxLayout(dialog);
  auto* picture = new QLabel;
  picture->setPixmap(QPixmap(QStringLiteral(":/icons/app/128.png")));
  picture->setAlignment(Qt::AlignCenter);
  auto* name = new QLabel(QStringLiteral("<b>Tolvane</b>"));
  auto* version = new QLabel(qs(kAppVersion));
  auto* maker = new QLabel(QStringLiteral(TOLVANE_MAKER_NAME));
  for (QLabel* label : {name, version, maker}) {
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(label == name ? Qt::RichText : Qt::PlainText);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  for (QWidget* w : std::initializer_list<QWidget*>{picture, name, version, maker, buttons}) layout->addWidget(w);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

// The placeholder of the account header: a blue disc with a white head and shoulders.
QIcon placeholder_avatar() {
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0xe0));
  p.drawEllipse(QRectF(0, 0, 40, 40));
  QPainterPath disc;
  disc.addEllipse(QRectF(0, 0, 40, 40));
  p.setClipPath(disc);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(13, 8, 14, 14));
  p.drawEllipse(QRectF(6, 25, 28, 24));
  p.end();
  return QIcon(QPixmap::fromImage(image));
}

QAction* tray_item(QMenu* menu, App& app, const QString& id, const QString& title, bool enabled) {
  QAction* item = menu->addAction(title);
  item->setObjectName(id);
  item->setEnabled(enabled);
  QObject::connect(item, &QAction::triggered, item, [&app, id] { on_tray_menu_event(app, id.toStdString()); });
  return item;
}

void show_frame(const TrayStep& step) {
  if (!step.image.empty()) set_tray_icon(tray_png(qs(step.image)).toStdString());
}

}  // namespace

void build_menu_bar(App& app, QtShell& shell) {
  MenuBarUi& ui = bar();
  ui.app = &app;
  ui.owner = new QObject(qApp);
  ui.about = predefined("À propos d'Tolvane", {}, [] { show_about(); });
  ui.settings = app_menu_item(app, "settings", "Réglages…", "CmdOrCtrl+,");
  ui.update = app_menu_item(app, "update", "Rechercher une mise à jour…");
  ui.show_all = predefined("Tout afficher", {}, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->isMinimized()) w->showNormal();
    }
  });
  ui.quit = app_menu_item(app, "quit", "Quitter Tolvane", "CmdOrCtrl+Q");
  ui.web = app_menu_item(app, "web", "Ouvrir l'explorateur", "CmdOrCtrl+O");
  ui.mirror = app_menu_item(app, "mirror", "Miroir : ordinateur ↔ serveur", "CmdOrCtrl+Shift+M");
  ui.browser = app_menu_item(app, "browser", "Ouvrir Tolvane web (navigateur)");
  ui.open = app_menu_item(app, "open", "Ouvrir le dossier Tolvane", "CmdOrCtrl+Shift+O");
  ui.sync = app_menu_item(app, "sync", "Synchroniser maintenant", "CmdOrCtrl+Shift+S");
  ui.pause = app_menu_item(app, "pause", "Mettre en pause / reprendre");
  ui.close = predefined("Fermer la fenêtre", QKeySequence(QKeySequence::Close), [] {
    if (QWidget* w = active_window()) w->close();
  });
  ui.edit = {edit_item("Annuler", QKeySequence::Undo, QWebEnginePage::Undo),
             edit_item("Rétablir", QKeySequence::Redo, QWebEnginePage::Redo),
             separator(),
             edit_item("Couper", QKeySequence::Cut, QWebEnginePage::Cut),
             edit_item("Copier", QKeySequence::Copy, QWebEnginePage::Copy),
             edit_item("Coller", QKeySequence::Paste, QWebEnginePage::Paste),
             edit_item("Tout sélectionner", QKeySequence::SelectAll, QWebEnginePage::SelectAll)};
  ui.minimise = predefined("Réduire", {}, [] {
    if (QWidget* w = active_window()) w->showMinimized();
  });
  ui.zoom = predefined("Agrandir", {}, [] {
    if (QWidget* w = active_window()) w->isMaximized() ? w->showNormal() : w->showMaximized();
  });
  ui.full_screen = predefined("Plein écran", QKeySequence(QKeySequence::FullScreen), [] {
    if (QWidget* w = active_window()) w->isFullScreen() ? w->showNormal() : w->showFullScreen();
  });
  // A window of a fixed size (the settings window) can be neither enlarged nor put full screen:
  // those items are off while it is the active one, rather than doing nothing.
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, ui.owner, [](QWindow*) {
    QWidget* w = active_window();
    bool resizable = w == nullptr || w->minimumSize() != w->maximumSize();
    bar().zoom->setEnabled(resizable);
    bar().full_screen->setEnabled(resizable);
  });
  ui.window_settings = app_menu_item(app, "settings", "Réglages Tolvane");
  ui.window_web = app_menu_item(app, "web", "Explorateur");
  ui.help = app_menu_item(app, "help", "Tolvane sur le web");
  attach_menu_bar(shell.main_window());
}

void attach_menu_bar(QWidget* window) {
  MenuBarUi& ui = bar();
  if (window == nullptr || ui.owner == nullptr) return;
  auto* menus = new QMenuBar(window);
  QMenu* application = menus->addMenu(QStringLiteral("Tolvane"));
  application->addActions({ui.about, separator(), ui.settings, ui.update, separator(), ui.show_all, separator(),
                           ui.quit});
  QMenu* file = menus->addMenu(QStringLiteral("Fichier"));
  file->addActions({ui.web, ui.mirror, ui.browser, ui.open, separator(), ui.sync, ui.pause, separator(), ui.close});
  QMenu* edit = menus->addMenu(QStringLiteral("Édition"));
  for (QAction* a : ui.edit) edit->addAction(a);
  QMenu* windows = menus->addMenu(QStringLiteral("Fenêtre"));
  windows->addActions({ui.minimise, ui.zoom, ui.full_screen, separator(), ui.window_settings, ui.window_web});
  QMenu* help = menus->addMenu(QStringLiteral("Aide"));
  help->addAction(ui.help);
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    main->setMenuBar(menus);
  } else if (window->layout() != nullptr) {
    window->layout()->setMenuBar(menus);  // a web view lays its page out below the bar
  }
}

void build_tray_menu(App& app, QtShell&) {
  TrayUi& ui = tray();
  ui.app = &app;
  ui.menu = new QMenu;
  QMenu* m = ui.menu;
  QAction* header = tray_item(m, app, QStringLiteral("web"), QStringLiteral("Tolvane"), true);
  header->setIcon(placeholder_avatar());
  QAction* sub = tray_item(m, app, QStringLiteral("acc-sub"), QStringLiteral(" "), false);
  QAction* usage = tray_item(m, app, QStringLiteral("acc-usage"), QStringLiteral(" "), false);
  m->addSeparator();
  QAction* status = tray_item(m, app, QStringLiteral("status"), QStringLiteral("⚪ Démarrage…"), false);
  m->addSeparator();
  tray_item(m, app, QStringLiteral("web"), QStringLiteral("Ouvrir l'explorateur"), true);
  tray_item(m, app, QStringLiteral("browser"), QStringLiteral("Ouvrir Tolvane web (navigateur)"), true);
  tray_item(m, app, QStringLiteral("open"), QStringLiteral("Ouvrir le dossier Tolvane"), true);
  tray_item(m, app, QStringLiteral("sync"), QStringLiteral("Synchroniser maintenant"), true);
  tray_item(m, app, QStringLiteral("settings"), QStringLiteral("Réglages…"), true);
  m->addSeparator();
  QAction* update = tray_item(m, app, QStringLiteral("update"), QStringLiteral("Tolvane est à jour (0.1.25)"), false);
  m->addSeparator();
  tray_item(m, app, QStringLiteral("quit"), QStringLiteral("Quitter Tolvane"), true);

  ui.status = std::make_shared<QtMenuItem>(status);
  ui.update = std::make_shared<QtMenuItem>(update);
  app.host().status_item.set(ui.status);
  app.host().account_items.set(AccountItems{std::make_shared<QtMenuItem>(header), std::make_shared<QtMenuItem>(sub),
                                            std::make_shared<QtMenuItem>(usage)});
}

void keep_update_item(App& app, QtShell&) {
  if (tray().update) app.host().update_item.set(tray().update);
}

namespace {

QSystemTrayIcon* make_tray_icon(const QIcon& image, const QString& tooltip) {
  auto* icon = new QSystemTrayIcon(image, qApp);
  icon->setObjectName(QStringLiteral("main"));
  icon->setToolTip(tooltip);
  icon->setContextMenu(tray().menu);
  // A left click opens the same menu; the icon itself has no action of its own.
  QObject::connect(icon, &QSystemTrayIcon::activated, icon, [](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && tray().menu) tray().menu->popup(QCursor::pos());
  });
  icon->show();
  return icon;
}

// Shows the icon as an item of our own once a StatusNotifierItem host is there: when its watcher
// starts, or when a host joins a watcher that had none. Told again whenever the watcher restarts.
void show_to_late_tray_host() {
  TrayUi& ui = tray();
  if (ui.late == nullptr) {
    ui.late = new StatusNotifierItem(ui.menu, ui.icon->icon(), ui.icon->toolTip(), qApp);
    logger("desktop")->info("zone de notification apparue : icône affichée");
  }
  ui.late->show();
}

}  // namespace

bool create_tray_icon(App&, QtShell&) {
  TrayUi& ui = tray();
  QPixmap idle;
  idle.loadFromData(tray_png(u"idle"), "PNG");
  // Qt decides how it shows the icon when the icon is made: as a StatusNotifierItem when a host
  // is there, else in an XEmbed tray, which it then follows by itself as such trays come and go.
  ui.icon = make_tray_icon(QIcon(idle), QStringLiteral("Tolvane"));
  const bool shown = QSystemTrayIcon::isSystemTrayAvailable();
  if (!shown) watch_for_status_notifier_host(qApp, [] { show_to_late_tray_host(); });
  return shown;
}

void start_tray_animation(App&, QtShell&) {
  TrayUi& ui = tray();
  ui.timer = new QTimer(qApp);
  ui.timer->setInterval(kTrayFramePeriod);
  ui.timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(ui.timer, &QTimer::timeout, ui.timer, [] {
    TrayUi& t = tray();
    TrayStep step = tray_animation_step(*t.app, t.animation);
    show_frame(step);
    if (!step.animating) t.timer->stop();  // an idle program wakes for nothing
  });
  poke_tray_animation();
}

void poke_tray_animation() {
  TrayUi& ui = tray();
  if (ui.timer == nullptr || ui.app == nullptr || ui.timer->isActive()) return;
  TrayStep step = tray_animation_step(*ui.app, ui.animation);
  show_frame(step);
  if (step.animating) ui.timer->start();
}

void set_main_tray_tooltip(const std::string& text) {
  if (tray().icon) tray().icon->setToolTip(qs(text));
  if (tray().late) tray().late->set_tooltip(qs(text));
}

void show_main_tray_message(const std::string& title, const std::string& body) {
  if (tray().icon) tray().icon->showMessage(qs(title), qs(body));
}

void set_tray_icon(const std::string& png) {
  if (!tray().icon) return;
  QPixmap image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG")) return;
  tray().icon->setIcon(QIcon(image));
  if (tray().late) tray().late->set_icon(QIcon(image));
}

}  // namespace tolvane::desktop
