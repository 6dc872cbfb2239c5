/*
 * Carries calls from a window's page to the core, and answers and events back, over a web channel.
 * attach_bridge injects a script holding this run's key; a call lands in invoke, which checks the
 * key, then the caller's permission, and only then parses the arguments and hands the request to
 * invoke_from_page. Answers are queued to the main thread and dropped when the page that asked has
 * been replaced. Events take the other way, from send_event_to_pages through the live bridges to
 * the pages that listen. The listened names, the load counter and the list of bridges have no
 * lock, so they belong to the main thread.
 */
#include "shell/bridge.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands/invocation.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

// The key of this run: only the script the program injects knows it.
const QString& bridge_key() {
  // Made once, at first use: 32 random bytes, filled as 8 words of 4, become 64 hex digits. Every
  // window and every later load share it, so invoke has a single value to compare with.
  static const QString key = [] {
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
  }();
  return key;
}

// Goes through the whole key even after a difference, so the time taken does not tell how many
// leading characters matched. The size check also keeps b[i] in range. "ab" against "ac" leaves
// diff at 1, hence false.
bool same_key(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  char16_t diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= a[i].unicode() ^ b[i].unicode();
  return diff == 0;
}

// A file that cannot be opened gives the same empty text as an empty one; bridge_script tests for
// that.
QString resource_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QString bridge_script() {
  QString script = resource_text(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString own = resource_text(QStringLiteral(":/bridge/bridge.js"));
  if (script.isEmpty() || own.isEmpty()) logger("desktop")->error("pont des pages : script introuvable dans le programme");
  own.replace(QStringLiteral("@BRIDGE_KEY@"), bridge_key());
  // Qt's library comes first so that its definitions exist when the program's own script runs. The
  // line break keeps a comment on the library's last line from swallowing what follows.
  return script + QStringLiteral("\n") + own;
}

// An entry turns null by itself when its window destroys the bridge, so windows need not
// unregister.
std::vector<QPointer<PageBridge>>& bridges() {
  static std::vector<QPointer<PageBridge>> all;
  return all;
}

// The parse reports bad text instead of throwing: {"a":1} becomes an object, while abc goes on as
// raw bytes.
Payload payload_of(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return RawBytes{text};
  return value;
}

}  // namespace

PageBridge::PageBridge(App& app, QWebEngineView& view, QString label)
    : QObject(&view), app_(app), view_(view), label_(std::move(label)) {
  // A new page load forgets what the previous one listened to and waited for.
  connect(view.page(), &QWebEnginePage::loadStarted, this, [this] {
    // A request made during load 4 and answered after a reload carries 4 while the counter says 5,
    // so answer drops it.
    ++generation_;
    listened_.clear();
  });
}

void PageBridge::send_event(const QString& name, const QString& payload_json) {
  if (listened_.contains(name)) emit event(name, payload_json);
}

void PageBridge::answer(std::uint64_t generation, const QString& id, bool ok, const QString& payload) {
  if (generation == generation_) emit reply(id, ok, payload);
}

// True means the request was answered here, false that nothing was sent. Arguments that do not
// parse are not an object, so a malformed "listen" ends as false.
bool PageBridge::builtin(const std::string& name, const std::string& args_json, const QString& id) {
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  auto ok = [&](const nlohmann::json& value) {
    answer(generation_, id, true, QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return true;
  };
  if (name == "plugin:event|listen") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return false;
    listened_.insert(QString::fromStdString(args["event"].get<std::string>()));
    return ok(listened_.size());
  }
  // listened_ holds names, not a count of listeners, so the name stays until the next load and
  // other listeners in the page keep getting the event.
  if (name == "plugin:event|unlisten") return ok(nullptr);
  if (name == "plugin:app|name") return ok("Tolvane");
  if (name == "plugin:app|version") return ok(std::string(kAppVersion));
  if (name == "plugin:app|identifier") return ok("io.haldor.tolvane.desktop");
  if (name == "plugin:app|supports_multiple_windows") return ok(true);
  if (name == "plugin:deep-link|get_current") return ok(nullptr);
  return false;
}

void PageBridge::invoke(const QString& name, const QString& args_json, const QString& id, const QString& key) {
  if (!same_key(key, bridge_key())) {
    // Never the arguments: a sign-in carries a password.
    logger("desktop")->warn("pont de la fenêtre {} : requête sans la clé de ce lancement, ignorée", label_.toStdString());
    // No reply at all, not even an error.
    return;
  }
  Request request;
  request.name = name.toStdString();
  // The address of the main frame, as it is now: scripts run in the main frame only.
  request.caller = Caller{label_.toStdString(), view_.page()->url().toString(QUrl::FullyEncoded).toStdString()};
  // The grant first: the arguments of a page that may call nothing are never read.
  if (auto refusal = acl_refusal(app_, request.name, request.caller)) {
    answer(generation_, id, false, QString::fromStdString(*refusal));
    return;
  }
  std::string args = args_json.toStdString();
  request.payload = payload_of(args);
  QPointer<PageBridge> self(this);
  // Copied now, since the answer may come after a new load has moved the counter.
  std::uint64_t generation = generation_;
  request.respond = [self, generation, id](CommandResult result) {
    bool ok = result.has_value();
    QString payload = QString::fromStdString(ok ? result->text() : result.error());
    // Back to the main thread, where the bridge lives; nothing when the window is gone.
    QMetaObject::invokeMethod(
        qApp,
        [self, generation, id, ok, payload] {
          if (self) self->answer(generation, id, ok, payload);
        },
        Qt::QueuedConnection);
  };
  // The callback borrows args, a local of this call, so it is valid only until invoke returns.
  invoke_from_page(app_, std::move(request), [this, &args, id](Request& r) { return builtin(r.name, args, id); });
}

void attach_bridge(App& app, QWebEngineView& view, const QString& label) {
  // The view owns the bridge and the bridge owns the channel, so both go with the window.
  auto* bridge = new PageBridge(app, view, label);
  auto* channel = new QWebChannel(bridge);
  channel->registerObject(QStringLiteral("tolvane"), bridge);
  QWebEnginePage* page = view.page();
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("tolvane-bridge"));
  // Runs before the page's own scripts, in the same script world as the channel, whose transport
  // object is visible only there.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(bridge_script());
  page->scripts().insert(script);
  bridges().emplace_back(bridge);
}

void send_event_to_pages(std::string_view name, const std::string& payload_json) {
  QString event = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QString payload = QString::fromStdString(payload_json);
  auto& all = bridges();
  // Bridges of closed windows must go first: the loop below uses each pointer unchecked.
  std::erase_if(all, [](const QPointer<PageBridge>& b) { return b.isNull(); });
  for (auto& bridge : all) bridge->send_event(event, payload);
}

}  // namespace tolvane::desktop
