// Whether the calling thread has an OpenGL context current (a window's GLX
// context or an EGL context), so that code which may run without one can
// leave its GL work out instead of calling into no context.
// Thread-safe: it asks about the calling thread only.
#pragma once

namespace Platform {

bool HasCurrentGLContext();

}  // namespace Platform
