// FFmpeg muxers writing through a descriptor of our own: the file is the one
// created exclusively, and it is synced before it is closed.
#pragma once
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace AvFileOutput {

// FFmpeg's text for an error code.
std::string ErrorText(int code);
// avio callbacks; opaque points at the int descriptor.
int Write(void* opaque, uint8_t* data, int size);
int64_t Seek(void* opaque, int64_t offset, int whence);
// Gives the muxer its output through *fd with a buffer of that size; the
// context is the caller's to free (null, nothing made, when out of memory).
AVIOContext* Attach(AVFormatContext* format, int* fd, int bufferSize);

}  // namespace AvFileOutput
