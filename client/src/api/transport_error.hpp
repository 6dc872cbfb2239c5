#pragma once
// What a person reads when an exchange with the server fails before any answer: a French text
// naming the server by the address it was configured with (never a request's path). The
// transport's own code and text stay in the error's debugging form, for the logs.
#include <string_view>

#include <curl/curl.h>

#include "tolvane/util/error.hpp"

namespace tolvane::detail {

// A transfer to `server` that ended with `code`; `curl_text` is libcurl's own description.
Error transport_error(CURLcode code, std::string_view server, std::string_view curl_text);
// `server` does not make a request address.
Error malformed_address_error(std::string_view server, CURLUcode code);

}  // namespace tolvane::detail
