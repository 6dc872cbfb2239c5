#pragma once
// The explorer window "web": the server's own pages in a web view of their own, 1200×800 and at
// least 720×480. Its web profile is private and kept in memory only, so destroying the window
// forgets the session it was signed in with. Closing it only hides it.
#include <functional>
#include <memory>

#include <QWebEngineView>

#include "core/shell.hpp"

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace tolvane::desktop {

inline constexpr int kExplorerWidth = 1200;
inline constexpr int kExplorerHeight = 800;
inline constexpr int kExplorerMinWidth = 720;
inline constexpr int kExplorerMinHeight = 480;

class ExplorerWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  // `download_done` runs on the main thread after each download that succeeded.
  ExplorerWindow(ExplorerWindowSpec spec, std::function<void()> download_done);
  ~ExplorerWindow() override;

  // Loads the hand-off address; once, after the bridge is attached.
  void open();
  void show_and_focus(bool restore);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void on_download(QWebEngineDownloadRequest* download);

  ExplorerWindowSpec spec_;
  std::function<void()> download_done_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
};

// The program's palette for a theme: "dark", "light", anything else the one it started with.
void apply_palette(const std::string& theme);

}  // namespace tolvane::desktop
