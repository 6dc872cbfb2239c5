#pragma once
// Content hash of one local file.
#include <filesystem>
#include <stop_token>
#include <string>

#include "tolvane/blake3.hpp"
#include "tolvane/util/error.hpp"

namespace tolvane::engine {

constexpr std::size_t kHashBlock = 65536;
// From this size on, a regular file is hashed on several threads; below it, starting them cost
// about as much as they saved (measured on 8 cores).
constexpr std::uint64_t kParallelHashFrom = std::uint64_t{4} << 20;

// BLAKE3 of the file as 64 lower-case hexadecimal characters, or the system's error. Small files
// are read in 64 KiB blocks; large regular ones are read in pieces hashed on several cores, and
// read again in order if their size changes meanwhile. A stop request ends it between two blocks
// or pieces (with ECANCELED).
Result<std::string> hash_file_task(const std::filesystem::path& path, std::stop_token stop = {});

// The same on a file just opened (read from offset 0), the parallel reads made through `read_at`:
// pread on `fd` for hash_file_task; tests give one that changes the file as it is read.
Result<std::string> hash_open_file(int fd, const Blake3ReadAt& read_at, std::stop_token stop = {});
// The same with pread on `fd` (at offset 0 when called).
Result<std::string> hash_open_file(int fd, std::stop_token stop = {});

}  // namespace tolvane::engine
