// tolvane-test-server: the local Tolvane server as a program, for end-to-end tests, benchmarks
// and trying the desktop client. Prints its base URL on the first line of standard output and
// runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

#include "test_routes.hpp"
#include "tolvane/testing/test_server.hpp"

namespace {

// Goes to standard error even for --help, so that standard output carries nothing but what a
// calling program reads.
void usage() {
  std::fprintf(stderr,
               "usage : tolvane-test-server [--port N] [--tls] [--threads N] [--data-dir DOSSIER] [--no-demo]\n"
               "  --port N      port d'écoute sur 127.0.0.1 (0, par défaut : un port libre)\n"
               "  --tls         https et wss, avec un certificat fait pour cette exécution\n"
               "  --no-demo     sans le compte de démonstration demo/demo\n");
}

// Returns false at the first step that fails; what was created before it stays, and main then
// gives up.
bool add_demo(tolvane::testing::TestServer& server) {
  using tolvane::testing::SharePerms;
  tolvane::testing::UserSpec demo;
  demo.login = "demo";
  demo.password = "demo";
  demo.role = "admin";
  demo.display_name = "Compte de démonstration";
  demo.email = "demo@example.invalid";
  tolvane::testing::UserSpec marie;
  marie.login = "marie";
  marie.password = "marie";
  marie.display_name = "Marie";
  if (!server.add_user(demo) || !server.add_user(marie)) return false;
  auto web = server.as_web("demo");
  // Each && stops the chain at the first failure. Parent folders such as Documents/Notes are not
  // created separately: putting a file is enough.
  bool ok = web.put("Lisez-moi.txt", "Bienvenue sur le serveur Tolvane de test.\n") &&
            web.put("Documents/Notes/idées.md", "# Idées\n\n- essayer la synchronisation\n") &&
            web.put("Documents/Budget 2024.csv", "poste;montant\nloyer;800\n") && web.mkdir("Photos") &&
            web.mkdir("Documents/Vide");
  auto hers = server.as_web("marie");
  // Marie's files come before the shares, since a folder must exist to be shared. The demo account
  // thus has one writable and one read-only share to try.
  ok = ok && hers.put("Projets/plan.txt", "Plan du projet commun\n") &&
       hers.put("Archives/2023/rapport.txt", "Rapport annuel\n") &&
       server.share("marie", "Projets", "demo", SharePerms::ReadWrite) &&
       server.share("marie", "Archives", "demo", SharePerms::ReadOnly);
  tolvane::testing::NotificationSpec n;
  n.kind = "share";
  n.title = "Nouveau partage";
  n.body = "Marie partage « Projets » avec vous.";
  return ok && server.add_notification("demo", n);
}

}  // namespace

int main(int argc, char** argv) {
  tolvane::testing::ServerOptions options;
  bool demo = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after an option and moves i onto it, so the loop does not read it as an
    // option. With "--port 8080 --tls", i goes from 1 to 2 here, then to 3 for --tls. A missing
    // value ends the program with status 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") options.port = static_cast<std::uint16_t>(std::atoi(next()));
    else if (a == "--tls") options.tls = true;
    else if (a == "--threads") options.threads = std::atoi(next());
    else if (a == "--data-dir") options.data_dir = next();
    else if (a == "--no-demo") demo = false;
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  // The signals are taken by sigwait below; the worker threads must not receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Done before the server is built because new threads inherit the mask of the thread that
  // creates them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The routes are an option of the server, so they must exist before it does. They keep a
  // reference to this pointer, which is filled in once the server is built and, being declared
  // first, outlives it.
  tolvane::testing::TestServer* handle = nullptr;
  options.extra_routes = tolvane::testing::make_test_routes(handle);
  tolvane::testing::TestServer server(options);
  handle = &server;
  // Filled before start, so the first client already finds the accounts and files.
  if (demo && !add_demo(server)) {
    std::fprintf(stderr, "tolvane-test-server : compte de démonstration impossible à créer\n");
    return 1;
  }
  auto started = server.start();
  if (!started) {
    std::fprintf(stderr, "tolvane-test-server : %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  if (options.tls) std::printf("certificat : %s\n", server.certificate_file().c_str());
  // Standard output is buffered when it is a pipe; without the flush a waiting parent process
  // would not see the URL.
  std::fflush(stdout);
  std::fprintf(stderr, "tolvane-test-server : à l'écoute sur %s%s\n", server.base_url().c_str(),
               demo ? " (compte demo / demo)" : "");

  int sig = 0;
  // Blocks the main thread until one of the two signals arrives, then lets the server stop in
  // ordinary code rather than in a signal handler.
  sigwait(&signals, &sig);
  std::fprintf(stderr, "tolvane-test-server : arrêt (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop();
  return 0;
}
