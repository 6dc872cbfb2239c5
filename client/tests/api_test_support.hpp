#pragma once
// What the API client's tests share: a client for a loopback server, and a user record as the
// server sends it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tolvane/api/api_client.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::api_test {

inline ApiClient make_client(const std::string& base, std::optional<std::string> token = std::string("tok")) {
  auto c = new_api_client(base, std::move(token));
  if (!c) ADD_FAILURE() << c.error().render_full();
  return *c;
}

// A reader's or request's result with its value dropped, for tables of cases of several types.
template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

inline const std::string kUser =
    R"({"id":"u1","login":"bob","role":"user","status":"active","auth_source":"local","created_at":10})";

}  // namespace tolvane::api_test
