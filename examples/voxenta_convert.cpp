// A small host: converts a volume into a project the way an application's
// import does, showing progress while it runs, prints a project's summary,
// and draws a project off-screen into a PNG.
//
//   voxenta_convert convert SOURCE OUTPUT_DIR [--name NAME] [--mode] [--ram-limit MIB]
//                   [--channel N] [--to-8bit|--to-16bit|--to-float] [--invert]
//                   [--transform SCALE OFFSET]
//   voxenta_convert convert --empty WxHxD OUTPUT_DIR [--type uint8|uint16|uint32|float16|float32]
//                   [--channels N] [--frames N] [the options of convert]
//   voxenta_convert info PROJECT
//   voxenta_convert draw PROJECT OUTPUT.png|.jpg|.tif [--render mip|dvr] [--view x|y|z|oblique]
//                   [--size N] [--window LOW HIGH] [--matrix FILE] [--driver]
//   voxenta_convert fly PROJECT [--frames N] [--size W H] [--render mip|dvr] [--cache MIB]
//   voxenta_convert view [PROJECT] [--render mip|dvr]
//   voxenta_convert mesh PROJECT [--threshold T] [--simplify]
//   voxenta_convert register FIXED MOVING... OUTPUT_DIR
//   voxenta_convert extract PROJECT --box X0 Y0 Z0 X1 Y1 Z1 OUTPUT [--channels C,C,...]
//   voxenta_convert combine MAIN ATTACHED OUTPUT
//   voxenta_convert export-masks PROJECT OUTPUT_DIR
//   voxenta_convert mask-stats PROJECT OUT.csv [--region ID]
//   voxenta_convert slides-export FOLDER DESTINATION
//   voxenta_convert slides-import ARCHIVE
//   voxenta_convert publish KIND NAME FILE [--project] [--thumbnail PNG] [--notes TEXT]
//
// SOURCE is a TIFF file, a folder of images (TIFF, PNG, JPEG or DICOM), or a
// file another reader opens (HDF5 or Imaris, LIF, CZI). --mode builds the coarser
// levels from the most frequent value (label volumes) instead of the mean.
// --ram-limit sets the memory the conversion may use, in MiB (default: the
// project's budget); what does not fit waits in a temporary file.
// SOURCE bossdb://COLLECTION/EXPERIMENT/CHANNEL converts the whole coordinate
// frame of a channel of the BossDB web volume service; its address, the
// access token and the time limit per request are the settings
// "bossdbBaseUrl", "bossdbToken" and "bossdbTimeoutSeconds".
// The source can be changed on its way into the project, block by block and
// in this order: --channel keeps one channel (0 is the first), --to-8bit,
// --to-16bit or --to-float convert the values, --invert takes each value
// from the largest of its kind (1 - v for float), --transform maps v to
// v * SCALE + OFFSET (clamped for 8 and 16 bit).
// --empty converts a volume of zeros of that size instead of a source
// (default: uint8, one channel, one frame; named "empty").
//
// PROJECT is a project file or folder, an Imaris file, or the JSON description
// of a MouseLight tree (the last two are read as they are).
// draw starts the application on a headless OpenGL context (the host owning
// its window), opens the project into the session as a volume project, runs
// the application's frames with off-screen renders and writes the first
// complete picture: the first frame for which the project's octree driver
// neither waited for a block nor uploaded one. --driver draws through the
// octree driver alone, without the application, for comparing.
// --window gives the data values mapped to black and white (default: the
// range of the coarsest block); --matrix writes the 16 numbers (column-major)
// taking clip space to the pyramid's unit cube, then the pyramid's size in
// voxels, for comparing the picture with another renderer.
//
// fly streams the project the same way along a scripted camera flight (from
// the whole box down to one of its corners, default 200 frames at 1280 x
// 720), then holds the camera still until the picture is
// complete; it prints the median and 95th-percentile frame time, the time to
// the complete picture after the stop (and how much of it passed before every
// block was in place) and the process's peak memory.
// --cache sets the project's block cache budget for the run; the video memory
// budget is the setting "freeVideoMemoryKiB" when the driver reports none.
//
// mesh makes a surface mesh of the voxels from T up (data values; default
// the middle of the coarsest block's range) in the application and saves it
// into the project, where draw shows it; it prints "mesh: NAME" and
// "triangles: N". --simplify thins the mesh to about a third of its
// triangles by quadric edge collapse.
//
// register aligns up to three MOVING series with the FIXED one (elastix,
// Debian's program) and writes each series, FIXED too, into OUTPUT_DIR as
// NAME.tif, unsigned 16-bit stretched over 0..65535, NAME being the series'
// file or folder name. A series is an image file or a folder of slices.
//
// extract makes the voxels [X0, X1) x [Y0, Y1) x [Z0, Z1) of the project a
// new project in the folder OUTPUT (new, or empty; its name is the project's),
// with the volume's colours and render settings of the chosen channels
// (--channels: the volume's channels, from 0, in the new order; default all).
//
// combine places the MAIN and the ATTACHED project as the viewer does (each
// at its stored placement), samples both on one axis-aligned grid that
// encloses them, and makes the result a new project in the folder OUTPUT
// (new, or empty): the main project's channels, then the attached one's.
//
// export-masks writes every z slice of the project (time point 0, finest
// level) as a TIFF file into OUTPUT_DIR/Image and its painted mask labels
// (16 bits) into OUTPUT_DIR/Mask, "<name>_C-1_Z-00000.tiff" and
// "<name>_C-0_Z-00000.tiff" on.
//
// mask-stats writes, per mask label, the volume of its voxels, their centroid
// and per channel the minimum, maximum, sum, mean and standard deviation of
// the voxels as CSV: over the whole volume with its painted mask, or with
// --region over the stored region ID of the current experiment and its mask.
//
// slides-export writes a folder of the user's supplemental library (an entry
// path such as "supplemental/deck") as the slide-show archive
// DESTINATION.vxSlides, never over an existing file, and prints its path;
// slides-import unpacks such an archive into a new folder of the library and
// prints the folder and the entries it listed, one per line.
#include <epoxy/gl.h>
#include <json/json.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <csignal>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audiodeviceselector.h"
#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "corvane/corvanerelay.h"
#include "datalibraries/shadersettinglibrary.h"
#include "datalibraries/supplementallibrary.h"
#include "executiondriver/executiondriver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "capture/saveimage.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/voxels/bossdbreader.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"
#include "foundation/voxels/conversion/maskstatscalculator.h"
#include "foundation/voxels/directorydescription.h"
#include "foundation/voxels/imageprocessing/registration/elastixregistration.h"
#include "foundation/voxels/emptyreader.h"
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/combinedvolumereader.h"
#include "foundation/voxels/projectextractorreader.h"
#include "foundation/voxels/readerfactories.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/densevoxelviewerstate.h"
#include "molecules/moleculardownloader.h"
#include "molecules/moleculerecord.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "molecules/mmcifmoleculeparser.h"
#include "molecules/pdbtextparser.h"
#include "menustates/menustatemachine.h"
#include "narration/narrationplayer.h"
#include "presentations/learningmodule.h"
#include "presentations/learningmodulestate.h"
#include "presentations/presentationmanager.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "pacs/dicomquery.h"
#include "pacs/movescu.h"
#include "aws/ec2handler.h"
#include "aws/s3handler.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "aws/ssmhandler.h"
#include "online/userauthenticator.h"
#include "platform/headlessgl.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/labeltool/labeltoollogic.h"
#include "vrscene/roommanager.h"
#include "vxapplication/dataarchive.h"
#include "vxapplication/vxapplication.h"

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

// File names in the order a person numbers them: runs of digits by their
// value (s9 before s10), the rest byte by byte; names alike by that measure
// keep their plain order.
bool NumberedBefore(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      const int order = DirectoryDescription::CompareDigitRuns(a.substr(i, ie - i), b.substr(j, je - j));
      if (order != 0) return order < 0;
      i = ie;
      j = je;
    } else if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    } else {
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

enum class ImageKind { None, Tiff, Png, Jpeg, Dicom };

// The planes of a folder: its TIFF files, else its PNG, JPEG or DICOM files
// (a file without an extension counts as DICOM), in their numbers' order.
ImageKind FolderImages(const fs::path& folder, std::vector<std::string>& planes) {
  std::vector<std::string> tiff, png, jpeg, dicom;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = Lower(entry.path().extension().string());
    const std::string path = entry.path().string();
    if (ext == ".tif" || ext == ".tiff") tiff.push_back(path);
    else if (ext == ".png") png.push_back(path);
    else if (ext == ".jpg" || ext == ".jpeg") jpeg.push_back(path);
    else if (ext == ".dcm" || ext.empty()) dicom.push_back(path);
  }
  // Planes numbered without leading zeros (p1 … p12) stack in their numbers' order.
  for (auto* list : {&tiff, &png, &jpeg, &dicom}) std::sort(list->begin(), list->end(), NumberedBefore);
  const std::pair<ImageKind, std::vector<std::string>*> kinds[] = {
      {ImageKind::Tiff, &tiff}, {ImageKind::Png, &png}, {ImageKind::Jpeg, &jpeg}, {ImageKind::Dicom, &dicom}};
  for (const auto& [kind, list] : kinds) {
    if (list->empty()) continue;
    planes = std::move(*list);
    return kind;
  }
  planes.clear();
  return ImageKind::None;
}

DataProvider OpenSource(const fs::path& source) {
  if (fs::is_directory(source)) {
    std::vector<std::string> planes;
    switch (FolderImages(source, planes)) {
      case ImageKind::Tiff: return OpenTIFFs(planes, planes.size() == 1);
      case ImageKind::Png: return OpenPNGs(planes);
      case ImageKind::Jpeg: return OpenJPEGs(planes);
      case ImageKind::Dicom: return OpenDICOMs(planes);
      case ImageKind::None: break;
    }
    return DataProvider();
  }
  const std::string ext = Lower(source.extension().string());
  const std::string path = source.string();
  if (ext == ".tif" || ext == ".tiff") return OpenTIFF(path);
  if (ext == ".png") return OpenPNGs({path});
  if (ext == ".jpg" || ext == ".jpeg") return OpenJPEGs({path});
  if (ext == ".h5" || ext == ".hdf5" || ext == ".ims") return OpenHDF5(path);  // Imaris files are HDF5
  if (ext == ".lif") return OpenLIF(path);
  if (ext == ".czi") return OpenCZI(path);
  if (ext == ".dcm") return OpenDICOMs({path});
  return DataProvider();
}

// A convert SOURCE of this form is a channel of the BossDB web volume service.
constexpr const char* kBossDBScheme = "bossdb://";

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

// What convert does to the source on its way into the project.
struct SourceFilters {
  enum Kind { Keep, To8Bit, To16Bit, ToFloat };
  int channel = -1;  // all
  Kind kind = Keep;
  bool invert = false;
  bool transform = false;
  float scale = 1.0f;
  float offset = 0.0f;
};

// A volume of zeros in place of a source (--empty).
struct EmptySource {
  bool given = false;
  glm::ivec3 size{0};
  ProjectIO::Channels channels = ProjectIO::SingleChannel;
  ProjectIO::DataType type = ProjectIO::UINT8;
  int frames = 1;
};

void DescribeSource(const char* label, const std::string& what, DataProvider& input) {
  const glm::ivec3 size = input.GetSize();
  std::printf("%-13s %s: %d x %d x %d voxels, %d frame(s), %s, %d channel(s)\n", label, what.c_str(), size.x, size.y,
              size.z, input.GetFrameCount(), TypeName(input.GetDataType()), int(input.GetChannelsCount()));
}

// The filters over the source, in their fixed order; an invalid provider
// after a message when the source lacks the channel (convert then exits 2).
DataProvider ApplyFilters(DataProvider input, const SourceFilters& filters) {
  std::string steps;
  const auto step = [&steps](const std::string& text) { steps += (steps.empty() ? "" : ", ") + text; };
  if (filters.channel >= 0) {
    const int count = int(input.GetChannelsCount());
    if (filters.channel >= count) {
      std::fprintf(stderr, "--channel %d: the source has %d channel(s), numbered from 0\n", filters.channel, count);
      return DataProvider();
    }
    input = ExtractChannel(input, filters.channel);
    step("channel " + std::to_string(filters.channel));
  }
  switch (filters.kind) {
    case SourceFilters::To8Bit: input = ConvertTo8Bit(input); step("to 8 bit"); break;
    case SourceFilters::To16Bit: input = ConvertTo16Bit(input); step("to 16 bit"); break;
    case SourceFilters::ToFloat: input = ConvertToFloat(input); step("to float"); break;
    case SourceFilters::Keep: break;
  }
  if (filters.invert) {
    input = Invert(input);
    step("inverted");
  }
  if (filters.transform) {
    input = ApplyTransform(input, filters.scale, filters.offset);
    char text[96];
    std::snprintf(text, sizeof text, "v * %g + %g", double(filters.scale), double(filters.offset));
    step(text);
  }
  if (!steps.empty()) DescribeSource("filtered", steps, input);
  return input;
}

// Converts input into the new project, showing the progress; false
// (reported) when the conversion fails.
bool ConvertInto(DataProvider input, ProjectIO::Project project, bool mode, uint64_t ramLimit) {
  bool failed = false;
  std::string error;
  {
    ConversionDriver driver(mode);
    driver.SetInput(input);
    driver.SetOutput(project);
    if (ramLimit > 0) driver.SetRAMLimit(ramLimit);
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
      // Short: whatever is left of the last pause is waited after the work is done.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failed = driver.HasFailed();
    error = driver.GetLastError();
    // The driver reaches 100 when it stops, done or not.
    if (failed)
      std::printf("\rconverting    stopped after %.1f s                \n", driver.GetElapsedTime());
    else
      std::printf("\rconverting    100%%  %.1f s                          \n", driver.GetElapsedTime());
  }
  if (failed) std::fprintf(stderr, "conversion failed: %s\n", error.c_str());
  return !failed;
}

int ConvertInput(DataProvider input, const std::string& shown, const fs::path& source, const fs::path& outputDir,
                 const std::string& name, bool mode, uint64_t ramLimit, const SourceFilters& filters);

int Convert(const fs::path& source, const EmptySource& empty, const fs::path& outputDir, std::string name, bool mode,
            uint64_t ramLimit, const SourceFilters& filters) {
  if (empty.given) {
    if (name.empty()) name = "empty";
    return ConvertInput(OpenEmptyReader(empty.size, empty.channels, empty.type, empty.frames), "empty", fs::path(),
                        outputDir, name, mode, ramLimit, filters);
  }
  std::error_code missing;
  if (!fs::exists(source, missing)) {
    std::fprintf(stderr, "%s does not exist\n", source.string().c_str());
    return 1;
  }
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
  return ConvertInput(input, source.string(), source, outputDir, name, mode, ramLimit, filters);
}

// Converts the opened input, through the filters, into the project NAME in
// outputDir; `source` is the file or folder it was read from (empty for a web
// volume or an empty one), which the project folder must not hold. 2 when the
// filters do not fit the source.
int ConvertInput(DataProvider input, const std::string& shown, const fs::path& source, const fs::path& outputDir,
                 const std::string& name, bool mode, uint64_t ramLimit, const SourceFilters& filters) {
  DescribeSource("source", shown, input);
  input = ApplyFilters(input, filters);
  if (!input.Valid()) return 2;
  std::error_code ec;
  fs::create_directories(outputDir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create the folder %s: %s\n", outputDir.string().c_str(),
                 ec.message().c_str());
    return 1;
  }
  // Creating a project replaces its folder: it must not hold the source.
  const fs::path folder = fs::weakly_canonical(outputDir / name, ec);
  const fs::path from = source.empty() ? fs::path() : fs::weakly_canonical(source, ec);
  if (!source.empty() &&
      std::mismatch(folder.begin(), folder.end(), from.begin(), from.end()).first == folder.end()) {
    std::fprintf(stderr, "the project folder %s would replace the source; choose another name or folder\n",
                 folder.string().c_str());
    return 1;
  }
  ProjectIO::Project project = ProjectIO::CreateProject(outputDir, name);
  if (project.GetPathToVxgFile().empty()) {
    std::fprintf(stderr, "cannot create project %s in %s\n", name.c_str(), outputDir.string().c_str());
    return 1;
  }
  if (!ConvertInto(input, project, mode, ramLimit)) return 1;
  project.SetVoxelSize(input.GetVoxelDimensions());
  PrintSummary(project);
  const std::string path = project.GetPathToVxgFile().string();
  project.Close();
  std::printf("project: %s\n", path.c_str());
  return 0;
}

void LoadSettings();

