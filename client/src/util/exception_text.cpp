#include "tolvane/util/exception_text.hpp"

#include <cerrno>
#include <filesystem>
#include <new>

#include "tolvane/util/error.hpp"
#include "tolvane/util/system_text.hpp"

namespace tolvane {

std::string exception_text(const std::exception& failure) {
  // The standard library's own texts are English ("filesystem error: cannot open: Permission
  // denied [/x]"): a system failure is told by its number, with the path it concerns.
  if (auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
    std::string text = system_error_text(fs->code());
    if (!fs->path1().empty()) text = fs->path1().string() + " : " + text;
    return text;
  }
  if (auto* sys = dynamic_cast<const std::system_error*>(&failure)) return system_error_text(sys->code());
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return system_text(ENOMEM);
  return failure.what();
}

std::string system_error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return Error::system(code.value()).root_text();
  return code.message();
}

}  // namespace tolvane
