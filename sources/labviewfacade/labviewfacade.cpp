#include "labviewfacade/labviewfacade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/volumelibrary.h"
#include "executiondriver/executiondriver.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/directorydescription.h"
#include "foundation/voxels/readerfactories.h"
#include "platform/nd2/nd2sdk.h"
#include "platform/olympus/imageaccess.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/crosshair.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "vxapplication/vxapplication.h"

namespace fs = std::filesystem;

namespace {

// Made on first use, so only a LabVIEW host has one, and ended by Terminate
// (or the exit handler Init registers): never in the static teardown, when
// the profiler and the window library it ends are already gone.
ExecutionDriver* s_driver = nullptr;
bool s_initialised = false;

ExecutionDriver& Driver() {
  if (!s_driver) s_driver = new ExecutionDriver();
  return *s_driver;
}

// What the caller reads on standard output.
void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

Core* SessionCore() {
  if (!s_driver) return nullptr;
  vxApplication* app = s_driver->GetApp();
  return s_initialised && app->IsInitialised() ? &app->GetCore() : nullptr;
}

// The main project when it is an open volume whose voxel size can be divided
// by; its voxel size and its size in voxels.
VoxelProject* MainVolume(glm::vec3& voxelSize, glm::vec3& dimensions) {
  Core* core = SessionCore();
  VoxelProject* project = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
  if (!project || project->GetProject().GetStatus() != ProjectIO::PS_VALID) return nullptr;
  voxelSize = project->GetProject().GetVoxelSize();
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(voxelSize[i]) || voxelSize[i] <= 0.0f) return nullptr;
  }
  dimensions = project->GetStackSize() / voxelSize;
  return project;
}

int GetCrosshairComponent(int axis) {
  glm::vec3 voxelSize, dimensions;
  VoxelProject* project = MainVolume(voxelSize, dimensions);
  if (!project || !project->GetCrosshair()) return 0;
  return LabView::SceneToVoxel(voxelSize, dimensions, project->GetCrosshair()->GetPosition())[axis];
}

// The source as a provider; empty, after saying why, when it cannot be read.
DataProvider OpenSource(const std::string& source, bool multiPage) {
  DirectoryDescription description;
  description.InspectByReferenceFile(source, false);
  DataProvider provider;
  switch (description.GetFileType()) {
    case DirectoryDescription::Imaris: provider = OpenHDF5(source); break;
    case DirectoryDescription::DICOM: provider = OpenDICOMs(description.GetFileList()); break;
    case DirectoryDescription::TIFF: provider = OpenTIFFs(description.GetFileList(), multiPage); break;
    case DirectoryDescription::PNG: provider = OpenPNGs(description.GetFileList()); break;
    case DirectoryDescription::JPEG: provider = OpenJPEGs(description.GetFileList()); break;
    case DirectoryDescription::VSI:
    case DirectoryDescription::OIR:
      if (!Olympus::IsRuntimePresent()) {
        Say("Olympus files cannot be read: the Olympus image-access library is not available on this system.");
        return DataProvider();
      }
      provider = OpenOlympus(source);
      break;
    case DirectoryDescription::ND2: {
      const std::shared_ptr<Nd2::Sdk> sdk = Nd2::Sdk::Platform();
      if (!sdk->RuntimePresent()) {
        Say(sdk->MissingRuntimeMessage());
        return DataProvider();
      }
      provider = OpenNd2(source);
      break;
    }
    case DirectoryDescription::CZI: provider = OpenCZI(source); break;
    default: Say("Unsupported file type."); return DataProvider();
  }
  if (!provider.Valid()) Say("The file " + source + " could not be read.");
  return provider;
}

}  // namespace

namespace LabView {

ExecutionDriver& GetExecutionDriver() { return Driver(); }

glm::vec3 VoxelToScene(const glm::vec3& voxelSize, const glm::vec3& dimensions, const glm::ivec3& voxel) {
  return (glm::vec3(voxel) - dimensions * 0.5f) * voxelSize;
}

glm::ivec3 SceneToVoxel(const glm::vec3& voxelSize, const glm::vec3& dimensions, const glm::vec3& position) {
  glm::ivec3 voxel(0);
  for (int i = 0; i < 3; ++i) {
    const double v = static_cast<double>(position[i]) / voxelSize[i] + dimensions[i] * 0.5;
    // Far outside the volume (or not a number) the int still holds.
    if (std::isnan(v)) continue;
    voxel[i] = static_cast<int>(std::clamp(std::trunc(v), double(std::numeric_limits<int>::min()),
                                           double(std::numeric_limits<int>::max())));
  }
  return voxel;
}

}  // namespace LabView