int Info(const fs::path& path) {
  LoadSettings();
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

// ---- look ----

// The shader-setting library from the command line: "take" stores the
// project's look under a name, "apply" writes a stored look into the
// project's current experiment, "list" prints the stored names.
int Look(const std::string& verb, const fs::path& path, const std::string& name) {
  LoadSettings();
  ShaderSettingLibrary library;
  if (!library.ReloadLibrary()) {
    std::fprintf(stderr, "the shader settings cannot be read\n");
    return 1;
  }
  if (verb == "list") {
    for (const std::string& stored : library.GetShaderSettingNames()) std::printf("%s\n", stored.c_str());
    return 0;
  }
  ProjectIO::Project project = ProjectIO::OpenProject(path);
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    std::fprintf(stderr, "%s is not a readable project\n", path.string().c_str());
    return 1;
  }
  const bool done =
      verb == "take" ? library.AddShaderSetting(name, project) : library.LoadShaderSetting(name, project);
  project.Close();
  if (!done) {
    std::fprintf(stderr, verb == "take" ? "the look could not be stored\n" : "no look \"%s\" was applied\n",
                 name.c_str());
    return 1;
  }
  std::printf(verb == "take" ? "stored look \"%s\"\n" : "applied look \"%s\"\n", name.c_str());
  return 0;
}

// ---- draw ----

struct DrawOptions {
  std::string render = "mip";
  std::string view = "x";
  int size = 512;
  bool windowGiven = false;
  double windowLow = 0.0;
  double windowHigh = 0.0;
  std::string matrixPath;
  // The octree driver's own path instead of the application's.
  bool driver = false;
};

// The volume's longest edge in world units, and the vertical field of view:
// with the eye where the whole box just fits, every block stays well inside
// the driver's far limit.
constexpr float kWorldSize = 1.5f;
constexpr float kFieldOfViewDegrees = 30.0f;
// How long the host waits for the first complete picture.
constexpr double kDrawTimeLimitSeconds = 120.0;

// The environment's value of the variable when set, else the build's.
fs::path FromEnvironment(const char* variable, const char* built) {
  if (const char* value = std::getenv(variable); value && *value) return value;
  return built;
}

// The program's data folder (shaders, textures, default settings): the
// environment's VOXENTA_DATA_DIR, else the source tree's folder this host was
// built from.
fs::path DataFolder() {
#ifdef VOXENTA_DATA_DIR
  return FromEnvironment("VOXENTA_DATA_DIR", VOXENTA_DATA_DIR);
#else
  return FromEnvironment("VOXENTA_DATA_DIR", "data");
#endif
}

// An 8-bit RGB picture of rows `row(y)`, top row first, of `channels`-byte
// pixels (RGB or RGBA; alpha is dropped), replaced whole: a failed write
// leaves the file as it was.
template <typename Row>
bool WritePng(const fs::path& path, int width, int height, int channels, Row row) {
  Raster rgb = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(width, height, 1));
  if (!rgb.Valid()) return false;
  for (int y = 0; y < height; ++y) {
    const unsigned char* from = row(y);
    unsigned char* to = rgb.GetScanLinePtr(y, 0);
    for (int x = 0; x < width; ++x) std::memcpy(to + size_t(x) * 3, from + size_t(x) * size_t(channels), 3);
  }
  return WritePngFile(rgb, path.string());
}

// An RGB8 or RGBA8 image, bottom row first.
bool WritePng(const fs::path& path, const Raster& image) {
  const glm::ivec3 size = image.GetSize();
  const int channels = image.GetDataType() == Raster::RGBA8 ? 4 : 3;
  return WritePng(path, size.x, size.y, channels,
                  [&](int y) { return image.GetScanLinePtr(size.y - 1 - y, 0); });
}

// A captured picture (bottom row first) as the output's extension says:
// ".jpg"/".jpeg" a JPEG of quality 90 and ".tif"/".tiff" an RGB TIFF, both
// replaced whole; anything else a PNG.
bool WritePicture(const fs::path& path, const Raster& image) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".tif" || ext == ".tiff") return WriteTiffFile(image.MirrorY(), 3, path.string(), false);
  if (ext != ".jpg" && ext != ".jpeg") return WritePng(path, image);
  const std::string jpeg = Raster2JPEG(image, 90);
  return !jpeg.empty() &&
         SWCP::detail::ReplaceFileContent(path.string(), jpeg) == SWCP::detail::WriteResult::Written;
}

// The value that the texture of a block maps to 1.0 (normalised integer
// textures); float data is drawn as it is.
double TextureScale(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT8: return 255.0;
    case ProjectIO::UINT16: return 65535.0;
    case ProjectIO::UINT32: return 4294967295.0;
    case ProjectIO::HALF_FLOAT:
    case ProjectIO::FLOAT: return 1.0;
  }
  return 1.0;
}

