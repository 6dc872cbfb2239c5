#pragma once
// The tray icon as a StatusNotifierItem of our own, its menu exported over DBusMenu, for a tray
// host that appears after start. Qt asks once, at its first tray icon, whether the desktop has
// such a host, and keeps that answer for the life of the program: a host started later (a panel
// restarted, a GNOME extension turned on) would never show the icon.
#include <functional>

#include <QIcon>
#include <QObject>
#include <QString>

class QMenu;

namespace tolvane::desktop {

class StatusNotifierMenu;

class StatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  // Exports `menu` (which must outlive this item) with `icon` and `tooltip`; shown once a
  // watcher is told of it by show().
  StatusNotifierItem(QMenu* menu, const QIcon& icon, const QString& tooltip, QObject* parent);
  ~StatusNotifierItem() override;

  // Registers the item with the session's StatusNotifierWatcher; answers whether the call left.
  bool show();
  void set_icon(const QIcon& icon);
  void set_tooltip(const QString& tooltip);

  const QIcon& icon() const { return icon_; }
  const QString& tooltip() const { return tooltip_; }
  // Shows the menu where the pointer is (a host's click on an item that is a menu).
  void popup_menu();

 signals:
  void icon_changed();
  void tooltip_changed();

 private:
  QMenu* menu_;
  QIcon icon_;
  QString tooltip_;
  QString service_;
  StatusNotifierMenu* exported_menu_ = nullptr;
  bool registered_ = false;
};

// Calls `on_host` (main thread) whenever a StatusNotifierItem host may have appeared: the
// session's watcher starts, or a host joins a watcher that had none. Lives as long as `parent`.
void watch_for_status_notifier_host(QObject* parent, std::function<void()> on_host);

}  // namespace tolvane::desktop
