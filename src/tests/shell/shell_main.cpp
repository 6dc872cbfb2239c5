// The shell's pieces with a real web engine in the test's virtual display: the program's own
// page scheme is registered before the application exists, as the program does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineUrlScheme>

#include "core/commands/permissions.hpp"

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme(QByteArray(tolvane::desktop::kPageScheme.data(),
                                        static_cast<qsizetype>(tolvane::desktop::kPageScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