// Lowest and highest first-channel value of the root block (the whole volume
// at its coarsest), waiting for it at most a few seconds.
bool RootRange(ProjectIO::Project& project, double& low, double& high) {
  Raster root;
  const auto start = std::chrono::steady_clock::now();
  while (!(root = project.GetBlock(0, 0, true)).Valid()) {
    // A root block the project cannot serve (damaged): no use waiting for it.
    if (!project.DoesBlockExist(0, 0) || std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ProjectIO::GetValueRange(root, project.GetDataType(), int(project.GetChannelCount()), true, low, high);
}

// Direction from the volume's centre to the eye, and the picture's up. The
// axis views show the voxel rows downwards, as a slice viewer shows them:
// x views the y-z plane (z to the right), y the x-z plane (x to the right,
// z up), z the x-y plane (x to the right).
bool ViewDirection(const std::string& view, glm::vec3& toEye, glm::vec3& up) {
  if (view == "x") {
    toEye = {1.0f, 0.0f, 0.0f};
    up = {0.0f, -1.0f, 0.0f};
  } else if (view == "y") {
    toEye = {0.0f, -1.0f, 0.0f};
    up = {0.0f, 0.0f, 1.0f};
  } else if (view == "z") {
    toEye = {0.0f, 0.0f, -1.0f};
    up = {0.0f, -1.0f, 0.0f};
  } else if (view == "oblique") {
    toEye = glm::normalize(glm::vec3(1.0f, -0.6f, 0.8f));
    up = {0.0f, -1.0f, 0.0f};
  } else {
    return false;
  }
  return true;
}

// A project opened, placed in front of a camera (its pyramid's box centred on
// the origin, the longest edge kWorldSize world units long), streamed through
// the octree driver and drawn by the volume renderer into an off-screen
// target on the host's headless context, frame after frame, as a viewer
// shows it.
struct ViewOptions {
  std::string render = "mip";
  int width = 512;
  int height = 512;
  bool windowGiven = false;
  double windowLow = 0.0;
  double windowHigh = 0.0;
  // 0: the project's own block cache budget.
  uint64_t cacheBytes = 0;
};

// The render scheme's name for --render; empty for an unknown one.
std::string RenderName(const ViewOptions& options) {
  return options.render == "mip" ? "MIP" : options.render == "dvr" ? "Volume" : "";
}

// False (reported on stderr) for a render, size or window the host refuses.
bool CheckViewOptions(const ViewOptions& options) {
  if (RenderName(options).empty()) {
    std::fprintf(stderr, "unknown render %s (mip or dvr)\n", options.render.c_str());
    return false;
  }
  if (options.width < 16 || options.width > 8192 || options.height < 16 || options.height > 8192) {
    const std::string size = options.width == options.height
                                 ? std::to_string(options.width)
                                 : std::to_string(options.width) + " x " + std::to_string(options.height);
    std::fprintf(stderr, "picture size %s is outside 16 .. 8192\n", size.c_str());
    return false;
  }
  if (options.windowGiven && !(options.windowHigh > options.windowLow)) {
    std::fprintf(stderr, "the window's high value must be above its low value\n");
    return false;
  }
  return true;
}

// Activates the render of the options in the schemes and sets its window
// (data values to the texture's 0..1; default: the root block's range) and
// look; false (reported) when the schemes lack the render.
bool SetUpRender(RenderSchemes& schemes, ProjectIO::Project& project, const ViewOptions& options, double& low,
                 double& high) {
  const std::string name = RenderName(options);
  int renderIndex = -1;
  for (int i = 0; i < schemes.GetRenderCount(); ++i) {
    if (schemes.GetRender(i)->GetName() == name) renderIndex = i;
  }
  if (renderIndex < 0) {
    std::fprintf(stderr, "the render schemes have no \"%s\" render\n", name.c_str());
    return false;
  }
  schemes.ActivateRender(renderIndex, true);
  RenderSchemes::Render& render = *schemes.GetCurrentRender();

  low = options.windowLow;
  high = options.windowHigh;
  double dataLow = 0.0, dataHigh = 0.0;
  const bool ranged = RootRange(project, dataLow, dataHigh);
  if (!options.windowGiven) {
    low = dataLow;
    high = dataHigh;
  }
  if (!options.windowGiven && (!ranged || !(high > low))) {
    low = 0.0;
    high = TextureScale(project.GetDataType());
  }
  // The render's thresholds span the texture's 0..1, which for floating-point
  // data are the stored values themselves: the others stay hidden.
  if (ranged && project.GetDataType() == ProjectIO::FLOAT && (dataLow < 0.0 || dataHigh > 1.0)) {
    std::fprintf(stderr,
                 "note: the volume holds floating-point values from %g to %g; only those from 0 to 1 can be "
                 "shown\n",
                 dataLow, dataHigh);
  }
  const double scale = TextureScale(project.GetDataType());
  const glm::vec2 window(float(low / scale), float(high / scale));
  if (auto* p = render.FindVect2Parameter("Window")) p->value = window;
  if (options.render == "dvr") {
    // Composite from a quarter into the window: soft tissue stays clear and
    // the dense structures build up (Brightness and Density at e^1).
    if (auto* p = render.FindVect2Parameter("Threshold")) {
      p->value = glm::vec2(window.x + 0.25f * (window.y - window.x), 1.0f);
    }
    if (auto* p = render.FindFloatParameter("Brightness")) p->value = 1.0f;
    if (auto* p = render.FindFloatParameter("Density")) p->value = 1.0f;
  } else {
    if (auto* p = render.FindFloatParameter("Brightness")) p->value = 0.0f;  // exp(0): the window's top is white
    if (auto* p = render.FindVect2Parameter("Threshold")) p->value = glm::vec2(0.0f, 1.0f);
  }
  return true;
}

// The distance from the box's centre, looking from direction toEye with
// `up`, at which every corner of the box (extent, centred on the local
// origin, placed by `placement` with the local origin at the world's) is
// inside a picture of the given aspect with a margin.
float FitDistance(const glm::mat4& placement, glm::vec3 extent, glm::vec3 toEye, glm::vec3 up, float aspect) {
  const float halfAngle = glm::radians(kFieldOfViewDegrees) * 0.5f;
  const glm::vec3 right = glm::normalize(glm::cross(-toEye, up));
  const glm::vec3 upward = glm::cross(right, -toEye);
  float distance = 0.0f;
  for (int corner = 0; corner < 8; ++corner) {
    const glm::vec3 local =
        0.5f * extent * glm::vec3(corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f);
    const glm::vec3 c = glm::vec3(placement * glm::vec4(local, 0.0f));
    const float lateral = std::max(std::abs(glm::dot(c, right)) / aspect, std::abs(glm::dot(c, upward)));
    distance = std::max(distance, glm::dot(c, toEye) + lateral / (0.92f * std::tan(halfAngle)));
  }
  return distance;
}

// Writes the 16 numbers (column-major) taking clip space through the world
// and the box's local frame (extent, centred) to the pyramid's unit cube,
// then the pyramid's size in voxels.
bool WriteClipToUnit(const std::string& path, const QX::Camera& camera, const glm::mat4& placement, glm::vec3 extent,
                     glm::ivec3 voxels) {
  const glm::mat4 localToUnit =
      glm::translate(glm::mat4(1.0f), glm::vec3(0.5f)) * glm::scale(glm::mat4(1.0f), 1.0f / extent);
  const glm::mat4 clipToUnit =
      localToUnit * glm::inverse(camera.GetProjectionMatrix() * camera.GetViewMatrix() * placement);
  std::ostringstream out;
  out.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << clipToUnit[c][r] << (c == 3 && r == 3 ? '\n' : ' ');
  out << voxels.x << ' ' << voxels.y << ' ' << voxels.z << '\n';
  const bool written =
      SWCP::detail::ReplaceFileContent(path, out.str()) == SWCP::detail::WriteResult::Written;
  if (!written) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return written;
}

// The data archive the application reads (shaders, settings, materials):
// VOXENTA_DATA_ARCHIVE when set, else the one the build packed.
fs::path DataArchive() {
#ifdef VOXENTA_DATA_ARCHIVE
  return FromEnvironment("VOXENTA_DATA_ARCHIVE", VOXENTA_DATA_ARCHIVE);
#else
  return FromEnvironment("VOXENTA_DATA_ARCHIVE", "data.qx");
#endif
}

// The build's data archive among the resources, when there is one.
void MountDataArchive() {
  std::error_code ec;
  const fs::path path = fs::absolute(DataArchive(), ec);
  if (ec || !fs::is_regular_file(path, ec)) return;
  const QX::FileHandle file = QX::FileSystem::OpenFile(path.string(), QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) return;
  auto archive = std::make_shared<QX::ZipReader>(file, kDataArchiveKey);
  if (archive->IsValid()) QX::FileSystem::AddArchive(archive);
}

// The user's settings over the shipped defaults, as the application reads
// them: opening a project may need some (an Imaris file's traces do).
void LoadSettings() {
  QX::FileSystem::AddResourcesSearchPath(DataFolder().string());
  // The build packs the fonts into the data archive, not the data folder:
  // the session's labels are measured and drawn with them.
  MountDataArchive();
  ConfigManager::Init();
  ConfigManager::LoadConfig();
}

class Viewer {
 public:
  using Options = ViewOptions;

  ~Viewer() {
    m_driver.reset();
    m_renderer.reset();
    if (m_sceneDepth != 0) glDeleteTextures(1, &m_sceneDepth);
    m_target.reset();
    m_schemes.reset();
    m_core.reset();
    if (m_project.IsBound()) m_project.Close();
  }

  // Context, settings, render schemes and the project; false (reported on
  // stderr, with the exit code in `code`) when one of them is missing.
  bool Open(const fs::path& projectPath, const Options& options, int& code) {
    code = 2;
    m_renderName = ::RenderName(options);
    if (!CheckViewOptions(options)) return false;
    code = 1;
    std::string why;
    if (!Platform::MakeHeadlessGLContextCurrent(&why)) {
      std::fprintf(stderr, "no OpenGL context: %s\n", why.c_str());
      return false;
    }
    const fs::path data = DataFolder();
    if (!fs::is_regular_file(data / "shaders" / "RenderSchemes.xml")) {
      std::fprintf(stderr, "no program data in %s (set VOXENTA_DATA_DIR to the data folder)\n", data.string().c_str());
      return false;
    }
    LoadSettings();
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    GUILoader::GetInstance().SetDirectory("Menus/");
    RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");

    m_opened = std::chrono::steady_clock::now();
    m_project = ProjectIO::OpenProject(projectPath);
    if (m_project.GetStatus() != ProjectIO::PS_VALID) {
      std::fprintf(stderr, "%s is not a readable project\n", projectPath.string().c_str());
      return false;
    }
    if (m_project.GetFrameCount() < 1) {
      std::fprintf(stderr, "%s holds no frame to draw\n", projectPath.string().c_str());
      return false;
    }
    if (options.cacheBytes > 0) m_project.GetReserver().SetRAMLimit(options.cacheBytes);

    m_schemes = std::make_unique<RenderSchemes>();
    if (!SetUpRender(*m_schemes, m_project, options, m_low, m_high)) return false;

    // Placement: the pyramid's physical box centred on the origin.
    m_extent = m_project.GetProjectDimensions();
    if (!(m_extent.x > 0.0f && m_extent.y > 0.0f && m_extent.z > 0.0f) ||
        !std::isfinite(m_extent.x + m_extent.y + m_extent.z)) {
      m_extent = glm::vec3(m_project.GetProjectDimensionsInUnitVoxels());
    }
    m_worldPerLocal = kWorldSize / std::max({m_extent.x, m_extent.y, m_extent.z});
    m_transformation.SetBoundingBox({-0.5f * m_extent, 0.5f * m_extent});
    m_transformation.SetPlacementTransform(glm::scale(glm::mat4(1.0f), glm::vec3(m_worldPerLocal)));

    m_width = options.width;
    m_height = options.height;
    m_camera.SetPerspective(kFieldOfViewDegrees, float(m_width) / float(m_height));
    m_camera.SetClipPlanes(0.05f, 20.0f);
    m_camera.SetPixelsPerRadian(float(m_height) / glm::radians(kFieldOfViewDegrees));

    m_target = std::make_unique<QX::FBO>();
    if (m_target->Init(m_width, m_height, true, false, true, false) != 0) {
      QX::FBO::BindDefault();
      std::fprintf(stderr, "no picture of %d x %d pixels can be made here (at most %d per side)\n", m_width,
                   m_height, QX::FBO::MaxTargetSize());
      return false;
    }
    {  // no scene geometry: depth 1 everywhere
      const std::vector<float> far(size_t(m_width) * size_t(m_height), 1.0f);
      glGenTextures(1, &m_sceneDepth);
      glBindTexture(GL_TEXTURE_2D, m_sceneDepth);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, m_width, m_height, 0, GL_RED, GL_FLOAT, far.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    m_renderer = std::make_unique<DenseVoxelRenderer>();
    m_renderer->Init(100, 100);
    m_renderer->SetFoveated(false);
    m_renderer->SetVoxelSize(m_project.GetVoxelSize());
    // The viewer's placement belongs to a whole session, so the picture is
    // drawn with one.
    m_core = std::make_unique<Core>(glm::ivec2(96, 96));
    m_driver = std::make_unique<OctreeDriver>();
    if (!m_driver->Init(m_project, &m_transformation, m_schemes.get(), m_renderer.get(), m_core.get(),
                        false)) {
      std::fprintf(stderr, "%s cannot be shown\n", projectPath.string().c_str());
      return false;
    }
    code = 0;
    return true;
  }

  // The eye distance from the origin at which the whole box shows.
  float FitDistance(glm::vec3 toEye, glm::vec3 up) const {
    return ::FitDistance(glm::scale(glm::mat4(1.0f), glm::vec3(m_worldPerLocal)), m_extent, toEye, up,
                         float(m_width) / float(m_height));
  }

  // The camera, and the viewer's head with it.
  void Look(glm::vec3 eye, glm::vec3 target, glm::vec3 up) {
    m_camera.SetPosition(eye);
    m_camera.SetUpVector(up);
    m_camera.LookAt(target);
    m_camera.UpdateProjection();
    m_camera.UpdateView();
    QX::VRWorldTransform& placement = *m_core->GetVRWorldTransform();
    placement.SetPosePosition(eye);
    placement.SetTrackedPoint(eye);
    placement.SetPoseMatrix(m_camera.GetInverseViewMatrix());
  }

  // One frame; true when it neither waited for a block nor uploaded one. The
  // selection sees the camera only after a first Draw, so the first frame is
  // never complete.
  bool Frame() {
    const auto started = std::chrono::steady_clock::now();
    m_target->Bind();
    glViewport(0, 0, m_width, m_height);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    m_driver->Update();
    m_updated = std::chrono::steady_clock::now();
    m_selectionSeconds = std::chrono::duration<double>(m_updated - started).count();
    m_missing = m_driver->GetCountOfMissingBlock();
    const bool complete = m_frames > 0 && m_missing == 0 && m_driver->GetUploadedThisFrame() == 0;
    m_driver->Draw(int(m_sceneDepth), false, &m_camera);
    m_driver->OnDrawFinish();
    ++m_frames;
    return complete;
  }

  // RGBA rows of the picture, top row first.
  std::vector<unsigned char> ReadRows() {
    glFinish();
    std::vector<unsigned char> pixels(size_t(m_width) * size_t(m_height) * 4);
    m_target->BindForReading();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    QX::FBO::BindDefault();
    std::vector<unsigned char> rows(pixels.size());
    const size_t row = size_t(m_width) * 4;
    for (int y = 0; y < m_height; ++y) std::memcpy(&rows[size_t(y) * row], &pixels[size_t(m_height - 1 - y) * row], row);
    return rows;
  }

  double SecondsSinceOpened() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_opened).count();
  }
  int Missing() const { return m_missing; }
  int Frames() const { return m_frames; }
  // When the last frame's selection was done; its draw followed.
  std::chrono::steady_clock::time_point Updated() const { return m_updated; }
  // The last frame's selection, requests and uploads.
  double SelectionSeconds() const { return m_selectionSeconds; }
  // Blocks the last frame listed for drawing, and uploaded.
  int Listed() const { return int(m_driver->GetDrawList().size()); }
  int Uploaded() const { return int(m_driver->GetUploadedThisFrame()); }
  const std::string& RenderName() const { return m_renderName; }
  double WindowLow() const { return m_low; }
  double WindowHigh() const { return m_high; }
  glm::vec3 Extent() const { return m_extent; }
  ProjectIO::Project& Project() { return m_project; }
  const QX::Camera& Camera() const { return m_camera; }
  const UserCoordinateFrameTransformation& Transformation() const { return m_transformation; }

 private:
  std::string m_renderName;
  std::chrono::steady_clock::time_point m_opened;
  ProjectIO::Project m_project;
  std::unique_ptr<RenderSchemes> m_schemes;  // made once the scheme file is read
  double m_low = 0.0, m_high = 0.0;
  glm::vec3 m_extent{1.0f};
  float m_worldPerLocal = 1.0f;
  UserCoordinateFrameTransformation m_transformation;
  int m_width = 0, m_height = 0;
  QX::Camera m_camera;
  std::unique_ptr<Core> m_core;  // made once the context is current
  std::unique_ptr<QX::FBO> m_target;  // the GL objects once the context is current
  GLuint m_sceneDepth = 0;
  std::unique_ptr<DenseVoxelRenderer> m_renderer;
  std::unique_ptr<OctreeDriver> m_driver;
  int m_frames = 0;
  int m_missing = 0;
  std::chrono::steady_clock::time_point m_updated;
  double m_selectionSeconds = 0.0;
};

ViewOptions ToViewOptions(const DrawOptions& options) {
  ViewOptions view;
  view.render = options.render;
  view.width = view.height = options.size;
  view.windowGiven = options.windowGiven;
  view.windowLow = options.windowLow;
  view.windowHigh = options.windowHigh;
  return view;
}

// Blocks of the frame that the project cannot serve: found damaged while it
// was drawn, or never stored.
int UnreadableBlocks(ProjectIO::Project& project, int frame) {
  const int64_t nodes = OctreeDriver::NodeCount(project.GetTreeK(), project.GetPyramidHeight());
  int unreadable = 0;
  for (int64_t node = 0; node < nodes && node <= INT32_MAX; ++node)
    unreadable += !project.DoesBlockExist(frame, int(node));
  return unreadable;
}

// The picture's lines on stdout, the picture's own last; 0 when complete.
int ReportDrawn(const DrawOptions& options, const fs::path& output, const std::string& renderName, double low,
                double high, double seconds, int frames, bool complete, int missing, int unreadable) {
  std::printf("render        %s, view %s, %d x %d pixels\n", renderName.c_str(), options.view.c_str(), options.size,
              options.size);
  std::printf("window        %g .. %g\n", low, high);
  std::printf("drawn in      %.3f s, %d frame(s) from opening the project\n", seconds, frames);
  if (!complete) {
    std::fprintf(stderr, "the picture is incomplete: %d block(s) still missing after %.0f s\n", missing, seconds);
  }
  // Still a whole picture of what the project holds: a project may leave
  // blocks unwritten on purpose.
  if (unreadable > 0) {
    std::fprintf(stderr,
                 "note: %d block(s) of the project file cannot be read (damaged or never stored) and are not "
                 "shown\n",
                 unreadable);
  }
  std::printf("picture: %s\n", output.string().c_str());
  return complete ? 0 : 1;
}

// The octree driver's own path, without the application (for comparing).
int DrawThroughDriver(const fs::path& projectPath, const fs::path& output, const DrawOptions& options) {
  glm::vec3 toEye, up;
  if (!ViewDirection(options.view, toEye, up)) {
    std::fprintf(stderr, "unknown view %s (x, y, z or oblique)\n", options.view.c_str());
    return 2;
  }
  const ViewOptions viewOptions = ToViewOptions(options);
  Viewer viewer;
  int code = 0;
  if (!viewer.Open(projectPath, viewOptions, code)) return code;
  viewer.Look(toEye * viewer.FitDistance(toEye, up), glm::vec3(0.0f), up);

  bool complete = false;
  while (!(complete = viewer.Frame())) {
    if (viewer.SecondsSinceOpened() > kDrawTimeLimitSeconds) break;
    if (viewer.Missing() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<unsigned char> rows = viewer.ReadRows();
  const double seconds = viewer.SecondsSinceOpened();
  const int frames = viewer.Frames(), missing = viewer.Missing();
  const glm::ivec3 voxels = viewer.Project().GetProjectDimensionsInUnitVoxels();

  if (!options.matrixPath.empty() && !WriteClipToUnit(options.matrixPath, viewer.Camera(),
                                                      viewer.Transformation().GetTransform(), viewer.Extent(), voxels)) {
    return 1;
  }
  if (!WritePng(output, options.size, options.size, 4,
                [&](int y) { return rows.data() + size_t(y) * size_t(options.size) * 4; })) {
    std::fprintf(stderr, "cannot write %s\n", output.string().c_str());
    return 1;
  }
  return ReportDrawn(options, output, viewer.RenderName(), viewer.WindowLow(), viewer.WindowHigh(), seconds,
                     frames, complete, missing, UnreadableBlocks(viewer.Project(), 0));
}

// Starts the application on the host's headless context, in the folder of
// the data archive as an installed program runs; the host's paths are made
// absolute before it moves there. False (reported) when it cannot start.
bool StartApplication(vxApplication& app, std::initializer_list<fs::path*> paths) {
  std::string why;
  if (!Platform::MakeHeadlessGLContextCurrent(&why)) {
    std::fprintf(stderr, "no OpenGL context: %s\n", why.c_str());
    return false;
  }
  std::error_code ec;
  const fs::path archive = fs::absolute(DataArchive(), ec);
  if (ec || !fs::is_regular_file(archive, ec)) {
    std::fprintf(stderr, "no data archive %s (build the target data_archive, or set VOXENTA_DATA_ARCHIVE)\n",
                 archive.string().c_str());
    return false;
  }
  for (fs::path* path : paths) {
    if (!path->empty()) *path = fs::absolute(*path, ec);
  }
  fs::current_path(archive.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "cannot enter %s: %s\n", archive.parent_path().string().c_str(), ec.message().c_str());
    return false;
  }
  app.SetupFileSystem();
  app.SetDPI(96, 96);
  app.SetHasGlfw(true);
  if (app.Init() != 0) {
    std::fprintf(stderr, "the application did not start\n");
    return false;
  }
  // Pictures of the data alone: the meeting room is not drawn.
  if (RoomManager* room = app.GetCore().GetRoom()) room->SetRoomVisibleState(0);
  return true;
}

// The project at `path` (made absolute by StartApplication) opened as the
// session's volume project; null (reported) when it is not a readable project.
VoxelProject* OpenVolume(Core& core, const fs::path& path, const fs::path& shown) {
  auto* volume = new VoxelProject(&core, false);
  volume->Init();
  core.SetProject(volume);
  if (!volume->OpenProjectFile(path.string().c_str(), false)) {
    std::fprintf(stderr, "%s is not a readable project\n", shown.string().c_str());
    return nullptr;
  }
  return volume;
}

// OpenVolume for commands that need at least one frame.
VoxelProject* OpenVolumeWithFrames(Core& core, const fs::path& path, const fs::path& shown) {
  VoxelProject* volume = OpenVolume(core, path, shown);
  if (volume && volume->GetProject().GetFrameCount() < 1) {
    std::fprintf(stderr, "%s is not a readable project\n", shown.string().c_str());
    return nullptr;
  }
  return volume;
}

// The main job as a viewer runs it: the application started on the host's
// headless context (the host owning its window), the project opened into
// Core as a volume project, frames of the application run until the
// picture is complete, and the last off-screen render saved.
int DrawThroughApplication(const fs::path& projectPath, const fs::path& output, const DrawOptions& options) {
  glm::vec3 toEye, up;
  if (!ViewDirection(options.view, toEye, up)) {
    std::fprintf(stderr, "unknown view %s (x, y, z or oblique)\n", options.view.c_str());
    return 2;
  }
  const ViewOptions viewOptions = ToViewOptions(options);
  if (!CheckViewOptions(viewOptions)) return 2;
  fs::path project = projectPath;
  fs::path picture = output;
  fs::path matrixFile = options.matrixPath;
  vxApplication app;
  if (!StartApplication(app, {&project, &picture, &matrixFile})) return 1;
  const std::string matrixPath = options.matrixPath.empty() ? "" : matrixFile.string();
  // The background is the user's skybox setting, as in the viewer.
  Core& core = app.GetCore();

  const auto opened = std::chrono::steady_clock::now();
  VoxelProject* volume = OpenVolume(core, project, projectPath);
  if (!volume) return 1;
  if (volume->GetProject().GetFrameCount() < 1) {
    std::fprintf(stderr, "%s holds no frame to draw\n", projectPath.string().c_str());
    return 1;
  }
  double low = 0.0, high = 0.0;
  if (!SetUpRender(*volume->GetRenderSchemes(), volume->GetProject(), viewOptions, low, high)) return 1;
  volume->LoadFirstFrame();

  // The eye on the chosen side of the placed box, looking at its centre.
  const ITransformation& placement = *volume->GetTransformation();
  const glm::mat4 corrected = placement.GetCorrectedTransform();
  const glm::vec3 extent = volume->GetStackSize();
  const glm::vec3 centre(corrected[3]);
  const glm::mat3 turn(glm::normalize(glm::vec3(corrected[0])), glm::normalize(glm::vec3(corrected[1])),
                       glm::normalize(glm::vec3(corrected[2])));
  const glm::vec3 worldToEye = glm::normalize(turn * toEye), worldUp = glm::normalize(turn * up);
  const glm::vec3 eye = centre + worldToEye * FitDistance(corrected, extent, worldToEye, worldUp, 1.0f);
  QX::Camera& camera = *core.GetCamera();
  QX::VRWorldTransform& world = *core.GetVRWorldTransform();

  OctreeDriver& octree = *volume->GetOctree();
  Raster frame;
  bool complete = false;
  int frames = 0;
  auto last = std::chrono::steady_clock::now();
  auto seconds = [&opened] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  };
  do {
    // The viewer stands at the eye: the head the driver selects blocks for.
    app.SetCameraTransformation(eye, centre - eye);
    const auto now = std::chrono::steady_clock::now();
    app.Update(std::chrono::duration<float>(now - last).count());
    last = now;
    world.SetPosePosition(glm::vec3(0.0f));
    world.SetTrackedPoint(glm::vec3(0.0f));
    camera.SetPosition(eye);
    camera.SetUpVector(worldUp);
    camera.LookAt(centre);
    // The selection sees the camera only after a first render.
    // The project's stored meshes are part of the picture.
    const std::shared_ptr<MeshSet> meshes = volume->GetMeshSetPtr();
    complete = frames > 0 && !volume->IsBusy() && octree.GetCountOfMissingBlock() == 0 &&
               octree.GetUploadedThisFrame() == 0 && (!meshes || meshes->IsLoadQueueEmpty());
    frame = app.OffScreenRender(glm::ivec2(options.size), false, kFieldOfViewDegrees);
    ++frames;
    if (!frame.Valid()) break;  // reported by the render
    if (!complete && octree.GetCountOfMissingBlock() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (!complete && seconds() <= kDrawTimeLimitSeconds);
  const double drawn = seconds();
  const int missing = octree.GetCountOfMissingBlock();
  if (!frame.Valid()) {
    std::fprintf(stderr, "no picture of %d x %d pixels can be made here\n", options.size, options.size);
    return 1;
  }
  if (!matrixPath.empty() && !WriteClipToUnit(matrixPath, camera, corrected, extent,
                                              volume->GetProject().GetProjectDimensionsInUnitVoxels())) {
    return 1;
  }
  if (!WritePicture(picture, frame)) {
    std::fprintf(stderr, "cannot write %s\n", output.string().c_str());
    return 1;
  }
  return ReportDrawn(options, output, RenderName(viewOptions), low, high, drawn, frames, complete, missing,
                     UnreadableBlocks(volume->GetProject(), 0));
}

// ---- mesh ----

// How long the host waits for the mesh to be made and saved.
constexpr double kMeshTimeLimitSeconds = 600.0;

// The volume's voxels from `threshold` (data values; default: the middle of
// the coarsest block's range) up, meshed at the finest level through
// VoxelProject::CreateMesh in the running application as the region tool
// does (with `simplify`, thinned to about a third of its triangles as the
// tool's simplify option does), then saved into the project; prints the
// mesh's name and triangles.
// The mesh's threshold in data values (given, or the middle of the root
// block's range): 0 when it is one the render can start from, else the exit
// code after naming it.
int MeshThreshold(ProjectIO::Project& store, bool thresholdGiven, double& threshold) {
  const double scale = TextureScale(store.GetDataType());
  if (!thresholdGiven) {
    double low = 0.0, high = scale;
    RootRange(store, low, high);
    threshold = 0.5 * (low + high);
  }
  // The render's thresholds span the stored values: integer data from 0 to
  // its type's largest value, floating-point data from 0 to 1 as stored. A
  // threshold beyond would be cut to the span's end and mesh other voxels.
  if (!(threshold >= 0.0 && threshold <= scale)) {
    std::fprintf(stderr,
                 "the threshold %g lies outside the values a mesh of %s data starts from, 0 to %g%s\n",
                 threshold, TypeName(store.GetDataType()), scale,
                 thresholdGiven ? "" : " (it is the middle of the volume's range): give --threshold");
    return thresholdGiven ? 2 : 1;
  }
  return 0;
}

int Mesh(const fs::path& projectPath, bool thresholdGiven, double threshold, bool simplify) {
  // A threshold is refused from the stored values alone, before the
  // application starts (which takes seconds).
  bool decided = false;
  {
    ProjectIO::Project store = ProjectIO::OpenProject(projectPath);
    if (store.GetStatus() == ProjectIO::PS_VALID && store.GetFrameCount() >= 1) {
      if (const int refused = MeshThreshold(store, thresholdGiven, threshold)) return refused;
      decided = true;
    }
  }
  fs::path project = projectPath;
  vxApplication app;
  if (!StartApplication(app, {&project})) return 1;
  Core& core = app.GetCore();
  VoxelProject* volume = OpenVolumeWithFrames(core, project, projectPath);
  if (!volume) return 1;
  ProjectIO::Project& store = volume->GetProject();
  if (!decided) {
    if (const int refused = MeshThreshold(store, thresholdGiven, threshold)) return refused;
  }
  // The render shows every voxel from the threshold up, without colour map.
  RenderSchemes::Render* render = volume->GetRenderSchemes()->GetCurrentRender();
  if (!render) {
    std::fprintf(stderr, "the render schemes have no render\n");
    return 1;
  }
  render->EnableOption("COLORMAP", false, false);
  if (auto* p = render->FindVect2Parameter("Window")) p->value = glm::vec2(0.0f, 1.0f);
  if (auto* p = render->FindVect2Parameter("Threshold"))
    p->value = glm::vec2(float(threshold / TextureScale(store.GetDataType())), 1.0f);
  if (auto* p = render->FindFloatParameter("Brightness")) p->value = 1.0f;
  if (auto* p = render->FindFloatParameter("Contrast")) p->value = 1.0f;
  volume->LoadFirstFrame();

  ConfigManager::SetVariable("positiveMask", false);
  ConfigManager::SetVariable("mcConnectedComponents", false);
  ConfigManager::SetVariable("mcSimpl", simplify);
  MeshManager& meshes = *volume->GetMeshManager();
  meshes.SetDepthLevel(store.GetPyramidHeight());
  meshes.SetSegmentation(false);
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto finish = [&] {
    auto last = std::chrono::steady_clock::now();
    while (meshes.HasPendingTasks() && seconds() <= kMeshTimeLimitSeconds) {
      const auto now = std::chrono::steady_clock::now();
      app.Update(std::chrono::duration<float>(now - last).count());
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !meshes.HasPendingTasks();
  };
  volume->CreateMesh();
  if (!finish()) {
    std::fprintf(stderr, "the mesh was not made within %.0f s\n", kMeshTimeLimitSeconds);
    return 1;
  }
  const std::shared_ptr<MeshSet> set = volume->GetMeshSetPtr();
  std::vector<std::shared_ptr<SurfaceMesh>> made;
  for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) {
    if (mesh->IsTemporary()) made.push_back(mesh);
  }
  // Left out of the mesh, as the application leaves them out.
  const int unreadable = UnreadableBlocks(store, 0);
  if (unreadable > 0) {
    std::fprintf(
        stderr,
        "note: %d block(s) of %s cannot be read (damaged or never stored); the mesh leaves them out\n",
        unreadable, projectPath.string().c_str());
  }
  if (made.empty()) {
    double low = 0.0, high = 0.0;
    if (unreadable > 0)
      std::fprintf(stderr, "no voxel of the blocks that can be read reaches %g\n", threshold);
    // The coarsest block's values are means (or modes) of the voxels: one that
    // reaches the threshold shows that voxels do, and the creation failed.
    else if (RootRange(store, low, high) && high >= threshold)
      std::fprintf(stderr, "no mesh was made of %s, though voxels reach %g: see the errors above\n",
                   projectPath.string().c_str(), threshold);
    else
      std::fprintf(stderr, "no voxel of %s reaches %g\n", projectPath.string().c_str(), threshold);
    return 1;
  }
  meshes.SaveNewMeshes(set);
  if (!finish()) {
    std::fprintf(stderr, "the mesh was not saved within %.0f s\n", kMeshTimeLimitSeconds);
    return 1;
  }
  for (const std::shared_ptr<SurfaceMesh>& mesh : made) {
    std::printf("mesh: %s\n", mesh->GetName().c_str());
    std::printf("triangles: %d\n", mesh->GetIndexCount() / 3);
  }
  std::printf("threshold: %g, level %d, %s, %.2f s\n", threshold, store.GetPyramidHeight(),
              simplify ? "simplified" : "not simplified", seconds());
  return 0;
}

int Usage(const char* self, bool asked);

// ---- register ----

// Series one fixed series is aligned with, at most.
constexpr int kMaxMovingSeries = 3;
// How long the host waits for the registered images.
constexpr double kRegisterTimeLimitSeconds = 3600.0;

// The slice files of one series: a file as it is (it may hold a whole
// volume), or the planes of a folder.
std::vector<std::string> SeriesFiles(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {path.string()};
  std::vector<std::string> planes;
  FolderImages(path, planes);
  return planes;
}

// The name of a series' registered image: the file's name without its
// extension, or the folder's name.
std::string SeriesName(const fs::path& path) {
  std::error_code ec;
  const fs::path clean = path.lexically_normal();
  const fs::path named = clean.has_filename() ? clean : clean.parent_path();
  return fs::is_directory(path, ec) ? named.filename().string() : named.stem().string();
}

// Aligns each moving series with the fixed one through elastix and writes
// every series, the fixed one too, as an unsigned 16-bit TIFF stretched over
// 0..65535 into the output folder, named after its series. Files already
// there are never replaced; on failure the images of this run are removed.
int Register(const char* self, const std::vector<fs::path>& series, const fs::path& outputDir) {
  std::error_code ec;
  std::vector<std::string> targets;
  for (const fs::path& path : series) {
    if (!fs::exists(path, ec)) {
      std::fprintf(stderr, "%s does not exist\n", path.string().c_str());
      return 1;
    }
    const std::string name = SeriesName(path);
    if (name.empty() || name == "." || name == "..") {
      std::fprintf(stderr, "%s names no series\n", path.string().c_str());
      return Usage(self, false);
    }
    const std::string target = (outputDir / (name + ".tif")).string();
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
      std::fprintf(stderr, "two series would both be written to %s; give them different names\n", target.c_str());
      return Usage(self, false);
    }
    targets.push_back(target);
  }
  fs::create_directories(outputDir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create the folder %s: %s\n", outputDir.string().c_str(), ec.message().c_str());
    return 1;
  }
  for (const std::string& target : targets) {
    if (fs::exists(target, ec)) {
      std::fprintf(stderr, "%s exists already; nothing was written (choose another output folder)\n",
                   target.c_str());
      return 1;
    }
  }
  // The registration stages are part of the program's data.
  LoadSettings();
  ElastixRegistration registration;
  for (const fs::path& path : series) {
    try {
      const std::vector<std::string> files = SeriesFiles(path);
      if (files.empty()) {
        std::fprintf(stderr, "%s holds no images\n", path.string().c_str());
        return 1;
      }
      registration.AddImageSeries(files);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "cannot read the series %s: %s\n", path.string().c_str(), error.what());
      return 1;
    }
  }
  if (!registration.WriteRegisteredFiles(targets)) {
    std::fprintf(stderr, "the registration did not start: see the errors above\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int shown = -1;
  while (registration.GetProgress() < 1.0f && seconds() <= kRegisterTimeLimitSeconds) {
    const int now = int(registration.GetProgress() * 100.0f);
    if (now != shown) {
      std::printf("\rregistering   %3d%%  %.1f s ", now, seconds());
      std::fflush(stdout);
      shown = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool ended = registration.GetProgress() >= 1.0f;
  const std::string failure = ended ? registration.GetFailure() : "not done within the time limit";
  if (!failure.empty()) {
    std::printf("\rregistering   stopped after %.1f s          \n", seconds());
    // A later run must not find this run's images in the way.
    if (ended)
      for (const std::string& target : targets) fs::remove(target, ec);
    std::fprintf(stderr, "registration failed: %s\n", failure.c_str());
    return 1;
  }
  std::printf("\rregistering   100%%  %.1f s          \n", seconds());
  for (const std::string& target : targets) std::printf("registered: %s\n", target.c_str());
  return 0;
}

int RegisterCommand(int argc, char** argv) {
  // FIXED, at least one MOVING, and OUTPUT.
  if (argc < 5) return Usage(argv[0], false);
  if (argc - 4 > kMaxMovingSeries) {
    std::fprintf(stderr, "at most %d moving series can be aligned with one fixed series\n", kMaxMovingSeries);
    return Usage(argv[0], false);
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) return Usage(argv[0], false);  // no options
  }
  std::vector<fs::path> series(argv + 2, argv + argc - 1);
  return Register(argv[0], series, argv[argc - 1]);
}

// ---- convert from BossDB ----

// The collection, experiment and channel of bossdb://COLLECTION/EXPERIMENT/CHANNEL,
// each percent-decoded (a name may hold "/" written as %2F); false for any
// other form.
bool ParseBossDBAddress(const std::string& address, std::string names[3]) {
  std::string rest = address.substr(std::strlen(kBossDBScheme));
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? rest.find('/', start) : rest.size();
    if (end == std::string::npos) return false;
    const std::string segment = rest.substr(start, end - start);
    if (segment.empty() || segment.find('/') != std::string::npos) return false;
    std::string decoded;
    for (size_t k = 0; k < segment.size(); ++k) {
      if (segment[k] != '%') {
        decoded += segment[k];
        continue;
      }
      if (k + 2 >= segment.size() || !std::isxdigit(static_cast<unsigned char>(segment[k + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(segment[k + 2])))
        return false;
      decoded += static_cast<char>(std::stoi(segment.substr(k + 1, 2), nullptr, 16));
      k += 2;
    }
    if (decoded.find('\0') != std::string::npos) return false;
    names[i] = decoded;
    start = end + 1;
  }
  return true;
}

// Converts the whole coordinate frame of a BossDB channel into a project.
// The service's address, the access token and the time limit of each
// request come from the settings ("bossdbBaseUrl", "bossdbToken",
// "bossdbTimeoutSeconds"); the token is never shown.
int ConvertFromBossDB(const char* self, const std::string& address, const fs::path& outputDir, std::string name,
                      bool mode, uint64_t ramLimit, const SourceFilters& filters) {
  std::string names[3];
  if (!ParseBossDBAddress(address, names)) {
    std::fprintf(stderr, "%s is not a BossDB address of the form %sCOLLECTION/EXPERIMENT/CHANNEL\n",
                 address.c_str(), kBossDBScheme);
    return Usage(self, false);
  }
  const std::string& channel = names[2];
  if (name.empty() && !QX::FileSystem::IsPlainName(channel)) {
    std::fprintf(stderr, "the channel's name \"%s\" cannot name a project folder; give --name\n", channel.c_str());
    return Usage(self, false);
  }
  LoadSettings();
  // The box is the whole coordinate frame, which opening the channel tells.
  BossDBReader reader;
  reader.OpenExperiment(names[0], names[1], channel, glm::ivec3(0), glm::ivec3(0));
  if (!reader.IsReadable()) {
    std::fprintf(stderr, "cannot read %s: the service did not describe it as a readable channel (see the warnings above)\n",
                 address.c_str());
    return 1;
  }
  const glm::ivec3 total = reader.GetTotalSize();
  if (total.x <= 0 || total.y <= 0 || total.z <= 0) {
    std::fprintf(stderr, "cannot read %s: its coordinate frame is empty or unknown\n", address.c_str());
    return 1;
  }
  DataProvider input = GetBossDBDataProvider(names[0], names[1], channel, glm::ivec3(0), total);
  if (!input.Valid()) {
    std::fprintf(stderr, "cannot read %s: see the warnings above\n", address.c_str());
    return 1;
  }
  if (name.empty()) name = channel;
  return ConvertInput(input, address, fs::path(), outputDir, name, mode, ramLimit, filters);
}

// ---- film ----

// The film's length and picture size.
constexpr int kFilmMilliseconds = 4000;
constexpr int kFilmWidth = 640, kFilmHeight = 360;

// Two key frames, the second turning the volume once about its vertical
// axis, captured through the capture manager into an MP4 at
// "captureFrameRate" frames a second.
int Film(const fs::path& projectPath, const fs::path& output) {
  if (output.extension() != ".mp4") {
    std::fprintf(stderr, "the film's name must end in .mp4\n");
    return 2;
  }
  std::error_code ec;
  if (fs::exists(output, ec)) {
    std::fprintf(stderr, "%s exists already\n", output.string().c_str());
    return 2;
  }
  fs::path project = projectPath;
  fs::path film = output;
  vxApplication app;
  if (!StartApplication(app, {&project, &film})) return 1;
  Core& core = app.GetCore();
  VoxelProject* volume = OpenVolume(core, project, projectPath);
  if (!volume) return 1;
  volume->LoadFirstFrame();
  ITransformation& placement = *volume->GetTransformation();
  const glm::mat4 corrected = placement.GetCorrectedTransform();
  const glm::vec3 extent = volume->GetStackSize();
  const glm::vec3 centre(corrected[3]);
  const glm::vec3 toEye = glm::normalize(glm::vec3(1.0f, -0.6f, 0.8f)), up(0.0f, 0.0f, 1.0f);
  const glm::vec3 eye = centre + toEye * FitDistance(corrected, extent, toEye, up, 1.0f);
  QX::Camera& camera = *core.GetCamera();
  QX::VRWorldTransform& world = *core.GetVRWorldTransform();
  auto frame = [&](float dt) {
    app.SetCameraTransformation(eye, centre - eye);
    app.Update(dt);
    world.SetPosePosition(glm::vec3(0.0f));
    world.SetTrackedPoint(glm::vec3(0.0f));
    camera.SetPosition(eye);
    camera.SetUpVector(up);
    camera.LookAt(centre);
  };
  frame(0.0f);

  KeyFrameManager& keys = *core.GetKeyFrameManager();
  MultiplayerClient& client = *core.GetMultiplayerClient();
  const std::shared_ptr<ITrack> track = keys.GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
  client.UpdateRotationCount(0);
  frame(0.0f);
  track->AddKeyFrame(0, 0, true);
  const glm::vec4 pivot = placement.GetInverseTransform() * glm::vec4(centre, 1.0f);
  client.UpdateRotationPoint(glm::vec3(pivot));
  client.UpdateRotationDirection(glm::vec3(0.0f, 0.0f, 1.0f));
  client.UpdateRotationCount(1);
  frame(0.0f);
  track->AddKeyFrame(kFilmMilliseconds, 0, true);
  if (keys.GetEndTime() != kFilmMilliseconds) {
    std::fprintf(stderr, "the key frames could not be made\n");
    return 1;
  }

  CaptureManager& capture = *core.GetCaptureManager();
  auto receiver = std::make_shared<KeyFrameCaptureReceiver>((film.parent_path() / film.stem()).string(),
                                                            glm::ivec2(kFilmWidth, kFilmHeight),
                                                            keys.GetEndTime(), &core);
  if (!receiver->IsValid()) {
    std::fprintf(stderr, "cannot film into %s\n", output.string().c_str());
    return 1;
  }
  capture.SetReciever(receiver);
  keys.SetShouldStartCapture(true);
  // Each round is one film frame; a frame not ready (data still loading)
  // waits, up to a limit.
  const auto started = std::chrono::steady_clock::now();
  while (capture.GetCaptureReceiver() == receiver &&
         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < 600.0) {
    frame(1.0f / 30.0f);
    capture.DoOffScreenRender(&app);
  }
  const bool finished = capture.GetCaptureReceiver() != receiver;
  capture.SetReciever(nullptr);
  const int pictures = receiver->GetEncodedFrames();
  receiver.reset();
  if (!finished || pictures == 0) {
    std::fprintf(stderr, "the film did not finish\n");
    return 1;
  }
  std::printf("%s: %d frames of %d x %d\n", output.string().c_str(), pictures, kFilmWidth, kFilmHeight);
  return 0;
}

// ---- present ----

// Plays the library presentation of that name in the off-screen application
// until it ends, printing the projects it lacks and each item as it starts;
// with --film the playback is filmed into the Videos folder. A learning
// module waits for a learner in the headset, so the host stops there.
int Present(const std::string& name, bool film) {
  // A name is one file of the library, never a path.
  if (!QX::FileSystem::IsPlainName(name)) {
    std::fprintf(stderr, "the presentation %s cannot be played: not a name\n", name.c_str());
    return 1;
  }
  vxApplication app;
  if (!StartApplication(app, {})) return 1;
  Core& core = app.GetCore();
  PresentationManager& presentations = *core.GetPresentationManager();
  for (const std::string& missing : presentations.CheckProjects(name))
    std::printf("missing project %s\n", missing.c_str());
  if (!presentations.PlayPresentation(name)) {
    std::fprintf(stderr, "the presentation %s cannot be played\n", name.c_str());
    return 1;
  }
  CaptureManager& capture = *core.GetCaptureManager();
  if (film) presentations.RecordVideo("");
  const std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
  const LearningModuleState& learning = *core.GetLearningModuleState();
  int shown = -1;
  bool waits = false;
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  while (presentations.GetState() == PresentationManager::Playing && seconds() < 600.0) {
    if (presentations.GetPresentationIndex() != shown) {
      shown = presentations.GetPresentationIndex();
      const PresentationFile presentation = presentations.GetCurrentPresentation();
      const std::vector<int>& order = presentation.presentationOrder;
      const bool module = presentation.header.formatVersion >= 3 && size_t(shown) < order.size() && order[size_t(shown)] == 1;
      const size_t at = size_t(module ? presentations.GetLearningModuleIndex() : presentations.GetNarrationIndex());
      if (module && at < presentation.learningModules.size()) {
        std::printf("item %d: learning module %s\n", shown, presentation.learningModules[at].GetName().c_str());
      } else if (!module && at < presentation.narrations.size()) {
        std::printf("item %d: narration %s\n", shown, presentation.narrations[at].narrationName.c_str());
      }
      std::fflush(stdout);
    }
    if (learning.IsRunning()) {
      waits = true;
      break;
    }
    app.Update(1.0f / 30.0f);
    if (film) capture.DoOffScreenRender(&app);
  }
  if (waits) {
    std::printf("item %d waits for a learner; stopped\n", shown);
    presentations.StopPlaying();
  }
  // The film closes once its receiver lets go.
  for (int i = 0; film && receiver && capture.GetCaptureReceiver() == receiver && i < 30; ++i) {
    app.Update(1.0f / 30.0f);
    capture.DoOffScreenRender(&app);
  }
  capture.SetReciever(nullptr);
  if (presentations.GetState() == PresentationManager::Playing) {
    std::fprintf(stderr, "the presentation did not end\n");
    return 1;
  }
  if (film) std::printf("film %s.mp4\n", presentations.GetVideoPath().c_str());
  std::printf("ended\n");
  return 0;
}

// ---- fly ----

struct FlyOptions {
  Viewer::Options view;
  int frames = 200;
};

// The scripted flight: from where the whole box shows, seen obliquely, the
// camera glides down to hover just outside one of the box's upper corners
// (in world units, the box's longest edge being kWorldSize), looking at the
// corner's region, where the finest blocks there are wanted.
void FlightPose(const Viewer& viewer, double t, glm::vec3& eye, glm::vec3& target, glm::vec3& up) {
  up = glm::vec3(0.0f, -1.0f, 0.0f);
  const glm::vec3 start = glm::normalize(glm::vec3(1.0f, -0.6f, 0.8f));
  const float unit = kWorldSize / 1.5f;
  const glm::vec3 startEye = start * viewer.FitDistance(start, up), endEye = unit * glm::vec3(0.95f, 0.95f, 0.3f);
  // Eased: slow at the start and at the stop.
  const float s = float(t * t * (3.0 - 2.0 * t));
  eye = startEye + s * (endEye - startEye);
  target = s * unit * glm::vec3(0.45f, 0.45f, 0.0f);
}

int Fly(const fs::path& projectPath, const FlyOptions& options) {
  if (options.frames < 2) {
    std::fprintf(stderr, "a flight needs at least 2 frames\n");
    return 2;
  }
  Viewer viewer;
  int code = 0;
  if (!viewer.Open(projectPath, options.view, code)) return code;
  std::vector<double> times;
  // Per frame: the selection's share of its time and the blocks it listed
  // and uploaded, for the breakdown of the median frame.
  struct Breakdown {
    double selection = 0.0;
    int listed = 0;
    int uploaded = 0;
  };
  std::vector<Breakdown> breakdown;
  glm::vec3 eye, target, up;
  for (int i = 0; i < options.frames; ++i) {
    FlightPose(viewer, double(i) / double(options.frames - 1), eye, target, up);
    const auto start = std::chrono::steady_clock::now();
    viewer.Look(eye, target, up);
    viewer.Frame();
    glFinish();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    breakdown.push_back({viewer.SelectionSeconds(), viewer.Listed(), viewer.Uploaded()});
  }
  // The camera stops: frames until one neither waits for nor uploads a block.
  const auto stopped = std::chrono::steady_clock::now();
  auto sinceStop = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(); };
  bool complete = false;
  int after = 0;
  while (!complete && sinceStop() < kDrawTimeLimitSeconds) {
    complete = viewer.Frame();
    glFinish();
    ++after;
  }
  const double settle = sinceStop();
  // The complete frame found every block in place before it drew: the part
  // of the wait that is streaming, the rest is that frame's draw.
  const double inPlace = std::chrono::duration<double>(viewer.Updated() - stopped).count();
  // Frames in the order of their times: the figures, and the median frame
  // (the one at the median's place) for its breakdown.
  std::vector<int> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return times[size_t(a)] < times[size_t(b)]; });
  auto place = [&](double q) { return size_t(order[std::min(order.size() - 1, size_t(q * double(order.size())))]); };
  auto at = [&](double q) { return times[place(q)]; };
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const int videoKiB = ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
  std::printf("flight        %d frames at %d x %d, %s\n", options.frames, options.view.width, options.view.height,
              viewer.RenderName().c_str());
  std::printf("frame time    median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms\n", at(0.5) * 1e3,
              at(0.95) * 1e3, times[size_t(order.back())] * 1e3);
  // The median frame, and the frames by how many blocks they listed.
  const size_t median = place(0.5);
  const Breakdown& m = breakdown[median];
  std::printf("median frame  frame %zu: %d block(s) listed, %d uploaded; selection and uploads %.1f ms, the rest %.1f ms\n",
              median, m.listed, m.uploaded, m.selection * 1e3, (times[median] - m.selection) * 1e3);
  std::map<int, std::vector<double>> byListed;
  for (size_t i = 0; i < times.size(); ++i) byListed[breakdown[i].listed].push_back(times[i]);
  std::printf("by blocks    ");
  for (auto& [listed, group] : byListed) {
    std::sort(group.begin(), group.end());
    std::printf(" %d listed: %zu frame(s), median %.1f ms;", listed, group.size(), group[group.size() / 2] * 1e3);
  }
  std::printf("\n");
  std::printf("after stop    %s after %.2f s, %d frame(s)", complete ? "complete" : "still incomplete",
              settle, after);
  if (complete) std::printf("; every block in place after %.2f s, then the frame's draw", inPlace);
  std::printf("\n");
  std::printf("budgets       video memory %d MiB, block cache %" PRIu64 " MiB\n", videoKiB >> 10,
              viewer.Project().GetReserver().GetRAMLimit() >> 20);
  std::printf("peak memory   %ld MiB\n", long(usage.ru_maxrss) >> 10);
  return complete ? 0 : 1;
}

// The project in the desktop window, as a user sees it: the right mouse
// button turns it, the wheel zooms, left Shift with the wheel and Space
// place a cut plane, Alt+P opens the profiler. Without a project the session
// starts empty: Control opens the main menu with the user's volume library.
// Runs until the window closes.
int View(const fs::path& projectPath, const std::string& render) {
  std::error_code ec;
  const fs::path archive = fs::absolute(DataArchive(), ec);
  if (ec || !fs::is_regular_file(archive, ec)) {
    std::fprintf(stderr, "no data archive %s (build the target data_archive, or set VOXENTA_DATA_ARCHIVE)\n",
                 archive.string().c_str());
    return 1;
  }
  const fs::path project = projectPath.empty() ? fs::path() : fs::absolute(projectPath, ec);
  fs::current_path(archive.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "cannot enter %s: %s\n", archive.parent_path().string().c_str(), ec.message().c_str());
    return 1;
  }
  ViewOptions options;
  options.render = render;
  if (!CheckViewOptions(options)) return 2;

  ExecutionDriver driver;
  driver.SetDecorated();
  if (driver.Initialize(false) != 0) {
    std::fprintf(stderr, "no desktop window (is DISPLAY set?)\n");
    return 1;
  }
  if (project.empty()) {
    driver.BringForeground();
    while (!driver.IsGoingToExit()) driver.Update();
    return 0;
  }
  // Opened as the library opens a project: the main menu, then the viewer
  // over it, so that the menu key opens the volume's own menu.
  Core& core = driver.GetApp()->GetCore();
  MenuStateMachine& menus = *core.GetMenuStateMachine();
  if (MenuState* idle = menus.GetTopState()) idle->Close();
  menus.PushState<DenseVoxelViewerState>();
  VoxelProject* volume = menus.IsState7AtDepth3() ? core.GetCurrentProject() : nullptr;
  if (!volume) {
    std::fprintf(stderr, "the viewer could not be started\n");
    return 1;
  }
  if (!volume->OpenProjectFile(project.string().c_str(), false)) {
    std::fprintf(stderr, "%s is not a readable project\n", projectPath.string().c_str());
    return 1;
  }
  volume->ShareProjectSettings();
  menus.OnProjectOpened(volume->GetChannelCount());
  double low = 0.0, high = 0.0;
  if (volume->GetProject().GetFrameCount() < 1 ||
      !SetUpRender(*volume->GetRenderSchemes(), volume->GetProject(), options, low, high)) {
    std::fprintf(stderr, "%s holds no frame to show\n", projectPath.string().c_str());
    return 1;
  }
  volume->LoadFirstFrame();
  volume->FadeBoundingBox();
  driver.BringForeground();
  while (!driver.IsGoingToExit()) driver.Update();
  return 0;
}

// ---- extract, export-masks, mask-stats ----

// A box of voxels, [from, to) per axis.
struct VoxelBox {
  glm::ivec3 from{0};
  glm::ivec3 to{0};
};

// The folder a new project goes into, as given (a trailing separator
// dropped); its last component names the project.
fs::path ProjectFolder(const fs::path& given) {
  fs::path folder = given.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

// A folder for a new project: the path as given (a trailing separator dropped)
// and whether it was there already (then empty).
struct NewProjectFolder {
  fs::path path;
  std::string name;
  bool existed = false;
};

// 0 when given can take a new project, else the exit code after a message:
// the folder must not exist, or be empty.
int CheckNewProjectFolder(const fs::path& given, NewProjectFolder& folder) {
  folder.path = ProjectFolder(given);
  folder.name = folder.path.filename().string();
  if (folder.name.empty() || folder.name == "." || folder.name == "..") {
    std::fprintf(stderr, "%s names no folder for the new project\n", given.string().c_str());
    return 2;
  }
  std::error_code ec;
  folder.existed = fs::exists(folder.path, ec);
  if (folder.existed && !(fs::is_directory(folder.path, ec) && fs::is_empty(folder.path, ec))) {
    std::fprintf(stderr, "%s exists already; the new project goes into a new folder\n",
                 folder.path.string().c_str());
    return 1;
  }
  return 0;
}

// Converts input into a new project in folder; finish (if any) adds to the
// converted project before it closes. A failed conversion leaves the folder
// as it was (gone, or empty).
int ConvertIntoNewProject(DataProvider& input, const NewProjectFolder& folder,
                          const std::function<void(ProjectIO::Project&)>& finish) {
  std::error_code ec;
  fs::create_directories(folder.path.parent_path(), ec);
  ProjectIO::Project project = ProjectIO::CreateProject(folder.path.parent_path(), folder.name);
  if (project.GetPathToVxgFile().empty()) {
    std::fprintf(stderr, "cannot create the project %s\n", folder.path.string().c_str());
    return 1;
  }
  if (!ConvertInto(input, project, false, 0)) {
    // Everything in the folder is ours: a failed conversion leaves nothing.
    project.Close();
    if (folder.existed) {
      for (const auto& entry : fs::directory_iterator(folder.path, ec)) fs::remove_all(entry.path(), ec);
    } else {
      fs::remove_all(folder.path, ec);
    }
    return 1;
  }
  project.SetVoxelSize(input.GetVoxelDimensions());
  if (finish) finish(project);
  PrintSummary(project);
  std::printf("project: %s\n", project.GetPathToVxgFile().string().c_str());
  project.Close();
  return 0;
}

// The region of the project inside the box as a new project in outputFolder
// (which must not exist, or be empty): the box read from the open volume by
// the region reader, converted, and the volume's colours and render settings
// of the chosen channels copied into it. channels: the volume's channels in
// the new project's order; empty for all of them.
// The box inside the volume and the channels (all when none are chosen):
// 0, or the exit code after naming what is wrong.
int CheckRegion(ProjectIO::Project& store, const VoxelBox& box, const std::vector<int>& channels,
                std::vector<int>& included) {
  const glm::ivec3 size = store.GetSourceDimensionsInUnitVoxels();
  if (glm::any(glm::lessThan(box.from, glm::ivec3(0))) || glm::any(glm::greaterThan(box.to, size))) {
    std::fprintf(
        stderr,
        "the box from (%d, %d, %d) to (%d, %d, %d) reaches outside the volume of %d x %d x %d voxels\n",
        box.from.x, box.from.y, box.from.z, box.to.x, box.to.y, box.to.z, size.x, size.y, size.z);
    return 2;
  }
  const int channelCount = int(store.GetChannelCount());
  included = channels;
  if (included.empty())
    for (int c = 0; c < channelCount; ++c) included.push_back(c);
  const std::set<int> distinct(included.begin(), included.end());
  if (included.empty() || distinct.size() != included.size() || *distinct.begin() < 0 ||
      *distinct.rbegin() >= channelCount || (included.size() > 3 && int(included.size()) != channelCount)) {
    std::fprintf(stderr,
                 "the volume has %d channel(s), 0 to %d: choose each once, one to three of them or all\n",
                 channelCount, channelCount - 1);
    return 2;
  }
  return 0;
}

// Whether a project opens as a store with a frame; named when not. The
// commands that start the application ask first: starting it takes seconds.
bool OpenReadableProject(const fs::path& projectPath, ProjectIO::Project& store) {
  store = ProjectIO::OpenProject(projectPath);
  if (store.GetStatus() == ProjectIO::PS_VALID && store.GetFrameCount() >= 1) return true;
  std::fprintf(stderr, "%s is not a readable project\n", projectPath.string().c_str());
  return false;
}

int Extract(const fs::path& projectPath, const VoxelBox& box, const fs::path& outputFolder,
            const std::vector<int>& channels) {
  NewProjectFolder output;
  if (const int refused = CheckNewProjectFolder(outputFolder, output)) return refused;
  std::vector<int> included;
  {
    ProjectIO::Project store;
    if (!OpenReadableProject(projectPath, store)) return 1;
    if (const int refused = CheckRegion(store, box, channels, included)) return refused;
  }
  fs::path project = projectPath;
  vxApplication app;
  if (!StartApplication(app, {&project, &output.path})) return 1;
  Core& core = app.GetCore();
  VoxelProject* volume = OpenVolumeWithFrames(core, project, projectPath);
  if (!volume) return 1;
  ProjectIO::Project& store = volume->GetProject();
  // The region in the volume's coordinates (physical units, centred on the
  // pyramid), a quarter voxel inside each face: rounding cannot move a face
  // onto the neighbouring voxel.
  const glm::vec3 voxel = store.GetVoxelSize();
  const glm::vec3 half = glm::vec3(store.GetProjectDimensionsInUnitVoxels()) * 0.5f;
  volume->GetROIManager()->SetRoiBB((glm::vec3(box.from) + 0.25f - half) * voxel,
                                    (glm::vec3(box.to) - 0.25f - half) * voxel, false);
  DataProvider region = GetProjectExtractorDataProvider(&core);
  if (!region.Valid()) {
    std::fprintf(stderr, "the region of %s cannot be read\n", projectPath.string().c_str());
    return 1;
  }
  region.SetIncludedChannels(included);
  if (region.GetSize() != box.to - box.from) {
    const glm::ivec3 got = region.GetSize();
    std::fprintf(stderr, "the region reads as %d x %d x %d voxels instead of the box's size\n", got.x, got.y,
                 got.z);
    return 1;
  }

  return ConvertIntoNewProject(region, output, [&](ProjectIO::Project& extracted) {
    const std::string unit = store.GetVoxelUnit();
    if (unit != "??") extracted.SetVoxelUnit(unit);
    ProjectExtractorReader::CopyColorsToROIProject(volume, extracted, volume->GetShaderPreset(), included);
  });
}

// The main and the attached project, each placed as its stored placement
// places it in the viewer, resampled onto one axis-aligned grid that encloses
// both: a new project with the main project's channels, then the attached
// one's.
int Combine(const fs::path& mainPath, const fs::path& attachedPath, const fs::path& outputFolder) {
  NewProjectFolder output;
  if (const int refused = CheckNewProjectFolder(outputFolder, output)) return refused;
  for (const fs::path& path : {mainPath, attachedPath}) {
    ProjectIO::Project store;
    if (!OpenReadableProject(path, store)) return 1;
  }
  fs::path mainProject = mainPath;
  fs::path attachedProject = attachedPath;
  vxApplication app;
  if (!StartApplication(app, {&mainProject, &attachedProject, &output.path})) return 1;
  Core& core = app.GetCore();
  if (!OpenVolume(core, mainProject, mainPath)) return 1;
  auto* attached = new VoxelProject(&core, true);
  attached->Init();
  attached->SetIsCurrent(false);
  attached->SetIsBound(true);
  core.SetAttachedProject(attached);
  if (!attached->OpenProjectFile(attachedProject.string().c_str(), true)) {
    std::fprintf(stderr, "%s is not a readable project\n", attachedPath.string().c_str());
    return 1;
  }
  DataProvider combined = GetCombinedDataProvider(&core);
  if (!combined.Valid()) {
    // The reader's log line says why (a float or non-volume project, more
    // than four channels in all).
    std::fprintf(stderr, "%s and %s cannot be combined into one volume\n", mainPath.string().c_str(),
                 attachedPath.string().c_str());
    return 1;
  }
  return ConvertIntoNewProject(combined, output, nullptr);
}

// The project's voxels and painted mask labels as stacks of single-slice
// TIFF files in folder/Image and folder/Mask.
int ExportMasks(const fs::path& projectPath, const fs::path& folder) {
  LoadSettings();
  ProjectIO::Project project = ProjectIO::OpenProject(projectPath);
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    std::fprintf(stderr, "%s is not a readable project\n", projectPath.string().c_str());
    return 1;
  }
  std::error_code ec;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "%s is not a folder\n", folder.string().c_str());
    return 1;
  }
  fs::path vxk = project.GetPathToVxgFile();
  vxk.replace_extension(".vxk");
  if (!fs::exists(vxk, ec))
    std::fprintf(stderr, "note: nothing of %s is painted; its mask slices are 0\n",
                 projectPath.string().c_str());
  // The export appends "Image" and "Mask" to the folder as given.
  std::string into = folder.string();
  if (into.empty() || into.back() != '/') into += '/';
  MaskOctreeRasterExtractor extractor(nullptr);
  if (!extractor.ExportTiffFile(project, into, true)) {
    std::fprintf(stderr, "cannot export %s: %s\n", projectPath.string().c_str(),
                 extractor.GetLastError().c_str());
    return 1;
  }
  // The export posts its progress to the main thread, which is this one.
  while (extractor.IsExporting()) {
    TaskManager::GetInstance()->Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TaskManager::GetInstance()->Update();
  if (extractor.GetExportStatus() != MaskOctreeRasterExtractor::Finished) {
    std::fprintf(stderr, "the export of %s failed: %s\n", projectPath.string().c_str(),
                 extractor.GetLastError().c_str());
    return 1;
  }
  const glm::ivec3 size = project.GetSourceDimensionsInUnitVoxels();
  std::printf("slices: %d of %d x %d voxels\n", size.z, size.x, size.y);
  std::printf("images: %sImage\n", into.c_str());
  std::printf("masks: %sMask\n", into.c_str());
  project.Close();
  return 0;
}

