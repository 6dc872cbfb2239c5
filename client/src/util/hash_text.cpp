/*
 * Lets a HashText be streamed by writing out its view.
 */
#include "tolvane/util/hash_text.hpp"

#include <ostream>

namespace tolvane {

std::ostream& operator<<(std::ostream& out, const HashText& text) { return out << text.view(); }

}  // namespace tolvane
