/*
 * Serves the embedded pages to the web engine. Once a profile has the handler, the engine calls
 * requestStarted for each request on the scheme, and the job either fails or gets a reply from the
 * context's assets. The handler keeps only a reference to the context, which must therefore
 * outlive the profile.
 */
#include "shell/page_scheme.hpp"

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "pages/page_server.hpp"
#include "tolvane/util/error.hpp"
#include "tolvane/util/exception_text.hpp"
#include "tolvane/util/log.hpp"

namespace tolvane::desktop {

namespace {

QByteArray scheme_name() { return QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())); }

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(scheme_name());
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(const AppContext& context, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), context_(context) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QString::fromStdString(context_.page_host)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Stays empty when serve_file throws: the error is logged and the page gets "not found", so no
  // exception leaves the callback.
  std::optional<ServedFile> file;
  try {
    file = serve_file(context_.assets, context_.csp, url.path().toStdString());
  } catch (const std::exception& e) {
    logger("desktop")->error("page {} : {}", url.path().toStdString(), exception_text(e));
  }
  if (!file) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The engine reads the buffer after this function returns, so the job owns it, and the buffer
  // holds its own copy of the body.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(file->body.data(), static_cast<qsizetype>(file->body.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(file->mime + "; charset=utf-8"), buffer);
}

void install_page_scheme(QWebEngineProfile* profile, const AppContext& context) {
  if (profile->urlSchemeHandler(scheme_name())) return;
  profile->installUrlSchemeHandler(scheme_name(), new PageSchemeHandler(context, profile));
}

}  // namespace tolvane::desktop
