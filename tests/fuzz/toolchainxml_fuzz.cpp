// The tool list: the input is "Toolchain.xml" in the only resource folder,
// read by a tool chain's start into both tool sets, whose names are then
// listed and looked up.
#include <memory>
#include <string>

#include "fuzzing.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"

VX_FUZZ_TARGET(toolchainxml) {
  vxfuzz::WriteFile("Toolchain.xml", data, size);
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(vxfuzz::Folder());
  auto chain = std::make_shared<Toolchain>(nullptr);
  chain->Init();
  const ToolFactory& factory = chain->GetToolFactory();
  for (const auto& [name, order] : factory.GetToolNames()) {
    for (const std::shared_ptr<Tool>& tool :
         {factory.FindRightTool(name), factory.FindLeftTool(name), factory.GetRemoteTool(name, true)})
      if (tool && tool->GetOrder() != order) tool->GetTextList();
  }
  QX::FileSystem::ResetResources();
  return 0;
}
