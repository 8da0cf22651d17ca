// Render-scheme files: renders, their sliders, options and option rules,
// then what a project does with a render's sliders (no shader is built).
#include <json/value.h>

#include <string>
#include <vector>

#include "foundation/voxels/renderschemes/schemefile.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(renderschemes) {
  std::vector<RenderSchemes::Render> renders;
  std::vector<RenderSchemes::Render::Option> globals;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!RenderSchemeFile::Parse(bytes, "shaders/RenderSchemes.xml", renders, globals)) return 0;
  for (RenderSchemes::Render& render : renders) {
    for (const auto& parameter : render.GetFloatVect()) parameter.GetValue();
    for (const auto& parameter : render.GetVect2()) parameter.GetValue();
    for (const auto& parameter : render.GetVect3()) parameter.GetValue();
    for (const auto& parameter : render.GetVect4()) parameter.GetValue();
    // A slider of a scheme file may hold a value that is not finite (beyond
    // float, or the log of a default of 0 or less); the slider document then
    // refuses it with the JSON library's type error, which every caller catches.
    try {
      render.Deserialize(render.Serialize());
    } catch (const Json::LogicError&) {
    }
    for (int channel = 0; channel < 4; ++channel) {
      render.SetSliderValue(channel, 0.25f * channel);
      render.SaveSliderValue(channel);
      render.ToggleThresholdByChannel(channel, channel % 2 == 0);
    }
    for (int count = 1; count <= 4; ++count) render.GetNativeThresholds(count);
  }
  return 0;
}