// Statistics of every mask label as CSV: over the whole volume with the
// painted mask, or (region not 0) over a stored region with its own mask.
int MaskStats(const fs::path& projectPath, const fs::path& csv, int region) {
  LoadSettings();
  ProjectIO::Project project = ProjectIO::OpenProject(projectPath);
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    std::fprintf(stderr, "%s is not a readable project\n", projectPath.string().c_str());
    return 1;
  }
  std::string experiment;
  if (region != 0) {
    experiment = project.GetCurrentExperiment();
    const std::vector<int> ids = project.GetRoiIDList();
    if (std::find(ids.begin(), ids.end(), region) == ids.end()) {
      std::string list;
      for (int id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
      std::fprintf(stderr, "%s holds no region %d (its regions: %s)\n", projectPath.string().c_str(), region,
                   list.empty() ? "none" : list.c_str());
      return 1;
    }
  }
  if (region == 0) {
    fs::path vxk = project.GetPathToVxgFile();
    vxk.replace_extension(".vxk");
    std::error_code ec;
    if (!fs::exists(vxk, ec))
      std::fprintf(stderr, "note: nothing of %s is painted; every voxel counts as label 0\n",
                   projectPath.string().c_str());
  }
  MaskStatsCalculator calculator(project);
  std::atomic<bool> done{false};
  bool measured = false;
  std::string error;
  std::thread worker([&] {
    try {
      measured = calculator.Calculate(experiment, region == 0, region);
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  int shown = -1;
  while (!done) {
    const uint64_t total = calculator.GetTotalVoxelCount();
    const int now = total ? int(100.0 * double(calculator.GetNumVoxelsProcessed()) / double(total)) : 0;
    if (now != shown) {
      std::printf("\rmeasuring     %3d%%", now);
      std::fflush(stdout);
      shown = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  worker.join();
  std::printf("\rmeasuring     %s\n", measured ? "100%" : "stopped");
  if (!measured) {
    std::fprintf(stderr, "the statistics of %s could not be measured: %s\n", projectPath.string().c_str(),
                 error.empty() ? "see the errors above" : error.c_str());
    return 1;
  }
  if (!calculator.ExportResultsToCSV(csv.string())) {
    std::fprintf(stderr, "cannot write %s\n", csv.string().c_str());
    return 1;
  }
  std::printf("voxels: %" PRIu64 "\n", calculator.GetTotalVoxelCount());
  std::printf("labels: %zu\n", calculator.GetResults().size());
  std::printf("statistics: %s\n", csv.string().c_str());
  project.Close();
  return 0;
}

// A whole number in [low, high], nothing after it.
bool WholeNumber(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// A finite number a float holds.
bool FloatNumber(const char* text, float& value) {
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(number) || std::fabs(number) > 3.0e38) return false;
  value = float(number);
  return true;
}

// "WxHxD", each side from 1 voxel up.
bool ParseEmptySize(const std::string& text, glm::ivec3& size) {
  std::vector<std::string> sides;
  std::stringstream in(text);
  for (std::string side; std::getline(in, side, 'x');) sides.push_back(side);
  if (sides.size() != 3 || text.back() == 'x') return false;
  for (int axis = 0; axis < 3; ++axis) {
    long long value = 0;
    if (!WholeNumber(sides[axis].c_str(), 1, 1000000, value)) return false;
    size[axis] = int(value);
  }
  return true;
}

// One filter option of convert at argv[i] (its values taken too); false
// when argv[i] is none or its values are bad.
bool ParseFilterOption(int argc, char** argv, int& i, SourceFilters& filters) {
  const std::string arg = argv[i];
  long long value = 0;
  if (arg == "--channel" && i + 1 < argc && WholeNumber(argv[i + 1], 0, 3, value)) {
    filters.channel = int(value);
    ++i;
  } else if (arg == "--to-8bit" || arg == "--to-16bit" || arg == "--to-float") {
    if (filters.kind != SourceFilters::Keep) return false;
    filters.kind = arg == "--to-8bit" ? SourceFilters::To8Bit
                   : arg == "--to-16bit" ? SourceFilters::To16Bit
                                         : SourceFilters::ToFloat;
  } else if (arg == "--invert") {
    filters.invert = true;
  } else if (arg == "--transform" && i + 2 < argc && FloatNumber(argv[i + 1], filters.scale) &&
             FloatNumber(argv[i + 2], filters.offset)) {
    filters.transform = true;
    i += 2;
  } else {
    return false;
  }
  return true;
}

// One option of the shape of --empty's volume.
bool ParseEmptyOption(int argc, char** argv, int& i, EmptySource& empty, bool& given) {
  const std::string arg = argv[i];
  if (i + 1 >= argc) return false;
  const std::string text = argv[i + 1];
  long long value = 0;
  if (arg == "--type") {
    const std::pair<const char*, ProjectIO::DataType> types[] = {{"uint8", ProjectIO::UINT8},
                                                                  {"uint16", ProjectIO::UINT16},
                                                                  {"uint32", ProjectIO::UINT32},
                                                                  {"float16", ProjectIO::HALF_FLOAT},
                                                                  {"float32", ProjectIO::FLOAT}};
    const auto found = std::find_if(std::begin(types), std::end(types), [&](const auto& t) { return text == t.first; });
    if (found == std::end(types)) return false;
    empty.type = found->second;
  } else if (arg == "--channels" && WholeNumber(text.c_str(), 1, 4, value)) {
    empty.channels = static_cast<ProjectIO::Channels>(value);
  } else if (arg == "--frames" && WholeNumber(text.c_str(), 1, 100000, value)) {
    empty.frames = int(value);
  } else {
    return false;
  }
  ++i;
  given = true;
  return true;
}

// Asked for (--help) the usage goes to standard output with success; after a
// wrong command line it goes to standard error with exit code 2.
// slides-export FOLDER DESTINATION and slides-import ARCHIVE, on the user's
// supplemental library with the user's settings (the library writes its
// active folder there).
int Slides(const std::string& command, char** argv) {
  LoadSettings();
  SupplementalLibrary library;
  library.ReloadLibrary();
  if (command == "slides-export") {
    if (!library.ExportSlideShow(argv[2], argv[3])) {
      std::fprintf(stderr, "%s could not be exported\n", argv[2]);
      return 1;
    }
    // A library file is copied as it is; a folder becomes an archive.
    const bool folder = fs::is_directory(FolderLibrary::Root() / argv[2]);
    std::printf("%s%s\n", argv[3], folder ? SupplementalLibrary::kArchiveExtension : "");
    return 0;
  }
  const std::vector<fs::path> entries = library.ImportSlideShow(argv[2]);
  if (entries.empty()) {
    std::fprintf(stderr, "%s could not be imported\n", argv[2]);
    return 1;
  }
  for (const fs::path& entry : entries) std::printf("%s\n", entry.generic_string().c_str());
  return 0;
}

// pdb FILE [RECORD]: reads a PDB text file (an mmCIF file when its name ends
// in ".cif") with the shipped HET dictionary
// and prints what it holds; with RECORD, also writes the molecule record
// there (never over an existing file).
int Pdb(int argc, char** argv) {
  LoadSettings();
  const std::string record = argc == 4 ? argv[3] : "";
  std::error_code ec;
  if (!record.empty() && fs::exists(fs::symlink_status(record, ec))) {
    std::fprintf(stderr, "%s exists already\n", record.c_str());
    return 1;
  }
  // An mmCIF file by its extension, as the application decides.
  std::string extension = fs::path(argv[2]).extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::unique_ptr<MoleculeParser> parser;
  if (extension == ".cif") {
    parser = std::make_unique<MMCIFMoleculeParser>();
  } else {
    parser = std::make_unique<PDBTextParser>();
  }
  const Molecule* molecule = parser->Parse(argv[2]);
  if (!molecule) {
    std::fprintf(stderr, "%s could not be read\n", argv[2]);
    return 1;
  }
  size_t atoms = 0, residues = 0, residueBonds = 0;
  for (const Chain& chain : molecule->chains) {
    atoms += chain.atoms.size();
    residues += chain.residues.size();
    for (const Residue& residue : chain.residues) residueBonds += residue.bonds.size();
  }
  std::printf("chains %zu\natoms %zu\nresidues %zu\nresidue bonds %zu\nbonds %zu\n", molecule->chains.size(), atoms,
              residues, residueBonds, molecule->bonds.size());
  if (record.empty()) return 0;
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialise(file, *molecule);
  if (SWCP::detail::ReplaceFileContent(record, std::string(file.GetPointerConst(), file.GetSize())) !=
      SWCP::detail::WriteResult::Written) {
    std::fprintf(stderr, "cannot write %s\n", record.c_str());
    return 1;
  }
  std::printf("record %s\n", record.c_str());
  return 0;
}

// retrieve HOST PORT PEER_AE OWN_AE PATIENT_ID STUDY_UID: fetches the study
// from the PACS into the receiving folder "TempDCM" (made when missing, never
// emptied; the PACS delivers to the port of the setting dicomStorePort) and
// prints "file NAME" for each file there, then "files N".
int Retrieve(char** argv) {
  LoadSettings();
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[3], &end, 10);
  if (*argv[3] == '\0' || *end != '\0' || port == 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[3]);
    return 2;
  }
  const fs::path folder = QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData);
  bool made = false;
  try {
    made = QX::FileSystem::MkDirs(folder);
  } catch (const std::exception&) {
  }
  if (!made) {
    std::fprintf(stderr, "cannot make %s\n", folder.string().c_str());
    return 1;
  }
  std::error_code ec;
  const int storePort = ConfigManager::GetIntVariable("dicomStorePort");
  RetrieveDICOM(argv[2], static_cast<unsigned>(port), argv[4], static_cast<unsigned>(storePort), argv[5], argv[6],
                argv[7]);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) std::printf("file %s\n", name.c_str());
  std::printf("files %zu\n", names.size());
  return 0;
}

// cloud EMAIL list | start ID | stop ID | run ID SCRIPT [WORKING_DIR]: logs
// in with the password read from the first line of standard input (never
// the command line, where other users could see it), then lists the user's
// cloud machines, starts or stops one, or runs the PowerShell script in the
// file SCRIPT on one. files | put FILE NAME | get NAME FILE | delete NAME:
// lists the user's cloud files, uploads or downloads one (through the
// transfer queue, as the application's frames run it), or deletes one.
int Cloud(int argc, char** argv) {
  const std::string action = argv[3];
  const bool known = ((action == "list" || action == "files") && argc == 4) ||
                     ((action == "start" || action == "stop" || action == "delete") && argc == 5) ||
                     (action == "run" && (argc == 6 || argc == 7)) ||
                     ((action == "put" || action == "get") && argc == 6);
  if (!known) return Usage(argv[0], false);
  LoadSettings();
  std::string script;
  if (action == "run") {
    std::ifstream in(argv[5], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[5]);
      return 1;
    }
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string password;
  std::getline(std::cin, password);
  bool done = false;
  UserAuthenticator auth;
  const int code = auth.LogIn({argv[2], password, false});
  if (code != UserAuthenticator::kLoggedIn) {
    std::fprintf(stderr, "log-in failed (%d)\n", code);
    return 1;
  }
  if (action == "files" || action == "put" || action == "get" || action == "delete") {
    S3Handler s3(&auth);
    s3.SetCredentials();
    if (action == "files") {
      const std::map<std::string, int64_t> files = s3.ListFiles();
      for (const auto& [name, size] : files) std::printf("file %s %lld\n", name.c_str(), static_cast<long long>(size));
      std::printf("files %zu\n", files.size());
      return 0;
    }
    if (action == "delete") {
      done = s3.DeleteS3File(argv[4]);
    } else {
      struct Completed : CSharpCallback {
        bool success = false;
        void PerformVoidCallback() override { success = true; }
      } completed;
      if (action == "put") s3.AddUploadTask(argv[4], argv[5], nullptr, &completed);
      if (action == "get") s3.AddDownloadTask(argv[4], argv[5], nullptr, &completed);
      s3.Update();
      while (s3.GetIsInProgress()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s3.Update();
      }
      done = completed.success;
    }
    std::printf("%s\n", done ? "done" : "failed");
    return done ? 0 : 1;
  }
  EC2Handler ec2(&auth);
  SSMHandler ssm(&auth);
  ec2.SetCredentials();
  ssm.SetCredentials();
  if (action == "list") {
    const std::vector<EC2Handler::InstanceDetails> instances = ec2.DescribeInstances();
    for (const EC2Handler::InstanceDetails& instance : instances) {
      std::printf("instance %s %s\n", instance.instanceID.c_str(), instance.instanceState.c_str());
    }
    std::printf("instances %zu\n", instances.size());
    return 0;
  }
  if (action == "start") done = ec2.StartInstance(argv[4]);
  if (action == "stop") done = ec2.StopInstance(argv[4]);
  if (action == "run") done = ssm.SendPowerShellCommand(argv[4], script, argc == 7 ? argv[6] : "");
  std::printf("%s\n", done ? "accepted" : "refused");
  return done ? 0 : 1;
}

// molecule-fetch ID | molecule-cache FILE: downloads a structure by its
// archive ID ("moleculeDownloadBaseAddress"), or reads a local structure
// file, and keeps the molecule as the cache "<ID>.bin" of the program data
// folder; prints the cache file's path.
int MoleculeCache(int argc, char** argv) {
  (void)argc;
  LoadSettings();
  const bool fetch = std::string(argv[1]) == "molecule-fetch";
  MolecularDownloader downloader;
  const bool cached = fetch ? downloader.DownloadPDB(argv[2]) : downloader.LoadPDB(argv[2]);
  if (!cached) {
    std::fprintf(stderr, "%s could not be %s\n", argv[2], fetch ? "downloaded and cached" : "read and cached");
    return 1;
  }
  const std::string id = fetch ? std::string(argv[2]) : fs::path(argv[2]).stem().string();
  std::printf("cached %s\n",
              QX::FileSystem::GetAbsolutePath(NormalisedMoleculeId(id) + ".bin", QX::Location::ProgramData).c_str());
  return 0;
}

// pacs-servers [NAME AE_TITLE HOST PORT]...: with servers, replaces the
// stored PACS list with them; then prints "server NAME AE_TITLE HOST PORT"
// (tab-separated) for each stored one.
int PacsServers(int argc, char** argv) {
  LoadSettings();
  if (argc > 2) {
    std::vector<DicomServerInfo> servers;
    for (int i = 2; i + 3 < argc; i += 4) servers.push_back({argv[i], argv[i + 1], argv[i + 2], argv[i + 3]});
    DICOMQuery::SaveServers(servers);
  }
  for (const DicomServerInfo& s : DICOMQuery::LoadServers()) {
    std::printf("server\t%s\t%s\t%s\t%s\n", s.name.c_str(), s.aeTitle.c_str(), s.host.c_str(), s.port.c_str());
  }
  return 0;
}

// The stored PACS server of that name, or null.
std::optional<DicomServerInfo> StoredServer(const char* name) {
  for (const DicomServerInfo& s : DICOMQuery::LoadServers()) {
    if (s.name == name) return s;
  }
  std::fprintf(stderr, "no stored PACS server %s\n", name);
  return std::nullopt;
}

// pacs-query SERVER [NAME ID DATE MODALITY]: searches the stored server for
// studies (empty filter fields match everything) and prints "study NAME ID
// DATE STUDY_UID DESCRIPTION MODALITIES" (tab-separated) for each, then
// "studies N".
int PacsQuery(int argc, char** argv) {
  LoadSettings();
  const auto server = StoredServer(argv[2]);
  if (!server) return 1;
  DicomEntry filter;
  if (argc == 7) filter = {argv[3], argv[4], argv[5], "", "", argv[6]};
  const auto studies = DICOMQuery().Query(*server, filter);
  for (const DicomEntry& e : studies) {
    std::printf("study\t%s\t%s\t%s\t%s\t%s\t%s\n", e.name.c_str(), e.id.c_str(), e.studyDate.c_str(),
                e.studyID.c_str(), e.studyDescription.c_str(), e.modality.c_str());
  }
  std::printf("studies %zu\n", studies.size());
  return 0;
}

// pacs-load SERVER PATIENT_ID STUDY_UID: empties "TempDCM" and loads the
// study from the stored server into it; prints "file NAME" for each file
// there, then "files N".
int PacsLoad(char** argv) {
  LoadSettings();
  const auto server = StoredServer(argv[2]);
  if (!server) return 1;
  DICOMQuery().Load(*server, argv[3], argv[4]);
  const fs::path folder = QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) std::printf("file %s\n", name.c_str());
  std::printf("files %zu\n", names.size());
  return 0;
}

