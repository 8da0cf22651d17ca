// The ND2 library is a Windows-only binary: on this platform no runtime is
// present, every open fails and says why.
#include "platform/nd2/nd2sdk.h"

namespace Nd2 {

// Defined out of line as the first non-inline, non-pure virtual of Sdk, so under the Itanium C++
// ABI the class's vtable is emitted here.
Sdk::~Sdk() = default;

namespace {

class AbsentSdk final : public Sdk {
 public:
  bool RuntimePresent() const override { return false; }
  std::string MissingRuntimeMessage() const override {
    return "ND2 files cannot be read on this platform: the Nikon ND2 reading library is not "
           "available on Linux";
  }
  FileHandle Lim_FileOpenForReadUtf8(const std::string&) override { return 0; }
  void Lim_FileClose(FileHandle) override {}
  char* Lim_FileGetAttributes(FileHandle) override { return nullptr; }
  char* Lim_FileGetMetadata(FileHandle) override { return nullptr; }
  void Lim_FileFreeString(char*) override {}
  uint32_t Lim_FileGetCoordSize(FileHandle) override { return 0; }
  uint32_t Lim_FileGetCoordInfo(FileHandle, uint32_t, char* type, size_t typeSize) override {
    // Writes the terminator only when the buffer has room for it, so a caller that ignores the 0
    // still reads an empty name.
    if (type && typeSize) type[0] = '\0';
    return 0;
  }
  size_t Lim_InitPicture(Picture* picture, uint32_t, uint32_t, uint32_t, uint32_t) override {
    // Leaves imageData null and size 0, in line with the returned 0.
    if (picture) *picture = Picture();
    return 0;
  }
  Result Lim_FileGetImageData(FileHandle, uint32_t, Picture*) override { return LIM_ERR_UNEXPECTED; }
  void Lim_DestroyPicture(Picture* picture) override {
    // Lim_InitPicture above never allocates, so resetting the record is enough and repeating it is
    // harmless.
    if (picture) *picture = Picture();
  }
};

}  // namespace

std::shared_ptr<Sdk> Sdk::Platform() {
  // Built once on the first call, even with threads racing; the static reference keeps it alive
  // between readers.
  static const std::shared_ptr<Sdk> sdk = std::make_shared<AbsentSdk>();
  return sdk;
}

}  // namespace Nd2
