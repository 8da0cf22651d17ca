// stdio-style file hooks over QX::FileSystem, for libraries that read their
// files through such hooks (the font library reads fonts from the data archive).
//
// A stream is the address of a heap QX::FileHandle owned by a process-wide
// registry from OpenFileStream to CloseFileStream. Opening and closing may
// happen on any thread (they lock the registry); reading and seeking do not
// lock: one stream is used by one thread at a time. QX::FileHandle::Tell on
// the stream is the matching tell hook.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QX {

// Finds name like QX::FileSystem::OpenFileAuto. Modes "w", "w+", "a", "a+" and
// "r+" keep their C meaning; any other mode ("r", "rb", "wb" ...) reads.
// Null when the file was found nowhere.
void* OpenFileStream(const char* name, const char* mode);
// 0 after closing a stream of the registry; EOF for any other pointer.
int CloseFileStream(void* stream);
// Reads size x count bytes; returns the number of BYTES delivered.
size_t ReadFileStream(void* buffer, size_t size, size_t count, void* stream);
// origin 0: from the start, 1: from the position, 2: from the end. 0 on
// success; 1 for another origin or a target before the start (nothing moves).
int SeekFileStream(void* stream, int32_t offset, int origin);

}  // namespace QX