// publish KIND NAME FILE [--project] [--thumbnail PNG] [--notes TEXT]:
// uploads FILE (a project file zipped with its companion with --project) to
// the data-sharing site ("corvaneUploadAddress", "corvaneSiteAddress") and
// prints the item's upload page.
int Publish(int argc, char** argv) {
  if (argc < 5) return Usage(argv[0], false);
  bool project = false;
  std::string thumbnail, notes;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--project") project = true;
    else if (arg == "--thumbnail" && i + 1 < argc) thumbnail = argv[++i];
    else if (arg == "--notes" && i + 1 < argc) notes = argv[++i];
    else return Usage(argv[0], false);
  }
  LoadSettings();
  CorvaneRelay relay;
  const std::string page = relay.HandleUpload(argv[2], argv[3], thumbnail, true, project, argv[4], notes);
  if (page.empty()) {
    std::fprintf(stderr, "no data-sharing site is set (corvaneSiteAddress)\n");
    return 1;
  }
  std::printf("page %s\n", page.c_str());
  return 0;
}

int Usage(const char* self, bool asked = false) {
  // Each "%s" stands for the program name; filled in here so the list can
  // grow without a matching argument count.
  std::string text =
               "usage: %s convert SOURCE OUTPUT_DIR [--name NAME] [--mode] [--ram-limit MIB]\n"
               "                 [--channel N] [--to-8bit|--to-16bit|--to-float] [--invert]\n"
               "                 [--transform SCALE OFFSET]\n"
               "       %s convert --empty WxHxD OUTPUT_DIR [--type uint8|uint16|uint32|float16|float32]\n"
               "                 [--channels N] [--frames N] [the options of convert]\n"
               "       %s info PROJECT\n"
               "       %s look take|apply PROJECT NAME | look list\n"
               "       %s draw PROJECT OUTPUT.png|.jpg|.tif [--render mip|dvr] [--view x|y|z|oblique]\n"
               "                 [--size N] [--window LOW HIGH] [--matrix FILE] [--driver]\n"
               "       %s fly PROJECT [--frames N] [--size W H] [--render mip|dvr] [--cache MIB]\n"
               "       %s film PROJECT OUT.mp4\n"
               "       %s present NAME [--film]\n"
               "       %s view [PROJECT] [--render mip|dvr]\n"
               "       %s mesh PROJECT [--threshold T] [--simplify]\n"
               "       %s register FIXED MOVING... OUTPUT_DIR\n"
               "       %s extract PROJECT --box X0 Y0 Z0 X1 Y1 Z1 OUTPUT [--channels C,C,...]\n"
               "       %s combine MAIN ATTACHED OUTPUT\n"
               "       %s export-masks PROJECT OUTPUT_DIR\n"
               "       %s mask-stats PROJECT OUT.csv [--region ID]\n"
               "       %s serve\n"
               "       %s join [--code CODE]\n"
               "       %s slides-export FOLDER DESTINATION\n"
               "       %s slides-import ARCHIVE\n"
               "       %s pdb FILE.pdb|FILE.cif [RECORD.bin]\n"
               "       %s retrieve HOST PORT PEER_AE OWN_AE PATIENT_ID STUDY_UID\n"
               "       %s molecule-fetch ID | molecule-cache FILE.pdb|FILE.cif\n"
               "       %s pacs-servers [NAME AE_TITLE HOST PORT]...\n"
               "       %s pacs-query SERVER [NAME ID DATE MODALITY]\n"
               "       %s pacs-load SERVER PATIENT_ID STUDY_UID\n"
               "       %s publish KIND NAME FILE [--project] [--thumbnail PNG] [--notes TEXT]\n"
               "       %s cloud EMAIL list | start ID | stop ID | run ID SCRIPT [WORKING_DIR]\n"
               "       %s cloud EMAIL files | put FILE NAME | get NAME FILE | delete NAME\n"
               "SOURCE may also be bossdb://COLLECTION/EXPERIMENT/CHANNEL (names percent-encoded).\n";
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + std::strlen(self)))
    text.replace(at, 2, self);
  std::fputs(text.c_str(), asked ? stdout : stderr);
  return asked ? 0 : 2;
}

