/*
 * Checks a request body once, up front, so that its fields can then be read without testing their
 * types again. parse_record returns the parsed object, or a 400 failure for the first listed key
 * that is missing or of the wrong kind. opt_text and opt_int then read the nullable fields out of
 * that object.
 */
#include "json_fields.hpp"

#include <cstdint>

namespace tolvane::testing::detail {

using nlohmann::json;

namespace {

bool is_i64(const json& v) {
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 has to be refused
  // here: read later as int64_t it would turn negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

}  // namespace

Res<json> parse_record(std::string_view body, std::initializer_list<std::pair<const char*, Kind>> keys) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return failure(400, "bad_request", "corps JSON invalide");
  for (auto& [key, kind] : keys) {
    auto it = j.find(key);
    // The optional kinds need their key too: null is accepted, absence is not. opt_text and
    // opt_int count on it, since at() throws on a missing key.
    if (it == j.end()) return failure(400, "bad_request", std::string("champ manquant : ") + key);
    bool ok = false;
    switch (kind) {
      case Kind::Text: ok = it->is_string(); break;
      case Kind::OptText: ok = it->is_string() || it->is_null(); break;
      case Kind::Int: ok = is_i64(*it); break;
      case Kind::OptInt: ok = is_i64(*it) || it->is_null(); break;
      case Kind::Bool: ok = it->is_boolean(); break;
    }
    if (!ok) return failure(400, "bad_request", std::string("champ de type inattendu : ") + key);
  }
  return j;
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> opt_int(const json& j, const char* key) {
  auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace tolvane::testing::detail
