// Render settings as a shader settings file, a card or a peer hands them to
// a volume project: the input is the JSON text, applied to a project's copy
// of the shipped render catalogue. A document of the wrong shape is refused
// with the JSON library's type error, which the callers catch.
#include <json/value.h>

#include <stdexcept>
#include <string>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "fuzzing.h"
#include "gl.h"

namespace {

void Start() {
  vxfuzz::RequireGL();
  RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
}

}  // namespace

VX_FUZZ_TARGET_STARTED(renderjson, &Start) {
  RenderSchemes schemes;
  try {
    schemes.Deserialize(Json::Value(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const Json::LogicError&) {
  }
  if (schemes.GetRenderCount() > 0) schemes.Serialize();
  vxfuzz::CheckGLErrors();
  return 0;
}