// ---- serve ----

// Hosts a shared session until SIGTERM or SIGINT: the ports come from the
// settings, the server's name is the user's login name. Prints the bound
// ports, then "stopped" once every port is closed again.
int Serve() {
  // The signals are taken by sigwait below, before any thread can see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  LoadSettings();
  MultiplayerServer server;
  // Tests run the server's clock faster (VOXENTA_SERVER_CLOCK_RATE, 1 to 10),
  // so its silent-user limits pass in seconds rather than tens of seconds.
  if (const char* text = std::getenv("VOXENTA_SERVER_CLOCK_RATE"); text && *text) {
    char* end = nullptr;
    const double rate = std::strtod(text, &end);
    if (*end != '\0' || !(rate >= 1.0 && rate <= 10.0)) {
      std::fprintf(stderr, "VOXENTA_SERVER_CLOCK_RATE must be a number from 1 to 10, not \"%s\"\n", text);
      return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const uint64_t base = static_cast<uint64_t>(std::time(nullptr));
    server.SetClock([start, base, rate] {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return base + static_cast<uint64_t>(seconds * rate);
    });
  }
  // Reports go to the room relay only when "relayBaseAddress" is set.
  server.SetUpdateSecretary(true);
  if (!server.Run()) {
    std::fprintf(stderr, "the server did not start; check the settings multiplayerServerPort, "
                         "multiplayerTCPBasePort and multiplayerBindAddress\n");
    return 1;
  }
  std::printf("server %s\nudp %u\ntcp", server.GetServerName().c_str(), unsigned(server.GetUDPPort()));
  for (int slot = 0; slot < MultiplayerServer::kSlots; ++slot) std::printf(" %u", unsigned(server.GetTCPPort(slot)));
  std::printf("\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}

// ---- join ----

// One application in a shared session, driven line by line: the off-screen
// application joins the first session server the local network names
// (settings "multiplayerDiscoveryAddress" and "multiplayerServerPort"),
// runs its frames and answers the commands read from standard input, one
// answer line each (docs/host.md). The frames go on between commands, so
// the session's tick never waits for the user.
class SessionHost {
 public:
  explicit SessionHost(vxApplication& app) : m_app(app), m_core(app.GetCore()) {
    // The others' voices are kept, by slot, in the order they are played.
    if (AudioScene* audio = m_core.GetAudioScene()) {
      audio->SetVoiceSink([this](int slot, const int16_t* samples, size_t count) {
        std::vector<int16_t>& heard = m_heard[slot];
        heard.insert(heard.end(), samples, samples + count);
      });
    }
  }

  // One frame of the application, timed.
  void Frame() {
    const auto now = std::chrono::steady_clock::now();
    const float dt = std::chrono::duration<float>(now - m_last).count();
    m_last = now;
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    Speak(now);
    m_app.Update(dt);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - now).count();
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    m_maxFrameMs = std::max(m_maxFrameMs, ms);
    // A frame the scheduler took the processor from says nothing of what
    // the frame itself waited for.
    if (after.ru_nivcsw == before.ru_nivcsw) m_maxOwnFrameMs = std::max(m_maxOwnFrameMs, ms);
    ++m_frames;
    const int state = m_core.GetMultiplayerClient()->GetState();
    if (state != m_lastState && state == MultiplayerClient::Disconnected) Say("disconnected");
    m_lastState = state;
  }

  // False for "quit".
  bool Run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if (verb == "open") {
      std::string path;
      std::getline(in >> std::ws, path);
      std::error_code ec;
      const fs::path absolute = fs::absolute(path, ec);
      Say(m_app.OpenProjectByPath(absolute.string()) ? "open ok" : "open failed: not a project file");
    } else if (verb == "close") {
      m_app.CloseOpenedProject();
      Say("close ok");
    } else if (verb == "state") {
      Say("state " + State());
      m_maxFrameMs = m_maxOwnFrameMs = 0.0;
    } else if (verb == "head") {
      // The host stands in for the tracker: the user's head at a place of the room.
      glm::vec3 at;
      if (!(in >> at.x >> at.y >> at.z)) {
        Say("head failed: a position expected");
      } else {
        m_core.GetMultiplayerClient()->UpdateHeadTransform(glm::translate(glm::mat4(1.0f), at));
        Say("head ok");
      }
    } else if (verb == "talk") {
      std::string path;
      std::getline(in >> std::ws, path);
      std::string why;
      const size_t blocks = ReadVoice(path, why);
      Say(why.empty() ? "talk " + std::to_string(blocks) + " blocks" : "talk failed: " + why);
    } else if (verb == "heard") {
      int slot = -1;
      std::string path;
      in >> slot >> path;
      const std::vector<int16_t>& heard = m_heard[slot];
      FILE* out = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
      const bool written =
          out && std::fwrite(heard.data(), sizeof(int16_t), heard.size(), out) == heard.size();
      if (out) std::fclose(out);
      Say(written ? "heard " + std::to_string(heard.size()) + " samples"
                  : "heard failed: cannot write " + path);
    } else if (verb == "picture") {
      std::string path;
      int size = 256;
      in >> path >> size;
      Picture(path, std::clamp(size, 16, 2048));
    } else {
      Edit(verb, in);
    }
    return true;
  }

 private:
  static void Say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  // Changes of the open volume, shared as the menus and tools share them.
  void Edit(const std::string& verb, std::istringstream& in) {
    VoxelProject* volume = BaseProject::ToVoxelProject(m_core.GetProject());
    RenderSchemes* schemes = volume ? volume->GetRenderSchemes() : nullptr;
    if (!schemes || !schemes->GetCurrentRender()) {
      Say(verb + " failed: no open volume");
      return;
    }
    if (verb == "render") {
      std::string name;
      in >> name;
      for (int i = 0; i < schemes->GetRenderCount(); ++i) {
        if (schemes->GetRender(i)->GetName() != name) continue;
        schemes->ActivateRender(i, false);
        volume->ShareProjectSettings();
        Say("render ok");
        return;
      }
      Say("render failed: no render " + name);
    } else if (verb == "window" || verb == "palette") {
      float low = 0.0f, high = 0.0f;
      int palette = 0;
      if (verb == "window" ? !(in >> low >> high) : !(in >> palette)) {
        Say(verb + " failed: numbers expected");
        return;
      }
      if (verb == "palette") {
        schemes->SetCurrentPalette(palette);
      } else if (auto* window = schemes->GetCurrentRender()->FindVect2Parameter("Window")) {
        window->value = glm::vec2(low, high);
      }
      volume->ShareProjectSettings();
      Say(verb + " ok");
    } else if (verb == "point" || verb == "measure") {
      std::vector<glm::vec3> points;
      glm::vec3 p;
      while (in >> p.x >> p.y >> p.z) points.push_back(p);
      if (verb == "point" && !points.empty()) {
        for (const glm::vec3& point : points) volume->GetCountingPointManager()->InsertPoint(point, 0);
      } else if (verb == "measure" && points.size() >= 2) {
        volume->GetMeasuringToolManager()->AddMeasurement(points, {});
      } else {
        Say(verb + " failed: positions expected");
        return;
      }
      Say(verb + " ok");
    } else if (verb == "label") {
      AddLabel(*volume, in);
    } else {
      Say("unknown command " + verb);
    }
  }

  // label [at X Y Z] TEXT: a label with that text (offered to the project
  // when it is new) at the given place, or where the view looks: the point
  // of the line of sight nearest the volume's centre. The label tool's
  // starting size, shared as the tool shares it.
  void AddLabel(VoxelProject& volume, std::istringstream& in) {
    const ITransformation* placement = volume.GetTransformation();
    if (!placement) {
      Say("label failed: the volume is not placed");
      return;
    }
    const ITransformation::Box box = placement->GetBoundingBox();
    glm::vec3 at = (box.min + box.max) * 0.5f;
    std::string text;
    std::getline(in >> std::ws, text);
    std::istringstream words(text);
    std::string word;
    glm::vec3 given;
    if (words >> word && word == "at" && words >> given.x >> given.y >> given.z) {
      at = given;
      text.clear();
      std::getline(words >> std::ws, text);
    } else if (const QX::Camera* camera = m_core.GetCamera();
               camera && glm::length(camera->GetDirection()) > 0.0f) {
      const glm::vec3 eye = camera->GetPosition();
      const glm::vec3 look = glm::normalize(camera->GetDirection());
      const glm::vec3 centre = placement->LocalToWorld(at);
      at = placement->WorldToLocal(eye + look * glm::dot(centre - eye, look));
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    LabelManager* labels = volume.GetLabelManager();
    const int index = labels->OfferText(text);
    if (index < 0) {
      Say("label failed: a text expected");
      return;
    }
    const float scale = placement->GetScale();
    const float size = LabelToolLogic::kStartStep * LabelToolLogic::kSizeUnit;
    labels->AddLabel(index, at, scale > 0.0f ? size * placement->GetFitScale() / scale : size);
    Say("label ok");
  }

  // The session and the open volume as one JSON line.
  std::string State() {
    MultiplayerClient* client = m_core.GetMultiplayerClient();
    Json::Value state;
    state["state"] = client->GetState();
    state["slot"] = client->GetUserId();
    state["slots"] = client->GetClientSlots();
    state["frames"] = Json::Int64(m_frames);
    state["maxFrameMs"] = m_maxFrameMs;
    state["maxOwnFrameMs"] = m_maxOwnFrameMs;
    // The camera of the last picture: where it stands, where it looks, and
    // its projection times view (column by column).
    if (const QX::Camera* camera = m_core.GetCamera()) {
      Json::Value position(Json::arrayValue), direction(Json::arrayValue), clip(Json::arrayValue);
      for (int i = 0; i < 3; ++i) {
        position.append(camera->GetPosition()[i]);
        direction.append(camera->GetDirection()[i]);
      }
      const glm::mat4 m = camera->GetProjectionMatrix() * camera->GetViewMatrix();
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) clip.append(m[c][r]);
      state["cameraPosition"] = position;
      state["cameraDirection"] = direction;
      state["clip"] = clip;
    }
    // Where the session puts each user's head, by slot.
    Json::Value heads(Json::objectValue);
    for (int slot = 0; slot < StateSync::WorldState::kUserSlots; ++slot) {
      if (!(client->GetClientSlots() & (1u << slot)) || !m_core.GetWorldState()->HasFixedBlock()) continue;
      const glm::mat4 head =
          m_core.GetWorldState()->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM + 64 * size_t(slot));
      Json::Value at(Json::arrayValue);
      for (int i = 0; i < 3; ++i) at.append(head[3][i]);
      heads[std::to_string(slot)] = at;
    }
    state["heads"] = heads;
    VoxelProject* volume = BaseProject::ToVoxelProject(m_core.GetProject());
    state["project"] = volume ? volume->GetProjectName() : "";
    if (volume) {
      state["busy"] = volume->IsBusy();
      Json::Value transform(Json::arrayValue);
      if (const ITransformation* placement = volume->GetTransformation()) {
        const glm::mat4 m = placement->GetTransform();
        for (int c = 0; c < 4; ++c)
          for (int r = 0; r < 4; ++r) transform.append(m[c][r]);
      }
      state["transform"] = transform;
      if (RenderSchemes* schemes = volume->GetRenderSchemes(); schemes && schemes->GetCurrentRender())
        state["render"] = schemes->Serialize();
      state["points"] = volume->GetCountingPointManager()->GetTotalCount();
      state["measurements"] = Json::UInt64(volume->GetMeasuringToolManager()->GetMeasurements().size());
      Json::Value labels(Json::arrayValue);
      for (const LabelManager::PlacedLabelInfo& placed : volume->GetLabelManager()->GetPlacedLabels()) {
        Json::Value label;
        label["text"] = placed.text;
        for (int i = 0; i < 3; ++i) label["position"].append(placed.position[i]);
        label["scale"] = placed.scale;
        labels.append(label);
      }
      state["labels"] = labels;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, state);
  }

  // The view from the desktop viewer's place, once every block it needs is in.
  void Picture(const std::string& path, int size) {
    VoxelProject* volume = BaseProject::ToVoxelProject(m_core.GetProject());
    Raster frame;
    const auto start = std::chrono::steady_clock::now();
    for (int frames = 0;; ++frames) {
      Frame();
      frame = m_app.OffScreenRender(glm::ivec2(size), false, kFieldOfViewDegrees);
      const bool complete =
          !volume || (frames > 0 && !volume->IsBusy() && volume->GetOctree()->GetCountOfMissingBlock() == 0 &&
                      volume->GetOctree()->GetUploadedThisFrame() == 0);
      if (!frame.Valid() || complete) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
    }
    if (!frame.Valid() || !WritePng(path, frame)) {
      Say("picture failed: " + path);
      return;
    }
    Say("picture " + path);
  }

  // A mono 16-bit WAV file at the capture rate, cut into capture blocks (the
  // last filled with silence) that go to the microphone's seam one block of
  // time apart. The number of blocks; why not in `why`.
  size_t ReadVoice(const std::string& path, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto u32 = [&bytes](size_t at) {
      uint32_t v = 0;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    auto u16 = [&bytes](size_t at) {
      uint16_t v = 0;
      std::memcpy(&v, bytes.data() + at, 2);
      return v;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
      why = "not a WAV file: " + path;
      return 0;
    }
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
      const std::string id = bytes.substr(at, 4);
      const uint64_t size = u32(at + 4);
      if (size > bytes.size() - at - 8) break;
      if (id == "fmt " && size >= 16) {
        format = u16(at + 8) == 1 && u16(at + 10) == 1 &&
                 u32(at + 12) == uint32_t(AudioDeviceSelector::kCaptureRate) && u16(at + 22) == 16;
      } else if (id == "data" && format) {
        const size_t samples = size / 2;
        const size_t block = AudioDeviceSelector::kCaptureSamples;
        for (size_t first = 0; first < samples; first += block) {
          std::vector<int16_t> voice(block, 0);
          std::memcpy(voice.data(), bytes.data() + at + 8 + first * 2, std::min(block, samples - first) * 2);
          m_toSpeak.push_back(std::move(voice));
        }
        // Joining mutes the user: talking unmutes.
        MultiplayerClient* client = m_core.GetMultiplayerClient();
        client->SetIsMuted(false);
        client->UpdateIsMuted();
        return (samples + block - 1) / block;
      }
      at += 8 + size + (size & 1);
    }
    why = "not 16-bit mono PCM at " + std::to_string(AudioDeviceSelector::kCaptureRate) + " Hz: " + path;
    return 0;
  }

  // The next voice block once a block's time has passed since the last.
  void Speak(std::chrono::steady_clock::time_point now) {
    AudioScene* audio = m_core.GetAudioScene();
    const auto blockTime = std::chrono::microseconds(1000000LL * AudioDeviceSelector::kCaptureSamples /
                                                     AudioDeviceSelector::kCaptureRate);
    if (!audio || m_toSpeak.empty() || now - m_lastSpoken < blockTime) return;
    audio->TakeCapturedBuffer(m_toSpeak.front().data());
    m_toSpeak.pop_front();
    m_lastSpoken = now;
  }

  vxApplication& m_app;
  Core& m_core;
  std::map<int, std::vector<int16_t>> m_heard;
  std::deque<std::vector<int16_t>> m_toSpeak;
  std::chrono::steady_clock::time_point m_lastSpoken{};
  std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
  // The longest frames since the last "state": all, and those not preempted.
  double m_maxFrameMs = 0.0;
  double m_maxOwnFrameMs = 0.0;
  int64_t m_frames = 0;
  int m_lastState = MultiplayerClient::Disconnected;
};

