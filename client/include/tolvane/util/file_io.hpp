#pragma once
// Small file helpers shared by the configuration, state, status and badge files.
//
// Threads: any thread; each call works on its own descriptors. write_file_atomic locks its
// temporary file, so that writers of one file in this process or another take turns.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tolvane/util/error.hpp"

namespace tolvane {

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `tmp` and renames it over `target`, so that readers see the old or the new
// file, never a mix. The temporary file is created with `mode` from the start (and set to it
// again when it already existed), flushed to disk before the rename, and locked while it is
// written: two writers in this process or another never interleave on it.
Result<void> write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                               std::string_view bytes, mode_t mode = 0644);

// "X.json" -> "X.json.tmp": the sibling used by write_file_atomic for the JSON files.
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// Removes a temporary file of write_file_atomic that no writer holds (left by a process that
// ended between its write and its rename). Never fails.
void remove_abandoned_tmp(const std::filesystem::path& tmp);

// Writes every byte to an open descriptor, retrying short writes and interrupted calls.
Result<void> write_all(int fd, std::string_view bytes);

// Writes a file in place (created or truncated).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvane
