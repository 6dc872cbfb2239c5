#pragma once
// Small text helpers of the test server: URL decoding, path checks, JSON strings, globbing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing::detail {

// Percent-decoding of one piece of a URL path; nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);
// application/x-www-form-urlencoded pairs ("+" is a blank); nullopt on a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(std::string_view query);
std::string percent_encode(std::string_view text);

// A server path as the client sends it after "/api/files/": each "/"-separated piece decoded on
// its own. nullopt when a piece is empty, ".", "..", holds a "/" or NUL once decoded, or when the
// result is not valid UTF-8.
std::optional<std::string> decode_item_path(std::string_view encoded);
// The same checks for a path that is already decoded ("" is accepted as the top of the space
// when allow_empty).
bool valid_item_path(std::string_view path, bool allow_empty);
bool valid_utf8(std::string_view text);

std::string_view last_segment(std::string_view path);
std::string_view parent_of(std::string_view path);  // "" for a top-level item
std::string join_path(std::string_view a, std::string_view b);
bool is_under(std::string_view path, std::string_view folder);  // path == folder or below it

// Appends the JSON string form of text (valid UTF-8 expected; control characters escaped).
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

bool glob(std::string_view pattern, std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view text);

std::string random_hex(std::size_t bytes);
std::int64_t now_ms();
std::int64_t now_secs();

}  // namespace tolvane::testing::detail
