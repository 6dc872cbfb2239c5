/*
 * Shows an icon with a menu in the desktop's notification area over the session bus, by the
 * StatusNotifierItem and DBusMenu protocols. `StatusNotifierItem` holds the icon and tooltip, and
 * its adaptor reads them when a host asks. `StatusNotifierMenu` numbers the actions of a `QMenu`
 * and turns them into layouts, which `MenuAdaptor` offers on the bus. Changes travel out as
 * signals that make the host read again; clicks come back by number and trigger the action. `show`
 * publishes both objects and registers with the watcher, while `HostWatch` reports a watcher or
 * host that appears later.
 */
#include "shell/status_notifier_item.hpp"

#include <QAction>
#include <QActionGroup>
#include <QBuffer>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include "tolvane/util/log.hpp"

namespace tolvane::desktop::sni {

// An image as StatusNotifierItem carries it: ARGB32 pixels in network byte order.
struct Image {
  int width = 0;
  int height = 0;
  // Four bytes per pixel, rows joined without padding: 22 by 22 pixels take 1936 bytes.
  QByteArray pixels;
};
using Images = QList<Image>;

// The order of the fields is their order on the bus: icon name, images, title, text.
struct ToolTip {
  QString icon_name;
  Images images;
  QString title;
  QString text;
};

// DBusMenu's layout: an item, its properties and its children, each in a variant.
struct Layout {
  int id = 0;
  QVariantMap properties;
  QList<Layout> children;
};

// One entry of the answer to `GetGroupProperties`: an item's number with the properties found for
// it.
struct ItemProperties {
  int id = 0;
  QVariantMap properties;
};
using ItemPropertiesList = QList<ItemProperties>;

// Names without values, the form in which DBusMenu lists properties that went back to their
// defaults.
struct ItemKeys {
  int id = 0;
  QStringList names;
};
using ItemKeysList = QList<ItemKeys>;

// One entry of `EventGroup`, with the same four values that `Event` takes as separate arguments.
struct MenuEvent {
  int id = 0;
  QString event_id;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

}  // namespace tolvane::desktop::sni

// These declarations must stand outside the namespaces and ahead of the first code that puts one
// of the types in a `QVariant`.
Q_DECLARE_METATYPE(tolvane::desktop::sni::Image)
Q_DECLARE_METATYPE(tolvane::desktop::sni::ToolTip)
Q_DECLARE_METATYPE(tolvane::desktop::sni::Layout)
Q_DECLARE_METATYPE(tolvane::desktop::sni::ItemProperties)
Q_DECLARE_METATYPE(tolvane::desktop::sni::ItemKeys)
Q_DECLARE_METATYPE(tolvane::desktop::sni::MenuEvent)

namespace tolvane::desktop::sni {

// For each type below, writing and reading must go through the same fields in the same order: the
// D-Bus signature comes from the writing operator, and a host rejects or misreads anything else.
QDBusArgument& operator<<(QDBusArgument& arg, const Image& image) {
  arg.beginStructure();
  arg << image.width << image.height << image.pixels;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, Image& image) {
  arg.beginStructure();
  arg >> image.width >> image.height >> image.pixels;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ToolTip& tip) {
  arg.beginStructure();
  arg << tip.icon_name << tip.images << tip.title << tip.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ToolTip& tip) {
  arg.beginStructure();
  arg >> tip.icon_name >> tip.images >> tip.title >> tip.text;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const Layout& layout) {
  arg.beginStructure();
  arg << layout.id << layout.properties;
  // The element type is named because an empty list cannot show it: an item without children must
  // still have the signature (ia{sv}av).
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  // The variant ends the recursion in the type: a D-Bus signature has a fixed length and cannot
  // contain itself.
  for (const Layout& child : layout.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, Layout& layout) {
  arg.beginStructure();
  arg >> layout.id >> layout.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // Unpacks the variant and comes back to this operator for the child, down to the items that
    // have no children.
    layout.children.append(qdbus_cast<Layout>(child.variant()));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ItemProperties& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ItemProperties& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const ItemKeys& item) {
  arg.beginStructure();
  arg << item.id << item.names;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ItemKeys& item) {
  arg.beginStructure();
  arg >> item.id >> item.names;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& event) {
  arg.beginStructure();
  arg << event.id << event.event_id << event.data << event.timestamp;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& event) {
  arg.beginStructure();
  arg >> event.id >> event.event_id >> event.data >> event.timestamp;
  arg.endStructure();
  return arg;
}

void register_types() {
  // The static value makes the registration run once, however many items are built. Elements come
  // before their lists, and `Images` before `ToolTip` which contains it, since Qt works out a
  // signature from those already registered.
  static const bool done = [] {
    qDBusRegisterMetaType<Image>();
    qDBusRegisterMetaType<Images>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<Layout>();
    qDBusRegisterMetaType<ItemProperties>();
    qDBusRegisterMetaType<ItemPropertiesList>();
    qDBusRegisterMetaType<ItemKeys>();
    qDBusRegisterMetaType<ItemKeysList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEventList>();
    return true;
  }();
  (void)done;
}

// The watcher uses this one name both for its service and for its interface, hence its double use
// in the calls below.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
// The item's Menu property announces this path, so the menu object must be registered under the
// same one.
const QString kMenuPath = QStringLiteral("/MenuBar");

Images images_of(const QIcon& icon) {
  QList<QSize> sizes = icon.availableSizes();
  // An icon that lists no sizes, as one drawn on demand may do, is rendered at 22 and 44 pixels.
  if (sizes.isEmpty()) sizes = {QSize(22, 22), QSize(44, 44)};
  Images out;
  for (const QSize& size : sizes) {
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    // Measured on the image rather than taken from `size`: the icon may give a pixmap of other
    // dimensions than asked.
    Image entry{image.width(), image.height(), {}};
    entry.pixels.reserve(image.width() * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        QRgb p = line[x];
        // Writing the channels one by one gives the same order on any processor: a pixel
        // 0x80FF0000 becomes the bytes 80 FF 00 00.
        entry.pixels.append(static_cast<char>(qAlpha(p)));
        entry.pixels.append(static_cast<char>(qRed(p)));
        entry.pixels.append(static_cast<char>(qGreen(p)));
        entry.pixels.append(static_cast<char>(qBlue(p)));
      }
    }
    out.append(std::move(entry));
  }
  return out;
}

// Qt marks a shortcut letter with "&" ("&&" for the character); DBusMenu with "_" ("__").
QString menu_label(const QString& text) {
  // For example "&Quitter" becomes "_Quitter", and "A && B_1" becomes "A & B__1".
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    if (c == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        ++i;
      } else {
        out += QLatin1Char('_');
      }
    } else if (c == QLatin1Char('_')) {
      out += QStringLiteral("__");
    } else {
      out += c;
    }
  }
  return out;
}

