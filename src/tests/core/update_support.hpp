#pragma once
// What the update tests share: a minisign key pair made for the run (with Debian's minisign),
// packages signed with it, manifests, and a small program whose start can be seen.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "updater/updater.hpp"

namespace tolvane::desktop::testing {

inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

inline std::string base64_decode(const std::string& in) {
  std::string out;
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::strchr(kBase64, c);
    if (c == '=' || !at || c == 0) continue;
    v = (v << 6) | static_cast<std::uint32_t>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

inline std::string base64_of_file(const std::filesystem::path& file) { return base64_encode(read_text(file)); }

// A key pair of this run only; nothing of it outlives the test.
class SigningKey {
 public:
  SigningKey() {
    ok_ = std::system(("minisign -G -W -p " + shell_quoted(pub()) + " -s " + shell_quoted(sec()) + " > /dev/null").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The form the updater's settings take: Base64 of the public-key file.
  std::string pubkey() const { return base64_of_file(pub()); }
  // Base64 of the ".minisig" file of `data`: prehashed, or in the legacy form.
  std::string sign(const std::string& data, bool legacy = false) const {
    auto file = dir_.path() / ("pkg" + std::to_string(++count_));
    write_text(file, data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(sec()) + " -m " + shell_quoted(file) +
                      " -x " + shell_quoted(file.string() + ".minisig") + " -t 'paquet de test' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return base64_of_file(file.string() + ".minisig");
  }

 private:
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  TempDir dir_;
  bool ok_ = false;
  mutable int count_ = 0;
};

inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& notes = "Corrections diverses") {
  nlohmann::json doc = {{"version", version},
                        {"notes", notes},
                        {"platforms", {{std::string(updater::kPlatformKey), {{"url", url}, {"signature", signature}}}}}};
  return doc.dump();
}

// A new program: a script that writes its arguments into "started" beside itself.
inline std::string new_program(const std::string& version) {
  return "#!/bin/sh\n# tolvane " + version + "\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";
}

// A copy of a small executable standing in for the running program.
inline std::filesystem::path old_program(const std::filesystem::path& dir) {
  auto exe = dir / "tolvane-desktop";
  std::filesystem::copy_file("/usr/bin/true", exe, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(exe, std::filesystem::perms(0750));
  return exe;
}

}  // namespace tolvane::desktop::testing
