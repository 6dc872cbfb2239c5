#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made for one run of the server.
#include <optional>
#include <string>

namespace tolvane::testing::detail {

struct CertificatePair {
  std::string certificate_pem;
  std::string private_key_pem;
};

// An EC P-256 key and a certificate valid from an hour ago for 30 days, usable as its own
// trust anchor (CA:TRUE) by a client that loads it. nullopt when OpenSSL fails.
std::optional<CertificatePair> make_self_signed_certificate();

}  // namespace tolvane::testing::detail