int Join(const std::string& accessCode) {
  LoadSettings();
  vxApplication app;
  if (!StartApplication(app, {})) return 1;
  const std::vector<ServerInfo> servers = app.DiscoverLocalServers();
  if (servers.empty()) {
    std::fprintf(stderr,
                 "no session server answered; check the settings multiplayerDiscoveryAddress and "
                 "multiplayerServerPort\n");
    return 1;
  }
  const ServerInfo& server = servers.front();
  // Peers of another build would misread each other's records.
  if (server.procHash != StateProcessorRegister::GetProcessorHash()) {
    std::fprintf(stderr, "This version of Voxenta is not compatible with the selected server %s.\n",
                 server.name.c_str());
    return 1;
  }
  MultiplayerClient* client = app.GetCore().GetMultiplayerClient();
  client->Connect(server, accessCode);
  if (client->GetState() != MultiplayerClient::Connected) {
    std::fprintf(stderr, "the access code does not open the room of %s\n", server.name.c_str());
    return 1;
  }
  SessionHost host(app);
  // The server names the user's slot with its first world state.
  const auto asked = std::chrono::steady_clock::now();
  while (client->GetUserId() < 0 && client->GetState() == MultiplayerClient::Connected &&
         std::chrono::steady_clock::now() - asked <
             std::chrono::seconds(MultiplayerClient::kLostConnectionSeconds + 1)) {
    host.Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (client->GetUserId() < 0) {
    std::fprintf(stderr, "the server %s did not take this user in\n", server.name.c_str());
    return 1;
  }
  std::printf("joined %s slot %d\n", server.name.c_str(), client->GetUserId());
  std::fflush(stdout);
  std::string pending;
  bool open = true;
  while (open) {
    host.Frame();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // About 100 frames a second while idle.
    if (poll(&input, 1, 10) <= 0 || !(input.revents & (POLLIN | POLLHUP))) continue;
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof(bytes));
    if (n <= 0) break;
    pending.append(bytes, static_cast<size_t>(n));
    for (size_t end; open && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      open = host.Run(line);
    }
  }
  app.CloseOpenedProject();
  if (client->GetState() != MultiplayerClient::Disconnected) client->Disconnect();
  client->Deinit();
  return 0;
}

