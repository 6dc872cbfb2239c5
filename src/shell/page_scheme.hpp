#pragma once
// The internal scheme on which the program serves its own pages (secure and local, so that
// remote pages cannot load them). Qt 6.4's scheme handler cannot send response headers: the
// security policy travels in a meta element that the serving code puts first in the page's head.
#include <QWebEngineUrlSchemeHandler>

#include "pages/app_context.hpp"

class QWebEngineProfile;

namespace tolvane::desktop {

// Declares the scheme to the web engine; must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(const AppContext& context, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AppContext& context_;
};

// Serves the pages in `profile` (once per profile).
void install_page_scheme(QWebEngineProfile* profile, const AppContext& context);

}  // namespace tolvane::desktop
