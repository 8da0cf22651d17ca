// Whether the calling thread has an OpenGL context current (a window's GLX
// context or an EGL context), so that code which may run without one can
// leave its GL work out instead of calling into no context.
// Thread-safe: it asks about the calling thread only.
#pragma once

namespace Platform {

bool HasCurrentGLContext();

// The context current on the calling thread (its EGL or GLX handle), null
// when none is. Process-wide caches of GL objects compare it with the
// context they built their objects in: names of one context mean nothing in
// another. A destroyed context's handle may be reused by a later one, so
// such caches are also released when their session ends.
void* CurrentGLContext();

}  // namespace Platform
