// The Linux facilities against the real session services of the test's desktop session
// (support/session-run): the Secret Service of a keyring daemon started here, and the GIO
// metadata service.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux_credentials.hpp"
#include "platform/linux_folder_icon.hpp"
#include "desktop_support.hpp"
#include "keyring_support.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::start_keyring;
using testing::TempDir;

// Runs the password store and the folder icon against the desktop's own services and reads the
// results back. The password test first starts a keyring in a temporary home, then takes one store
// through missing, stored, replaced, deleted and empty passwords, each step relying on the state
// left by the one before. The icon tests set an icon on a folder, then query GIO directly through
// custom_icon, so the check does not depend on the code under test.
TEST(SecretService, APasswordIsStoredReadBackAndDeleted) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  TempDir home;
  ASSERT_TRUE(start_keyring(home.path()));
  auto store = make_secret_service_store();
  const std::string server = "https://tolvane.example";

  auto missing = store->get_password(server, "marie");
  ASSERT_TRUE(missing) << missing.error().render_full();
  EXPECT_EQ(*missing, std::nullopt);

  // Asked before the first write so that "false" is a known answer: a store that kept it would
  // fail the same question after set_password.
  EXPECT_EQ(store->has_password(server, "marie").value(), false);
  ASSERT_TRUE(store->set_password(server, "marie", "mot de passe é"));
  EXPECT_EQ(store->has_password(server, "marie").value(), true);  // the change dropped what was known
  ASSERT_TRUE(store->set_password(server, "Marie", "autre"));  // another login: another item
  EXPECT_EQ(store->get_password(server, "marie").value(), "mot de passe é");
  EXPECT_EQ(store->get_password(server, "Marie").value(), "autre");
  // The server is matched as exact text: one trailing slash makes it another key, with no
  // password.
  EXPECT_EQ(store->get_password(server + "/", "marie").value(), std::nullopt);

  ASSERT_TRUE(store->set_password(server, "marie", "remplacé"));
  EXPECT_EQ(store->get_password(server, "marie").value(), "remplacé");

  ASSERT_TRUE(store->delete_password(server, "marie"));
  EXPECT_EQ(store->get_password(server, "marie").value(), std::nullopt);
  EXPECT_EQ(store->has_password(server, "marie").value(), false);
  ASSERT_TRUE(store->set_password(server, "marie", ""));
  EXPECT_EQ(store->has_password(server, "marie").value(), false);  // an empty password is none
  ASSERT_TRUE(store->delete_password(server, "marie"));
  EXPECT_EQ(store->get_password(server, "Marie").value(), "autre");
  EXPECT_TRUE(store->delete_password(server, "marie"));  // nothing left: no error

  // From another thread as well: every job runs on the store's own.
  std::optional<std::string> seen;
  // The join comes before seen is read, so the two threads do not touch it at the same time.
  std::thread([&] { seen = store->get_password(server, "Marie").value(); }).join();
  EXPECT_EQ(seen, "autre");
}

// Gives nullopt both when the query fails and when the attribute is not set, so a caller cannot
// tell the two apart.
std::optional<std::string> custom_icon(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(file, "metadata::custom-icon", G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
  g_object_unref(file);
  if (!info) return std::nullopt;
  const char* value = g_file_info_get_attribute_string(info, "metadata::custom-icon");
  // The string belongs to info, so it is copied before info is released.
  std::optional<std::string> out = value ? std::optional<std::string>(value) : std::nullopt;
  g_object_unref(info);
  return out;
}

TEST(FolderIcon, TheFolderPointsAtTheProgramImageAndNothingIsWrittenInIt) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "pas de bus de session";
  TempDir dir;
  fs::create_directories(dir.path() / "Tolvane");
  fs::path image = dir.path() / "data/tolvane/folder-icon.png";
  // The bytes need not be a real image, as they are only compared. The folder data/tolvane does
  // not exist yet: set_icon has to create it along with the file.
  auto icon = make_gio_folder_icon("\x89PNG image", image);

  ASSERT_TRUE(icon->set_icon(dir.path() / "Tolvane"));
  EXPECT_EQ(read_text(image), "\x89PNG image");
  // GLib allocates this string, hence the g_free once it has been compared.
  gchar* uri = g_filename_to_uri(image.c_str(), nullptr, nullptr);
  EXPECT_EQ(custom_icon(dir.path() / "Tolvane"), std::string(uri));
  g_free(uri);
  EXPECT_TRUE(fs::is_empty(dir.path() / "Tolvane"));

  // A link is given the icon itself; the folder it points to is left alone.
  fs::create_directories(dir.path() / "ailleurs");
  fs::create_directory_symlink(dir.path() / "ailleurs", dir.path() / "lien");
  ASSERT_TRUE(icon->set_icon(dir.path() / "lien"));
  EXPECT_EQ(custom_icon(dir.path() / "ailleurs"), std::nullopt);

  // This folder was never created, so setting its icon must be reported as a failure.
  EXPECT_FALSE(icon->set_icon(dir.path() / "disparu"));
}

// Empty image bytes turn set_icon into a success that writes no file. No session bus is required
// here, unlike in the test above.
TEST(FolderIcon, WithoutAnImageNothingIsSet) {
  TempDir dir;
  auto icon = make_gio_folder_icon("", dir.path() / "image.png");
  EXPECT_TRUE(icon->set_icon(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "image.png"));
}

}  // namespace
}  // namespace tolvane::desktop
