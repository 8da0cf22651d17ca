// File locks between processes.
//
// A program that writes a file others may pick up while it grows (an
// acquisition writing its images) holds a write lock on it for as long as it
// writes; listings leave such files out. Locks are advisory fcntl record
// locks, so Python's fcntl.lockf and other tools interoperate.
#pragma once

#include <filesystem>

namespace Platform {

// True when another process holds a lock on any part of the regular file.
// False for anything that is not a regular file or cannot be opened.
bool IsFileLockedByOtherProcess(const std::filesystem::path& path);

}  // namespace Platform
