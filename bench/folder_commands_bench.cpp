// The add-folder wizard's counts and the explorer's mirror listing, each from the page's request
// to its answer, beside what any program must do for the same answer:
//   local_stats on 200,000 files, beside a bare lstat walk of the same tree;
//   server_stats on a 250,000-entry server folder, beside the bare request (libcurl) and the
//   bare request with the parse of its list;
//   mirror_list of a folder of 10,000 items whose pair has a 100,000-entry saved state;
//   add_folder while 10 engines run (they all stop and start again around the save).
// The server's tree answers are canned (a fault answering a prepared body), so that both sides
// read the same bytes and the server's own listing is not measured.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include "bench_support.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "desktop_bench_support.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/engine/engine.hpp"
#include "tolvane/engine/paths.hpp"
#include "tolvane/engine/state_file.hpp"
#include "tolvane/records/entry.hpp"
#include "tolvane/testing/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::bench;
using namespace tolvane::desktop;

constexpr int kLocalFiles = 200'000;
constexpr int kServerEntries = 250'000;
constexpr int kMirrorItems = 10'000;
constexpr int kMirrorState = 100'000;
constexpr int kEngines = 10;
constexpr int kRounds = 7;
constexpr const char* kHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

std::string entry_list(int count, const std::string& folder, bool nested) {
  std::string body = "[";
  body.reserve(static_cast<std::size_t>(count) * 300);
  for (int i = 0; i < count; ++i) {
    Entry e;
    char name[32];
    std::snprintf(name, sizeof name, "fichier %06d.txt", i);
    e.name = name;
    e.path = nested ? folder + "/dossier " + std::to_string(i % 250) + "/" + e.name : folder + "/" + e.name;
    e.id = "id-" + std::to_string(i);
    e.size = 1000 + i;
    e.hash = kHash;
    e.mtime = 1700000000000 + i;
    e.version = 1;
    if (i) body.push_back(',');
    body += write_entry(e);
  }
  body += "]";
  return body;
}

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string curl_get(CURL* curl, const std::string& url, const std::string& token) {
  std::string body;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  return body;
}

struct Bench : SignedInHome {
  Bench() : SignedInHome("tolvane-folder-commands-bench", 0) {}

  void wait_engines_idle(std::size_t engines) {
    auto end = BenchClock::now() + std::chrono::minutes(5);
    while (BenchClock::now() < end) {
      auto rows = build_view(*app).folders;
      std::size_t idle = std::ranges::count_if(rows, [](const FolderRow& r) { return r.state == "up_to_date"; });
      if (idle >= engines) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "les moteurs ne se sont pas arrêtés sur « à jour »\n");
  }
};

void local_stats(Bench& b) {
  fs::path root = b.home / "Compte";
  for (int d = 0; d < 20; ++d) {
    for (int s = 0; s < 10; ++s) {
      fs::path dir = root / ("dossier " + std::to_string(d)) / ("sous-dossier " + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < kLocalFiles / 200; ++f) write_small_file(dir / ("fichier " + std::to_string(f) + ".txt"), "contenu");
    }
  }
  (void)bare_lstat_walk(root.string());  // a warm cache for both
  double bare = median_of(kRounds, [&] {
    if (bare_lstat_walk(root.string()).files != static_cast<std::size_t>(kLocalFiles)) std::abort();
  });
  double command = median_of(kRounds, [&] { (void)b.call("local_stats", {{"local", root.string()}}); });
  auto answer = b.call("local_stats", {{"local", root.string()}});
  std::printf("local_stats, %d fichiers            | %8.1f ms | marche lstat nue %8.1f ms | rapport %.2f (cible ≤ 1,3) | %s\n",
              kLocalFiles, command, bare, command / bare, answer ? answer->dump().c_str() : "échec");
  fs::remove_all(root);
}

void server_stats(Bench& b) {
  std::string body = entry_list(kServerEntries, "Grand", true);
  b.server->inject(testing::Fault::on("GET", "/api/tree").always().respond_raw(200, body, "application/json"));
  std::string url = b.server->base_url() + "/api/tree?path=Grand&recursive=true";
  CURL* curl = curl_easy_init();
  (void)curl_get(curl, url, b.config.token);
  double bare_request = median_of(kRounds, [&] {
    if (curl_get(curl, url, b.config.token).size() != body.size()) std::abort();
  });
  double bare_parse = median_of(kRounds, [&] {
    auto entries = read_entry_list(curl_get(curl, url, b.config.token));
    if (!entries || entries->size() != static_cast<std::size_t>(kServerEntries)) std::abort();
  });
  curl_easy_cleanup(curl);
  double command = median_of(kRounds, [&] { (void)b.call("server_stats", {{"path", "Grand"}}); });
  auto answer = b.call("server_stats", {{"path", "Grand"}});
  std::printf("server_stats, %d entrées (%4.1f Mo) | %8.1f ms | requête nue %8.1f ms, avec sa lecture %8.1f ms | rapport %.2f (cible ≤ 1,3) | %s\n",
              kServerEntries, static_cast<double>(body.size()) / 1e6, command, bare_request, bare_parse, command / bare_parse,
              answer ? answer->dump().c_str() : "échec");
  b.server->clear_faults();
}

