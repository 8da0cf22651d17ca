/*
 * Encodes flat rasters as PNG, JPEG or TIFF and stores them, on the calling thread or through the
 * TaskManager. PNG and JPEG are encoded in memory and go through WriteEncodedFile to WriteNewFile,
 * which picks a free name and never replaces a file. TIFF is written by name into a temporary file
 * that ReplaceWithTiff renames over the target, so an existing file is replaced. Work that runs
 * later holds its own copy of the pixels, and its true result means only that it was queued.
 */
#include "capture/saveimage.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <stb_image_resize.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/tiffwriter.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"

namespace {

// Checks the depth alone; callers that touch the pixels test Valid themselves.
bool IsImage(const Raster& raster) {
  if (raster.GetSize().z == 1) return true;
  LOG_WITH_POSITION(LOG_WARNING, "This function is only for images");
  return false;
}

// A private copy for a write that runs later: the caller may reuse its
// buffer as soon as the call returns.
Raster OwnCopy(const Raster& raster) {
  if (!raster.Valid()) return raster;
  // Left uninitialised because the memcpy fills the whole of it.
  Raster copy = Raster::ConstructUninitialised(raster.GetDataType(), raster.GetSize());
  std::memcpy(copy.GetScanLinePtr(0, 0), raster.GetScanLinePtr(0, 0), raster.GetDataSize());
  return copy;
}

// Writes bytes to a file that did not exist, created exclusively; false (and
// no file left behind) when it cannot. errno tells why an open failed.
bool WriteExclusive(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written; ok is still true, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A write may take only part of the bytes; the next round goes on behind them.
    if (ok) done += static_cast<size_t>(n);
  }
  // Brings delayed disk errors to light while the file can still be removed and the failure
  // reported.
  ok = ok && ::fsync(fd) == 0;
  // Kept because close and unlink may change errno, which the caller reads.
  const int saved = errno;
  // close comes first in the expression so that it runs after a failure too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());  // ours: made just now
    // A write that returns 0 need not set errno, so a general I/O error stands in for a zero.
    errno = saved == 0 ? EIO : saved;
  }
  return ok;
}

// Writes bytes as a new file in folder under name, or under the first free
// "<stem>_<n><extension>"; the path written, or empty.
std::string WriteNewFile(const std::filesystem::path& folder, const std::string& name,
                         const std::string& bytes) {
  const std::filesystem::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  // For "shot.png" the names tried are "shot.png", "shot_1.png" and so on to "shot_9999.png".
  // Creating the file is itself the test, so two writers at once cannot settle on the same name.
  for (int n = 0; n < 10000; ++n) {
    const std::filesystem::path path = folder / (n == 0 ? name : stem + "_" + std::to_string(n) + extension);
    if (WriteExclusive(path, bytes)) return path.string();
    // Only a taken name is worth another try; a full disk or a refused folder would fail under
    // every name.
    if (errno != EEXIST) {
      LOG_WITH_POSITION(LOG_ERROR, "The picture %s could not be written: %s.", path.c_str(),
                        std::strerror(errno));
      return std::string();
    }
  }
  LOG_WITH_POSITION(LOG_ERROR, "No free name for the picture %s in %s.", name.c_str(), folder.c_str());
  return std::string();
}

// Encodes on the calling thread and writes a new file in the location's
// folder (see WritePngFile); at once or on the thread pool.
bool WriteEncodedFile(std::function<std::string()> encode, const std::string& fileName,
                      QX::Location::Type location, bool background, PictureWrittenCallback done) {
  const std::filesystem::path target = QX::FileSystem::GetAbsolutePath(fileName, location);
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();
  // Encoding happens inside this function, so with background set it runs in the task. Whatever
  // encode captured must therefore outlive the caller's buffers.
  auto write = [encode = std::move(encode), folder, name]() -> std::string {
    const std::string bytes = encode();
    // Nothing was encoded: stop before a folder or an empty file is made.
    if (bytes.empty()) return std::string();
    if (!QX::FileSystem::MkDirs(folder)) {
      LOG_WITH_POSITION(LOG_ERROR, "The picture folder %s cannot be made.", folder.c_str());
      return std::string();
    }
    return WriteNewFile(folder, name, bytes);
  };
  if (!background) {
    const std::string path = write();
    if (done) done(path);
    return !path.empty();
  }
  // Shared by the two functions of the task, since each holds its own captures: the first stores
  // the path, the second passes it to done.
  auto written = std::make_shared<std::string>();
  TaskManager::GetInstance()->AddTask(
      new TaskManager::Task([write, written](std::function<void()>&) { *written = write(); },
                            [done, written]() {
                              if (done) done(*written);
                            }));
  // Says only that the task was queued. A later failure reaches the caller as an empty path in
  // done.
  return true;
}

