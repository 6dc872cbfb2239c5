// The built module, loaded as Nautilus loads it, driven with stand-in items: its start-up, its
// emblems against badge files written by the real engine on a folder synced with the local test
// server, its share item, and its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "tolvane/finder/badge_file.hpp"
#include "tolvane/finder/share_link.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/folders.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/run_loop.hpp"
#include "tolvane/testing/test_server.hpp"
#include "tolvane/util/channel.hpp"
#include "tolvane/util/watch.hpp"

namespace tolvane::finder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Item;
using harness::Provider;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDomain = "io.haldor.tolvane.finder";
constexpr const char* kShareItem = "TolvaneFinderSync::share";

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// As the desktop program writes its badge files: whole, then renamed into place.
void write_badges(const fs::path& path, std::string_view text) {
  auto temporary = path;
  temporary.replace_extension("json.tmp");
  write_text(temporary, text);
  fs::rename(temporary, path);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folders of one run of the test program: the user database's home folder and another
// $HOME, the data and configuration folders that GIO, the icon theme and the module read (the
// program's configuration folder is "tolvane" in the latter), and a program registered for
// "tolvane:" links that records them.
struct Environment {
  fs::path base, home, env_home, links;

  Environment() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-finder-module-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    home = base / "utilisateur";
    env_home = base / "home";
    links = base / "liens.txt";
    fs::create_directories(home);
    fs::create_directories(env_home);
    auto recorder = base / "enregistrer-lien";
    write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + links.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write_text(base / "data/applications/tolvane-essai.desktop",
               "[Desktop Entry]\nType=Application\nName=Tolvane (essai)\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/tolvane;\nNoDisplay=true\n");
    write_text(base / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/tolvane=tolvane-essai.desktop\n");
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", TOLVANE_EMBLEM_DATA_DIR ":/usr/share", 1);
    ::setenv("HOME", env_home.c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (base / "pas-de-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    harness::set_user_home(home.string());
    harness::record_log();
  }
  ~Environment() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Environment* environment = nullptr;

// The module is loaded once for the process, as Nautilus does; a test may unload it, and the
// next one loads it again.
harness::Module& module() {
  static harness::Module instance;
  return instance;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(state_dir(), ec);
    fs::remove(environment->links, ec);
    fs::create_directories(work_);
    ASSERT_TRUE(module().use());
    auto types = module().types();
    ASSERT_EQ(types.size(), 1u);
    type_ = types[0];
    harness::clear_log();
  }
  void TearDown() override {
    module().unuse();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  static fs::path state_dir() { return environment->base / "config/tolvane"; }

  static std::vector<std::string> lines(std::string_view prefix = "") {
    std::vector<std::string> out;
    for (const auto& r : harness::log_records())
      if (r.domain == kDomain && r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }

  // Keeps asking for the emblems of the items Nautilus was told to ask again, until `done`.
  bool settle(Provider& provider, const std::vector<Item*>& items, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 20s) {
    return harness::run_until(
        [&] {
          provider.refresh(items);
          return done();
        },
        limit);
  }

  std::vector<std::string> recorded_links() const {
    std::ifstream in(environment->links);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path work_ = environment->base / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  GType type_ = 0;
};

TEST_F(ModuleTest, StartsWithoutAStateFolderAndBadgesOnceOneAppears) {
  Provider provider(type_);
  EXPECT_TRUE(provider.is_info_provider());
  EXPECT_TRUE(provider.is_menu_provider());

  ASSERT_TRUE(harness::run_until([&] { return !lines("lecture impossible").empty(); }, 5s));
  auto records = harness::log_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].domain, kDomain);
  EXPECT_EQ(records[0].category, "badges");
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_MESSAGE);
  // The program's own configuration folder, in the desktop's configuration folder.
  EXPECT_EQ(records[0].message, "extension démarrée, dossier d'état : " + state_dir().string());
  EXPECT_THAT(lines("image de pastille introuvable"), IsEmpty()) << "the four emblems are installed";
  // Lines go to the journal at their priority, and to GLib as messages: a file manager run with
  // G_DEBUG=fatal-warnings is not ended by this expected failure.
  EXPECT_EQ(records[0].priority, "5");
  for (const auto& r : harness::log_records()) {
    if (r.domain != kDomain) continue;
    EXPECT_EQ(r.level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_MESSAGE) << r.message;
    if (r.message.starts_with("lecture impossible")) {
      EXPECT_EQ(r.priority, "3");
    }
  }
  harness::run_for(2500ms);
  EXPECT_EQ(lines("lecture impossible").size(), 1u) << "the same failure is logged once";

  auto root = work_ / "Tolvane";
  Item file((root / "a.txt").string()), folder((root / "b").string(), true), nested((root / "b/c.txt").string());
  std::vector<Item*> items{&file, &folder, &nested};
  for (Item* item : items) provider.update(*item);
  EXPECT_THAT(file.emblems(), IsEmpty());

  write_badges(state_dir() / "badges.json",
               R"({"files":{"a.txt":"synced","b":"conflict","b/c.txt":"conflict"},"root":")" + root.string() + R"(","updated_at":1})");
  ASSERT_TRUE(settle(provider, items, [&] { return !file.emblems().empty() && !nested.emblems().empty(); }));
  EXPECT_THAT(file.emblems(), ElementsAre("tolvane-synced"));
  EXPECT_THAT(folder.emblems(), ElementsAre("tolvane-conflict"));
  EXPECT_THAT(nested.emblems(), ElementsAre("tolvane-conflict"));
  EXPECT_THAT(lines("état chargé"), ElementsAre("état chargé : 3 élément(s) sous " + root.string()));
}

TEST_F(ModuleTest, AMissingEmblemImageLeavesTheOtherThree) {
  // An icon theme holding every emblem but the conflict one.
  auto data = work_ / "icones";
  for (const char* badge : {"synced", "syncing", "error"}) {
    auto name = std::string("emblem-tolvane-") + badge + ".svg";
    write_text(data / "icons/hicolor/scalable/emblems" / name,
               slurp(fs::path(TOLVANE_EMBLEM_DATA_DIR) / "icons/hicolor/scalable/emblems" / name));
  }
  std::string saved = std::getenv("XDG_DATA_DIRS");
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  std::optional<Provider> provider;
  provider.emplace(type_);
  ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
  EXPECT_THAT(lines("image de pastille introuvable"),
              ElementsAre("image de pastille introuvable : emblem-tolvane-conflict"));

  auto root = work_ / "Tolvane";
  write_badges(state_dir() / "badges.json",
               R"({"files":{"a":"conflict","b":"synced","c":"error","d":"inconnu"},"root":")" + root.string() + R"("})");
  Item a((root / "a").string()), b((root / "b").string()), c((root / "c").string()), d((root / "d").string());
  std::vector<Item*> items{&a, &b, &c, &d};
  ASSERT_TRUE(settle(*provider, items, [&] {
    for (Item* item : items) provider->update(*item);
    return !b.emblems().empty();
  }));
  EXPECT_THAT(a.emblems(), IsEmpty()) << "no image, no emblem";
  EXPECT_THAT(b.emblems(), ElementsAre("tolvane-synced"));
  EXPECT_THAT(c.emblems(), ElementsAre("tolvane-error"));
  EXPECT_THAT(d.emblems(), IsEmpty()) << "an identifier without an image shows nothing";
}

TEST_F(ModuleTest, ShareItemIsOfferedForSelectedItemsOfTheSynchronisedFolders) {
  Provider provider(type_);
  auto root = work_ / "Mon Tolvane+";
  write_badges(state_dir() / "badges.json",
               R"({"files":{"Dossier":"synced","Dossier/b+c 100%.txt":"synced"},"root":")" + root.string() + R"("})");
  Item folder((root / "Dossier").string(), true), file((root / "Dossier/b+c 100%.txt").string());
  Item outside((work_ / "ailleurs.txt").string()), remote = Item::for_uri("sftp://exemple.fr/Mon%20Tolvane+/x");
  Item root_item(root.string(), true);
  ASSERT_TRUE(harness::run_until([&] { return !provider.file_items({&file}).empty(); }, 5s));

  auto entries = provider.file_items({&file, &folder});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, kShareItem);
  EXPECT_EQ(entries[0].label, "Partager avec Tolvane…");
  EXPECT_EQ(entries[0].icon, "contact-new-symbolic");
  EXPECT_EQ(provider.file_items({&root_item}).size(), 1u) << "a synchronised folder itself can be shared";
  EXPECT_THAT(provider.file_items({}), IsEmpty());
  EXPECT_THAT(provider.file_items({&outside, &file}), IsEmpty()) << "the first item decides";
  EXPECT_THAT(provider.file_items({&remote}), IsEmpty());
  EXPECT_EQ(provider.background_items(folder), 0u);
  EXPECT_EQ(provider.background_items(root_item), 0u);

  // Only the first selected item is sent; a folder without a trailing "/".
  ASSERT_TRUE(provider.activate({&file, &folder}, kShareItem));
  ASSERT_TRUE(harness::run_until([&] { return recorded_links().size() == 1; }, 10s));
  ASSERT_TRUE(provider.activate({&folder, &file}, kShareItem));
  ASSERT_TRUE(harness::run_until([&] { return recorded_links().size() == 2; }, 10s));
  std::string encoded_root = "/" + fs::relative(work_, "/").string() + "/Mon%20Tolvane%2B";
  EXPECT_THAT(recorded_links(), ElementsAre("tolvane://share?path=" + encoded_root + "/Dossier/b%2Bc%20100%25.txt",
                                            "tolvane://share?path=" + encoded_root + "/Dossier"));
}

// One real engine on a real folder, synchronised with the local test server, writing its badge
// file where the module reads it.
class EngineFolder {
 public:
  EngineFolder(const fs::path& root, const fs::path& state_dir) {
    auto started = server_.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    EXPECT_TRUE(server_.add_user({.login = "alice", .password = "secret"}));
    auto session = server_.issue_token("alice", "poste");
    EXPECT_TRUE(session);
    fs::create_directories(root);
    fs::create_directories(state_dir);
    config_.server = server_.base_url();
    config_.login = "alice";
    config_.token = session->token;
    config_.device_id = session->device_id;
    config_.instance_id = server_.instance_id();
    config_.device_name = "poste";
    SyncFolder folder;
    folder.local = root;
    folder.id = folder_id(root);
    config_.folders.push_back(folder);
    state_dir_ = state_dir;
    badge_path_ = state_dir / "badges.json";
  }
  ~EngineFolder() {
    stop();
  }

  testing::TestServer& server() { return server_; }
  const fs::path& badge_path() const { return badge_path_; }

  void start() {
    // The engine's own files (state, status) go to the configuration folder it is given.
    engine::EngineOptions opening;
    opening.config_dir = state_dir_;
    opening.badge_path = badge_path_;
    auto engine = engine::open_engine(config_, config_.folders.front(), std::move(opening));
    ASSERT_TRUE(engine) << engine.error().render_full();
    auto [cmd_tx, cmd_rx] = Channel<engine::EngineCmd>::create();
    commands_.emplace(std::move(cmd_tx));
    auto [status_tx, status_rx] = Watch<engine::Status>::create(engine->status);
    engine::RunEngineOptions options;
    options.abort = abort_.get_token();
    thread_ = std::jthread([this, engine = std::move(*engine), options = std::move(options), cmd_rx = std::move(cmd_rx),
                            status_tx = std::move(status_tx)]() mutable {
      engine::run_engine(std::move(engine), 300s, std::move(status_tx), cancel_, std::move(cmd_rx), std::move(options));
      ended_ = true;
    });
  }

  void stop() {
    if (!thread_.joinable()) return;
    cancel_.request_stop();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!ended_) abort_.request_stop();
    thread_.join();
  }

 private:
  testing::TestServer server_;
  ClientConfig config_;
  fs::path state_dir_;
  fs::path badge_path_;
  std::optional<Sender<engine::EngineCmd>> commands_;
  std::stop_source cancel_, abort_;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;
};

TEST_F(ModuleTest, BadgesFollowAFolderSynchronisedByTheRealEngine) {
  fs::create_directories(work_ / "Tolvane");
  auto root = fs::canonical(work_ / "Tolvane");
  write_text(root / "notes.txt", "bonjour");
  write_text(root / "Documents/rapport final.txt", "rapport");
  write_text(root / "Documents/photos/été.jpg", "photo");
  EngineFolder sync(root, state_dir());

  Provider provider(type_);
  Item root_item(root.string(), true), notes((root / "notes.txt").string()), documents((root / "Documents").string(), true),
      report((root / "Documents/rapport final.txt").string()), photos((root / "Documents/photos").string(), true),
      photo((root / "Documents/photos/été.jpg").string()), outside((work_ / "ailleurs.txt").string());
  std::vector<Item*> items{&root_item, &notes, &documents, &report, &photos, &photo, &outside};
  std::vector<Item*> synced{&notes, &documents, &report, &photos, &photo};
  // Nautilus shows the folder before anything is synchronised.
  for (Item* item : items) provider.update(*item);
  for (Item* item : items) EXPECT_THAT(item->emblems(), IsEmpty());

  sync.start();
  auto all_are = [&](const std::vector<Item*>& which, const std::string& emblem) {
    return std::all_of(which.begin(), which.end(), [&](Item* i) { return i->emblems() == std::vector{emblem}; });
  };
  ASSERT_TRUE(settle(provider, items, [&] { return all_are(synced, "tolvane-synced"); }))
      << "badge file: " << slurp(sync.badge_path());
  EXPECT_THAT(root_item.emblems(), IsEmpty()) << "the synchronised folder itself has no badge";
  EXPECT_THAT(outside.emblems(), IsEmpty());
  for (Item* item : synced) EXPECT_GE(item->invalidations(), 1) << "Nautilus was told to ask again";

  // An upload held by the server shows "syncing" on the file and the folders above it.
  sync.server().inject(testing::Fault::on("PUT", "/api/files/Documents/nouveau.txt").delay(4s));
  write_text(root / "Documents/nouveau.txt", "nouveau");
  Item added((root / "Documents/nouveau.txt").string());
  items.push_back(&added);
  provider.update(added);
  EXPECT_THAT(added.emblems(), IsEmpty()) << "not in the badge file yet";
  ASSERT_TRUE(settle(provider, items, [&] { return all_are({&added, &documents}, "tolvane-syncing"); }))
      << "badge file: " << slurp(sync.badge_path());
  EXPECT_THAT(notes.emblems(), ElementsAre("tolvane-synced"));
  EXPECT_THAT(photos.emblems(), ElementsAre("tolvane-synced"));
  ASSERT_TRUE(settle(provider, items, [&] { return all_are({&added, &documents}, "tolvane-synced"); }))
      << "badge file: " << slurp(sync.badge_path());

  // An upload the server refuses: "error" on the file and on its folder.
  sync.server().inject(testing::Fault::on("PUT", "/api/files/Documents/refusé.txt").always().respond(500, "internal"));
  write_text(root / "Documents/refusé.txt", "refusé");
  Item refused((root / "Documents/refusé.txt").string());
  items.push_back(&refused);
  provider.update(refused);
  ASSERT_TRUE(settle(provider, items, [&] { return all_are({&refused, &documents}, "tolvane-error"); }))
      << "badge file: " << slurp(sync.badge_path());
  EXPECT_THAT(report.emblems(), ElementsAre("tolvane-synced"));

  // The share item on the real folder.
  ASSERT_TRUE(provider.activate({&report}, kShareItem));
  ASSERT_TRUE(harness::run_until([&] { return !recorded_links().empty(); }, 10s));
  std::string expected_root;
  for (unsigned char c : root.string()) {
    static const char hex[] = "0123456789ABCDEF";
    bool kept = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    expected_root += kept ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
  }
  EXPECT_THAT(recorded_links(), ElementsAre("tolvane://share?path=" + expected_root + "/Documents/rapport%20final.txt"));

  // The folder is no longer synchronised: the desktop program deletes its badge file, and every
  // emblem goes.
  sync.stop();
  fs::remove(sync.badge_path());
  ASSERT_TRUE(settle(provider, items, [&] {
    return std::all_of(items.begin(), items.end(), [](Item* i) { return i->emblems().empty(); });
  }));
  EXPECT_THAT(provider.file_items({&report}), IsEmpty());
  EXPECT_THAT(lines("état illisible"), IsEmpty());
}

// Badge files that any program of the user could put in the folder: none holds the reloads up,
// takes the file manager's memory, or leaves the badges of the last good file behind it.
TEST_F(ModuleTest, HostileBadgeFilesNeitherHoldTheReloadsNorDropTheLastGoodBadges) {
  Provider provider(type_);
  auto root = work_ / "Tolvane";
  const fs::path file = state_dir() / "badges.json";
  Item a((root / "a.txt").string()), b((root / "b.txt").string());
  std::vector<Item*> items{&a, &b};
  for (Item* item : items) provider.update(*item);
  auto document = [&](std::string_view files) { return R"({"root":")" + root.string() + R"(","files":{)" + std::string(files) + "}}"; };
  // Padded with blanks to exactly `size` bytes.
  auto padded = [&](std::size_t size) {
    std::string text = document(R"("a.txt":"error","b.txt":"error")");
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string line;        // the reload's line about the file
    const char* a_emblem;    // what a.txt shows afterwards
  };
  const std::vector<Case> cases{
      {"a million distinct values",
       [&] {
         std::string files = R"("a.txt":"conflict")";
         for (int i = 0; i < 1'000'000; ++i) files += ",\"d/" + std::to_string(i) + "\":\"valeur " + std::to_string(i) + "\"";
         write_badges(file, document(files));
       },
       "état chargé : 1000001 élément(s) sous " + root.string(), "tolvane-conflict"},
      {"the largest file accepted", [&] { write_badges(file, padded(kMaxBadgeFileBytes)); },
       "état chargé : 2 élément(s) sous " + root.string(), "tolvane-error"},
      {"a file beyond the bound", [&] { write_badges(file, padded(kMaxBadgeFileBytes + 1)); },
       "état illisible (badges.json) : fichier trop volumineux (plus de 256 Mio)", "tolvane-synced"},
      {"a rename that keeps the time",
       [&] {
         struct stat st{};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         auto temporary = state_dir() / "badges.json.tmp";
         write_text(temporary, document(R"("a.txt":"syncing","b.txt":"synced")"));
         timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
         fs::rename(temporary, file);
       },
       "état chargé : 2 élément(s) sous " + root.string(), "tolvane-syncing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From a good file each time.
    write_badges(file, document(R"("a.txt":"synced","b.txt":"synced")"));
    auto synced = std::vector<std::string>{"tolvane-synced"};
    ASSERT_TRUE(settle(provider, items, [&] { return a.emblems() == synced && b.emblems() == synced; }, 60s));
    harness::clear_log();
    c.write();
    ASSERT_TRUE(harness::run_until([&] { return !lines(c.line).empty(); }, 120s)) << c.line;
    ASSERT_TRUE(settle(provider, items, [&] { return a.emblems() == std::vector<std::string>{c.a_emblem}; }, 30s))
        << (a.emblems().empty() ? "" : a.emblems()[0]);
    // The reloads go on: a change made now is still taken in.
    write_badges(file, document(R"("a.txt":"synced","b.txt":"conflict")"));
    ASSERT_TRUE(settle(provider, items, [&] { return b.emblems() == std::vector<std::string>{"tolvane-conflict"}; }, 60s));
  }
  std::error_code ec;
  fs::remove(file, ec);
}

// The file manager ends the extension while a huge file is being read: the end does not wait
// for the reload to finish it.
TEST_F(ModuleTest, TheEndDoesNotWaitForTheReloadOfAHugeFile) {
  auto provider = std::make_unique<Provider>(type_);
  ASSERT_TRUE(harness::run_until([&] { return !lines("lecture impossible").empty(); }, 10s));
  std::string files = R"("a.txt":"synced")";
  for (int i = 0; i < 1'000'000; ++i) files += ",\"d/" + std::to_string(i) + "\":\"valeur " + std::to_string(i) + "\"";
  write_badges(state_dir() / "badges.json", R"({"root":")" + (work_ / "Tolvane").string() + R"(","files":{)" + files + "}}");
  // The next tick starts reading it.
  harness::run_for(1500ms);
  if (!lines("état chargé").empty()) GTEST_SKIP() << "the file was read before the end: nothing to measure here";
  auto start = std::chrono::steady_clock::now();
  provider.reset();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  harness::run_for(500ms);
  EXPECT_THAT(lines("état chargé"), IsEmpty()) << "nothing is taken in after the end";
}

// ~/Tolvane -> /data/Tolvane: the engine writes the resolved root, Nautilus shows the items as
// browsed through the link. Both have the badges, their changes and the share item.
TEST_F(ModuleTest, AFolderReachedThroughASymbolicLinkHasItsBadgesAndItsShareItem) {
  Provider provider(type_);
  auto data = work_ / "data/Tolvane";
  fs::create_directories(data / "Docs");
  write_text(data / "Docs/a.txt", "a");
  auto link = work_ / "Tolvane";
  fs::create_symlink(data, link);
  Item browsed((link / "Docs/a.txt").string()), folder((link / "Docs").string(), true), real((data / "Docs/a.txt").string());
  std::vector<Item*> items{&browsed, &folder, &real};
  for (Item* item : items) provider.update(*item);

  write_badges(state_dir() / "badges.json",
               R"({"files":{"Docs":"syncing","Docs/a.txt":"syncing"},"root":")" + fs::canonical(data).string() + R"("})");
  ASSERT_TRUE(settle(provider, items, [&] { return browsed.emblems() == std::vector<std::string>{"tolvane-syncing"}; }));
  EXPECT_THAT(folder.emblems(), ElementsAre("tolvane-syncing"));
  EXPECT_THAT(real.emblems(), ElementsAre("tolvane-syncing"));

  // A change reaches the item shown through the link.
  write_badges(state_dir() / "badges.json",
               R"({"files":{"Docs":"synced","Docs/a.txt":"synced"},"root":")" + fs::canonical(data).string() + R"("})");
  ASSERT_TRUE(settle(provider, items, [&] { return browsed.emblems() == std::vector<std::string>{"tolvane-synced"}; }));
  EXPECT_THAT(folder.emblems(), ElementsAre("tolvane-synced"));

  auto entries = provider.file_items({&browsed});
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(provider.activate({&browsed}, kShareItem));
  ASSERT_TRUE(harness::run_until([&] { return !recorded_links().empty(); }, 10s));
  EXPECT_THAT(recorded_links(), ElementsAre(share_link((link / "Docs/a.txt").string())));
}

TEST_F(ModuleTest, NothingRunsAfterTheObjectIsGoneOrTheModuleShutDown) {
  auto root = work_ / "Tolvane";
  write_badges(state_dir() / "badges.json", R"({"files":{"a":"synced"},"root":")" + root.string() + R"("})");
  Item a((root / "a").string());
  {
    Provider provider(type_);
    ASSERT_TRUE(settle(provider, {&a}, [&] {
      provider.update(a);
      return !a.emblems().empty();
    }));
  }
  // The object is gone: no reload reads the folder, no item is touched.
  harness::clear_log();
  int invalidations = a.invalidations();
  write_badges(state_dir() / "badges.json", R"({"files":{"a":"error"},"root":")" + root.string() + R"("})");
  harness::run_for(2500ms);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(a.invalidations(), invalidations);

  // A second object, then the module's shutdown, as its unloading would begin: the object's
  // timer and worker stop, and the object may still be destroyed afterwards.
  auto provider = std::make_unique<Provider>(type_);
  ASSERT_TRUE(harness::run_until([&] { return !lines("état chargé").empty(); }, 5s));
  module().shutdown();
  harness::clear_log();
  write_badges(state_dir() / "badges.json", R"({"files":{"a":"synced"},"root":")" + root.string() + R"("})");
  harness::run_for(2500ms);
  EXPECT_THAT(lines(), IsEmpty());
  provider.reset();
  harness::run_for(200ms);
  EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace tolvane::finder

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  tolvane::finder::Environment environment;
  tolvane::finder::environment = &environment;
  return RUN_ALL_TESTS();
}
