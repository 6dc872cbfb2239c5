#pragma once
// Reading the JSON bodies of requests, and writing fields that may be null.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "store.hpp"

namespace tolvane::testing::detail {

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Checks that a request body is a JSON object holding every key, each of the given kind.
enum class Kind { Text, OptText, Int, OptInt, Bool };
Res<nlohmann::json> parse_record(std::string_view body, std::initializer_list<std::pair<const char*, Kind>> keys);

std::optional<std::string> opt_text(const nlohmann::json& j, const char* key);
std::optional<std::int64_t> opt_int(const nlohmann::json& j, const char* key);

}  // namespace tolvane::testing::detail
