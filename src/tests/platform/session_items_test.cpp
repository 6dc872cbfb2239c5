// Start at login as an XDG autostart entry, and the file-manager extension's probe, in a home of
// the test's own.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "desktop_support.hpp"
#include "platform/linux_session_items.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Checks the login item by reading the desktop entry it writes, and the extension probe by
// creating the file it looks for. Each test points HOME and XDG_CONFIG_HOME, or the module path,
// into a temporary folder, so the user's own autostart folder is not touched. The table pairs a
// program path with the Exec line expected for it, and each case goes through enable, enable
// again, disable and disable again.
struct LoginItemCase {
  const char* program;
  const char* exec;
};

TEST(XdgLoginItem, AnEntryInTheAutostartFolderStartsTheProgramInTheBackground) {
  const LoginItemCase cases[] = {
      {"/usr/bin/tolvane-desktop", "Exec=/usr/bin/tolvane-desktop --background"},
      {"/opt/Mes Programmes/tolvane", R"(Exec="/opt/Mes Programmes/tolvane" --background)"},
      {"/opt/a\"b$c/100%", R"(Exec="/opt/a\\"b\\$c/100%%" --background)"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // With no XDG_CONFIG_HOME the entry is expected under .config in HOME; the next test sets the
    // variable and expects it there.
    ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    auto item = make_xdg_login_item(c.program);
    // The star takes the bool out of the result; without it the test would ask whether the query
    // succeeded.
    EXPECT_FALSE(*item->is_enabled());
    ASSERT_TRUE(item->enable());
    fs::path entry = home.path() / ".config/autostart/tolvane-desktop.desktop";
    std::string text = testing::read_text(entry);
    // The newline pins the end of the line. In the third case the quote and the dollar each get
    // two backslashes, and % is doubled because a single one starts a field code in Exec.
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << text;
    // TryExec holds the plain path, without the quotes or the doubled % of Exec.
    EXPECT_NE(text.find(std::string("TryExec=") + c.program + "\n"), std::string::npos) << text;
    EXPECT_TRUE(*item->is_enabled());
    ASSERT_TRUE(item->enable());  // again: the same entry
    EXPECT_EQ(testing::read_text(entry), text);
    ASSERT_TRUE(item->disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(*item->is_enabled());
    EXPECT_TRUE(item->disable());  // nothing to remove is no failure
  }
}

TEST(XdgLoginItem, TheEntryIsValidAndAnEntryTheUserTurnedOffCountsAsOff) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "conf").c_str());
  auto item = make_xdg_login_item("/opt/Mes Programmes/tolvane");
  ASSERT_TRUE(item->enable());
  fs::path entry = home.path() / "conf/autostart/tolvane-desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));
  QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  // The validator is optional: where it is not installed, this check is passed over and the rest
  // still runs.
  if (!validate.isEmpty()) {
    QProcess check;
    check.start(validate, {QString::fromStdString(entry.string())});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
  }
  // Appending works as long as the entry's main group is the last in the file, since a key belongs
  // to the group above it.
  testing::write_text(entry, testing::read_text(entry) + "Hidden=true\n");
  EXPECT_FALSE(*item->is_enabled());
}

TEST(ExtensionProbe, TheModuleWhereTheFileManagerLoadsItMeansInstalledElseUnknown) {
  TempDir dir;
  fs::path module = dir.path() / "libtolvane-nautilus.so";
  auto probe = make_extension_probe(module);
  EXPECT_EQ(probe->enabled(), std::nullopt);
  // The same probe changes its answer, so it looks at the file on each call; the content is no
  // real library, its presence is enough.
  testing::write_text(module, "ELF");
  EXPECT_EQ(probe->enabled(), true);
  EXPECT_EQ(installed_extension_module().filename(), "libtolvane-nautilus.so");
}

}  // namespace
}  // namespace tolvane::desktop
