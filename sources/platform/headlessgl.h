// An OpenGL 4.5 compatibility context without a window (EGL on Mesa's
// surfaceless platform), for hosts that draw off-screen. One context per
// process, created on first use; drawing goes into framebuffer objects.
#pragma once

#include <string>

namespace Platform {

// Makes the process's off-screen context current on the calling thread
// (creating it the first time). False with the reason when there is none.
bool MakeHeadlessGLContextCurrent(std::string* why = nullptr);
// Leaves the calling thread without it (so that another thread may take it).
void ReleaseHeadlessGLContext();

}  // namespace Platform
