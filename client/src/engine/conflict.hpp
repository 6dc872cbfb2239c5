#pragma once
// Conflict copies: the local version of a file changed on both sides moves aside under a name
// that says from which device and when, and the server's version takes its place.
#include <ctime>
#include <string>
#include <string_view>

#include "engine/pass_context.hpp"

namespace tolvane::engine {

// "%Y-%m-%d %Hh%M", e.g. "2025-03-07 09h15".
std::string conflict_time_text(const std::tm& local);

// "{stem} (conflit – {device} – {time}){ext}", a "/" of the device name written "-"; attempt
// n > 1 (an earlier copy already holds the name) gives "{stem} (conflit – {device} – {time}) (n){ext}".
std::string conflict_copy_name(std::string_view name, std::string_view device, const std::tm& local, int n = 1);

// The copy's relative path: the file's folder part joined with the copy's name.
std::string conflict_copy_path(std::string_view rel, std::string_view device, const std::tm& local, int n = 1);

// Moves the local item (a file, or a folder meeting a file) aside under its copy name, never over
// an earlier copy ("(2)", "(3)"...), and tells the user; answers the copy's relative path.
Result<std::string> move_aside_as_conflict(PassContext& ctx, const std::string& rel);

// Moves the local file aside under its copy name (never over an earlier copy: "(2)", "(3)"...),
// remembers the pair, then downloads the server's version in its place.
Result<void> make_conflict_copy(PassContext& ctx, const std::string& rel, const RemoteFile& remote);

}  // namespace tolvane::engine