// libjpeg's errors come here instead of ending the process.
struct JpegError {
  // Must stay the first member: JumpBack turns the pointer to it that libjpeg holds back into a
  // pointer to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

// libjpeg requires that its error_exit does not return. The jump lands in CompressJpeg, whose
// frame must still be active.
[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

// The compressor's state, released on every path; the function that sets
// the recovery point keeps no object that needs a destructor.
struct JpegEncoder {
  JpegError error;
  jpeg_compress_struct info{};
  // Still false if jpeg_create_compress itself jumps out, and the destructor then leaves info
  // alone.
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long bytes = 0;
  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&info);
    // jpeg_mem_dest allocates this with malloc and leaves freeing it to the caller.
    std::free(buffer);
  }
};

bool CompressJpeg(JpegEncoder& encoder, const Raster& raster, int quality) {
  // Returns 0 when the recovery point is set and 1 when JumpBack returns here, so any libjpeg
  // error below ends as false. info.err must be set before the call, as even creation can report
  // an error.
  if (setjmp(encoder.error.back)) return false;
  jpeg_create_compress(&encoder.info);
  encoder.created = true;
  jpeg_mem_dest(&encoder.info, &encoder.buffer, &encoder.bytes);
  const glm::ivec3 size = raster.GetSize();
  encoder.info.image_width = static_cast<JDIMENSION>(size.x);
  encoder.info.image_height = static_cast<JDIMENSION>(size.y);
  encoder.info.input_components = 3;
  encoder.info.in_color_space = JCS_RGB;
  // Needs the input colour space set above, and resets the quality, so jpeg_set_quality has to
  // follow.
  jpeg_set_defaults(&encoder.info);
  jpeg_set_quality(&encoder.info, quality, TRUE);
  jpeg_start_compress(&encoder.info, TRUE);
  while (encoder.info.next_scanline < encoder.info.image_height) {
    // JPEG wants the top row first while the raster starts at the bottom: with 480 rows the first
    // one read is 479. next_scanline is advanced by jpeg_write_scanlines.
    JSAMPROW row = raster.GetScanLinePtr(size.y - 1 - static_cast<int>(encoder.info.next_scanline), 0);
    jpeg_write_scanlines(&encoder.info, &row, 1);
  }
  jpeg_finish_compress(&encoder.info);
  return true;
}

// Replaces path with a TIFF made by write(temporary path): written beside
// it, synced and renamed over it, so nothing partial is ever at path.
bool ReplaceWithTiff(const std::string& path, const std::function<int(const std::wstring&)>& write) {
  const std::filesystem::path target(path);
  // The temporary name is claimed exclusively first: libtiff truncates
  // what it opens, and that must only ever be a file of ours.
  std::random_device random;
  std::filesystem::path temporary;
  bool claimed = false;
  for (int attempt = 0; attempt < 16 && !claimed; ++attempt) {
    // In the same folder as the target, so the rename stays within one file system, where it
    // replaces the target in one step.
    temporary =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    claimed = fd >= 0;
    // Only the name is needed; the TIFF writer opens the file itself by path.
    if (claimed) ::close(fd);
    if (!claimed && errno != EEXIST) break;
  }
  bool ok = claimed && write(StringToWString(temporary.string())) == TIFFWriterResult::kWritten;
  if (ok) {
    // Reopened only to sync: fsync needs a descriptor, and the writer's own is not available here.
    // The sync comes before the rename so that the target name is not given to data still
    // unwritten.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
  }
  // Removes the temporary only if this call made it; after a successful rename the name no longer
  // exists.
  if (!ok && claimed) ::unlink(temporary.c_str());
  if (!ok)
    LOG_WITH_POSITION(LOG_ERROR, "The TIFF file %s was not written: %s.", path.c_str(), std::strerror(errno));
  return ok;
}

bool IsFloatType(Raster::DataType type) {
  // Relies on the order of the enum: every type from RF through RGBAHF counts as floating point,
  // so a type added between them does too.
  return type >= Raster::RF && type <= Raster::RGBAHF;
}

bool RunTiffWrite(std::function<bool()> write, bool async) {
  if (!async) return write();
  // The task drops the result of write, so a failure in the background shows only in the log.
  TaskManager::GetInstance()->AddTask(new TaskManager::Task([write](std::function<void()>&) { write(); }));
  return true;
}

}  // namespace

std::string Raster2PNG(const Raster& raster) {
  if (!IsImage(raster)) return std::string();
  std::string bytes = EncodePng(raster, true);
  if (bytes.empty()) LOG_WITH_POSITION(LOG_ERROR, "No PNG picture can be made of this raster.");
  return bytes;
}

std::string Raster2JPEG(const Raster& raster, int quality) {
  if (!IsImage(raster)) return std::string();
  if (raster.GetDataType() != Raster::RGB8 || !raster.Valid() || raster.GetSize().x <= 0 ||
      raster.GetSize().y <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "A JPEG picture is made of RGB8 pixels only.");
    return std::string();
  }
  if (quality < 0 || quality > 100) {
    LOG_WITH_POSITION(LOG_ERROR, "A JPEG quality of %d is outside 0 to 100.", quality);
    return std::string();
  }
  JpegEncoder encoder;
  // Fills in the whole error table, so the two handlers of our own must be set after it.
  encoder.info.err = jpeg_std_error(&encoder.error.manager);
  encoder.error.manager.error_exit = JumpBack;
  encoder.error.manager.output_message = IgnoreJpegMessage;
  if (!CompressJpeg(encoder, raster, quality) || !encoder.buffer) {
    LOG_WITH_POSITION(LOG_ERROR, "No JPEG picture can be made of this raster.");
    return std::string();
  }
  // Copied with its length, since JPEG data contains zero bytes, and before the encoder's
  // destructor frees the buffer.
  return std::string(reinterpret_cast<const char*>(encoder.buffer), encoder.bytes);
}

