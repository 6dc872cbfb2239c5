// The self-updater against the local test server over HTTPS, with keys and signatures made for
// the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/update_support.hpp"
#include "tolvane/testing/test_server.hpp"
#include "updater/updater.hpp"

namespace tolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::ServerOptions;
using tolvane::testing::TestServer;
using tolvane::testing::UpdateFileOptions;
using testing::SigningKey;
using testing::base64_decode;
using testing::base64_encode;

// Follows an update through the updater's stages: comparing versions, verifying a signature,
// fetching the manifest, downloading the package, replacing the executable and starting it. The
// network tests share a fixture whose offer() publishes a signed package with its manifest on a
// local HTTPS server; check() then reads that manifest and download() takes the resulting release.
// Installation is tried on files in a temporary directory, without the server. Most failures are
// compared by their French text, so a changed message breaks these tests, and outcome_text gives
// success a text of its own so that both results compare alike.
std::string outcome_text(const updater::Outcome<void>& out) { return out ? "accepté" : out.error(); }

TEST(UpdaterVersion, OnlyAStrictlyNewerDottedNumericVersionCounts) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  for (auto [candidate, newer] : std::initializer_list<Case>{{"0.1.26", true},
                                                             {"0.1.25", false},
                                                             {"0.1.25.0", false},
                                                             {"0.1.25.1", true},
                                                             {"0.1.3", false},
                                                             {"0.1.100", true},
                                                             {"0.2", true},
                                                             {"0.0.99", false},
                                                             {"1.0.0", true},
                                                             {"v0.2.0", false},
                                                             {"0.2.0-beta", false},
                                                             {"0..2", false},
                                                             {"", false}})
    EXPECT_EQ(updater::is_newer(candidate, "0.1.25"), newer) << candidate;
}

TEST(UpdaterSignature, BothFormsVerifyAndEveryAlterationIsRefused) {
  SigningKey key, other;
  ASSERT_TRUE(key.ok() && other.ok());
  // The length is given because the data holds a zero byte, at which a plain literal would end: 17
  // characters of text and three control bytes make 20.
  std::string data = std::string("contenu du paquet\0\x01\x02", 20);
  std::string prehashed = key.sign(data);
  std::string legacy = key.sign(data, /*legacy=*/true);
  // The second line of a .minisig file begins with the two-letter algorithm, itself in Base64. Two
  // Base64 characters cover the first letter and the upper half of the second, enough to tell "D"
  // from "d". This proves that minisign really produced two different forms, and it also fails if
  // signing gave an empty string.
  ASSERT_EQ(base64_decode(prehashed).substr(base64_decode(prehashed).find('\n') + 1, 2), "RU");  // "ED"
  ASSERT_EQ(base64_decode(legacy).substr(base64_decode(legacy).find('\n') + 1, 2), "RW");        // "Ed"
  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data, prehashed)), "accepté");
  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data, legacy)), "accepté");

  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data + "x", prehashed)), "signature du paquet invalide");
  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data + "x", legacy)), "signature du paquet invalide");
  // The bytes are unaltered here, so the key is the only cause; it gets its own message rather
  // than the general one for an invalid signature.
  EXPECT_TRUE(outcome_text(updater::verify_signature(key.pubkey(), data, other.sign(data)))
                  .starts_with("le paquet est signé par une autre clé"));

  // The trusted comment is covered by the global signature.
  std::string file = base64_decode(prehashed);
  auto at = file.find("trusted comment: paquet de test");
  ASSERT_NE(at, std::string::npos);
  // One letter changes and the length stays at 31, so the file keeps its layout. The package's own
  // signature still holds, which leaves the global one to catch the change.
  file.replace(at, 31, "trusted comment: paquet de tesT");
  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data, base64_encode(file))),
            "commentaire de confiance de la signature invalide");
  EXPECT_EQ(outcome_text(updater::verify_signature(key.pubkey(), data, "pas du base64 !")), "signature du paquet illisible");
  // Data and signature are good here, so the error can come only from the key.
  EXPECT_EQ(outcome_text(updater::verify_signature("QUJD", data, prehashed)), "clé publique de mise à jour illisible");
}

