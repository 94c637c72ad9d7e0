#pragma once
// Small file helpers of the platform layer: owner-only folders and atomic file writes.

#include <string>

namespace quorvel::platform {

// Creates `path` and its missing parents; the folders created get 0700 and `path` itself is set
// to 0700. False (with `error`) when a part cannot be created or is not a folder.
bool makePrivateDirectory(const std::string& path, std::string* error = nullptr);

// Writes `content` to a new temporary file (0600) in the folder of `path`, flushes it and
// renames it over `path`. False (with `error`) on any failure; the old file is then untouched.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string* error = nullptr);

// Reads a whole regular file of at most `maxBytes`. False when missing, unreadable or larger.
bool readSmallFile(const std::string& path, size_t maxBytes, std::string& content, std::string* error = nullptr);

// The folder part of a path ("." when it has none).
std::string parentDirectory(const std::string& path);

}  // namespace quorvel::platform
