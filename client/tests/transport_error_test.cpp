// What a person reads when the server cannot be reached: one case per real failure, each on the
// wire (a closed port, a name that does not resolve, a certificate that does not verify, an
// answer cut short, an address that does not parse).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_fixture.hpp"
#include "test_support.hpp"
#include "tls_fixture.hpp"
#include "tolvane/api/api_client.hpp"
#include "tolvane/api/operations.hpp"

namespace tolvane {
namespace {

std::string guillemets_around(const std::string& server) { return "«\u00a0" + server + "\u00a0»"; }

struct TransportCase {
  std::string name;
  // Sets the failure up (a peer that lives for the case) and gives the server address to use.
  std::function<std::string(TempDir&, std::vector<std::shared_ptr<void>>&)> arrange;
  std::string expected;  // with {} for the server between guillemets
};

TEST(TransportErrors, FrenchTextsNameTheServerAsConfigured) {
  const std::vector<TransportCase> cases = {
      {"port fermé",
       [](TempDir&, auto&) {
         int port;
         {
           loopback::Server s(std::vector<loopback::Reply>{});
           port = s.port();
         }
         return "http://127.0.0.1:" + std::to_string(port);
       },
       "le serveur {} refuse la connexion ou n'est pas joignable"},
      {"nom inconnu", [](TempDir&, auto&) { return std::string("http://serveur-inconnu.invalid"); },
       "serveur {} introuvable : vérifiez son adresse et la connexion au réseau"},
      {"certificat non reconnu",
       [](TempDir& dir, auto& keep) {
         auto server = std::make_shared<loopback::TlsServer>(dir.path(), "{}");
         keep.push_back(server);
         return server->url();
       },
       "le certificat du serveur {} n'est pas reconnu : connexion sécurisée refusée"},
      {"réponse coupée",
       [](TempDir&, auto& keep) {
         loopback::Reply cut{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"id\":"};
         cut.close = true;
         auto server = std::make_shared<loopback::Server>(std::vector<loopback::Reply>{cut});
         keep.push_back(server);
         return server->url();
       },
       "la connexion avec le serveur {} a été coupée avant la fin de l'échange"},
      {"adresse invalide", [](TempDir&, auto&) { return std::string("http://serveur invalide"); },
       "adresse de serveur invalide : {}"},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::shared_ptr<void>> keep;
    const std::string server = c.arrange(dir, keep);
    // Typed with a trailing "/", as people do: the text names the address without it.
    auto client = new_api_client(server + "/", std::string("jeton"));
    ASSERT_TRUE(client);
    auto r = fetch_me(*client);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_api());
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, guillemets_around(server));
    EXPECT_EQ(r.error().render_full(), expected);
    EXPECT_EQ(r.error().render_plain(), expected);
    EXPECT_EQ(r.error().debug().find("/api/"), std::string::npos) << r.error().debug();
    EXPECT_NE(r.error().debug().find("curl"), std::string::npos) << r.error().debug();
  }
}

}  // namespace
}  // namespace tolvane