extern "C" {

void LabViewFacade_Init() {
  if (s_initialised) return;
  Driver().SetDecorated();
  Driver().Initialize(true);
  s_initialised = true;
  // A host that ends without Terminate would have the session torn down at
  // unload, after the statics it uses are gone. Exit handlers run in the
  // reverse order of their registration: this one, registered after the
  // start-up made its statics, ends the session before they go.
  std::atexit([] {
    if (s_initialised) LabViewFacade_Terminate();
  });
}

void LabViewFacade_Update() {
  if (s_initialised) s_driver->Update();
}

void LabViewFacade_Terminate() {
  ExecutionDriver* driver = s_driver;
  s_driver = nullptr;
  s_initialised = false;
  delete driver;
}

void LabViewFacade_ToBackground() {
  if (s_driver) s_driver->BringBackground();
}

void LabViewFacade_ToForeground() {
  if (s_driver) s_driver->BringForeground();
}

bool LabViewFacade_IsGoingToClose() { return s_driver && s_driver->IsGoingToExit(); }

void LabViewFacade_OpenProject(const char* path) {
  Core* core = SessionCore();
  if (!core || !path) return;
  if (CardManager* cards = core->GetCardManager()) cards->SetIsRestoringSharedCard(true);
  Driver().GetApp()->OpenProjectByPath(path, "", false);
}

bool LabViewFacade_CreateProject(const char* nameText, const char* folderText, const char* sourceText,
                                 bool multiPage) {
  if (!nameText || !folderText || !sourceText) {
    Say("A project needs a name, a folder and a source file.");
    return false;
  }
  const std::string name = nameText;
  const std::string source = sourceText;
  const fs::path folder = folderText;
  if (!QX::FileSystem::IsPlainName(name)) {
    Say("The project name \"" + name + "\" must be one plain name, without folders.");
    return false;
  }
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    Say("The source file " + source + " could not be found.");
    return false;
  }
  // The source is checked before anything is made: a refused source leaves
  // no empty project behind.
  DataProvider input = OpenSource(source, multiPage);
  if (!input.Valid()) return false;
  const fs::path projectFolder = folder / name;
  if (fs::exists(fs::symlink_status(projectFolder, error))) {
    Say("A project folder " + projectFolder.string() + " already exists; nothing was changed.");
    return false;
  }
  const fs::path projectFile = projectFolder / (name + ".vxg");
  std::string failure;
  std::string dataType;
  {
    ProjectIO::Project project = ProjectIO::CreateProject(folder, name, false);
    if (!fs::is_regular_file(projectFile, error)) {
      Say("The project " + projectFile.string() + " could not be created.");
      return false;
    }
    dataType = ProjectIO::GetDataTypeAsString(input.GetDataType());
    ConversionDriver driver(false);
    driver.SetInput(input);
    driver.SetOutput(project);
    driver.StartAsynchronous();
    // A failed conversion never reaches 100 percent on its own.
    while (driver.GetPercentage() < 100.0f && !driver.HasFailed()) {
      std::printf("Creating project...\n");
      std::fflush(stdout);
      if (s_initialised) {
        Driver().Update();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (driver.HasFailed()) failure = driver.GetLastError();
    // The driver's thread ends before the project closes.
  }
  if (!failure.empty()) {
    // Only what this call made goes.
    fs::remove_all(projectFolder, error);
    Say("Failed to create project: " + failure);
    return false;
  }
  std::printf("Finished creating project!\n");
  std::fflush(stdout);

  VolumeLibrary::LibraryEntry entry;
  entry.type = VolumeLibrary::DENSE;
  entry.name = name;
  entry.path = projectFile.string();
  entry.dataType = dataType;
  // The session's own library, on this (its frame) thread: a second library
  // object would be overwritten by the session's next save.
  if (Core* core = SessionCore(); core && core->GetVolumeLibrary()) {
    core->GetVolumeLibrary()->PutEntry(entry, "", true);
  } else {
    VolumeLibrary library;
    library.ReloadLibrary();
    library.PutEntry(entry, "", true);
  }
  return true;
}

void LabViewFacade_SetCrosshair(int x, int y, int z, bool visible) {
  glm::vec3 voxelSize, dimensions;
  VoxelProject* project = MainVolume(voxelSize, dimensions);
  if (!project || !project->GetCrosshair()) return;
  Crosshair& crosshair = *project->GetCrosshair();
  crosshair.SetVisible(visible);
  crosshair.SetPosition(LabView::VoxelToScene(voxelSize, dimensions, glm::ivec3(x, y, z)));
}

int LabViewFacade_GetCrosshairPositionX() { return GetCrosshairComponent(0); }
int LabViewFacade_GetCrosshairPositionY() { return GetCrosshairComponent(1); }
int LabViewFacade_GetCrosshairPositionZ() { return GetCrosshairComponent(2); }

void LabViewFacade_SetROI(int x0, int y0, int z0, int x1, int y1, int z1) {
  glm::vec3 voxelSize, dimensions;
  VoxelProject* project = MainVolume(voxelSize, dimensions);
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  roi->SetRoiBB(LabView::VoxelToScene(voxelSize, dimensions, glm::ivec3(x0, y0, z0)),
                LabView::VoxelToScene(voxelSize, dimensions, glm::ivec3(x1, y1, z1)), true);
}

}  // extern "C"
