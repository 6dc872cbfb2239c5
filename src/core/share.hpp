#pragma once
// Share links of the "tolvane" scheme, the share action and later starts of the program.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"

namespace tolvane::desktop {

// The local path a share link carries: a URL of scheme "tolvane" (any case, any host) whose
// query, read as form pairs ("+" a blank, then "%XX"), has a first pair named "path". The
// path's bytes are those of the link, UTF-8 or not.
std::optional<std::string> parse_share_link(std::string_view text);
// The server page that shares a local path, or the French refusal (task of the share action).
std::expected<std::string, std::string> share_page(std::string_view path);
// Opens the explorer on the share page of a synchronised path, in a task of its own; a refusal
// or a failure is told by a notification.
void share_path(App& app, const std::string& path);
// A batch of links the desktop handed over: the JSON text of an array of URLs. One element that
// is not a URL voids the batch; each accepted share link is shared.
void on_deep_link(App& app, std::string_view payload);
// A later start of the program handed over its arguments: "--share PATH", else a share link,
// else "--mirror", else the settings window.
void handle_second_instance(App& app, const LaunchArgs& launch);
// The first start by a link (its non-option arguments) takes the road of handed-over links.
void take_launch_links(App& app);

}  // namespace tolvane::desktop
