/*
 * Keeps the registry of targets, the private folder they work in and the common exercise for
 * opened readers. Setup has to run first: it fills s_folder, the path on which WriteFile,
 * CleanFolder and SharedProject build. Input bytes go to disk through WriteFile, split by
 * SplitParts when they hold several files, and the library gets the paths. ExerciseReader then
 * reads bounded blocks through TouchRead, where a standard exception counts as an unreadable
 * block, while a folder, file or shared project that cannot be made aborts the process.
 */
#include "fuzzing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>

#include <glm/common.hpp>

#include "foundation/voxels/ireader.h"
#include "foundation/voxels/raster.h"
#include "foundation/memorymanagement/memoryreserver.h"
#include "platform/messagebox.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/homefolders.h"
#include "qxframework/qxassert.h"

namespace fs = std::filesystem;

namespace vxfuzz {

namespace {

// Planes larger than this are not read: the claim alone does not make a
// finding, and reading it would only slow the search.
constexpr uint64_t kPlaneLimit = 4ull << 20;
constexpr int kBlockEdge = 32;

// Empty until Setup has made the folder; RemoveFolder relies on that to tell whether there is
// anything to delete.
std::string s_folder;
const char* const kHomeFolders[] = {"home"};

// A static inside the function, because targets register during static initialisation of other
// files, when a global map here might not be constructed yet.
std::map<std::string, Target>& Registry() {
  static std::map<std::string, Target> targets;
  return targets;
}

// Formats every line as the real log would (so a bad argument is still
// found) and drops it.
void QuietLog(const char* format, va_list args) {
  // Longer lines are cut to fit, but vsnprintf still works through the whole format and its
  // arguments.
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
}

int AnswerContinue(const Platform::MessageBoxRequest& request) {
  // Assertion boxes offer Debug / Ignore / Continue (Yes / No / Cancel).
  return (request.style & Platform::MB_BUTTONS_MASK) == Platform::MB_YESNOCANCEL ? Platform::IDCANCEL
                                                                                  : Platform::IDOK;
}

// Runs at exit, so errors go to an error code instead of being thrown.
void RemoveFolder() {
  if (s_folder.empty()) return;
  std::error_code ignored;
  fs::remove_all(s_folder, ignored);
}

// Walks GetDataSize() bytes in one run from the first scan line; an invalid raster gives 0.
uint64_t Touch(const Raster& raster) {
  // Reading every byte checks that the raster owns what it says it holds.
  const unsigned char* bytes = raster.Valid() ? raster.GetScanLinePtr(0, 0) : nullptr;
  uint64_t sum = 0;
  if (bytes)
    for (size_t i = 0; i < raster.GetDataSize(); ++i) sum += bytes[i];
  return sum;
}

// A conversion catches what a read throws and reports the block as unreadable.
template <typename Read>
uint64_t TouchRead(Read read) {
  try {
    return Touch(read());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Returns true only so that the macro can call it as the initialiser of a static; a repeated name
// replaces the earlier entry.
bool Register(const char* name, TargetFunction function, StartFunction start) {
  Registry()[name] = Target{function, start};
  return true;
}

const std::map<std::string, Target>& Targets() { return Registry(); }

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* base = std::getenv("VX_FUZZ_TMP");
  // A non-empty VX_FUZZ_TMP wins, then /dev/shm if it is a directory, then /tmp.
  std::string root = base && *base ? base : (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  std::string pattern = root + "/voxenta-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real folder name.
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  s_folder = pattern;
  // Registered before SharedProject builds its static, so at exit that project is destroyed first
  // and its files are removed after it.
  std::atexit(&RemoveFolder);
  const std::string home = s_folder + "/home";
  for (const auto& [name, value] : vxtest::HomeVariables(home)) {
    fs::create_directories(value);
    setenv(name, value.c_str(), 1);
  }
  // This overload throws when the folder is missing, so HomeVariables has to list home/run.
  fs::permissions(home + "/run", fs::perms::owner_all);
  // Shipped files (default settings, shaders) come from the source tree.
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  // Nothing a target does may reach another machine through a proxy.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  unsetenv("all_proxy");
  LoggingFunc = &QuietLog;
  Platform::SetMessageBoxHandler(&AnswerContinue);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    // Flushed first, so that text already buffered still reaches the old output; stderr stays open
    // for failure messages.
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

const std::string& Folder() { return s_folder; }

// Opening the stream creates no folders: subfolders in name must exist already.
std::string WriteFile(const std::string& name, std::string_view bytes) {
  const std::string path = s_folder + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that a write failing only at the final flush is noticed too.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void CleanFolder() {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(s_folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (std::find(std::begin(kHomeFolders), std::end(kHomeFolders), name) != std::end(kHomeFolders)) continue;
    fs::remove_all(entry.path(), ignored);
  }
}

// The parts are views into data, valid only as long as the input. With maxParts 3, four separated
// pieces a, b, c, d give a, b and then c, separator and d together. Empty input gives one empty
// part.
std::vector<std::string_view> SplitParts(const uint8_t* data, size_t size, size_t maxParts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    const size_t at = rest.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(rest);
  return parts;
}

std::vector<std::string> WriteParts(const uint8_t* data, size_t size, const std::string& name,
                                    const std::string& extension) {
  std::vector<std::string> files;
  // files.size() is read before the push, so numbering starts at 0.
  for (std::string_view part : SplitParts(data, size, 3))
    files.push_back(WriteFile(name + std::to_string(files.size()) + extension, part));
  return files;
}

ProjectIO::Project& SharedProject() {
  static ProjectIO::Project project = [] {
    const fs::path folder = fs::path(Folder()) / "shared";
    {
      // Made, closed and destroyed within this scope before being opened again, so the targets
      // work on a project loaded from its file.
      ProjectIO::Project made = ProjectIO::CreateProject(folder, "shared");
      made.Init(ProjectIO::UINT8, ProjectIO::Channels(1), glm::ivec3(8), 1, 0);
      made.AddBlock(Raster::ConstructEmpty(Raster::R8, glm::ivec3(8)), 0, 0, MemoryReservation(), false);
      made.FinilizeConversion();
      made.Close();
    }
    ProjectIO::Project opened = ProjectIO::OpenProject(folder / "shared" / "shared.vxg");
    if (opened.GetStatus() != ProjectIO::PS_VALID) {
      std::fprintf(stderr, "the shared project does not open\n");
      std::abort();
    }
    return opened;
  }();
  return project;
}

// A new kind of import needs its deletion here, or its data stays for later inputs. Calling this
// first also creates the project.
void ClearSharedProject() {
  ProjectIO::Project& project = SharedProject();
  project.DeleteCounts("default");
  project.DeleteTraces("default");
  project.DeleteMeasurements("default");
  project.DeleteOnionSeries("default");
  project.DeleteSkeletons("default");
  project.DeleteMeshReview("default");
  project.DeleteMultivariateData("default");
}

void ExerciseReader(IReader& reader) {
  const glm::ivec3 size = reader.GetSize();
  const int frames = reader.GetFrameCount();
  reader.GetDataType();
  reader.GetChannelsCount();
  reader.GetVoxelDimensions();
  reader.GetChannelNames();
  reader.HasWindow();
  reader.GetWindowString();
  // At least one layer is tried even if the reader claims none, and a claim of 1000 becomes 16,
  // which also keeps the shift by layer below the width of an int.
  const int layers = std::clamp(reader.GetResolutionLayersCount(), 1, 16);
  if (size.x <= 0 || size.y <= 0 || size.z <= 0 || frames <= 0) return;
  // A claimed voxel size of 0 counts as 1, otherwise the plane size below would come out as 0 and
  // pass the limit.
  const uint64_t voxelBytes = std::max<uint64_t>(reader.GetBytesPerVoxel(), 1);
  // A set, so that a single frame is read once, not as both first and last.
  const std::set<int> frameSet = {0, frames - 1};
  uint64_t sum = 0;
  if (!reader.HasSupportOfArbitraryReads()) {
    // Widened before multiplying, since two int sides can overflow. 2048 x 2048 at one byte is
    // exactly the limit and is read; one more column is not.
    if (uint64_t(size.x) * uint64_t(size.y) * voxelBytes > kPlaneLimit) return;
    for (int frame : frameSet)
      for (int z : std::set<int>{0, size.z - 1})
        sum += TouchRead([&] { return reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(size.x, size.y, 1), frame); });
    return;
  }
  for (int layer = 0; layer < layers; ++layer) {
    // Each layer halves the size, never below 1: 100 voxels become 12 at layer 3, and the block
    // edge shrinks with them.
    const glm::ivec3 extent = glm::max(size >> layer, glm::ivec3(1));
    const glm::ivec3 edge = glm::min(extent, glm::ivec3(kBlockEdge));
    for (int frame : frameSet) {
      sum += TouchRead([&] { return reader.ReadBlock(glm::ivec3(0), edge, frame, layer); });
      // The block that ends at the far corner: with extent 100 and edge 32 it starts at 68. For
      // extents up to 32 it is the first block again.
      sum += TouchRead([&] { return reader.ReadBlock(extent - edge, edge, frame, layer); });
    }
  }
  // One block that reaches past the end, as the last blocks of a volume do.
  sum += TouchRead([&] { return reader.ReadBlock(size - glm::ivec3(1), glm::ivec3(4), 0, 0); });
  // The volatile store gives the sum a use, so the compiler cannot drop the reads behind it.
  [[maybe_unused]] volatile uint64_t keep = sum;
}

}  // namespace vxfuzz