void mirror_list(Bench& b) {
  fs::path local = b.home / "Miroir";
  fs::create_directories(local);
  ClientConfig config = b.config;
  config.folders.push_back(SyncFolder{folder_id(local), local, "Miroir", {}});
  (void)save_config(config);
  auto engine = engine::open_engine(config, config.folders.back());
  if (!engine) std::abort();
  engine::State state;
  for (int i = 0; i < kMirrorItems; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "fichier %06d.txt", i);
    fs::path file = engine->local_root / name;
    write_small_file(file, "contenu");
    struct stat st{};
    ::lstat(file.c_str(), &st);
    // Half unchanged since the last pass, half changed here.
    std::uint64_t size = i % 2 ? 1 : static_cast<std::uint64_t>(st.st_size);
    state.files.emplace(name, engine::Base{kHash, size, engine::unix_millis(st.st_mtim)});
  }
  for (int i = kMirrorItems; i < kMirrorState; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "archives/%03d/fichier %06d.txt", i % 500, i);
    state.files.emplace(path, engine::Base{kHash, 1000, 1700000000000});
  }
  if (!engine::save_state(state, engine->state_path)) std::abort();
  b.server->inject(testing::Fault::on("GET", "/api/tree").always().respond_raw(
      200, entry_list(kMirrorItems, "Miroir", false), "application/json"));
  (void)b.call("mirror_list", {{"path", "Miroir"}});
  double command = median_of(kRounds, [&] { (void)b.call("mirror_list", {{"path", "Miroir"}}); });
  double load = median_of(kRounds, [&] { (void)engine::load_state(engine->state_path); });
  // What the command reads: the whole file checked, the listed level (here the root) kept.
  double level = median_of(kRounds, [&] {
    (void)engine::load_state_where(engine->state_path, [](std::string_view p) { return p.find('/') == std::string_view::npos; });
  });
  auto answer = b.call("mirror_list", {{"path", "Miroir"}});
  std::size_t items = answer ? (*answer)["items"].size() : 0;
  // Not in the command's figure: the bridge then writes the answer out as text for the page.
  double text = answer ? median_of(kRounds, [&] {
    if (answer->text().empty()) std::abort();
  }) : 0.0;
  std::printf("mirror_list, %d éléments, état de %d | %8.1f ms (cible ≤ 100 ms) | lecture de l'état entière %8.1f ms, "
              "du seul niveau listé %8.1f ms | réponse mise en texte %6.1f ms | %zu éléments\n",
              kMirrorItems, kMirrorState, command, load, level, text, items);
  b.server->clear_faults();
  (void)save_config(b.config);
  fs::remove_all(local);
}

void add_folder(Bench& b) {
  ClientConfig config = b.config;
  for (int i = 0; i < kEngines; ++i) {
    fs::path local = b.home / ("Dossier " + std::to_string(i));
    fs::create_directories(local);
    for (int f = 0; f < 100; ++f) write_small_file(local / ("fichier " + std::to_string(f) + ".txt"), "contenu");
    config.folders.push_back(SyncFolder{folder_id(local), local, "D" + std::to_string(i), {}});
  }
  Figures figures;
  for (int round = 0; round < 5; ++round) {
    (void)save_config(config);
    start_sync(*b.app);
    b.wait_engines_idle(kEngines);
    fs::path added = b.home / ("Nouveau " + std::to_string(round));
    auto start = BenchClock::now();
    auto answer = b.call("add_folder", {{"local", added.string()}, {"makeTolvane", false},
                                        {"remote", "Nouveau " + std::to_string(round)}, {"createRemote", true}});
    figures.add(ms_since(start));
    if (!answer) break;
    stop_sync(*b.app);
  }
  std::printf("add_folder, %d moteurs en marche       | %8.1f ms (médiane de 5, arrêt et reprise des 11 moteurs compris)\n",
              kEngines, figures.median());
  stop_sync(*b.app);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Rows named on the command line run alone (for a profile); none named, all of them.
  std::vector<std::string_view> chosen(argv + 1, argv + argc);
  auto wanted = [&](std::string_view row) { return chosen.empty() || std::ranges::find(chosen, row) != chosen.end(); };
  Bench b;
  if (wanted("local_stats")) local_stats(b);
  if (wanted("server_stats")) server_stats(b);
  if (wanted("mirror_list")) mirror_list(b);
  if (wanted("add_folder")) add_folder(b);
  return 0;
}
