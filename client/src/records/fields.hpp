#pragma once
// Field readers shared by the server records: each reads one value into one member.
#include <cstdint>
#include <optional>
#include <string>

#include "tolvane/util/error.hpp"
#include "tolvane/util/json.hpp"

namespace tolvane::fields {

template <class T, std::string T::*M>
Result<void> text(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.string());
  return {};
}

// Optional: missing or null gives an absent value.
template <class T, std::optional<std::string> T::*M>
Result<void> opt_text(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.optional_string());
  return {};
}

// Required, or with a default (the member's initial value): null is refused.
template <class T, std::int64_t T::*M>
Result<void> i64(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.i64());
  return {};
}

template <class T, std::optional<std::int64_t> T::*M>
Result<void> opt_i64(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.optional_i64());
  return {};
}

template <class T, bool T::*M>
Result<void> flag(json::Reader& r, T& v) {
  TRY_ASSIGN(v.*M, r.boolean());
  return {};
}

// JSON for an optional value: null when absent.
template <class V>
json::Ordered or_null(const std::optional<V>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace tolvane::fields
