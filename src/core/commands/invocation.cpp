/*
 * Puts a page's request through the permission check, then picks its road by name. Names starting
 * with "plugin:" go to the built-in operations alone, the others to invoke_handler alone. Whatever
 * is not taken there falls through to the "not found" answer.
 */
#include "core/commands/invocation.hpp"

#include <fmt/format.h>

#include "core/app.hpp"

namespace tolvane::desktop {

std::optional<std::string> acl_refusal(App& app, std::string_view name, const Caller& caller) {
  if (app.permissions().allowed(name, caller.window, caller.page_url)) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", name);
}

void invoke_from_page(App& app, Request request, const BuiltinHandler& builtins) {
  if (auto refusal = acl_refusal(app, request.name, request.caller)) {
    request.respond(std::unexpected(std::move(*refusal)));
    return;
  }
  if (request.name.starts_with("plugin:")) {
    // An empty `builtins`, the default, takes nothing.
    if (builtins && builtins(request)) return;
  } else {
    // invoke_handler takes the request only when it knows the name: keep what answers it.
    std::string name = request.name;
    Responder respond = request.respond;
    // The moved request may be spent even on false, so both saved fields are put back before the
    // last answer uses them.
    if (invoke_handler(app, std::move(request))) return;
    request.name = std::move(name);
    request.respond = std::move(respond);
  }
  request.respond(std::unexpected(fmt::format("Command {} not found", request.name)));
}

}  // namespace tolvane::desktop