// extract PROJECT --box X0 Y0 Z0 X1 Y1 Z1 OUTPUT [--channels C,C,...]
int ParseExtract(int argc, char** argv) {
  auto integer = [](const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    value = int(parsed);
    return *text != '\0' && *end == '\0' && errno == 0 && parsed >= INT_MIN && parsed <= INT_MAX;
  };
  VoxelBox box;
  bool boxGiven = false;
  std::string output;
  std::vector<int> channels;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--box" && i + 6 < argc) {
      for (int k = 0; k < 3; ++k)
        if (!integer(argv[i + 1 + k], box.from[k]) || !integer(argv[i + 4 + k], box.to[k]))
          return Usage(argv[0]);
      if (glm::any(glm::lessThanEqual(box.to, box.from))) {
        std::fprintf(stderr, "each end of the box must lie above its start\n");
        return Usage(argv[0]);
      }
      boxGiven = true;
      i += 6;
    } else if (arg == "--channels" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      channels.clear();
      for (std::string item; std::getline(list, item, ',');) {
        int c = 0;
        if (!integer(item.c_str(), c)) return Usage(argv[0]);
        channels.push_back(c);
      }
      if (channels.empty()) return Usage(argv[0]);
    } else if (output.empty() && !arg.empty() && arg.rfind("--", 0) != 0) {
      output = arg;
    } else {
      return Usage(argv[0]);
    }
  }
  if (!boxGiven || output.empty()) return Usage(argv[0]);
  return Extract(argv[2], box, output, channels);
}

// mask-stats PROJECT OUT.csv [--region ID]
int ParseMaskStats(int argc, char** argv) {
  if (argc != 4 && argc != 6) return Usage(argv[0]);
  int region = 0;
  if (argc == 6) {
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(argv[5], &end, 10);
    if (std::string(argv[4]) != "--region" || *argv[5] == '\0' || *end != '\0' || errno != 0 || id == 0 ||
        id < INT_MIN || id > INT_MAX)
      return Usage(argv[0]);
    region = int(id);
  }
  return MaskStats(argv[2], argv[3], region);
}

}  // namespace

int main(int argc, char** argv) {
  LoggingFunc = &QuietLog;
  if (argc < 2) return Usage(argv[0]);
  const std::string command = argv[1];
  // Only a window or a session has anyone to hear: elsewhere the sound
  // library stays on its silent back end, so a machine without a sound card
  // gets no device errors on standard error. A user's own choice stands.
  if (command != "view" && command != "join") setenv("ALSOFT_DRIVERS", "null", 0);
  if ((command == "--help" || command == "-h" || command == "help") && argc == 2) return Usage(argv[0], true);
  if (command == "info" && argc == 3) return Info(argv[2]);
  if (command == "look" && argc == 3 && std::string(argv[2]) == "list") return Look("list", {}, "");
  if (command == "look" && argc == 5 && (std::string(argv[2]) == "take" || std::string(argv[2]) == "apply"))
    return Look(argv[2], argv[3], argv[4]);
  if (command == "draw" && argc >= 4) {
    DrawOptions options;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      char* end = nullptr;
      if (arg == "--render" && i + 1 < argc) {
        options.render = argv[++i];
      } else if (arg == "--view" && i + 1 < argc) {
        options.view = argv[++i];
      } else if (arg == "--size" && i + 1 < argc) {
        const long size = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || size < 0 || size > 1000000) return Usage(argv[0]);
        options.size = int(size);
      } else if (arg == "--window" && i + 2 < argc) {
        options.windowLow = std::strtod(argv[++i], &end);
        if (*end != '\0') return Usage(argv[0]);
        options.windowHigh = std::strtod(argv[++i], &end);
        if (*end != '\0') return Usage(argv[0]);
        options.windowGiven = true;
      } else if (arg == "--matrix" && i + 1 < argc) {
        options.matrixPath = argv[++i];
      } else if (arg == "--driver") {
        options.driver = true;
      } else {
        return Usage(argv[0]);
      }
    }
    return options.driver ? DrawThroughDriver(argv[2], argv[3], options)
                          : DrawThroughApplication(argv[2], argv[3], options);
  }
  if (command == "view") {
    std::string render = "mip";
    // The project is optional: without it the session starts empty.
    const bool hasProject = argc > 2 && std::strncmp(argv[2], "--", 2) != 0;
    for (int i = hasProject ? 3 : 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--render" && i + 1 < argc) {
        render = argv[++i];
      } else {
        return Usage(argv[0]);
      }
    }
    return View(hasProject ? argv[2] : "", render);
  }
  if (command == "serve") return argc == 2 ? Serve() : Usage(argv[0]);
  if (command == "join") {
    if (argc == 2) return Join("");
    if (argc == 4 && std::string(argv[2]) == "--code") return Join(argv[3]);
    return Usage(argv[0]);
  }
  if (argc < 3) return Usage(argv[0]);
  if (command == "film") return argc == 4 ? Film(argv[2], argv[3]) : Usage(argv[0]);
  if (command == "present") {
    if (argc == 3) return Present(argv[2], false);
    return argc == 4 && std::string(argv[3]) == "--film" ? Present(argv[2], true) : Usage(argv[0]);
  }
  if (command == "fly") {
    FlyOptions options;
    options.view.width = 1280;
    options.view.height = 720;
    auto number = [](const char* text, long long low, long long high, long long& value) {
      char* end = nullptr;
      value = std::strtoll(text, &end, 10);
      return *end == '\0' && value >= low && value <= high;
    };
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      long long a = 0, b = 0;
      if (arg == "--frames" && i + 1 < argc && number(argv[++i], 2, 1000000, a)) {
        options.frames = int(a);
      } else if (arg == "--size" && i + 2 < argc && number(argv[i + 1], 0, 1000000, a) &&
                 number(argv[i + 2], 0, 1000000, b)) {
        options.view.width = int(a);
        options.view.height = int(b);
        i += 2;
      } else if (arg == "--render" && i + 1 < argc) {
        options.view.render = argv[++i];
      } else if (arg == "--cache" && i + 1 < argc && number(argv[++i], 1, 1 << 30, a)) {
        options.view.cacheBytes = uint64_t(a) << 20;
      } else {
        return Usage(argv[0]);
      }
    }
    return Fly(argv[2], options);
  }
  if (command == "mesh") {
    bool given = false, simplify = false;
    double threshold = 0.0;
    for (int i = 3; i < argc; ++i) {
      char* end = nullptr;
      if (std::string(argv[i]) == "--simplify") {
        simplify = true;
        continue;
      }
      if (std::string(argv[i]) != "--threshold" || i + 1 >= argc) return Usage(argv[0]);
      threshold = std::strtod(argv[++i], &end);
      if (*end != '\0' || !std::isfinite(threshold)) return Usage(argv[0]);
      given = true;
    }
    return Mesh(argv[2], given, threshold, simplify);
  }
  if (command == "register") return RegisterCommand(argc, argv);
  if (command == "extract") return ParseExtract(argc, argv);
  if (command == "combine") {
    if (argc != 5) return Usage(argv[0]);
    return Combine(argv[2], argv[3], argv[4]);
  }
  if (command == "export-masks") return argc == 4 ? ExportMasks(argv[2], argv[3]) : Usage(argv[0]);
  if (command == "mask-stats") return ParseMaskStats(argc, argv);
  if (command == "publish") return Publish(argc, argv);
  if (command == "slides-export") return argc == 4 ? Slides(command, argv) : Usage(argv[0]);
  if (command == "slides-import") return argc == 3 ? Slides(command, argv) : Usage(argv[0]);
  if (command == "pdb") return argc == 3 || argc == 4 ? Pdb(argc, argv) : Usage(argv[0]);
  if (command == "retrieve") return argc == 8 ? Retrieve(argv) : Usage(argv[0]);
  if (command == "cloud") return argc >= 4 ? Cloud(argc, argv) : Usage(argv[0]);
  if (command == "molecule-fetch" || command == "molecule-cache")
    return argc == 3 ? MoleculeCache(argc, argv) : Usage(argv[0]);
  if (command == "pacs-servers") return argc % 4 == 2 ? PacsServers(argc, argv) : Usage(argv[0]);
  if (command == "pacs-query") return argc == 3 || argc == 7 ? PacsQuery(argc, argv) : Usage(argv[0]);
  if (command == "pacs-load") return argc == 5 ? PacsLoad(argv) : Usage(argv[0]);
  if (command != "convert" || argc < 4) return Usage(argv[0]);
  // "--empty WxHxD" stands in the place of the source.
  EmptySource empty;
  empty.given = std::string(argv[2]) == "--empty";
  if (empty.given && (argc < 5 || !ParseEmptySize(argv[3], empty.size))) return Usage(argv[0]);
  const int first = empty.given ? 5 : 4;
  std::string name;
  bool mode = false;
  uint64_t ramLimit = 0;
  SourceFilters filters;
  bool shapeGiven = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    char* end = nullptr;
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--mode") {
      mode = true;
    } else if (arg == "--ram-limit" && i + 1 < argc) {
      const unsigned long long mib = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || mib == 0 || mib > (uint64_t(1) << 40)) return Usage(argv[0]);
      ramLimit = uint64_t(mib) << 20;
    } else if (!ParseFilterOption(argc, argv, i, filters) && !ParseEmptyOption(argc, argv, i, empty, shapeGiven)) {
      return Usage(argv[0]);
    }
  }
  if (shapeGiven && !empty.given) return Usage(argv[0]);
  int result = 0;
  if (!empty.given && std::strncmp(argv[2], kBossDBScheme, std::strlen(kBossDBScheme)) == 0)
    result = ConvertFromBossDB(argv[0], argv[2], argv[3], name, mode, ramLimit, filters);
  else
    result = Convert(empty.given ? fs::path() : fs::path(argv[2]), empty, argv[first - 1], name, mode, ramLimit,
                     filters);
  // 2: an option the source cannot take.
  return result == 2 ? Usage(argv[0]) : result;
}
