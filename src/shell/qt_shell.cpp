#include "shell/qt_shell.hpp"

#include <cstdio>
#include <thread>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QWebEnginePage>

#include <spdlog/spdlog.h>

#include "shell/bridge.hpp"
#include "shell/explorer_window.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"

namespace tolvane::desktop {

namespace {

// Qt loads its image plugins (dlopen, then their own libraries) the first time it reads an
// image whose format it must guess: the style's first icon, in the menu bar built at start,
// would do it on the main thread. A worker asks first, with an image of no known format, which
// makes every plugin load.
void load_image_plugins() {
  std::thread([] {
    QByteArray nothing("tolvane");
    QBuffer device(&nothing);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    (void)reader.format();
  }).detach();
}

}  // namespace

QtShell::QtShell() { load_image_plugins(); }
QtShell::~QtShell() = default;

void QtShell::create_windows(const AppContext& context) { main_window_ = std::make_unique<MainWindow>(context); }

void QtShell::show_main_window() {
  post([this] {
    if (main_window_) main_window_->show_and_focus();
  });
}

void QtShell::emit_event(std::string_view name, std::string payload_json) {
  post([name = std::string(name), payload = std::move(payload_json)] { send_event_to_pages(name, payload); });
}

void QtShell::build_explorer(ExplorerWindowSpec spec) {
  if (explorer_wanted_.exchange(true)) {
    show_explorer(true);
    return;
  }
  post([this, spec = std::move(spec)]() mutable {
    explorer_ = std::make_unique<ExplorerWindow>(std::move(spec), [this] {
      if (download_done_) download_done_();
    });
    if (explorer_built_) explorer_built_(*explorer_);
    explorer_->open();
    explorer_->show_and_focus(true);
  });
}

void QtShell::show_explorer(bool restore) {
  post([this, restore] {
    if (explorer_) explorer_->show_and_focus(restore);
  });
}

void QtShell::explorer_script(std::string script) {
  post([this, script = std::move(script)] {
    if (explorer_) explorer_->page()->runJavaScript(QString::fromStdString(script));
  });
}

void QtShell::close_explorer() {
  explorer_wanted_ = false;
  post([this] { explorer_.reset(); });
}

void QtShell::set_appearance(std::string theme) {
  post([theme = std::move(theme)] { apply_palette(theme); });
}

void QtShell::post(std::function<void()> f) {
  QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
}

void QtShell::quit(int status) {
  post([status] { exit_now(status); });
}

void QtShell::set_tray_tooltip(std::string text) {
  // Qt tells the panel of every tooltip set, even an unchanged one.
  tooltip_.set(std::move(text), [this](std::string latest) {
    post([latest = std::move(latest)] { set_main_tray_tooltip(latest); });
  });
}

void QtShell::tray_kind_changed() {
  post([] { poke_tray_animation(); });
}

void QtShell::show_tray_message(std::string title, std::string body) {
  post([title = std::move(title), body = std::move(body)] { show_main_tray_message(title, body); });
}

void exit_now(int status) {
  spdlog::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tolvane::desktop
