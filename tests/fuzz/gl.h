// The headless GL context of the targets that upload textures.
#pragma once

#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/headlessgl.h"

namespace vxfuzz {

// Makes the process's headless context current, once, and has the driver
// set up its texture paths (which it does on first use, slowly); a machine
// without a context cannot run the target.
inline void RequireGL() {
  static const bool ready = [] {
    std::string why;
    if (!Platform::MakeHeadlessGLContextCurrent(&why)) {
      std::fprintf(stderr, "no headless GL context: %s\n", why.c_str());
      std::exit(1);
    }
    const unsigned char pixels[64] = {};
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 4, 4, 0, 8, pixels);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 4, 4, 0, 16, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &name);
    while (glGetError() != GL_NO_ERROR) {
    }
    return true;
  }();
  (void)ready;
}

// GL errors left behind are drained, so that the next input starts clean.
inline void CheckGLErrors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

}  // namespace vxfuzz