Raster Resize(const Raster& raster, const glm::ivec2& size) {
  if (!IsImage(raster)) return Raster();
  if (!raster.Valid() || size.x <= 0 || size.y <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "No picture of %d x %d pixels can be resized to %d x %d.",
                      raster.GetSize().x, raster.GetSize().y, size.x, size.y);
    return Raster();
  }
  Raster result = Raster::ConstructEmpty(raster.GetDataType(), glm::ivec3(size, 1));
  int channels = 0;
  // The stb call works on 8-bit samples and needs the number of channels, so only the 8-bit types
  // listed here reach it.
  switch (raster.GetDataType()) {
    case Raster::R8:
      channels = 1;
      break;
    case Raster::RGB8:
      channels = 3;
      break;
    case Raster::RGBA8:
      channels = 4;
      break;
    default:
      return result;
  }
  const glm::ivec3 from = raster.GetSize();
  // Both row sizes are passed with their padding. Source and result store rows in the same order,
  // so the picture is not flipped.
  stbir_resize_uint8(raster.GetScanLinePtr(0, 0), from.x, from.y,
                     static_cast<int>(raster.GetScanLineSizeAligned()), result.GetScanLinePtr(0, 0), size.x,
                     size.y, static_cast<int>(result.GetScanLineSizeAligned()), channels);
  return result;
}

bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location,
                  bool background, PictureWrittenCallback done) {
  if (!IsImage(raster)) return false;
  // A write at once finishes before the caller can touch the pixels, so it needs no copy.
  Raster picture = background ? OwnCopy(raster) : raster;
  return WriteEncodedFile([picture]() { return Raster2PNG(picture); }, fileName, location, background,
                          std::move(done));
}

bool WriteJpegFile(const Raster& raster, const std::string& fileName, QX::Location::Type location,
                   int quality, PictureWrittenCallback done) {
  if (!IsImage(raster)) return false;
  // Refused here, where the caller hears of it, rather than on a worker.
  if (raster.GetDataType() != Raster::RGB8 || !raster.Valid() || quality < 0 || quality > 100) {
    LOG_WITH_POSITION(LOG_ERROR, "No JPEG file %s of this raster at quality %d.", fileName.c_str(), quality);
    return false;
  }
  // JPEG files are always written in the background, hence the copy without a condition.
  Raster picture = OwnCopy(raster);
  return WriteEncodedFile([picture, quality]() { return Raster2JPEG(picture, quality); }, fileName, location,
                          true, std::move(done));
}

// Takes path as given, without a location. With async set, true means only that the write was
// queued.
bool WriteTiffFile(const Raster& raster, int channels, const std::string& path, bool async) {
  if (!IsImage(raster) || !raster.Valid()) return false;
  const Raster picture = async ? OwnCopy(raster) : raster;
  return RunTiffWrite(
      [picture, channels, path]() {
        const glm::ivec3 size = picture.GetSize();
        return ReplaceWithTiff(path, [&](const std::wstring& to) {
          return WriteTIFFImage(picture.GetScanLinePtr(0, 0), size.x, size.y, int(picture.GetBytesPerVoxel()),
                                channels, to, IsFloatType(picture.GetDataType()));
        });
      },
      async);
}

bool WriteTiffFile(const Raster& raster, int channels, const std::vector<int>& selected,
                   const std::string& path, bool async) {
  if (!IsImage(raster) || !raster.Valid()) return false;
  // One bit per channel: channels 0 and 2 give 1 + 4 = 5. The order in selected is therefore lost.
  unsigned int mask = 0;
  for (const int channel : selected) {
    // The range test comes before the shift; a channel outside 0 to 7 gives 0 and is refused
    // below, as is one not below channels or one named twice.
    const unsigned int bit = channel >= 0 && channel < 8 ? 1u << channel : 0u;
    if (bit == 0 || channel >= channels || (mask & bit) != 0) {
      LOG_WITH_POSITION(LOG_ERROR, "The channel %d cannot be chosen (once) of %d for %s.", channel, channels,
                        path.c_str());
      return false;
    }
    mask |= bit;
  }
  if (mask == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No channel chosen for %s.", path.c_str());
    return false;
  }
  const Raster picture = async ? OwnCopy(raster) : raster;
  return RunTiffWrite(
      [picture, channels, mask, path]() {
        const glm::ivec3 size = picture.GetSize();
        return ReplaceWithTiff(path, [&](const std::wstring& to) {
          return WriteTIFFImageChannels(picture.GetScanLinePtr(0, 0), size.x, size.y,
                                        int(picture.GetBytesPerVoxel()), channels, mask, to,
                                        IsFloatType(picture.GetDataType()));
        });
      },
      async);
}
