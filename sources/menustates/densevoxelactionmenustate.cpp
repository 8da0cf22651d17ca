#include "menustates/densevoxelactionmenustate.h"

#include <type_traits>

#include "core/core.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/voxelproject/voxelproject.h"

namespace {

template <typename Parameter>
void AddControls(const std::vector<Parameter>& parameters, int lanes,
                 std::vector<DenseVoxelActionMenuState::ShaderControl>& controls) {
  for (const Parameter& parameter : parameters) {
    DenseVoxelActionMenuState::ShaderControl control;
    control.name = parameter.name;
    control.lanes = lanes;
    if constexpr (std::is_same_v<decltype(parameter.value), float>) {
      control.values[0] = parameter.value;
    } else {
      for (int i = 0; i < lanes; ++i) control.values[i] = parameter.value[i];
    }
    controls.push_back(control);
  }
}

}  // namespace

void DenseVoxelActionMenuState::RebuildShaderControls() {
  ++m_rebuilds;
  m_controls.clear();
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  RenderSchemes* schemes = project ? project->GetRenderSchemes() : nullptr;
  RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
  if (!render) return;
  AddControls(render->GetFloatVect(), 1, m_controls);
  AddControls(render->GetVect2(), 2, m_controls);
  AddControls(render->GetVect3(), 3, m_controls);
  AddControls(render->GetVect4(), 4, m_controls);
}
