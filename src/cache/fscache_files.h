// File operations of the file-system cache, with errors in the form "<op> <path>: <reason>"
// and ErrorKind::NotFound for a missing file. Internal to the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vyr::cache {

// Creates the directory and its parents (mode 0777 before the umask).
Error makeDirectories(const std::string& dir);

// Replaces `path` atomically: writes a uniquely named temporary file in the same directory
// (exclusive creation, mode 0666 before the umask) and renames it over `path`. On failure the
// temporary file is removed and `path` is untouched.
Error writeFileAtomic(const std::string& path, std::span<const uint8_t> data);

Error readFile(const std::string& path, std::vector<uint8_t>& out);

Result<std::chrono::system_clock::time_point> modificationTime(const std::string& path);

Error removeFile(const std::string& path);

// True for the temporary files writeFileAtomic makes (left behind only by a crash).
bool isTemporaryName(const std::string& fileName);

// Removes the temporary files under `root` that were last written more than `minAge` ago (a
// younger one may belong to a writer at work); returns how many went.
size_t removeStaleTemporaryFiles(const std::string& root, std::chrono::seconds minAge);

}  // namespace vyr::cache