// Answers the host's property reads from the current state of the item and keeps no copy, so a
// change needs only a signal that tells the host to read again. As a child of the item it is
// exported along with it.
class ItemAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconThemePath READ no_text)
  Q_PROPERTY(QString IconName READ no_text)
  Q_PROPERTY(tolvane::desktop::sni::Images IconPixmap READ icon_pixmap)
  Q_PROPERTY(QString OverlayIconName READ no_text)
  Q_PROPERTY(tolvane::desktop::sni::Images OverlayIconPixmap READ no_images)
  Q_PROPERTY(QString AttentionIconName READ no_text)
  Q_PROPERTY(tolvane::desktop::sni::Images AttentionIconPixmap READ no_images)
  Q_PROPERTY(QString AttentionMovieName READ no_text)
  Q_PROPERTY(tolvane::desktop::sni::ToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  ItemAdaptor(QObject* host, StatusNotifierItem* item) : QDBusAbstractAdaptor(host), item_(item) {
    // Qt would relay only signals of the same name and arguments; the item's are named otherwise,
    // and its constructor connects them by hand.
    setAutoRelaySignals(false);
  }

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("tolvane"); }
  QString title() const { return QStringLiteral("Tolvane"); }
  QString status() const { return QStringLiteral("Active"); }
  int window_id() const { return 0; }
  // With no icon name to look up in a theme, the host is left with the pixels of IconPixmap.
  QString no_text() const { return {}; }
  Images icon_pixmap() const { return images_of(item_->icon()); }
  Images no_images() const { return {}; }
  // As Qt's own tray icon does: the whole tooltip is the title.
  ToolTip tool_tip() const { return ToolTip{{}, {}, item_->tooltip(), {}}; }
  // Tells the host that a plain click should open the menu as well, since the item has no action
  // of its own.
  bool item_is_menu() const { return true; }
  QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

 public slots:
  // Serves hosts that pass the click on instead of drawing the exported menu; the coordinates are
  // ignored because the menu opens at the pointer.
  void ContextMenu(int, int) { item_->popup_menu(); }
  void Activate(int, int) { item_->popup_menu(); }
  // Does nothing, but must exist: a host that calls it gets a normal reply instead of an unknown
  // method error.
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
};

}  // namespace tolvane::desktop::sni

namespace tolvane::desktop {

// The menu over DBusMenu: item 0 is the menu itself; every action gets a number of its own the
// first time a host sees it, kept for the life of the action.
class StatusNotifierMenu final : public QObject {
  Q_OBJECT
 public:
  explicit StatusNotifierMenu(QMenu* menu, QObject* parent) : QObject(parent), menu_(menu) {
    watch(menu);
    changed_.setSingleShot(true);
    // A delay of zero waits for the event loop, so a burst of changes gives one signal: ten
    // actions added in a row raise the revision from 1 to 2, not to 11.
    changed_.setInterval(0);
    // Raised before the signal, so the number sent is the one `GetLayout` returns afterwards.
    connect(&changed_, &QTimer::timeout, this, [this] { emit layout_changed(++revision_); });
  }

  uint revision() const { return revision_; }

  // Builds the item and, as far as `depth` allows, what lies under it. 0 gives the item alone, 1
  // adds its direct children, and -1 gives the whole tree, since counting down from it does not
  // reach 0. An unknown number gives an item without properties or children.
  sni::Layout layout(int id, int depth, const QStringList& names) {
    QAction* action = id == 0 ? nullptr : action_of(id);
    QMenu* menu = menu_of(id);
    // The root has no action to describe, so its single property is fixed and `names` does not
    // filter it.
    sni::Layout out{id, id == 0 ? QVariantMap{{QStringLiteral("children-display"), QStringLiteral("submenu")}}
                           : properties(action, names),
               {}};
    if (menu == nullptr || depth == 0) return out;
    // A submenu is watched from the first time its content is given out; until then no host has
    // anything outdated.
    watch(menu);
    for (QAction* child : menu->actions()) out.children.append(layout(id_of(child), depth - 1, names));
    return out;
  }

  // Describes an action in DBusMenu's terms. Only what differs from the protocol's default needs
  // sending, which is why "visible" appears just for hidden actions and a separator carries no
  // label.
  QVariantMap properties(QAction* action, const QStringList& names) {
    QVariantMap all;
    if (action == nullptr) return all;
    if (!action->isVisible()) all.insert(QStringLiteral("visible"), false);
    if (action->isSeparator()) {
      all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
      all.insert(QStringLiteral("label"), sni::menu_label(action->text()));
      all.insert(QStringLiteral("enabled"), action->isEnabled());
      if (action->isCheckable()) {
        // An exclusive group lets one action be checked at a time, which hosts draw as a radio
        // button.
        all.insert(QStringLiteral("toggle-type"),
                   action->actionGroup() && action->actionGroup()->isExclusive() ? QStringLiteral("radio")
                                                                                 : QStringLiteral("checkmark"));
        all.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
      }
      if (action->menu() != nullptr) all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
      if (!action->icon().isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        action->icon().pixmap(QSize(16, 16)).save(&buffer, "PNG");
        all.insert(QStringLiteral("icon-data"), png);
      }
    }
    // No names means every property; otherwise those the action lacks are left out without an
    // error.
    if (names.isEmpty()) return all;
    QVariantMap wanted;
    for (const QString& name : names) {
      if (all.contains(name)) wanted.insert(name, all.value(name));
    }
    return wanted;
  }

  // Gives null for an unknown number, for 0, which is the root's, and for an action that has been
  // deleted.
  QAction* action_of(int id) const { return actions_.value(id).data(); }
  QMenu* menu_of(int id) const {
    if (id == 0) return menu_.data();
    QAction* action = action_of(id);
    return action ? action->menu() : nullptr;
  }

