// The controller button labels: the input is "ControllerConstants.xml" in
// the only resource folder, loaded as the tool chain's start does; every
// key it stored is then read back.
#include "fuzzing.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "toolchain/controllerlabels.h"

VX_FUZZ_TARGET(controllerconstants) {
  vxfuzz::WriteFile(ControllerLabels::kFile, data, size);
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(vxfuzz::Folder());
  ControllerLabels labels;
  labels.LoadConstants();
  labels.GetConstant("font_color");
  labels.GetText("transformTool_trigger_str0");
  QX::FileSystem::ResetResources();
  return 0;
}