// The HTTPS local server, trusted through its certificate only, and a key of the run.
struct Updater : ::testing::Test {
  TestServer server{ServerOptions{.tls = true}};
  SigningKey key;
  updater::Settings settings;

  Updater() {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. The server starts before its address and certificate are put into the
    // settings.
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(key.ok());
    settings.endpoints = {endpoint()};
    settings.pubkey = key.pubkey();
    settings.current_version = "0.1.25";
    settings.ca_file = server.certificate_file().string();
  }
  std::string endpoint() const { return server.base_url() + "/updates/tolvane/latest.json"; }
  // Publishes a package and a manifest that offers it.
  updater::Release offer(const std::string& version, const std::string& bytes, std::string signature = {}) {
    if (signature.empty()) signature = key.sign(bytes);
    std::string name = "tolvane-" + version;
    server.set_update_file(name, bytes);
    server.set_update_file("tolvane/latest.json", testing::manifest(version, server.base_url() + "/updates/" + name, signature));
    return {version, "Corrections diverses", server.base_url() + "/updates/" + name, signature};
  }
};

TEST_F(Updater, CheckAnswersANewerVersionAndNothingForTheSameOrAnOlderOne) {
  auto release = offer("0.2.0", "nouveau");
  auto found = updater::check(settings);
  ASSERT_TRUE(found) << found.error();
  // Two layers: the outer result says whether a manifest was obtained, the inner optional whether
  // it offers something newer. An older version is thus a success with an empty value, not an
  // error.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, release);
  auto requests = server.requests("GET", "/updates/tolvane/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  // The version sent is the running one from the settings, not the one on offer.
  EXPECT_EQ(requests[0].header("user-agent"), "tolvane-updater/0.1.25");

  for (const char* version : {"0.1.25", "0.1.24", "0.0.9"}) {
    offer(version, "ancien");
    auto none = updater::check(settings);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << version;
  }
}

TEST_F(Updater, EndpointsAreAskedInOrderUntilOneAnswersAManifest) {
  offer("0.2.0", "nouveau");
  // The missing file comes first, so the version can only have been found by going on to the
  // second address.
  settings.endpoints = {server.base_url() + "/updates/absent.json", endpoint()};
  auto found = updater::check(settings);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "0.2.0");

  settings.endpoints = {endpoint(), server.base_url() + "/updates/absent.json"};
  // Now both fail, the first with an unreadable manifest and the second with 404; the error that
  // remains is the one of the last address asked.
  server.set_update_file("tolvane/latest.json", "{pas un manifeste");
  auto failed = updater::check(settings);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("404"), std::string::npos) << failed.error();
}

TEST_F(Updater, OnlyHttpsAddressesAndTheConfiguredAnchorAreAccepted) {
  offer("0.2.0", "nouveau");
  struct Case {
    std::vector<std::string> endpoints;
    std::string error_start;
  };
  // Same server, port and path as the good endpoint, so the scheme is the main thing that sets it
  // apart.
  std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/updates/tolvane/latest.json";
  for (const auto& c : std::vector<Case>{
           {{endpoint(), plain}, "adresse de mise à jour refusée, seul HTTPS est permis : http://"},
           {{plain}, "adresse de mise à jour refusée, seul HTTPS est permis"},
           {{"ftp://127.0.0.1/latest.json"}, "adresse de mise à jour refusée"},
           {{"pas une adresse"}, "adresse de mise à jour invalide « pas une adresse »"},
       }) {
    // Cleared for each case, so the emptiness checked below concerns this call alone. In the first
    // case the good address stands before the refused one: the whole list has to be checked before
    // the first request goes out.
    server.clear_requests();
    auto s = settings;
    s.endpoints = c.endpoints;
    auto out = updater::check(s);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(c.error_start)) << out.error();
    EXPECT_TRUE(server.requests().empty()) << "no endpoint is asked when one is refused";
  }
  // Without the test's anchor the server's certificate is not trusted.
  updater::Settings system_store = settings;
  system_store.endpoints = {endpoint()};
  // An empty ca_file leaves the system's certificates, among which the test server's own is not
  // found.
  system_store.ca_file.clear();
  auto untrusted = updater::check(system_store);
  ASSERT_FALSE(untrusted);
  // Said in French, naming the server and not the manifest's address.
  EXPECT_EQ(untrusted.error(), "le certificat du serveur «\u00a0127.0.0.1:" + std::to_string(server.port()) +
                                   "\u00a0» n'est pas reconnu : connexion sécurisée refusée");
}

