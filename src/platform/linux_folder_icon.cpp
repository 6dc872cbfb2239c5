// GIO's headers first: they name struct members "signals", which Qt's keyword would replace.
#include <gio/gio.h>

#include "platform/linux_folder_icon.hpp"

#include <cstdlib>
#include <mutex>

#include "core/folder.hpp"
#include "tolvane/util/file_io.hpp"

namespace tolvane::desktop {

namespace {

namespace fs = std::filesystem;

// The value stored under this key is the address of a picture, not the picture, so the image file
// has to stay where it is for as long as the icon is to show.
constexpr const char* kCustomIcon = "metadata::custom-icon";

class GioFolderIcon final : public FolderIcon {
 public:
  GioFolderIcon(std::string image, fs::path image_file) : image_(std::move(image)), image_file_(std::move(image_file)) {}

  Result<void> set_icon(const fs::path& folder) override {
    if (image_.empty()) return {};
    TRY_ASSIGN(std::string uri, image_uri());
    GFile* file = g_file_new_for_path(folder.c_str());
    GError* error = nullptr;
    // The folder's own entry, not what a link there points to.
    gboolean set = g_file_set_attribute_string(file, kCustomIcon, uri.c_str(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS,
                                               nullptr, &error);
    g_object_unref(file);
    // GLib reports failure by returning FALSE and filling `error`; the text is copied before
    // g_error_free releases it.
    if (!set) {
      std::string message = error ? error->message : "refusé";
      if (error) g_error_free(error);
      return fail(message);
    }
    return {};
  }

 private:
  // The image file's address, writing the file when it is missing or not the program's image.
  Result<std::string> image_uri() {
    // Held from the comparison to the end of the write, so that two calls on this object cannot
    // write the same ".tmp" file at once.
    std::lock_guard lock(mutex_);
    auto current = read_file(image_file_);
    // A file that cannot be read and one whose bytes differ take the same branch, so an image left
    // by another build is replaced, while an identical one is not written again.
    if (!current || *current != image_) {
      std::error_code ec;
      fs::create_directories(image_file_.parent_path(), ec);
      TRY(write_file_atomic(image_file_, fs::path(image_file_.string() + ".tmp"), image_));
    }
    // GLib wants an absolute path here and returns null for a relative one. It escapes what a URI
    // cannot hold (a space becomes %20), and the string it returns must be released with g_free,
    // hence the copy.
    gchar* uri = g_filename_to_uri(image_file_.c_str(), nullptr, nullptr);
    if (!uri) return fail("adresse de l'image impossible : " + image_file_.string());
    std::string text(uri);
    g_free(uri);
    return text;
  }

  std::string image_;
  fs::path image_file_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<FolderIcon> make_gio_folder_icon(std::string image, fs::path image_file) {
  return std::make_unique<GioFolderIcon>(std::move(image), std::move(image_file));
}

fs::path default_folder_icon_file() {
  fs::path data;
  // A relative XDG_DATA_HOME counts as unset: "data" leads to .local/share under the home folder,
  // "/srv/data" to /srv/data/tolvane/folder-icon.png.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    data = home_dir_or_dot() / ".local/share";
  }
  return data / "tolvane" / "folder-icon.png";
}

}  // namespace tolvane::desktop
