// Support for the fuzz targets of this folder.
//
// Each target file defines its one entry with VX_FUZZ_TARGET(name). In the
// fuzz build (VOXENTA_LIBFUZZER) that entry is libFuzzer's
// LLVMFuzzerTestOneInput and the file becomes the program fuzz_<name>; in the
// normal build every target registers itself in fuzz_regressions, which runs
// the saved inputs of tests/fuzz/regressions/<name>/ through it.
//
// Targets read their input the way a user's file is read: from a file in a
// private temporary folder (paths) or from a memory file (QX::IFile), always
// through the library's own entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class IReader;
namespace ProjectIO {
class Project;
}

namespace vxfuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);
using StartFunction = void (*)();

struct Target {
  TargetFunction function = nullptr;
  StartFunction start = nullptr;
};
bool Register(const char* name, TargetFunction function, StartFunction start);
const std::map<std::string, Target>& Targets();

// Once per process: HOME, XDG folders and TMPDIR in a private temporary
// folder (removed at exit), log lines formatted and dropped, assertion boxes
// answered "continue", standard output to /dev/null.
void Setup();

// The private temporary folder.
const std::string& Folder();
// Writes the bytes to Folder()/name (replacing it) and returns the path.
std::string WriteFile(const std::string& name, std::string_view bytes);
inline std::string WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  return WriteFile(name, std::string_view(reinterpret_cast<const char*>(data), size));
}
// Removes everything inside Folder() but the home folders Setup made.
void CleanFolder();

// Inputs of several parts (a file list, a request and its answers) separate
// them with this line; seeds are written with it too.
inline constexpr std::string_view kPartSeparator = "\n--vxfuzz-part--\n";
// At most maxParts parts; the last one keeps whatever follows.
std::vector<std::string_view> SplitParts(const uint8_t* data, size_t size, size_t maxParts);
// One file per part (at most three), named name0 + extension, name1 + ...
std::vector<std::string> WriteParts(const uint8_t* data, size_t size, const std::string& name,
                                    const std::string& extension);

// A small standard project (one 8 x 8 x 8 block) in the private folder,
// made and opened on first use: the annotation imports and the metadata
// reads run on it as a host's do, in its experiment "default".
ProjectIO::Project& SharedProject();
// Deletes what the imports may have stored in the shared project's
// experiment "default", so that the next input starts alike.
void ClearSharedProject();

// Reads what a conversion reads of an opened reader, bounded: its
// description, then planes (or small blocks, when it reads anywhere) at the
// start and the end of the first and last frames of each layer.
void ExerciseReader(IReader& reader);

}  // namespace vxfuzz

#ifdef VOXENTA_LIBFUZZER
#define VX_FUZZ_ENTRY_(name, start)                                             \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                          \
    vxfuzz::Setup();                                                            \
    vxfuzz::StartFunction begin = start;                                        \
    if (begin) begin();                                                         \
    return 0;                                                                   \
  }                                                                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
    return VxFuzzOne(data, size);                                               \
  }
#else
#define VX_FUZZ_ENTRY_(name, start) \
  [[maybe_unused]] static const bool vxFuzzRegistered_ = vxfuzz::Register(#name, &VxFuzzOne, start);
#endif

// VX_FUZZ_TARGET(tiff) { ... uses data and size ... return 0; }
#define VX_FUZZ_TARGET(name) VX_FUZZ_TARGET_STARTED(name, nullptr)
// The same with a function that prepares the process once, before the first
// input (and outside its time limit).
#define VX_FUZZ_TARGET_STARTED(name, start)                  \
  static int VxFuzzOne(const uint8_t* data, size_t size);    \
  VX_FUZZ_ENTRY_(name, start)                                \
  static int VxFuzzOne(const uint8_t* data, size_t size)
