/*
 * Gives an FFmpeg format context its output through a plain file descriptor. Attach builds the
 * avio context around the two callbacks, and FFmpeg then calls Write and Seek with the
 * descriptor's address as opaque, so the int must outlive the context. Failures go back as
 * negative AVERROR codes, which ErrorText can turn into text.
 */
#include "audio/avfileoutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
#include <libavutil/error.h>
}

namespace AvFileOutput {

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

int Write(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by
    // a signal is repeated.
    const ssize_t n = ::write(fd, data + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(errno ? errno : EIO);
    done += int(n);
  }
  return size;
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A question for the file's size, which must leave the position alone.
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

AVIOContext* Attach(AVFormatContext* format, int* fd, int bufferSize) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(size_t(bufferSize)));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, bufferSize, 1, fd, nullptr, Write, Seek);
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  format->pb = io;
  // Marks pb as the caller's, so that FFmpeg does not close it with the format.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  return io;
}

}  // namespace AvFileOutput
