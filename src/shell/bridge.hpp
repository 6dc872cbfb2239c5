#pragma once
// The program's side of the pages' bridge: one QWebChannel object per window, knowing the
// window's label. Every request carries this run's key and goes through the permission check
// against the address of the window's main frame, then the dispatcher; each is answered once,
// on the reply signal. Events reach the pages that listen to them.
#include <set>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

class QWebEngineView;

namespace tolvane::desktop {

class App;

class PageBridge final : public QObject {
  Q_OBJECT
 public:
  PageBridge(App& app, QWebEngineView& view, QString label);

  const QString& label() const { return label_; }
  // Sends the event to the page when it listens to it. Main thread.
  void send_event(const QString& name, const QString& payload_json);

 public slots:
  void invoke(const QString& name, const QString& args_json, const QString& id, const QString& key);

 signals:
  // ok: `payload` is the JSON answer; otherwise the error text itself.
  void reply(const QString& id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload);

 private:
  bool builtin(const std::string& name, const std::string& args_json, const QString& id);
  void answer(std::uint64_t generation, const QString& id, bool ok, const QString& payload);

  App& app_;
  QWebEngineView& view_;
  QString label_;
  std::uint64_t generation_ = 0;  // one per page load: answers to an earlier page are dropped
  std::set<QString> listened_;
};

// Gives the view's page the bridge and its script, under the window's label. Call it once the
// view has its final page. Main thread.
void attach_bridge(App& app, QWebEngineView& view, const QString& label);
// Sends an event to every page that listens to it. Main thread.
void send_event_to_pages(std::string_view name, const std::string& payload_json);

}  // namespace tolvane::desktop