 signals:
  void layout_changed(uint revision);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ActionAdded:
      case QEvent::ActionRemoved:
      case QEvent::ActionChanged:
        // Starting the timer again while it waits only puts it off, so the changes of one burst
        // share a single timeout.
        changed_.start();
        break;
      default:
        break;
    }
    // The event is only observed: the base class lets it through, and the menu handles it as
    // usual.
    return QObject::eventFilter(watched, event);
  }

 private:
  // Gives the action's number, creating it on first sight. Numbers only grow and are not given
  // again, so a late click on a removed item cannot reach another one.
  int id_of(QAction* action) {
    auto found = ids_.constFind(action);
    if (found != ids_.constEnd()) return *found;
    int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    // Without this, a new action allocated at the same address would inherit the old number. The
    // pointer serves only as a key here, as the action is already being destroyed.
    connect(action, &QObject::destroyed, this, [this, action, id] {
      ids_.remove(action);
      actions_.remove(id);
    });
    return id;
  }

  void watch(QMenu* menu) {
    if (menu != nullptr && !watched_.contains(menu)) {
      watched_.append(menu);
      menu->installEventFilter(this);
    }
  }

  // Not owned: if the menu is deleted first, this turns null and the layout becomes a root without
  // children.
  QPointer<QMenu> menu_;
  QHash<QAction*, int> ids_;
  QHash<int, QPointer<QAction>> actions_;
  // The pointers turn null with their menus, so a new menu at a reused address is not taken for
  // one already watched.
  QList<QPointer<QMenu>> watched_;
  // Starts at 1 because 0 stands for the menu itself.
  int next_id_ = 1;
  uint revision_ = 1;
  QTimer changed_;
};

namespace sni {

// Translates DBusMenu calls into calls on `StatusNotifierMenu`, which owns it as a child and holds
// the numbers and the revision.
class MenuAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

 public:
  explicit MenuAdaptor(StatusNotifierMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
    setAutoRelaySignals(false);
    // Parent 0 asks the host to read the whole tree again, since the menu does not record which
    // submenu changed.
    connect(menu, &StatusNotifierMenu::layout_changed, this, [this](uint revision) { emit LayoutUpdated(revision, 0); });
  }

  uint version() const { return 3; }
  QString text_direction() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList icon_theme_path() const { return {}; }

 public slots:
  // Qt sends the returned value first and the reference argument after it, which gives the
  // protocol's order: revision, then layout.
  uint GetLayout(int parent, int depth, const QStringList& names, tolvane::desktop::sni::Layout& layout) {
    layout = menu_->layout(parent, depth, names);
    return menu_->revision();
  }
  tolvane::desktop::sni::ItemPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList& names) {
    ItemPropertiesList out;
    for (int id : ids) {
      // Numbers without an action are skipped, so the answer may be shorter than the request.
      if (QAction* action = menu_->action_of(id)) out.append(ItemProperties{id, menu_->properties(action, names)});
    }
    return out;
  }
  QDBusVariant GetProperty(int id, const QString& name) {
    return QDBusVariant(menu_->properties(menu_->action_of(id), {name}).value(name));
  }
  void Event(int id, const QString& event, const QDBusVariant&, uint) {
    if (event == QStringLiteral("clicked")) {
      // After the reply has left: the quit item may end the program.
      QPointer<QAction> action = menu_->action_of(id);
      // The host may act on an outdated layout, so the state is checked again here. The pointer is
      // tested a second time when the queued call runs, as the action may be deleted in between.
      if (action && action->isEnabled() && !action->isSeparator()) {
        QMetaObject::invokeMethod(
            action.data(), [action] {
              if (action) action->trigger();
            },
            Qt::QueuedConnection);
      }
    } else if (event == QStringLiteral("opened")) {
      if (QMenu* menu = menu_->menu_of(id)) emit menu->aboutToShow();
    }
  }
  // Handles the events in order and returns the numbers it does not know. With 5 known and 99 not,
  // events for 0, 5 and 99 return only 99: the root has no action but is accepted.
  QList<int> EventGroup(const tolvane::desktop::sni::MenuEventList& events) {
    QList<int> unknown;
    for (const MenuEvent& e : events) {
      if (e.id != 0 && menu_->action_of(e.id) == nullptr) {
        unknown.append(e.id);
        continue;
      }
      Event(e.id, e.event_id, e.data, e.timestamp);
    }
    return unknown;
  }
  bool AboutToShow(int id) {
    // The host draws the menu, so the `QMenu` itself does not open; sending its signal by hand
    // lets the code connected to it bring the items up to date.
    if (QMenu* menu = menu_->menu_of(id)) emit menu->aboutToShow();
    // False asks for no immediate reread: if the signal changed the items, the timer announces a
    // new layout.
    return false;
  }
  // The returned list, of menus to read again, stays empty for the same reason as in
  // `AboutToShow`; numbers that have no menu, plain items included, go to `unknown`.
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& unknown) {
    for (int id : ids) {
      if (menu_->menu_of(id) == nullptr) unknown.append(id);
      else AboutToShow(id);
    }
    return {};
  }

 signals:
  void ItemsPropertiesUpdated(const tolvane::desktop::sni::ItemPropertiesList& updated,
                              const tolvane::desktop::sni::ItemKeysList& removed);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  StatusNotifierMenu* menu_;
};

}  // namespace sni

