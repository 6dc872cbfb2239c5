/*
 * Builds the two errors as a readable message around the quoted server, with libcurl's number and
 * text attached as detail.
 */
#include "api/transport_error.hpp"

#include <string>

#include <fmt/format.h>

#include "tolvane/api/transport_text.hpp"

namespace tolvane::detail {

Error transport_error(CURLcode code, std::string_view server, std::string_view curl_text) {
  Error e = Error::message(transport_text(code, quoted_server(server)));
  // The cast prints the enum as its number: code 7 gives "curl 7 : " followed by the text.
  e.detail(fmt::format("curl {} : {}", static_cast<int>(code), curl_text));
  return e;
}

Error malformed_address_error(std::string_view server, CURLUcode code) {
  Error e = Error::message(fmt::format("adresse de serveur invalide : {}", quoted_server(server)));
  e.detail(fmt::format("curl_url {} : {}", static_cast<int>(code), curl_url_strerror(code)));
  return e;
}

}  // namespace tolvane::detail
