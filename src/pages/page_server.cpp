/*
 * Turns a requested path into a finished body: serve_file finds the asset, decompresses it and,
 * for HTML, draws a nonce, builds the policy around it and writes both into the page text. The
 * policy and the page's placeholder must receive the same nonce, since a browser accepts a style
 * element by nonce only when the two match. No state is kept between calls, so each HTML load
 * draws its own nonce.
 */
#include "pages/page_server.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace tolvane::desktop {

namespace {

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  // asset.size is the exact length expected: a longer result does not fit the buffer and fails in
  // the decoder, and a shorter one is caught by the size check.
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size) {
    return std::nullopt;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The policy's text is ours, but the page's quotes must not end the attribute.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path) {
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html". Because of the last one an unknown path yields the main page, and nullptr means
  // that the assets hold no "/index.html".
  for (std::string candidate : {key, key + ".html", (key.ends_with('/') ? key.substr(0, key.size() - 1) : key) + "/index.html",
                                std::string("/index.html")}) {
    for (const auto& asset : assets.assets) {
      if (asset.path == candidate) return &asset;
    }
  }
  return nullptr;
}

std::string page_policy(std::string_view policy, const EmbeddedAssets& assets, std::string_view nonce) {
  std::string out;
  bool has_script_src = false;
  std::string_view rest = policy;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view directive = trim(rest.substr(0, end));
    // The npos case needs its own branch: npos + 1 wraps to 0 and would start over at the same
    // directive for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (directive.empty()) continue;
    std::string text(directive);
    auto name = directive.substr(0, directive.find(' '));
    // Once a nonce is listed, browsers that support nonces ignore an 'unsafe-inline' beside it, so
    // inline styles without the nonce are refused.
    if (name == "style-src") text += " 'nonce-" + std::string(nonce) + "'";
    if (name == "script-src") {
      has_script_src = true;
      for (auto hash : assets.script_hashes) text.append(" ").append(hash);
    }
    if (!out.empty()) out += "; ";
    out += text;
  }
  // A script-src replaces default-src for scripts instead of adding to it, which is why 'self' has
  // to be repeated here.
  if (!has_script_src) {
    out += "; script-src 'self'";
    for (auto hash : assets.script_hashes) out.append(" ").append(hash);
    for (auto hash : assets.inline_script_hashes) out.append(" ").append(hash);
  }
  return out;
}

// From the kernel's generator: the page is served on the main thread, where the first use of
// OpenSSL's generator would first set it up (tens of milliseconds).
std::string fresh_nonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for the style nonce");
    got += static_cast<std::size_t>(n);
  }
  // 16 bytes become 24 Base64 characters plus the NUL that EVP_EncodeBlock appends, which fits in
  // 32; n is 24 and leaves the NUL out.
  char b64[32] = {};
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), bytes, sizeof bytes);
  return std::string(b64, static_cast<std::size_t>(n));
}

std::optional<ServedFile> serve_file(const EmbeddedAssets& assets, std::string_view policy, std::string_view path) {
  const EmbeddedAsset* asset = find_asset(assets, path);
  if (!asset) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  ServedFile file{std::string(asset->mime), std::move(*body), {}, {}};
  if (file.mime != "text/html") return file;
  file.nonce = fresh_nonce();
  file.policy = page_policy(policy, assets, file.nonce);
  replace_all(file.body, kStyleNoncePlaceholder, file.nonce);
  auto head = file.body.find("<head>");
  if (head != std::string::npos) {
    // A policy in a meta element does not cover what precedes it, so it goes right behind the 6
    // characters of "<head>", ahead of the page's scripts and styles.
    file.body.insert(head + 6, "\n<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(file.policy) + "\">");
  }
  return file;
}

}  // namespace tolvane::desktop
