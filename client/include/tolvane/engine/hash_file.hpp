#pragma once
// Content hash of one local file.
#include <filesystem>
#include <stop_token>
#include <string>

#include "tolvane/util/error.hpp"

namespace tolvane::engine {

constexpr std::size_t kHashBlock = 65536;

// BLAKE3 of the file, read in 64 KiB blocks, as 64 lower-case hexadecimal characters, or the
// system's error. A stop request ends it between two blocks (with ECANCELED).
Result<std::string> hash_file_task(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace tolvane::engine
