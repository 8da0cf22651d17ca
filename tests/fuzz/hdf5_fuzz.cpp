// HDF5 files of the Imaris layout, with the extras hosts read. Every input
// is checked in a separate process first, as a file the reader has not seen.
// With VX_FUZZ_HDF5_IN_PROCESS set, the check's own reading runs in this
// process instead and the reader opens the file without it: many times
// faster, but libhdf5's own crashes on damaged files end the run (use
// scripts/fuzz.sh's keep-going mode and sort what it keeps).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/voxels/hdf5probe.h"
#include "foundation/voxels/hdf5reader.h"
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

namespace {

bool s_inProcess = false;

void Start() {
  s_inProcess = std::getenv("VX_FUZZ_HDF5_IN_PROCESS") != nullptr;
  if (s_inProcess) HDF5Probe::SetEnabled(false);
  // A check that hangs counts as a refusal well within the search's time limit.
  HDF5Probe::SetTimeoutMs(1500);
  // The helper process needs no leak check when it ends: it only answers.
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string helper = std::string(options ? options : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", helper.c_str(), 1);
  // The helper of a build without sanitizers runs the same check several
  // times faster (scripts/fuzz.sh names the normal build's when there is one).
  if (const char* program = std::getenv("VX_FUZZ_HDF5_PROBE")) HDF5Probe::SetProgram(program);
}

}  // namespace

VX_FUZZ_TARGET_STARTED(hdf5, &Start) {
  HDF5Probe::ClearCache();
  const std::string path = vxfuzz::WriteFile("volume.ims", data, size);
  if (s_inProcess) HDF5Probe::RunProbe(path);
  // Files the library itself cannot take are kept where VX_FUZZ_KEEP_REFUSED
  // says, as cases for the check's own tests.
  if (const char* keep = std::getenv("VX_FUZZ_KEEP_REFUSED")) {
    if (!HDF5Probe::IsSafeToOpen(path))
      std::filesystem::copy_file(path, std::string(keep) + "/refused-" + std::to_string(size) + "-" +
                                           std::to_string(std::hash<std::string_view>()(std::string_view(
                                               reinterpret_cast<const char*>(data), size))),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  DataProvider reader = OpenHDF5(path);
  if (reader.Valid()) {
    vxfuzz::ExerciseReader(reader);
    if (HDF5Reader* native = reader.GetNativeHDF5Reader()) {
      native->GetDataRangeUsage();
      native->GetCounts();
      native->GetSWCGraph();
    }
  }
  return 0;
}
