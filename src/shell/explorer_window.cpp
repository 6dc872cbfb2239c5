#include "shell/explorer_window.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QPalette>
#include <QStyle>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "core/downloads.hpp"
#include "shell/page_dialogs.hpp"
#include "shell/single_instance.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// The explorer shows web pages only: its main frame never leaves for the program's own pages,
// local files or another program's scheme, whatever a page asks.
class ExplorerPage final : public ProgramDialogsPage {
 public:
  using ProgramDialogsPage::ProgramDialogsPage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    if (!main_frame) return true;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("blob")) {
      return true;
    }
    logger("desktop")->debug("explorateur : navigation vers une adresse « {} » refusée", scheme.toStdString());
    return false;
  }
};

// The web view's own download folder stays empty, so the name it proposes is the page's, never
// one it made unique against files already there (each download is then sent to its real place).
// It is a folder of the program's private one, the same at every start: the process ends without
// running destructors, so a temporary folder made at each start would be left behind.
std::optional<fs::path> proposal_folder() {
  auto dir = instance_dir();
  if (!dir) return std::nullopt;
  fs::path folder = *dir / "propositions";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return folder;
}

}  // namespace

ExplorerWindow::ExplorerWindow(ExplorerWindowSpec spec, std::function<void()> download_done)
    : spec_(std::move(spec)), download_done_(std::move(download_done)) {
  profile_ = new QWebEngineProfile(this);  // no storage name: in memory only
  if (auto folder = proposal_folder()) profile_->setDownloadPath(QString::fromStdString(folder->string()));
  page_ = new ExplorerPage(profile_, this);
  setPage(page_);

  QWebEngineScript theme;
  theme.setName(QStringLiteral("tolvane-theme"));
  theme.setSourceCode(QString::fromStdString(spec_.init_script));
  theme.setInjectionPoint(QWebEngineScript::DocumentCreation);
  theme.setWorldId(QWebEngineScript::MainWorld);
  theme.setRunsOnSubFrames(false);
  page_->scripts().insert(theme);

  connect(profile_, &QWebEngineProfile::downloadRequested, this, &ExplorerWindow::on_download);
  // For diagnosis the page's title (where the probe writes) shows in the title bar.
  if (std::getenv("TOLVANE_DIAG") != nullptr) {
    connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
      if (title.startsWith(QStringLiteral("diag "))) setWindowTitle(title);
    });
  }

  setWindowTitle(QStringLiteral("Explorateur — Tolvane"));
  resize(kExplorerWidth, kExplorerHeight);
  setMinimumSize(kExplorerMinWidth, kExplorerMinHeight);
}

void ExplorerWindow::open() { page_->setUrl(QUrl(QString::fromStdString(spec_.url))); }

ExplorerWindow::~ExplorerWindow() {
  // The page goes before the profile it was made with.
  delete page_;
  delete profile_;
}

void ExplorerWindow::show_and_focus(bool restore) {
  show();
  if (restore && isMinimized()) showNormal();
  raise();
  activateWindow();
}

void ExplorerWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

void ExplorerWindow::on_download(QWebEngineDownloadRequest* download) {
  fs::path proposed = download->downloadFileName().toStdString();
  std::string url_path = download->url().path(QUrl::FullyEncoded).toStdString();
  std::string name = download_file_name(proposed, url_path);
  std::error_code ec;
  fs::create_directories(spec_.download_dir, ec);
  fs::path target = reserve_download_path(spec_.download_dir, name);
  download->setDownloadDirectory(QString::fromStdString(target.parent_path().string()));
  download->setDownloadFileName(QString::fromStdString(target.filename().string()));
  connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, download, target] {
    if (!download->isFinished()) return;
    if (download->state() == QWebEngineDownloadRequest::DownloadCompleted) {
      if (download_done_) download_done_();
    } else {
      release_download_path(target);
    }
  });
  download->accept();
}

void apply_palette(const std::string& theme) {
  static const QPalette system = QApplication::palette();
  if (theme == "dark") {
    QPalette dark;
    const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xee, 0xee, 0xee);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::ToolTipBase, window);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, window);
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x99));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x77, 0x77, 0x77));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x77, 0x77, 0x77));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x77, 0x77, 0x77));
    QApplication::setPalette(dark);
  } else if (theme == "light") {
    QApplication::setPalette(QApplication::style()->standardPalette());
  } else {
    QApplication::setPalette(system);
  }
}

}  // namespace tolvane::desktop
