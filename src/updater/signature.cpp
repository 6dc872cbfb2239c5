// minisign signatures, verified with libsodium.
#include <array>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "updater/updater.hpp"

namespace tolvane::updater {
namespace {

// Checks that a package was signed by the holder of the configured key. The key and the signature
// each arrive as base64 of a whole minisign text file, whose own lines hold base64 again, so both
// go through base64_decode, lines_of and base64_decode once more. verify_signature then matches
// the key identifiers, verifies the package, and last verifies the trusted comment, which has a
// signature of its own.
constexpr std::size_t kKeyIdBytes = 8;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whitespace around the text is tolerated, but inside it makes the decoding fail, as do any
// characters left over. The buffer is as long as the text because decoded bytes are fewer than
// encoded ones.
std::optional<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The views point into text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": an empty
// line counts, but a final newline adds none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_hex(std::string_view id) {
  // minisign prints the identifier as a little-endian 64-bit number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(id[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

struct PublicKey {
  std::string key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

Outcome<PublicKey> read_public_key(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return std::unexpected("clé publique de mise à jour illisible");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected("clé publique de mise à jour illisible");
  auto raw = base64_decode(lines[1]);
  // The line decodes to 2 bytes of algorithm, 8 of identifier and 32 of key, 42 in all.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return std::unexpected("clé publique de mise à jour illisible");
  PublicKey key;
  key.key_id = raw->substr(2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

bool verify(const unsigned char* signature, const unsigned char* message, std::size_t length, const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

Outcome<void> verify_signature(std::string_view pubkey_base64, std::string_view data, std::string_view signature_base64) {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init answers 1 when the library was already initialised, which is success too; only a
  // negative value is a failure.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  if (!ready) return std::unexpected("bibliothèque de signature indisponible");

  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected("signature du paquet illisible");
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected("signature du paquet illisible");
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The package signature takes 2 + 8 + 64 = 74 bytes; the one over the comment is a bare 64.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected("signature du paquet illisible");
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("signature du paquet d'un type inconnu");
  std::string_view key_id = std::string_view(*raw).substr(2, kKeyIdBytes);
  // The identifier is not proof of anything; comparing it first gives a message that names both
  // keys instead of a plain invalid signature.
  if (key_id != key->key_id)
    return std::unexpected("le paquet est signé par une autre clé (" + key_id_hex(key_id) + ", attendue " +
                           key_id_hex(key->key_id) + ")");
  const auto* signature = reinterpret_cast<const unsigned char*>(raw->data() + 2 + kKeyIdBytes);

  bool valid;
  // "ED" signs the 64-byte BLAKE2b hash of the package, "Ed" the package bytes themselves.
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    valid = verify(signature, digest.data(), digest.size(), *key);
  } else {
    valid = verify(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), *key);
  }
  if (!valid) return std::unexpected("signature du paquet invalide");

  // The second signature covers the 64 raw bytes of the first followed by the comment without its
  // prefix, which ties the comment to this package's signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  if (!verify(reinterpret_cast<const unsigned char*>(global->data()),
              reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), *key))
    return std::unexpected("commentaire de confiance de la signature invalide");
  return {};
}

}  // namespace tolvane::updater
