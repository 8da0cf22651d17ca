// Reading the render-scheme XML into render records, without GL: the
// catalogue compiles the variants afterwards.
#pragma once

#include <string>
#include <vector>

#include "foundation/voxels/renderschemes/renderschemes.h"

namespace RenderSchemeFile {

// Parses the file's bytes (path only names it in log lines) and appends its
// renders and global options. Logs as it reads. False when the document has no
// root element, in which case nothing is appended.
bool Parse(const std::string& bytes, const std::string& path, std::vector<RenderSchemes::Render>& renders,
           std::vector<RenderSchemes::Render::Option>& globalOptions);

}  // namespace RenderSchemeFile