TEST_F(Updater, DownloadHandsOverTheVerifiedBytesWithTheAnnouncedSize) {
  std::string bytes(300 * 1024, 'a');
  // Runs through all 256 byte values, zero included, so a transfer that treated the package as
  // text would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto release = offer("0.2.0", bytes);
  for (bool length : {true, false}) {
    // Replaces the file under the same name with the same bytes, so the release's address and
    // signature stay valid. Pieces of 64 KiB split the 300 KiB into five, the last of 44 KiB.
    server.set_update_file("tolvane-0.2.0", bytes, UpdateFileOptions{.content_length = length, .chunk = 64 * 1024});
    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto out = updater::download(settings, release, [&](std::size_t n, std::optional<std::uint64_t> total) {
      received += n;
      totals.push_back(total);
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, bytes);
    EXPECT_EQ(received, bytes.size());
    ASSERT_FALSE(totals.empty());
    // Without a Content-Length the total is unknown and must be reported as such in every call,
    // not as zero or as the bytes received so far.
    for (auto t : totals) EXPECT_EQ(t, length ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
  }
  EXPECT_EQ(server.requests("GET", "/updates/tolvane-0.2.0").back().header("accept"), "application/octet-stream");
}

TEST_F(Updater, DownloadFailuresNameTheirCause) {
  SigningKey other;
  auto good = offer("0.2.0", "nouveau");
  struct Case {
    updater::Release release;
    std::string error;
  };
  // Changes one field of a copy of the good release, so each case has a single cause of failure.
  auto with = [&](auto change) {
    updater::Release r = good;
    change(r);
    return r;
  };
  for (const auto& c : std::vector<Case>{
           {with([&](auto& r) { r.url = server.base_url() + "/updates/absent"; }),
            "`Download request failed with status: 404 Not Found`"},
           {with([&](auto& r) { r.signature = key.sign("autre chose"); }), "signature du paquet invalide"},
           {with([&](auto& r) { r.signature = other.sign("nouveau"); }), "le paquet est signé par une autre clé"},
           {with([&](auto& r) { r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/updates/tolvane-0.2.0"; }),
            "adresse de mise à jour refusée"},
       }) {
    // The progress callback may be null.
    auto out = updater::download(settings, c.release, nullptr);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
  }
  // A status code without a known name still gives a complete message.
  EXPECT_EQ(updater::status_failure_text(599), "`Download request failed with status: 599 <unknown status code>`");
}

// The old program has mode 0750 and the package arrives as bare bytes, so the installation has to
// carry the mode over; without its execute bits the new program could not start.
TEST(UpdaterInstall, ThePackageReplacesTheExecutableWithItsModeAndTheNewProgramStartsOnRelease) {
  TempDir dir;
  auto exe = testing::old_program(dir.path());
  std::string package = testing::new_program("0.2.0");
  ASSERT_TRUE(updater::install(package, exe));
  EXPECT_EQ(testing::read_text(exe), package);
  struct stat info{};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  // The mask keeps the permission and special bits and drops the file type that st_mode also
  // holds.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file left";

  // The start comes in two parts: start_detached prepares the program and returns a gate, and the
  // program runs only once that gate is released.
  auto started = updater::start_detached(exe, {"--background"});
  ASSERT_TRUE(started) << started.error();
  // Gives a program that did not wait the time to write its file, so that the absence below means
  // something.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir.path() / "started")) << "the new program waits for the gate";
  started->release();
  // The script runs in another process, so its file is polled for. It holds the arguments, with
  // the newline that echo adds.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_text(dir.path() / "started") == "--background\n"; }));
}

// The target's parent directory does not exist, which the system reports as error 2. The
// installation must not create it, nor leave a temporary file in the directory above.
TEST(UpdaterInstall, AFailedInstallationLeavesNothingBehind) {
  TempDir dir;
  auto out = updater::install("paquet", dir.path() / "absent" / "tolvane-desktop");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("(os error 2)"), std::string::npos) << out.error();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tolvane::desktop
