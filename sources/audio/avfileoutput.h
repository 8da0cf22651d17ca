// FFmpeg muxers writing through a descriptor of our own: the file is the one
// created exclusively, and it is synced before it is closed.
#pragma once
#include <cstdint>
#include <string>

namespace AvFileOutput {

// FFmpeg's text for an error code.
std::string ErrorText(int code);
// avio callbacks; opaque points at the int descriptor.
int Write(void* opaque, uint8_t* data, int size);
int64_t Seek(void* opaque, int64_t offset, int whence);

}  // namespace AvFileOutput
