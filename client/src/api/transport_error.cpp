#include "api/transport_error.hpp"

#include <string>

#include <fmt/format.h>

namespace tolvane::detail {

namespace {

// The server's address between guillemets, held to it by no-break spaces as French typography
// wants, so that a line never ends on a lone "«".
std::string quoted_server(std::string_view server) { return fmt::format("«\u00a0{}\u00a0»", server); }

std::string french_text(CURLcode code, const std::string& s) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("serveur {} introuvable : vérifiez son adresse et la connexion au réseau", s);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("serveur mandataire introuvable : {} ne peut pas être joint", s);
    case CURLE_COULDNT_CONNECT:
      return fmt::format("le serveur {} refuse la connexion ou n'est pas joignable", s);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("le serveur {} ne répond pas (délai de connexion dépassé)", s);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return fmt::format("le certificat du serveur {} n'est pas reconnu : connexion sécurisée refusée", s);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return fmt::format("la connexion sécurisée avec le serveur {} a échoué", s);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return fmt::format("la connexion avec le serveur {} a été coupée avant la fin de l'échange", s);
    case CURLE_URL_MALFORMAT:
      return fmt::format("adresse de serveur invalide : {}", s);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("le serveur {} mène à une adresse qui n'est ni http ni https", s);
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("le serveur {} renvoie sans fin vers d'autres adresses", s);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return fmt::format("la réponse du serveur {} est illisible", s);
    case CURLE_OUT_OF_MEMORY:
      return fmt::format("mémoire insuffisante pour échanger avec le serveur {}", s);
    default:
      return fmt::format("échange impossible avec le serveur {}", s);
  }
}

}  // namespace

Error transport_error(CURLcode code, std::string_view server, std::string_view curl_text) {
  Error e = Error::message(french_text(code, quoted_server(server)));
  e.detail(fmt::format("curl {} : {}", static_cast<int>(code), curl_text));
  return e;
}

Error malformed_address_error(std::string_view server, CURLUcode code) {
  Error e = Error::message(fmt::format("adresse de serveur invalide : {}", quoted_server(server)));
  e.detail(fmt::format("curl_url {} : {}", static_cast<int>(code), curl_url_strerror(code)));
  return e;
}

}  // namespace tolvane::detail
