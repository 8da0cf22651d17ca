// How the render framework reaches its data files.
//
// Shader and texture files are opened through OpenResourceFile only, so the
// switch to the mounted archives and resource folders happens here once.
#pragma once

#include <string>

#include "qxframework/qxfilesystem/filehandle.h"

namespace QX {

// directory + name with one separator between them; an empty directory gives
// the bare name.
std::string JoinResourcePath(const std::string& directory, const std::string& name);

// Opens a data file for reading from the resources: the mounted archives
// first, then the resource search folders. The handle is not valid (or holds
// no file) when the file is missing.
FileHandle OpenResourceFile(const std::string& path);

}  // namespace QX
