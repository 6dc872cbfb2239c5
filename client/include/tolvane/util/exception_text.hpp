#pragma once
// What a person reads for a caught exception. The standard library's texts are English
// ("filesystem error: cannot open: Permission denied [/x]"): a system failure is told in French
// by its number, like the client's own system errors.
#include <exception>
#include <string>
#include <system_error>

namespace tolvane {

// A filesystem or system error in French with its number, the path it concerns first; any
// other exception its own text.
std::string exception_text(const std::exception& failure);
// A system error code in French ("Permission refusée (os error 13)"); a code of another
// category keeps its category's text.
std::string system_error_text(const std::error_code& code);

}  // namespace tolvane
