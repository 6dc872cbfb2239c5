#pragma once
// The program's self-updater: it asks update endpoints for a manifest, downloads the package it
// names, verifies the package's minisign signature and puts the package in place of the program.
//
// The manifest, served as JSON over HTTPS only:
//
//   {
//     "version": "0.1.26",                      dotted numbers; an update only when strictly newer
//     "notes": "Corrections…",                  release notes (optional, may hold several lines)
//     "platforms": {
//       "linux-x86_64": {                       kPlatformKey of the build
//         "url": "https://…/tolvane-0.1.26",    the package: the program's executable itself
//         "signature": "dW50cnVzdGVk…"          standard Base64 of the package's ".minisig" file
//       }
//     }
//   }
//
// Other keys are ignored. Endpoints are asked in order; the first that answers a readable
// manifest decides, and when none does the last failure is the answer. Every address (endpoints,
// packages, redirects) must be "https", and TLS peers are verified against the system's store, or
// only against `Settings::ca_file` when one is set.
//
// The signature is minisign's: the key identifier must be the public key's, both the prehashed
// ("ED", BLAKE2b-512 of the package) and the legacy ("Ed") forms are accepted, and the trusted
// comment's global signature must verify too. The verified bytes are the ones that get installed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::updater {

// A result or the French (or, for a refused package status, the updater's own) display text.
template <class T>
using Outcome = std::expected<T, std::string>;

// The key of this build's package in the manifest's "platforms".
extern const std::string_view kPlatformKey;

struct Settings {
  std::vector<std::string> endpoints;  // manifest addresses, asked in order
  std::string pubkey;                  // standard Base64 of a minisign public-key file
  std::string current_version;         // the running program's version
  std::string ca_file;                 // empty: the system's trust store
  std::chrono::seconds connect_timeout{30};
};

// What the build was configured with (its endpoint and public key), for `version`.
Settings builtin_settings(std::string_view version);

// A version on offer.
struct Release {
  std::string version;
  std::string notes;
  std::string url;        // of the package
  std::string signature;  // Base64 of the ".minisig" file
  bool operator==(const Release&) const = default;
};

// The update on offer, or none when the manifest's version is not newer than the running one.
Outcome<std::optional<Release>> check(const Settings& settings, std::stop_token stop = {});

// Called for every chunk of the package received: its length, and the expected total when the
// answer gave a Content-Length.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Downloads the package into memory and verifies it; answers exactly the verified bytes.
Outcome<std::string> download(const Settings& settings, const Release& release, const ChunkCallback& on_chunk,
                              std::stop_token stop = {});

// Writes `package` beside `executable` under a temporary name, gives it the executable's mode and
// renames it over the executable. On failure the executable is untouched.
Outcome<void> install(std::string_view package, const std::filesystem::path& executable);

// A program started detached (its own session, not a child of this process) that waits, before
// it executes, until this handle is released or this process ends: so that the old program is
// gone (its single-instance socket too) before the new one looks for it.
class DetachedStart {
 public:
  DetachedStart() = default;
  explicit DetachedStart(int gate) : gate_(gate) {}
  DetachedStart(DetachedStart&& other) noexcept : gate_(std::exchange(other.gate_, -1)) {}
  DetachedStart& operator=(DetachedStart&& other) noexcept;
  ~DetachedStart();  // does not release: the program starts when this process ends
  // Lets the program start now.
  void release();
  // Keeps the gate closed until this process ends.
  void keep_until_exit();

 private:
  int gate_ = -1;
};
Outcome<DetachedStart> start_detached(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The running program's executable ("/proc/self/exe" resolved).
Outcome<std::filesystem::path> running_executable();

// ---- the pieces, for tests

// "1.2.10" as its numbers; none unless it is one or more dot-separated runs of digits.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Strictly newer in dotted numeric order (missing components count as 0); false when either
// does not parse.
bool is_newer(std::string_view candidate, std::string_view current);
// The release of this platform in a manifest (the version not yet compared).
Outcome<Release> read_manifest(std::string_view json_text);
// Verifies `data` against a minisign signature file (Base64 of it) and a public key (Base64 of
// the public-key file).
Outcome<void> verify_signature(std::string_view pubkey_base64, std::string_view data, std::string_view signature_base64);
// "Download request failed with status: 404 Not Found", enclosed in backquotes.
std::string status_failure_text(long status);

}  // namespace tolvane::updater
