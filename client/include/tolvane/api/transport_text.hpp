#pragma once
// French texts for an exchange that failed before any answer, naming the server by the address
// the person knows (never a request's path): libcurl describes its failures in English. Header-
// only, so that the updater, which does not link the client library, speaks the same words.
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace tolvane {

// The server's address between guillemets, held to it by no-break spaces as French typography
// wants, so that a line never ends on a lone "«".
inline std::string quoted_server(std::string_view server) { return "«\u00a0" + std::string(server) + "\u00a0»"; }

// What a person reads of a transfer to a server (already quoted) that ended with `code`.
inline std::string transport_text(CURLcode code, const std::string& s) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "serveur " + s + " introuvable : vérifiez son adresse et la connexion au réseau";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "serveur mandataire introuvable : " + s + " ne peut pas être joint";
    case CURLE_COULDNT_CONNECT:
      return "le serveur " + s + " refuse la connexion ou n'est pas joignable";
    case CURLE_OPERATION_TIMEDOUT:
      return "le serveur " + s + " ne répond pas (délai de connexion dépassé)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "le certificat du serveur " + s + " n'est pas reconnu : connexion sécurisée refusée";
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
      return "la connexion sécurisée avec le serveur " + s + " a échoué";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return "la connexion avec le serveur " + s + " a été coupée avant la fin de l'échange";
    case CURLE_URL_MALFORMAT:
      return "adresse de serveur invalide : " + s;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "le serveur " + s + " mène à une adresse qui n'est ni http ni https";
    case CURLE_TOO_MANY_REDIRECTS:
      return "le serveur " + s + " renvoie sans fin vers d'autres adresses";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return "la réponse du serveur " + s + " est illisible";
    case CURLE_OUT_OF_MEMORY:
      return "mémoire insuffisante pour échanger avec le serveur " + s;
    default:
      return "échange impossible avec le serveur " + s;
  }
}

}  // namespace tolvane
