// How the render framework reaches its data files and the GL context.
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

// Opens a data file for reading. The handle is not valid when the file is
// missing.
FileHandle OpenResourceFile(const std::string& path);

// Whether an OpenGL context is current on this thread, so GL objects may be
// deleted (destructors can run after the context is gone).
bool IsGLContextCurrent();

}  // namespace QX
