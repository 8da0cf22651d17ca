// A small host: converts a volume into a project the way an application's
// import does, showing progress while it runs, and prints a project's summary.
//
//   voxenta_convert convert SOURCE OUTPUT_DIR [--name NAME] [--mode]
//   voxenta_convert info PROJECT
//
// SOURCE is a TIFF file, a folder of images (TIFF, PNG, JPEG or DICOM), or a
// file another reader opens (HDF5, LIF, CZI). --mode builds the coarser
// levels from the most frequent value (label volumes) instead of the mean.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"

namespace fs = std::filesystem;

namespace {

// Information lines stay out of the way; warnings and errors go to stderr. A
// line arrives as prefix, message and line end; the prefix decides.
thread_local bool g_quietLine = false;

void QuietLog(const char* format, va_list args) {
  if (std::strcmp(format, "I: ") == 0) g_quietLine = true;
  else if (std::strcmp(format, "W: ") == 0 || std::strcmp(format, "E: ") == 0) g_quietLine = false;
  if (!g_quietLine) std::vfprintf(stderr, format, args);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

DataProvider OpenSource(const fs::path& source) {
  if (fs::is_directory(source)) {
    std::vector<std::string> tiff, png, jpeg, dicom;
    for (const auto& entry : fs::directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = Lower(entry.path().extension().string());
      const std::string path = entry.path().string();
      if (ext == ".tif" || ext == ".tiff") tiff.push_back(path);
      else if (ext == ".png") png.push_back(path);
      else if (ext == ".jpg" || ext == ".jpeg") jpeg.push_back(path);
      else if (ext == ".dcm" || ext.empty()) dicom.push_back(path);
    }
    for (auto* list : {&tiff, &png, &jpeg, &dicom}) std::sort(list->begin(), list->end());
    if (!tiff.empty()) return OpenTIFFs(tiff, tiff.size() == 1);
    if (!png.empty()) return OpenPNGs(png);
    if (!jpeg.empty()) return OpenJPEGs(jpeg);
    if (!dicom.empty()) return OpenDICOMs(dicom);
    return DataProvider();
  }
  const std::string ext = Lower(source.extension().string());
  const std::string path = source.string();
  if (ext == ".tif" || ext == ".tiff") return OpenTIFF(path);
  if (ext == ".png") return OpenPNGs({path});
  if (ext == ".jpg" || ext == ".jpeg") return OpenJPEGs({path});
  if (ext == ".h5" || ext == ".hdf5") return OpenHDF5(path);
  if (ext == ".lif") return OpenLIF(path);
  if (ext == ".czi") return OpenCZI(path);
  if (ext == ".dcm") return OpenDICOMs({path});
  return DataProvider();
}

const char* TypeName(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT8: return "uint8";
    case ProjectIO::UINT16: return "uint16";
    case ProjectIO::UINT32: return "uint32";
    case ProjectIO::HALF_FLOAT: return "float16";
    case ProjectIO::FLOAT: return "float32";
  }
  return "unknown";
}

uint64_t FileSize(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void PrintSummary(ProjectIO::Project& project) {
  const glm::ivec3 size = project.GetProjectDimensionsInUnitVoxels();
  const glm::ivec3 block = project.GetBlockSize();
  const glm::vec3 voxel = project.GetVoxelSize();
  const int channels = int(project.GetChannelCount());
  const int frames = project.GetFrameCount();
  const ProjectIO::DataType type = project.GetDataType();
  const uint64_t bytesPerVoxel = Raster::GetBytesPerVoxel(ProjectIO::DataTypeAndChannelToRasterType(type, channels));
  const fs::path vxg = project.GetPathToVxgFile();
  fs::path vxm = vxg;
  vxm.replace_extension(".vxm");
  const uint64_t onDisk = FileSize(vxg) + FileSize(vxm);
  const uint64_t raw = uint64_t(size.x) * uint64_t(size.y) * uint64_t(size.z) * bytesPerVoxel * uint64_t(frames);
  std::printf("size          %d x %d x %d voxels (padded to whole blocks)\n", size.x, size.y, size.z);
  std::printf("data type     %s\n", TypeName(type));
  std::printf("channels      %d\n", channels);
  std::printf("frames        %d\n", frames);
  std::printf("levels        %d\n", project.GetPyramidHeight() + 1);
  std::printf("block size    %d x %d x %d\n", block.x, block.y, block.z);
  const std::string unit = project.GetVoxelUnit();  // "??" when the source named none
  std::printf("voxel size    %g x %g x %g %s\n", voxel.x, voxel.y, voxel.z,
              unit == "??" ? "(no unit given by the source)" : unit.c_str());
  std::printf("bytes on disk %" PRIu64 "\n", onDisk);
  std::printf("compression   %.2f : 1 (finest level, %" PRIu64 " bytes)\n", onDisk ? double(raw) / double(onDisk) : 0.0,
              raw);
}

int Convert(const fs::path& source, const fs::path& outputDir, std::string name, bool mode) {
  DataProvider input;
  try {
    input = OpenSource(source);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot open %s: %s\n", source.string().c_str(), error.what());
    return 1;
  }
  if (!input.Valid()) {
    std::fprintf(stderr, "no reader opens %s\n", source.string().c_str());
    return 1;
  }
  if (name.empty()) name = source.stem().string().empty() ? "volume" : source.stem().string();
  const glm::ivec3 size = input.GetSize();
  std::printf("source        %s: %d x %d x %d voxels, %d frame(s), %s, %d channel(s)\n", source.string().c_str(),
              size.x, size.y, size.z, input.GetFrameCount(), TypeName(input.GetDataType()),
              int(input.GetChannelsCount()));
  std::error_code ec;
  fs::create_directories(outputDir, ec);
  // Creating a project replaces its folder: it must not hold the source.
  const fs::path folder = fs::weakly_canonical(outputDir / name, ec);
  const fs::path from = fs::weakly_canonical(source, ec);
  if (std::mismatch(folder.begin(), folder.end(), from.begin(), from.end()).first == folder.end()) {
    std::fprintf(stderr, "the project folder %s would replace the source; choose another name or folder\n",
                 folder.string().c_str());
    return 1;
  }
  ProjectIO::Project project = ProjectIO::CreateProject(outputDir, name);
  if (project.GetPathToVxgFile().empty()) {
    std::fprintf(stderr, "cannot create project %s in %s\n", name.c_str(), outputDir.string().c_str());
    return 1;
  }
  bool failed = false;
  std::string error;
  {
    ConversionDriver driver(mode);
    driver.SetInput(input);
    driver.SetOutput(project);
    driver.StartAsynchronous();
    int shown = -1;
    while (driver.GetPercentage() < 100.0f) {
      const int now = int(driver.GetPercentage());
      if (now != shown) {
        std::printf("\rconverting    %3d%%  %.1f s elapsed, about %.1f s left ", now, driver.GetElapsedTime(),
                    driver.GetRemainingTime());
        std::fflush(stdout);
        shown = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    failed = driver.HasFailed();
    error = driver.GetLastError();
    std::printf("\rconverting    100%%  %.1f s                          \n", driver.GetElapsedTime());
  }
  if (failed) {
    std::fprintf(stderr, "conversion failed: %s\n", error.c_str());
    return 1;
  }
  project.SetVoxelSize(input.GetVoxelDimensions());
  PrintSummary(project);
  const std::string path = project.GetPathToVxgFile().string();
  project.Close();
  std::printf("project: %s\n", path.c_str());
  return 0;
}

int Info(const fs::path& path) {
  ProjectIO::Project project = ProjectIO::OpenProject(path);
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    std::fprintf(stderr, "%s is not a readable project\n", path.string().c_str());
    return 1;
  }
  PrintSummary(project);
  std::printf("project: %s\n", project.GetPathToVxgFile().string().c_str());
  project.Close();
  return 0;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s convert SOURCE OUTPUT_DIR [--name NAME] [--mode]\n"
               "       %s info PROJECT\n",
               self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  LoggingFunc = &QuietLog;
  if (argc < 3) return Usage(argv[0]);
  const std::string command = argv[1];
  if (command == "info" && argc == 3) return Info(argv[2]);
  if (command != "convert" || argc < 4) return Usage(argv[0]);
  std::string name;
  bool mode = false;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) name = argv[++i];
    else if (arg == "--mode") mode = true;
    else return Usage(argv[0]);
  }
  return Convert(argv[2], argv[3], name, mode);
}