StatusNotifierItem::StatusNotifierItem(QMenu* menu, const QIcon& icon, const QString& tooltip, QObject* parent)
    : QObject(parent), menu_(menu), icon_(icon), tooltip_(tooltip) {
  // Must come before the objects are exported, or Qt could not send their images, tooltips and
  // layouts.
  sni::register_types();
  auto* adaptor = new sni::ItemAdaptor(this, this);
  connect(this, &StatusNotifierItem::icon_changed, adaptor, &sni::ItemAdaptor::NewIcon);
  connect(this, &StatusNotifierItem::tooltip_changed, adaptor, &sni::ItemAdaptor::NewToolTip);
  exported_menu_ = new StatusNotifierMenu(menu, this);
  new sni::MenuAdaptor(exported_menu_);
  static int count = 0;
  // The process number and a counter make the name unique on the bus, for instance
  // "org.kde.StatusNotifierItem-4211-1" for the first item of process 4211.
  service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
}

StatusNotifierItem::~StatusNotifierItem() {
  // Nothing was published if `show` was not called or failed, so there is nothing to withdraw.
  if (!registered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(sni::kItemPath);
  bus.unregisterObject(sni::kMenuPath);
  bus.unregisterService(service_);
}

// May be called again: the objects are published once, but the watcher is told each time, so one
// that has restarted learns of the item. True means that the request was sent, not that an icon is
// visible.
bool StatusNotifierItem::show() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!registered_) {
    if (!bus.registerObject(sni::kItemPath, this, QDBusConnection::ExportAdaptors) ||
        !bus.registerObject(sni::kMenuPath, exported_menu_, QDBusConnection::ExportAdaptors)) {
      logger("desktop")->warn("icône de la zone de notification non publiée sur le bus de session");
      return false;
    }
    // A name of its own, as the protocol asks; without it the watcher takes the sender's.
    if (!bus.registerService(service_)) service_ = bus.baseService();
    registered_ = true;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(sni::kWatcherService, sni::kWatcherPath, sni::kWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  // Never waited for on the main thread: a failure is only logged.
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
  // The reply arrives through the event loop, or as an error after 5 seconds; the item owns the
  // pending call, so the handler does not outlive it.
  connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* done) {
    if (done->isError()) {
      logger("desktop")->warn("la zone de notification a refusé l'icône : {}", done->error().message().toStdString());
    }
    done->deleteLater();
  });
  return true;
}

void StatusNotifierItem::set_icon(const QIcon& icon) {
  icon_ = icon;
  // Sent even for an identical icon, as `QIcon` offers no comparison; each call makes the hosts
  // fetch the pixels again.
  emit icon_changed();
}

void StatusNotifierItem::set_tooltip(const QString& tooltip) {
  // An unchanged text sends no signal, which spares the hosts a useless read.
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  emit tooltip_changed();
}

void StatusNotifierItem::popup_menu() {
  // `popup` returns at once, so the host's call gets its reply without waiting for the menu to
  // close.
  if (menu_ != nullptr) menu_->popup(QCursor::pos());
}

namespace sni {

// Calls back on two events: the watcher service appears on the bus, or the watcher announces a
// host. One desktop start can cause both, so the callback must bear being called several times.
class HostWatch final : public QObject {
  Q_OBJECT
 public:
  HostWatch(QObject* parent, std::function<void()> on_host) : QObject(parent), on_host_(std::move(on_host)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Reports only later registrations: a watcher that already runs does not cause a call.
    auto* watch = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watch, &QDBusServiceWatcher::serviceRegistered, this, &HostWatch::host_registered);
    // A signal from another process is connected by name, so `host_registered` must remain a
    // declared slot.
    bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(host_registered()));
  }

 public slots:
  void host_registered() { on_host_(); }

 private:
  std::function<void()> on_host_;
};

}  // namespace sni

void watch_for_status_notifier_host(QObject* parent, std::function<void()> on_host) {
  // Without a session bus no watch is made and the callback is not called.
  if (!QDBusConnection::sessionBus().isConnected()) return;
  // The parent owns the watch, which ends when the parent is destroyed.
  new sni::HostWatch(parent, std::move(on_host));
}

}  // namespace tolvane::desktop

#include "status_notifier_item.moc"
