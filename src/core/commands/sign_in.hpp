#pragma once
// Signing this computer in to a server.
#include <string>
#include <string_view>

#include "core/commands/command.hpp"

namespace tolvane::desktop {

// Where a short name leads: the shared default instance, and the address of a customer's own
// instance with "{}" standing for the name (both build settings).
struct SignInAddresses {
  std::string default_instance;
  std::string customer_pattern;
};
// The build's settings.
SignInAddresses built_in_addresses();

// The server address for what the user typed: a text with "://" as it is, one with "." or ":"
// behind "https://", else a short name (lower-cased) in the customer pattern, "tolvane" and
// "haldor" giving the default instance; then normalised.
std::string sign_in_address(std::string_view typed, const SignInAddresses& addresses);

void register_sign_in_commands(CommandBodies& bodies);
// The sign-in body with other addresses for short names (tests).
CommandBody make_login_command(SignInAddresses addresses);

}  // namespace tolvane::desktop
