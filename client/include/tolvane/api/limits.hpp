#pragma once
#include <cstddef>

namespace tolvane {

// The most of a refused answer's body (status outside 2xx) that is read: an error text is short,
// and a broken or hostile server must not make the client hold an unbounded one. A longer body
// is abandoned as it arrives; the answer keeps its status with an empty body.
inline constexpr std::size_t kMaxErrorBodyBytes = 256 * 1024;

}  // namespace tolvane
