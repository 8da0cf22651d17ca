// Nd2Sdk: the operations of the Nikon ND2 reading library that the ND2 reader
// uses, one virtual per library function with the library's arguments and
// results. The library exists only for Windows; on this platform Platform()
// returns a layer that reports that no runtime is present, and tests give the
// reader a fake layer of their own.
//
// Threads: a layer is shared by the readers that hold it; implementations
// guard their own state. Texts returned by the attribute and metadata calls
// belong to the layer and go back through Lim_FileFreeString.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Nd2 {

// The library's file handle; 0 means no file.
using FileHandle = uint64_t;

// The library's picture record. The reader uses only the data pointer, the
// row length and the size.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerComponent = 0;
  uint32_t components = 0;
  size_t widthBytes = 0;  // one row, rounded up to a multiple of 4 bytes
  size_t size = 0;        // widthBytes x height
  void* imageData = nullptr;
};

// Result of Lim_FileGetImageData.
enum Result : int {
  LIM_OK = 0,
  LIM_ERR_UNEXPECTED = -1,
};

class Sdk {
 public:
  virtual ~Sdk();

  // False when the library is not present on this machine.
  virtual bool RuntimePresent() const = 0;
  // Why files cannot be opened when no runtime is present.
  virtual std::string MissingRuntimeMessage() const = 0;

  virtual FileHandle Lim_FileOpenForReadUtf8(const std::string& path) = 0;
  virtual void Lim_FileClose(FileHandle file) = 0;
  // JSON text, or null.
  virtual char* Lim_FileGetAttributes(FileHandle file) = 0;
  virtual char* Lim_FileGetMetadata(FileHandle file) = 0;
  virtual void Lim_FileFreeString(char* text) = 0;
  // Loop dimensions of the plane sequence, outermost first.
  virtual uint32_t Lim_FileGetCoordSize(FileHandle file) = 0;
  // The dimension's size; its loop type name ("TimeLoop", "ZStackLoop", ...) in type.
  virtual uint32_t Lim_FileGetCoordInfo(FileHandle file, uint32_t dimension, char* type,
                                        size_t typeSize) = 0;
  // Allocates the picture's buffer; returns its size in bytes (0 on failure).
  virtual size_t Lim_InitPicture(Picture* picture, uint32_t width, uint32_t height,
                                 uint32_t bitsPerComponent, uint32_t components) = 0;
  virtual Result Lim_FileGetImageData(FileHandle file, uint32_t sequenceIndex, Picture* picture) = 0;
  virtual void Lim_DestroyPicture(Picture* picture) = 0;

  // The layer of this platform.
  static std::shared_ptr<Sdk> Platform();
};

}  // namespace Nd2
