#pragma once
// Direct writing of JSON strings into a buffer, for the files that can hold one entry per file of
// a folder (state and badge files): no intermediate tree, one pass over the bytes. The escaping is
// the JSON writer's standard one (the same bytes as json::dump_compact); invalid UTF-8 is replaced.
#include <string>
#include <string_view>

namespace tolvane::engine::detail {

void append_json_string(std::string& out, std::string_view bytes);

}  // namespace tolvane::engine::detail
