#pragma once
// The bridge's road for one request of a page, headless: the permission check against the
// calling window and the address of its main frame, then the shell's own operations or the
// dispatcher, and the bridge's texts for what none of them takes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/dispatcher.hpp"

namespace tolvane::desktop {

// The shell's built-in operations ("plugin:{family}|{operation}"): answers the request and
// gives true, or gives false (leaving it untouched) when it has no such operation.
using BuiltinHandler = std::function<bool(Request&)>;

// The bridge's refusal of a name that no grant covers for that window and page, or none. Asked
// before anything of the request's arguments is read: a page without a grant costs nothing.
std::optional<std::string> acl_refusal(App& app, std::string_view name, const Caller& caller);

// Answers exactly once: "Command {} not allowed by ACL" when no grant covers the name for that
// window and page, "Command {} not found" when a granted name has no handler.
void invoke_from_page(App& app, Request request, const BuiltinHandler& builtins = {});

}  // namespace tolvane::desktop
