// Every test process runs with a home folder of its own, set before main() and so before any
// thread reads the environment, and removed at exit: a test that forgets to give the code under
// test a folder of its own cannot reach the user's real configuration folder. The default
// configuration folder under that home must still be absent when the tests end: a file there is
// one that would have been written into the real home, and fails the run.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class ScratchHomeCheck : public ::testing::Environment {
 public:
  explicit ScratchHomeCheck(fs::path home) : home_(std::move(home)) {}

  void TearDown() override {
    // The default folder, and the one of earlier versions, which a start moves into it.
    for (const fs::path& config : {home_ / ".config/tolvane", home_ / "Library/Application Support/tolvane"}) {
      std::error_code ec;
      if (!fs::exists(config, ec)) continue;
      std::string found;
      for (fs::recursive_directory_iterator it(config, ec), end; !ec && it != end; it.increment(ec))
        found += "\n  " + it->path().lexically_relative(config).string();
      ADD_FAILURE() << "des fichiers ont été écrits dans le dossier de configuration du dossier personnel "
                       "(celui de l'utilisateur, hors des tests) :"
                    << found;
    }
  }

 private:
  fs::path home_;
};

struct ScratchHome {
  fs::path base;

  ScratchHome() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "tolvane-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    const fs::path home = base / "home";
    fs::create_directories(home, ec);
    if (ec) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    // Whoever needs a configuration folder gives one; the default falls under the scratch home.
    ::unsetenv("TOLVANE_CLIENT_DIR");
    ::testing::AddGlobalTestEnvironment(new ScratchHomeCheck(home));
  }

  ~ScratchHome() {
    std::error_code ec;
    // Folders a test made read-only must not keep the rest from being removed.
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }
};

const ScratchHome scratch_home;

}  // namespace
