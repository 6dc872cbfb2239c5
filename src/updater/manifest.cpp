// The manifest document and the version rule.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "updater/updater.hpp"

namespace tolvane::updater {

#if defined(__x86_64__)
// Reads the update manifest and compares version numbers. read_manifest turns the JSON text into a
// Release, taking the address and signature from the entry that bears this platform's key, chosen
// at compile time. parse_version serves both sides: it rejects a manifest whose version cannot be
// read, and gives is_newer its numbers.
const std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
const std::string_view kPlatformKey = "linux-aarch64";
#else
const std::string_view kPlatformKey = "linux-unknown";
#endif

// Accepts only digits between dots: "1.10.0" gives 1, 10, 0, while "", "1..2", "1." and "v1.2"
// give nothing. Eighteen digits at most keep each part well within 64 bits.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b) return false;
  std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Outcome<Release> read_manifest(std::string_view json_text) {
  using nlohmann::json;
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("manifeste de mise à jour illisible");
  auto text_of = [&](const json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release release;
  auto version = text_of(doc, "version");
  if (!version) return std::unexpected("manifeste de mise à jour sans version");
  if (!parse_version(*version)) return std::unexpected("version illisible dans le manifeste : " + *version);
  release.version = *version;
  // Notes are optional: absent or null is accepted, but another type refuses the whole manifest.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("notes illisibles dans le manifeste");
    release.notes = it->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("manifeste de mise à jour sans plateformes");
  auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("aucun paquet pour cette plateforme (" + std::string(kPlatformKey) + ")");
  auto url = text_of(*entry, "url");
  auto signature = text_of(*entry, "signature");
  if (!url || url->empty()) return std::unexpected("manifeste de mise à jour sans adresse de paquet");
  if (!signature || signature->empty()) return std::unexpected("manifeste de mise à jour sans signature");
  release.url = *url;
  release.signature = *signature;
  return release;
}

}  // namespace tolvane::updater
